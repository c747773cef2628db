// The 8250 UART of one COM port: its whole register file, no FIFO. The state
// is one struct; every access ends in uart_update, which recomputes the
// interrupt identity and the interrupt line from it. The host behind the port
// is reached only through its line::host_line: the model makes no system call.
#pragma once

#include <cstdint>

#include "line/host_line.h"

namespace pc {

namespace u8250 {

// Register offsets from the base address
inline constexpr std::uint8_t rbr = 0;  // read; THR on write; DLL while DLAB
inline constexpr std::uint8_t ier = 1;  // DLM while DLAB
inline constexpr std::uint8_t iir = 2;
inline constexpr std::uint8_t lcr = 3;
inline constexpr std::uint8_t mcr = 4;
inline constexpr std::uint8_t lsr = 5;
inline constexpr std::uint8_t msr = 6;
inline constexpr std::uint8_t scr = 7;

inline constexpr std::uint8_t ier_rdi = 0x01;   // received data
inline constexpr std::uint8_t ier_thri = 0x02;  // THR empty
inline constexpr std::uint8_t ier_rlsi = 0x04;  // receiver line status
inline constexpr std::uint8_t ier_msi = 0x08;   // modem status
inline constexpr std::uint8_t ier_mask = 0x0F;

inline constexpr std::uint8_t iir_no_int = 0x01;
inline constexpr std::uint8_t iir_msi = 0x00;
inline constexpr std::uint8_t iir_thri = 0x02;
inline constexpr std::uint8_t iir_rdi = 0x04;
inline constexpr std::uint8_t iir_rlsi = 0x06;

inline constexpr std::uint8_t lcr_wls = 0x03;   // word length - 5
inline constexpr std::uint8_t lcr_stb = 0x04;   // 2 stop bits (1.5 with 5 data bits)
inline constexpr std::uint8_t lcr_pen = 0x08;
inline constexpr std::uint8_t lcr_eps = 0x10;   // even parity
inline constexpr std::uint8_t lcr_spar = 0x20;  // stick parity
inline constexpr std::uint8_t lcr_sbc = 0x40;   // set break
inline constexpr std::uint8_t lcr_dlab = 0x80;

inline constexpr std::uint8_t mcr_dtr = 0x01;
inline constexpr std::uint8_t mcr_rts = 0x02;
inline constexpr std::uint8_t mcr_out1 = 0x04;
inline constexpr std::uint8_t mcr_out2 = 0x08;
inline constexpr std::uint8_t mcr_loop = 0x10;
inline constexpr std::uint8_t mcr_mask = 0x1F;

inline constexpr std::uint8_t lsr_dr = 0x01;
inline constexpr std::uint8_t lsr_oe = 0x02;
inline constexpr std::uint8_t lsr_pe = 0x04;
inline constexpr std::uint8_t lsr_fe = 0x08;
inline constexpr std::uint8_t lsr_bi = 0x10;
inline constexpr std::uint8_t lsr_thre = 0x20;
inline constexpr std::uint8_t lsr_temt = 0x40;
inline constexpr std::uint8_t lsr_errors = lsr_oe | lsr_pe | lsr_fe | lsr_bi;

inline constexpr std::uint8_t msr_dcts = 0x01;
inline constexpr std::uint8_t msr_ddsr = 0x02;
inline constexpr std::uint8_t msr_teri = 0x04;
inline constexpr std::uint8_t msr_ddcd = 0x08;
inline constexpr std::uint8_t msr_deltas = 0x0F;
inline constexpr std::uint8_t msr_cts = 0x10;
inline constexpr std::uint8_t msr_dsr = 0x20;
inline constexpr std::uint8_t msr_ri = 0x40;
inline constexpr std::uint8_t msr_dcd = 0x80;

inline constexpr std::uint32_t clock_rate = 115200;  // 1.8432 MHz / 16

}  // namespace u8250

struct uart8250 {
    std::uint8_t rbr = 0;
    std::uint8_t thr = 0;
    bool thr_full = false;     // a byte written and not yet sent
    std::uint8_t ier = 0;
    std::uint8_t iir = u8250::iir_no_int;
    std::uint8_t lcr = 0;
    std::uint8_t mcr = 0;
    std::uint8_t lsr = u8250::lsr_thre | u8250::lsr_temt;
    std::uint8_t msr = 0;
    std::uint8_t scr = 0;
    std::uint16_t divisor = 12;
    bool thre_latch = false;   // the THR-empty interrupt, armed
    line::modem_inputs pins;         // the modem inputs as the host drives them
    bool irq = false;          // the interrupt line as the 8259 sees it
    line::host_line* host = nullptr;
    // What the host was last told, so that it hears only of changes
    bool host_dtr = false;
    bool host_rts = false;
    bool host_break = false;
};

// Master reset; the host stays attached.
void uart_reset(uart8250& u);
// Connects the host (nullptr: none) and tells it the modem outputs.
void uart_attach(uart8250& u, line::host_line* host);

std::uint8_t uart_read(uart8250& u, std::uint8_t offset);
void uart_write(uart8250& u, std::uint8_t offset, std::uint8_t value);

// The host side: a byte off the line, the modem input pins, the end of a
// transmission.
void uart_receive(uart8250& u, const line::received_byte& byte);
void uart_set_pins(uart8250& u, const line::modem_inputs& pins);
void uart_transmit(uart8250& u);

// Whether the receiver takes bytes from the host now: RBR empty and the
// line not looped back.
bool uart_ready_for_byte(const uart8250& u);
line::line_settings uart_line_settings(const uart8250& u);

}  // namespace pc
