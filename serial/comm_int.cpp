// The interrupt side of the driver: entry points, the per-port service that
// empties the UART's pending conditions, and the receive queue's reader.
#include "serial/comm.h"
#include "serial/uart_regs.h"

namespace dos {

namespace {

// The processor has saved the registers and cleared the interrupt flag; the
// platform's interrupt return restores both.
comm_port* service(std::uint16_t slot) {
    comm_port* block = ports[slot];
    block->savesp = stack_pointer();
    set_stack_pointer(block->stktop);
    _comm_disp(block);
    set_stack_pointer(block->savesp);
    return block;
}

// Passes on only to another of the driver's entry points: a handler outside
// the program does not expect this port's interrupt.
void service_and_chain(std::uint16_t slot) {
    comm_port* block = service(slot);
    if (FP_SEG(block->oldvec) == program_code_segment()) _chain_intr(block->oldvec);
}

}  // namespace

void _comm_int1() { service(0); }
void _comm_int2() { service(1); }
void _comm_int3() { service_and_chain(2); }
void _comm_int4() { service_and_chain(3); }

// Called as the entry's last act, with the interrupted program's stack back in
// place: the handler runs as if the interrupt had come to it directly.
void _chain_intr(interrupt_vector handler) { handler.offset(); }

void _comm_disp(comm_port* block) {
    const std::uint16_t base = block->base;
    auto iir = static_cast<std::uint8_t>(inp(base + uart_iir));
    // Bit 0 alone says "nothing pending": the same as a whole 1 on an 8250,
    // and it still ends the service on a UART left with its FIFOs on (bits 6
    // and 7 set) or an address with no UART behind it (0xFF).
    if (iir & iir_none) return;
    enable();
    do {
        switch (iir & iir_id) {
        case iir_line: {
            const auto lsr = static_cast<std::uint16_t>(inp(base + uart_lsr));
            if (lsr & lsr_break) block->brk = 1;
            block->linerr = lsr & lsr_errors;
            break;
        }
        case iir_data:
            block->rxchar = static_cast<std::uint16_t>(inp(base + uart_rbr));
            // Flow control is always off: XON and XOFF are data like any other.
            if (block->rxcnt < static_cast<std::int16_t>(block->rxsize)) {
                *block->rxin = static_cast<std::uint8_t>(block->rxchar);
                ++block->rxcnt;
                if (++block->rxin == block->rxend) block->rxin = block->rxbuf;
            }
            break;
        case iir_thre:
            // Nothing is ever queued for sending, so there is no next byte.
            block->txidle = 1;
            break;
        default:
            block->msr = static_cast<std::uint16_t>(inp(base + uart_msr));
            break;
        }
        iir = static_cast<std::uint8_t>(inp(base + uart_iir));
    } while (!(iir & iir_none));
    disable();
    outp(pic_cmd, pic_eoi);
}

std::int16_t ux_get(std::int16_t portnum) {
    comm_port* block = ports[(portnum - 1) & 15];
    if (!block) return -1;
    if (block->rxcnt <= 0) return -1;
    const std::uint8_t c = *block->rxout;
    disable();
    --block->rxcnt;
    enable();
    if (++block->rxout == block->rxend) block->rxout = block->rxbuf;
    return c;
}

}  // namespace dos
