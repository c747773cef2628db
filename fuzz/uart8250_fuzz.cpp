// The 8250 model under any sequence of register reads and writes, received
// bytes with any error flags, modem pin changes, transmissions, resets and a
// host that comes and goes. After each step the interrupt identity is a legal
// one, follows the 8250's priorities, and the line follows it and OUT2.
#include <cstddef>
#include <cstdint>

#include "pc/uart8250.h"
#include "fuzz/console_check.h"
#include "fuzz/input.h"
#include "tests/support/fake_serial.h"

namespace {

using namespace pc::u8250;
using fuzz::require;

// Compares whole values, so a mix of two identities fails even where each of its bits is legal
// alone.
bool legal_iir(std::uint8_t v) {
    return v == iir_no_int || v == iir_msi || v == iir_thri || v == iir_rdi || v == iir_rlsi;
}

// Works the identity out afresh from the enable bits and the pending state; the order of the tests
// is the priority. With a received byte and an empty THR both enabled and pending, the answer is
// iir_rdi. THR empty goes by thre_latch and not by THRE in LSR, because reading IIR acknowledges
// the interrupt while THR stays empty.
std::uint8_t expected_iir(const pc::uart8250& u) {
    if ((u.ier & ier_rlsi) && (u.lsr & lsr_errors)) return iir_rlsi;
    if ((u.ier & ier_rdi) && (u.lsr & lsr_dr)) return iir_rdi;
    if ((u.ier & ier_thri) && u.thre_latch) return iir_thri;
    if ((u.ier & ier_msi) && (u.msr & msr_deltas)) return iir_msi;
    return iir_no_int;
}

bool looped(const pc::uart8250& u) { return (u.mcr & mcr_loop) != 0; }

// Looks at the fields directly instead of through uart_read, whose reads clear bits and would
// disturb the state the next step starts from.
void check(const pc::uart8250& u, const pc::test::fake_serial& host, bool attached) {
    require((u.iir & 0xC0) == 0, "IIR bits 6-7 are 0 without a FIFO");
    require(legal_iir(u.iir), "IIR among the 8250's identities");
    require(u.iir == expected_iir(u), "IIR follows the priority of pending, enabled conditions");
    // An identity can be pending in IIR while the line stays down: OUT2 clear or loop mode holds
    // it back.
    require(u.irq == (u.iir != iir_no_int && (u.mcr & mcr_out2) && !looped(u)),
            "interrupt line up exactly when an identity is pending and OUT2 is set");
    require((u.ier & ~ier_mask) == 0 && (u.mcr & ~mcr_mask) == 0, "IER and MCR keep only their bits");
    require(((u.lsr & lsr_thre) != 0) == !u.thr_full, "THRE tells whether THR holds a byte");
    require(pc::uart_ready_for_byte(u) == (!(u.lsr & lsr_dr) && !looped(u)), "receiver ready when RBR is empty");

    // The status half of MSR is the pins, or the chip's own outputs in loop mode.
    const std::uint8_t lines = u.msr & 0xF0;
    // Loop mode crosses the outputs over: RTS to CTS, DTR to DSR, OUT1 to RI, OUT2 to DCD. With
    // only RTS and OUT2 set, the upper half must be CTS and DCD, whatever the pins say.
    if (looped(u)) {
        const auto want = static_cast<std::uint8_t>(((u.mcr & mcr_rts) ? msr_cts : 0) | ((u.mcr & mcr_dtr) ? msr_dsr : 0) |
                                                    ((u.mcr & mcr_out1) ? msr_ri : 0) | ((u.mcr & mcr_out2) ? msr_dcd : 0));
        require(lines == want, "loop mode feeds the modem outputs back to MSR");
    } else {
        const auto want = static_cast<std::uint8_t>((u.pins.cts ? msr_cts : 0) | (u.pins.dsr ? msr_dsr : 0) |
                                                    (u.pins.ri ? msr_ri : 0) | (u.pins.dcd ? msr_dcd : 0));
        require(lines == want, "MSR shows the modem pins");
    }

    // Only the latest record has to match the registers. A detached host is skipped, since MCR can
    // move on without it, and an empty list leaves nothing to compare.
    if (attached && !host.modem_outputs.empty()) {
        const auto [dtr, rts] = host.modem_outputs.back();
        require(dtr == (!looped(u) && (u.mcr & mcr_dtr)) && rts == (!looped(u) && (u.mcr & mcr_rts)),
                "the host's DTR and RTS follow MCR, both down in loop mode");
    }
    if (attached && !host.breaks.empty()) {
        require(host.breaks.back() == (!looped(u) && (u.lcr & lcr_sbc)), "the host's break follows LCR");
    }
    // Goes through every setting recorded since the last attach, also while detached: these bounds
    // don't depend on the present registers.
    for (const auto& s : host.lines) {
        require(s.baud >= 1 && s.baud <= clock_rate, "a rate the clock can make");
        require(s.data_bits >= 5 && s.data_bits <= 8 && (s.stop_bits == 1 || s.stop_bits == 2), "a word format");
    }
}

using program = fuzz::input;

void read_register(pc::uart8250& u, std::uint8_t reg) {
    // With DLAB set, register 0 is the divisor latch, so reading it need not take the received
    // byte.
    const bool dlab = (u.lcr & lcr_dlab) != 0;
    const std::uint8_t got = pc::uart_read(u, reg);
    switch (reg) {
    case iir:
        require((got & 0xC0) == 0 && legal_iir(got), "IIR reads a legal identity");
        // The read that reports THR empty is its acknowledgement.
        if (got == iir_thri) require(u.iir != iir_thri, "a THR-empty identity clears when read");
        break;
    case rbr:
        if (!dlab) require((u.lsr & lsr_dr) == 0, "reading RBR clears DR");
        break;
    case lsr:
        // The errors are gone from the model after the read, while got holds what the reader was
        // given; the two are checked separately.
        require((u.lsr & lsr_errors) == 0, "reading LSR clears the error bits");
        require((got & lsr_thre) || u.thr_full, "LSR read shows THRE while THR is empty");
        break;
    case msr:
        require((u.msr & msr_deltas) == 0, "reading MSR clears the delta bits");
        break;
    default: break;
    }
}

// The low four bits of flags are parity, framing, break and overrun. Flags of 5 make a break with
// a parity error: RBR must hold 0 whatever value is, with BI and PE both set.
void receive(pc::uart8250& u, std::uint8_t value, std::uint8_t flags) {
    const line::received_byte b{.value = value,
                              .parity_error = (flags & 1) != 0,
                              .framing_error = (flags & 2) != 0,
                              .break_received = (flags & 4) != 0,
                              .overrun = (flags & 8) != 0};
    // Must be taken before uart_receive, after which DR is set in either case and an overrun could
    // no longer be told.
    const bool had_byte = (u.lsr & lsr_dr) != 0;
    pc::uart_receive(u, b);
    require((u.lsr & lsr_dr) && u.rbr == (b.break_received ? 0 : value), "a received byte waits in RBR");
    if (b.break_received) require((u.lsr & lsr_bi) != 0, "a break sets BI");
    if (b.parity_error) require((u.lsr & lsr_pe) != 0, "a parity error sets PE");
    if (b.framing_error) require((u.lsr & lsr_fe) != 0, "a framing error sets FE");
    if (had_byte || b.overrun) require((u.lsr & lsr_oe) != 0, "a byte over an untaken one is an overrun");
}

// THR and the count of bytes written are noted first, because transmitting changes them. A full
// THR goes back to the receiver in loop mode, or else to the attached host.
void transmit(pc::uart8250& u, pc::test::fake_serial& host, bool attached) {
    const bool full = u.thr_full;
    const std::uint8_t value = u.thr;
    const std::size_t sent = host.written.size();
    pc::uart_transmit(u);
    if (full && looped(u)) {
        require(host.written.size() == sent, "loop mode sends nothing to the host");
        require((u.lsr & lsr_dr) && u.rbr == value, "loop mode receives what it sends");
    } else if (full && attached) {
        require(host.written.size() == sent + 1 && host.written.back() == value, "the host gets the byte");
    } else {
        require(host.written.size() == sent, "an empty THR sends nothing");
    }
}

// One byte picks the action and the following ones are its operands; operands past the end of the
// input read as 0. The caller's attached flag changes here and decides what check may expect of
// the host.
void step(program& p, pc::uart8250& u, pc::test::fake_serial& host, bool& attached) {
    switch (p.byte() % 7) {
    case 0: {
        const auto reg = static_cast<std::uint8_t>(p.byte() & 7);
        const std::uint8_t value = p.byte();
        // The DLAB bit of the value being written counts, not the one now in LCR. Writing 0x03 to
        // LCR must add one entry to host.lines, writing 0x83 none.
        const bool line_change = reg == lcr && !(value & lcr_dlab);
        const std::size_t applied = host.lines.size();
        pc::uart_write(u, reg, value);
        if (attached) {
            require(host.lines.size() == applied + (line_change ? 1 : 0),
                    "line settings go to the host when LCR is written with DLAB clear, only then");
        }
        break;
    }
    case 1: read_register(u, static_cast<std::uint8_t>(p.byte() & 7)); break;
    case 2: {
        // Read into a local first: two p.byte() calls among the arguments of one call could run in
        // either order, and the same input would then mean different things.
        const std::uint8_t value = p.byte();
        receive(u, value, p.byte());
        break;
    }
    case 3: {
        const std::uint8_t b = p.byte();
        pc::uart_set_pins(u, {.cts = (b & 1) != 0, .dsr = (b & 2) != 0, .ri = (b & 4) != 0, .dcd = (b & 8) != 0});
        break;
    }
    case 4: transmit(u, host, attached); break;
    case 5: pc::uart_reset(u); break;
    default:
        // Each attach is a device just opened: no break on, nothing recorded.
        attached = !attached;
        // Replaced before uart_attach, so whatever attaching records lands in the new lists. A
        // detach keeps the old object, which lets transmit see that nothing more reaches it.
        if (attached) host = pc::test::fake_serial{};
        pc::uart_attach(u, attached ? &host : nullptr);
        break;
    }
}

}  // namespace

// Model and host are new for each input, so a run depends on its bytes alone. The host is declared
// before the model that points to it and so outlives it. Every step takes at least one byte, which
// ends the loop.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pc::test::fake_serial host;
    pc::uart8250 u;
    bool attached = true;
    pc::uart_attach(u, &host);
    program p(data, size);
    while (!p.done()) {
        step(p, u, host, attached);
        check(u, host, attached);
    }
    return 0;
}
