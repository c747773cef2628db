// The port table and a port's life cycle: open, line setup, close, and the
// exit function that closes whatever is still open.
#include "serial/comm.h"

#include "serial/uart_regs.h"

namespace dos {

comm_port* ports[16] = {};
std::uint16_t closeall_set = 0;
std::uint16_t com3base = 0x03E8;
std::uint16_t com4base = 0x02E8;
std::uint16_t com3vec = 0x0C;
std::uint16_t com4vec = 0x0B;
std::uint8_t irq3 = 0x10;
std::uint8_t irq4 = 0x08;

namespace {

constexpr std::uint16_t stack_size = 514;

comm_port* slot_of(std::int16_t portnum) { return ports[(portnum - 1) & 15]; }

isr entry_of(std::uint16_t slot) {
    constexpr isr entries[4] = {_comm_int1, _comm_int2, _comm_int3, _comm_int4};
    return entries[slot];
}

bool leads_to(const interrupt_vector& v, isr entry) {
    return v.offset == entry && FP_SEG(v) == program_code_segment();
}

// Puts back what the open saved. When a port opened later on the same vector
// holds it and chains to us, overwriting the vector would leave that port
// unserviced and, closed in opening order, leave the vector leading into an
// empty slot; unlinking from the chain instead keeps every path live.
void restore_vector(std::uint16_t slot, comm_port* block) {
    isr own = entry_of(slot);
    if (!leads_to(getvect(block->vec), own)) {
        for (std::uint16_t s = 0; s < 4; ++s) {
            comm_port* later = ports[s];
            if (s != slot && later && later->vec == block->vec && leads_to(later->oldvec, own)) {
                later->oldvec = block->oldvec;
                return;
            }
        }
    }
    setvect(block->vec, block->oldvec);
}

// Only a device this open attached is given back: a port opened a second
// time keeps the device its first open holds.
std::int16_t fail_open(std::int16_t portnum, comm_port* block, bool attached) {
    if (block) {
        if (block->rxbuf) free(block->rxbuf);
        if (block->txbuf) free(block->txbuf);
        free(block);
    }
    if (attached) com_device_close(portnum);
    return -1;
}

}  // namespace

std::int16_t comm_opn(std::int16_t portnum, std::uint32_t baud, std::int16_t parity,
                      std::int16_t databits, std::int16_t stopbits, std::uint16_t rxsize,
                      std::uint16_t txsize, std::int16_t dtr_rts) {
    if (static_cast<std::uint16_t>(portnum - 1) > 3) return -1;
    // The PC's UART answers with nothing plugged in; a host device that cannot
    // be had must fail the open before anything is allocated.
    const int device = com_device_open(portnum);
    if (device == -1) return -1;
    const bool attached = device == 1;

    auto* block = static_cast<comm_port*>(malloc(sizeof(comm_port)));
    if (!block) return fail_open(portnum, nullptr, attached);
    block->rxbuf = nullptr;
    block->txbuf = nullptr;

    const std::uint16_t slot = static_cast<std::uint16_t>(portnum - 1);
    switch (slot) {
    case 0: block->base = 0x3F8; block->irqmask = 0x10; block->vec = 0x0C; break;
    case 1: block->base = 0x2F8; block->irqmask = 0x08; block->vec = 0x0B; break;
    case 2: block->base = com3base; block->irqmask = irq3; block->vec = com3vec; break;
    default: block->base = com4base; block->irqmask = irq4; block->vec = com4vec; break;
    }

    if (rxsize < 128) return fail_open(portnum, block, attached);
    block->rxsize = rxsize;
    block->rxhigh = static_cast<std::uint16_t>(static_cast<std::uint16_t>(2u * rxsize) / 3u);
    block->rxbuf = static_cast<std::uint8_t*>(malloc(rxsize));
    if (!block->rxbuf) return fail_open(portnum, block, attached);

    if (txsize < 64) return fail_open(portnum, block, attached);
    block->txsize = txsize;
    block->txbuf = static_cast<std::uint8_t*>(malloc(txsize));
    if (!block->txbuf) return fail_open(portnum, block, attached);

    block->stkblk = farmalloc(stack_size);
    if (!block->stkblk) return fail_open(portnum, block, attached);
    block->stktop = static_cast<std::uint8_t*>(block->stkblk) + stack_size;

    block->mcr = mcr_out2;
    if (dtr_rts) block->mcr |= mcr_dtr | mcr_rts;
    block->xonxoff = 0;
    block->txstop = 0;
    block->xoffsent = 0;

    block->oldvec = getvect(block->vec);
    setvect(block->vec, entry_of(slot));

    block->rxcnt = 0;
    block->rxin = block->rxout = block->rxbuf;
    block->rxend = block->rxbuf + rxsize;
    block->txcnt = 0;
    block->txin = block->txout = block->txbuf;
    block->txend = block->txbuf + txsize;
    block->ier = ier_all;
    ports[slot] = block;

    if (comm_setup(portnum, baud, parity, databits, stopbits) == -1) {
        setvect(block->vec, block->oldvec);
        farfree(block->stkblk);
        ports[slot] = nullptr;
        return fail_open(portnum, block, attached);
    }

    inp(block->base + uart_lsr);
    block->msr = static_cast<std::uint16_t>(inp(block->base + uart_msr));
    inp(block->base + uart_rbr);
    inp(block->base + uart_iir);

    disable();
    block->rxcnt = 0;
    block->rxin = block->rxbuf;
    block->txcnt = 0;
    block->txin = block->txbuf;
    block->linerr = 0;
    block->brk = 0;
    block->txidle = 1;
    enable();

    // Set only once registered, so that a full exit table is tried again at
    // the next open instead of leaving the port to stay open at exit.
    if (closeall_set == 0 && atexit(_ux_closeall) == 0) closeall_set = 1;
    return portnum;
}

std::int16_t comm_setup(std::int16_t portnum, std::uint32_t baud, std::int16_t parity,
                        std::int16_t databits, std::int16_t stopbits) {
    comm_port* block = slot_of(portnum);
    if (!block) return -1;
    // A zero rate would be a division by zero; refuse it like any bad value.
    if (baud == 0) return -1;
    const std::uint16_t divisor = static_cast<std::uint16_t>(115200u / baud);

    if (parity != 0 && parity != 8 && parity != 24 && parity != 40 && parity != 56) return -1;
    if (static_cast<std::uint16_t>(databits) > 3) return -1;
    if (stopbits != 0 && stopbits != 4) return -1;
    const auto line = static_cast<std::uint8_t>(parity | databits | stopbits);

    disable();
    outp(pic_imr, static_cast<std::uint8_t>(inp(pic_imr) | block->irqmask));
    outp(block->base + uart_ier, 0);
    outp(block->base + uart_ier, 0);
    outp(block->base + uart_lcr, lcr_dlab);
    outp(block->base + uart_dll, static_cast<std::uint8_t>(divisor & 0xFF));
    outp(block->base + uart_dlm, static_cast<std::uint8_t>(divisor >> 8));
    outp(block->base + uart_lcr, line);
    outp(block->base + uart_mcr, static_cast<std::uint8_t>(block->mcr));
    outp(block->base + uart_ier, static_cast<std::uint8_t>(block->ier));
    outp(block->base + uart_ier, static_cast<std::uint8_t>(block->ier));
    block->picmask = static_cast<std::uint16_t>(inp(pic_imr));
    outp(pic_imr, static_cast<std::uint8_t>(block->picmask & ~block->irqmask));
    enable();
    return 0;
}

std::int16_t comm_close(std::int16_t portnum, std::int16_t hangup) {
    const auto slot = static_cast<std::uint16_t>((portnum - 1) & 15);
    comm_port* block = ports[slot];
    if (!block) return -1;

    disable();
    outp(block->base + uart_mcr, hangup ? 0 : static_cast<std::uint8_t>(block->mcr & 0x03));
    outp(pic_imr, static_cast<std::uint8_t>(inp(pic_imr) | (block->picmask & block->irqmask)));
    restore_vector(slot, block);
    enable();
    com_device_close(slot + 1);

    farfree(block->stkblk);
    free(block->rxbuf);
    free(block->txbuf);
    free(block);
    ports[slot] = nullptr;
    return 0;
}

void _ux_closeall() {
    for (std::int16_t n = 1; n <= 4; ++n) {
        if (ports[n - 1]) comm_close(n, 1);
    }
}

}  // namespace dos
