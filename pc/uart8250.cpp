#include "pc/uart8250.h"

namespace pc {

using namespace u8250;

namespace {

bool looped(const uart8250& u) { return (u.mcr & mcr_loop) != 0; }

// In loop mode the modem inputs are the chip's own outputs.
line::modem_inputs sensed(const uart8250& u) {
    if (!looped(u)) return u.pins;
    return {.cts = (u.mcr & mcr_rts) != 0,
            .dsr = (u.mcr & mcr_dtr) != 0,
            .ri = (u.mcr & mcr_out1) != 0,
            .dcd = (u.mcr & mcr_out2) != 0};
}

// Each change of an input leaves its delta bit until MSR is read; the ring
// indicator reports only its trailing edge.
void sense_modem(uart8250& u) {
    const line::modem_inputs in = sensed(u);
    const auto now = static_cast<std::uint8_t>((in.cts ? msr_cts : 0) | (in.dsr ? msr_dsr : 0) |
                                               (in.ri ? msr_ri : 0) | (in.dcd ? msr_dcd : 0));
    const auto changed = static_cast<std::uint8_t>(now ^ (u.msr & ~msr_deltas));
    auto deltas = static_cast<std::uint8_t>(u.msr & msr_deltas);
    if (changed & msr_cts) deltas |= msr_dcts;
    if (changed & msr_dsr) deltas |= msr_ddsr;
    if (changed & msr_dcd) deltas |= msr_ddcd;
    if ((changed & msr_ri) && !(now & msr_ri)) deltas |= msr_teri;
    u.msr = now | deltas;
}

// In loop mode the chip holds its output pins inactive and the line marking.
void tell_host(uart8250& u) {
    if (!u.host) return;
    const bool dtr = !looped(u) && (u.mcr & mcr_dtr);
    const bool rts = !looped(u) && (u.mcr & mcr_rts);
    if (dtr != u.host_dtr || rts != u.host_rts) {
        u.host->set_modem_outputs(dtr, rts);
        u.host_dtr = dtr;
        u.host_rts = rts;
    }
    const bool brk = !looped(u) && (u.lcr & lcr_sbc);
    if (brk != u.host_break) {
        u.host->set_break(brk);
        u.host_break = brk;
    }
}

// The outputs from the state alone, in the 8250's priority order.
void uart_update(uart8250& u) {
    if ((u.ier & ier_rlsi) && (u.lsr & lsr_errors))
        u.iir = iir_rlsi;
    else if ((u.ier & ier_rdi) && (u.lsr & lsr_dr))
        u.iir = iir_rdi;
    else if ((u.ier & ier_thri) && u.thre_latch)
        u.iir = iir_thri;
    else if ((u.ier & ier_msi) && (u.msr & msr_deltas))
        u.iir = iir_msi;
    else
        u.iir = iir_no_int;
    // On the PC the OUT2 pin enables the driver between the chip and the bus;
    // loop mode forces that pin inactive, so a looped port cannot interrupt.
    u.irq = u.iir != iir_no_int && (u.mcr & mcr_out2) && !looped(u);
}

}  // namespace

void uart_reset(uart8250& u) {
    line::host_line* host = u.host;
    const line::modem_inputs pins = u.pins;
    const bool dtr = u.host_dtr, rts = u.host_rts, brk = u.host_break;
    u = uart8250{};
    u.host = host;
    u.pins = pins;
    u.host_dtr = dtr;
    u.host_rts = rts;
    u.host_break = brk;
    sense_modem(u);
    u.msr &= static_cast<std::uint8_t>(~msr_deltas);
    tell_host(u);
    uart_update(u);
}

void uart_attach(uart8250& u, line::host_line* host) {
    u.host = host;
    if (!host) return;
    u.host_dtr = !looped(u) && (u.mcr & mcr_dtr);
    u.host_rts = !looped(u) && (u.mcr & mcr_rts);
    u.host_break = false;
    // A device just opened has DTR and RTS up whatever the chip says.
    host->set_modem_outputs(u.host_dtr, u.host_rts);
    tell_host(u);
}

std::uint8_t uart_read(uart8250& u, std::uint8_t offset) {
    const bool dlab = (u.lcr & lcr_dlab) != 0;
    std::uint8_t value = 0;
    switch (offset & 7) {
    case rbr:
        if (dlab) return static_cast<std::uint8_t>(u.divisor & 0xFF);
        value = u.rbr;
        u.lsr &= static_cast<std::uint8_t>(~lsr_dr);
        break;
    case ier:
        if (dlab) return static_cast<std::uint8_t>(u.divisor >> 8);
        value = u.ier;
        break;
    case iir:
        value = u.iir;
        // Reading the identity is what acknowledges a THR-empty interrupt.
        if (u.iir == iir_thri) u.thre_latch = false;
        break;
    case lcr: value = u.lcr; break;
    case mcr: value = u.mcr; break;
    case lsr:
        value = u.lsr;
        u.lsr &= static_cast<std::uint8_t>(~lsr_errors);
        break;
    case msr:
        value = u.msr;
        u.msr &= static_cast<std::uint8_t>(~msr_deltas);
        break;
    default: value = u.scr; break;
    }
    uart_update(u);
    return value;
}

void uart_write(uart8250& u, std::uint8_t offset, std::uint8_t value) {
    const bool dlab = (u.lcr & lcr_dlab) != 0;
    switch (offset & 7) {
    case rbr:
        if (dlab) {
            u.divisor = static_cast<std::uint16_t>((u.divisor & 0xFF00) | value);
        } else {
            u.thr = value;
            u.thr_full = true;
            u.lsr &= static_cast<std::uint8_t>(~(lsr_thre | lsr_temt));
            u.thre_latch = false;
        }
        break;
    case ier:
        if (dlab) {
            u.divisor = static_cast<std::uint16_t>((value << 8) | (u.divisor & 0x00FF));
        } else {
            const auto now = static_cast<std::uint8_t>(value & ier_mask);
            const bool thri_changed = ((u.ier ^ now) & ier_thri) != 0;
            u.ier = now;
            // Not in the data sheet, but drivers rely on it: enabling the
            // THR-empty interrupt while THR is empty raises it again.
            if (thri_changed) u.thre_latch = (now & ier_thri) && (u.lsr & lsr_thre);
        }
        break;
    case lcr:
        u.lcr = value;
        // Only now: a divisor written one byte at a time is a rate nobody
        // asked for until DLAB goes off again.
        if (!(value & lcr_dlab) && u.host) u.host->apply_line(uart_line_settings(u));
        tell_host(u);
        break;
    case mcr:
        u.mcr = static_cast<std::uint8_t>(value & mcr_mask);
        sense_modem(u);
        tell_host(u);
        break;
    case scr: u.scr = value; break;
    default: break;  // IIR (no FIFO control on an 8250), LSR and MSR: read only
    }
    uart_update(u);
}

void uart_receive(uart8250& u, const line::received_byte& byte) {
    // The new byte overwrites the one the program has not taken.
    if (u.lsr & lsr_dr) u.lsr |= lsr_oe;
    u.rbr = byte.break_received ? 0 : byte.value;
    u.lsr |= lsr_dr;
    if (byte.overrun) u.lsr |= lsr_oe;
    if (byte.parity_error) u.lsr |= lsr_pe;
    if (byte.framing_error) u.lsr |= lsr_fe;
    // A break is a 0x00 character without its stop bit.
    if (byte.break_received) u.lsr |= lsr_bi | lsr_fe;
    uart_update(u);
}

void uart_set_pins(uart8250& u, const line::modem_inputs& pins) {
    u.pins = pins;
    sense_modem(u);
    uart_update(u);
}

void uart_transmit(uart8250& u) {
    if (!u.thr_full) return;
    u.thr_full = false;
    if (looped(u))
        uart_receive(u, line::received_byte{.value = u.thr});
    else if (u.host)
        u.host->write_byte(u.thr);
    u.lsr |= lsr_thre | lsr_temt;
    u.thre_latch = true;
    uart_update(u);
}

bool uart_ready_for_byte(const uart8250& u) { return !(u.lsr & lsr_dr) && !looped(u); }

line::line_settings uart_line_settings(const uart8250& u) {
    line::line_settings s;
    s.baud = clock_rate / (u.divisor != 0 ? u.divisor : 65536u);
    s.data_bits = static_cast<std::uint8_t>(5 + (u.lcr & lcr_wls));
    s.stop_bits = (u.lcr & lcr_stb) ? 2 : 1;
    if (!(u.lcr & lcr_pen))
        s.parity = line::parity_mode::none;
    else if (u.lcr & lcr_spar)
        s.parity = (u.lcr & lcr_eps) ? line::parity_mode::space : line::parity_mode::mark;
    else
        s.parity = (u.lcr & lcr_eps) ? line::parity_mode::even : line::parity_mode::odd;
    return s;
}

}  // namespace pc
