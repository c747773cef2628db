// Interrupt-driven driver for the PC's 8250 serial ports COM1 to COM4.
#pragma once

#include <cstdint>

#include "pc/dos.h"

namespace dos {

struct comm_port {
    interrupt_vector oldvec;     // handler the vector held before the open
    std::uint16_t picmask;       // 8259 mask as read back during setup
    std::uint16_t base;          // UART base I/O address
    std::uint16_t vec;           // interrupt vector number
    std::uint16_t irqmask;       // the port's bit in the 8259 mask
    std::uint16_t msr;
    std::uint16_t mcr;
    std::uint16_t linerr;
    std::uint16_t brk;
    std::uint16_t txidle;
    std::uint16_t ier;
    std::uint8_t* rxbuf;
    std::uint8_t* rxend;
    std::uint16_t rxsize;
    std::int16_t rxcnt;
    std::uint16_t rxhigh;
    std::uint8_t* rxin;
    std::uint8_t* rxout;
    std::uint16_t xonxoff;
    std::uint16_t txstop;
    std::uint16_t xoffsent;
    std::uint8_t* txbuf;
    std::uint8_t* txend;
    std::uint16_t txsize;
    std::int16_t txcnt;
    std::uint8_t* txin;
    std::uint8_t* txout;
    std::uint16_t rxchar;
    void* savesp;   // stack of the interrupted program while the service runs
    void* stktop;   // stkblk + 514
    void* stkblk;   // the port's own interrupt stack
};

extern comm_port* ports[16];
extern std::uint16_t closeall_set;
extern std::uint16_t com3base;
extern std::uint16_t com4base;
extern std::uint16_t com3vec;
extern std::uint16_t com4vec;
extern std::uint8_t irq3;
extern std::uint8_t irq4;

std::int16_t comm_opn(std::int16_t portnum, std::uint32_t baud, std::int16_t parity,
                      std::int16_t databits, std::int16_t stopbits, std::uint16_t rxsize,
                      std::uint16_t txsize, std::int16_t dtr_rts);
std::int16_t comm_setup(std::int16_t portnum, std::uint32_t baud, std::int16_t parity,
                        std::int16_t databits, std::int16_t stopbits);
std::int16_t comm_close(std::int16_t portnum, std::int16_t hangup);
void _ux_closeall();

void _comm_int1();
void _comm_int2();
void _comm_int3();
void _comm_int4();
void _comm_disp(comm_port* block);
void _chain_intr(interrupt_vector handler);
std::int16_t ux_get(std::int16_t portnum);

}  // namespace dos
