// The 8250 model driven by register sequences against a fake host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/uart8250.h"
#include "tests/support/fake_serial.h"

namespace {

using namespace pc::u8250;
using line::line_settings;
using line::modem_inputs;
using line::parity_mode;
using line::received_byte;

// One step of a script: a register access, or something the host does.
struct step {
    // Decides which of the fields below count; run ignores the others.
    enum kind { write, read, receive, pins, transmit, irq } what;
    std::uint8_t reg = 0;
    // For an irq step, nonzero means the line is expected to be high.
    std::uint8_t value = 0;  // written, or expected from a read / as the irq line
    received_byte byte{};
    modem_inputs in{};
};

// Filled by position, so the order what, reg, value in step matters to this helper and the next.
step W(std::uint8_t reg, std::uint8_t v) { return {step::write, reg, v}; }
step R(std::uint8_t reg, std::uint8_t expect) { return {step::read, reg, expect}; }
step RX(std::uint8_t v) { return {.what = step::receive, .byte = {.value = v}}; }
// Takes a whole received_byte for the cases that need error flags or a break.
step RX(const received_byte& b) { return {.what = step::receive, .byte = b}; }
step PINS(const modem_inputs& in) { return {.what = step::pins, .in = in}; }
step TX() { return {.what = step::transmit}; }
step IRQ(bool up) { return {.what = step::irq, .value = static_cast<std::uint8_t>(up)}; }

struct script_case {
    std::string name;
    std::vector<step> steps;
};

// Plays a script on a UART the caller owns. The state stays in u, so a test can run one part, look
// at the host and go on with the next part. A failed expectation does not stop the script, so
// later failures may follow from the first.
void run(pc::uart8250& u, const std::vector<step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.what) {
        case step::write: pc::uart_write(u, s.reg, s.value); break;
        // A read is also an action: it can clear errors, changes or a pending identity, so adding
        // or removing an R step alters what follows.
        case step::read: EXPECT_EQ(pc::uart_read(u, s.reg), s.value) << "register " << int(s.reg); break;
        case step::receive: pc::uart_receive(u, s.byte); break;
        case step::pins: pc::uart_set_pins(u, s.in); break;
        case step::transmit: pc::uart_transmit(u); break;
        // This is the line as the bus sees it, after OUT2 and loop mode, and it may be low
        // although IIR names a request.
        case step::irq: EXPECT_EQ(u.irq, s.value != 0); break;
        }
    }
}

class registers : public ::testing::TestWithParam<script_case> {};

TEST_P(registers, follow_the_8250) {
    pc::test::fake_serial host;
    // Without modem lines on the host, the pins stay low until a PINS step sets them, which is
    // what the power_on case relies on when it reads MSR as 0.
    host.inputs.reset();
    pc::uart8250 u;
    pc::uart_attach(u, &host);
    run(u, GetParam().steps);
}

// Each PINS step gives the state of all four lines, so the ones not named here are low.
constexpr modem_inputs no_lines{};
constexpr modem_inputs cts_only{.cts = true};
constexpr modem_inputs ring{.ri = true};
// Both transmitter bits, expected in each LSR read made while nothing waits to be sent.
constexpr std::uint8_t idle_lsr = lsr_thre | lsr_temt;  // 0x60

// In the priority case four requests are pending together: line status comes first and goes with
// the LSR read, then data with the RBR read, THR empty with the IIR read that reports it, and
// modem status with the MSR read. In loop mode RTS drives CTS and OUT1 drives RI, so CTS and RI
// stay high while DSR and DCD fall and set their changes. In the DLAB case IER still holds 0x05
// afterwards, as the 0x01 written to the same address went to the divisor.
INSTANTIATE_TEST_SUITE_P(
    uart, registers,
    ::testing::Values(
        script_case{"power_on", {R(iir, 0x01), R(lsr, 0x60), R(ier, 0), R(lcr, 0), R(mcr, 0), R(msr, 0), IRQ(false)}},
        // Everything pending at once comes out in priority order, each
        // identity cleared by its own register read.
        script_case{"identity_priority_and_clearing_reads",
                    {W(mcr, mcr_out2), PINS(cts_only), RX({.value = 'A', .parity_error = true}), W(ier, ier_mask),
                     IRQ(true), R(iir, iir_rlsi), R(iir, iir_rlsi), R(lsr, lsr_dr | lsr_pe | idle_lsr),
                     R(iir, iir_rdi), R(rbr, 'A'), R(iir, iir_thri), R(iir, iir_msi), R(iir, iir_msi),
                     R(msr, msr_cts | msr_dcts), R(iir, iir_no_int), IRQ(false)}},
        script_case{"identities_need_their_enables",
                    {W(mcr, mcr_out2), PINS(cts_only), RX({.value = 1, .framing_error = true}), W(ier, 0),
                     R(iir, 0x01), IRQ(false), W(ier, ier_msi), R(iir, iir_msi), W(ier, ier_rdi), R(iir, iir_rdi),
                     W(ier, ier_rlsi), R(iir, iir_rlsi)}},
        // Reading IIR acknowledges THR empty; rewriting IER without a change
        // does not re-arm it, turning the enable off and on does.
        script_case{"thre_latch_and_rearm",
                    {W(ier, ier_thri), R(iir, iir_thri), R(iir, 0x01), W(ier, ier_thri), R(iir, 0x01), W(ier, 0),
                     W(ier, ier_thri), R(iir, iir_thri), R(iir, 0x01)}},
        script_case{"thr_write_holds_thre_until_sent",
                    {W(ier, ier_thri), W(rbr, 'x'), R(iir, 0x01), R(lsr, 0x00), W(ier, 0), W(ier, ier_thri),
                     R(iir, 0x01), TX(), R(lsr, idle_lsr), R(iir, iir_thri), R(iir, 0x01)}},
        script_case{"lsr_read_clears_errors_not_data",
                    {RX({.value = 0x55, .parity_error = true, .framing_error = true}),
                     R(lsr, lsr_dr | lsr_pe | lsr_fe | idle_lsr), R(lsr, lsr_dr | idle_lsr), R(rbr, 0x55),
                     R(lsr, idle_lsr)}},
        script_case{"break_is_nul_with_bi_and_fe",
                    {RX({.value = 0x7E, .break_received = true}), R(lsr, lsr_dr | lsr_fe | lsr_bi | idle_lsr),
                     R(rbr, 0x00)}},
        script_case{"second_byte_overruns_the_first",
                    {RX('a'), RX('b'), R(lsr, lsr_dr | lsr_oe | idle_lsr), R(rbr, 'b'), R(lsr, idle_lsr)}},
        script_case{"host_overrun_sets_oe", {RX({.value = 'c', .overrun = true}), R(lsr, lsr_dr | lsr_oe | idle_lsr)}},
        script_case{"modem_deltas_cleared_by_msr_read",
                    {PINS({.cts = true, .dsr = true, .dcd = true}), R(msr, 0xB0 | msr_dcts | msr_ddsr | msr_ddcd),
                     R(msr, 0xB0), PINS({.dsr = true, .dcd = true}), R(msr, 0xA0 | msr_dcts), R(msr, 0xA0)}},
        script_case{"ring_reports_only_its_trailing_edge",
                    {PINS(ring), R(msr, msr_ri), PINS(no_lines), R(msr, msr_teri), R(msr, 0x00)}},
        script_case{"out2_gates_the_line",
                    {W(ier, ier_thri), IRQ(false), W(mcr, mcr_out2), IRQ(true), W(mcr, 0), IRQ(false),
                     W(mcr, mcr_out2), IRQ(true), R(iir, iir_thri), IRQ(false)}},
        // Loop mode: inputs from the chip's own outputs, the host's ignored,
        // a sent byte comes back, and the line is cut off from the bus.
        script_case{"loop_mode",
                    {PINS({.cts = true, .dsr = true, .ri = true, .dcd = true}), R(msr, 0xF0 | msr_dcts | msr_ddsr | msr_ddcd),
                     W(mcr, mcr_loop | mcr_rts | mcr_out1), R(msr, msr_cts | msr_ri | msr_ddsr | msr_ddcd),
                     PINS(no_lines), R(msr, msr_cts | msr_ri), W(ier, ier_rdi), W(mcr, mcr_loop | mcr_out2),
                     W(rbr, 'z'), TX(), R(iir, iir_rdi), IRQ(false), W(mcr, mcr_out2), IRQ(true), R(rbr, 'z'),
                     IRQ(false)}},
        script_case{"scratch_holds_a_byte", {W(scr, 0x5A), R(scr, 0x5A), W(scr, 0xA5), R(scr, 0xA5)}},
        script_case{"dlab_selects_the_divisor",
                    {W(ier, 0x05), W(lcr, lcr_dlab), W(rbr, 0x80), W(ier, 0x01), R(rbr, 0x80), R(ier, 0x01),
                     R(lsr, idle_lsr), W(lcr, 0x03), R(ier, 0x05), R(lcr, 0x03)}}),
    [](const auto& info) { return info.param.name; });

TEST(uart, bytes_sent_reach_the_host_only_outside_loop_mode) {
    pc::test::fake_serial host;
    pc::uart8250 u;
    pc::uart_attach(u, &host);
    // The second TX has nothing to send and must not repeat 'A'. 'B' is sent in loop mode, so it
    // goes back to the receiver and the host sees nothing of it.
    run(u, {W(rbr, 'A'), TX(), TX(), W(mcr, mcr_loop), W(rbr, 'B'), TX(), W(mcr, 0), W(rbr, 'C'), TX()});
    EXPECT_EQ(host.written, (std::vector<std::uint8_t>{'A', 'C'}));
}

TEST(uart, line_settings_go_to_the_host_at_the_lcr_write_only) {
    pc::test::fake_serial host;
    pc::uart8250 u;
    pc::uart_attach(u, &host);
    // The bytes 0x80 and 0x01 form the divisor 0x0180 = 384, and 115200 / 384 is 300 baud.
    run(u, {W(lcr, lcr_dlab), W(rbr, 0x80), W(ier, 0x01)});
    EXPECT_TRUE(host.lines.empty()) << "a divisor half written is no rate";
    // 0x1A clears DLAB, which makes the divisor final. Its low bits 10 give 7 data bits, 0x08
    // turns parity on and 0x10 makes it even.
    run(u, {W(lcr, 0x1A)});
    ASSERT_EQ(host.lines.size(), 1u);
    EXPECT_EQ(host.lines[0], (line_settings{.baud = 300, .data_bits = 7, .parity = parity_mode::even, .stop_bits = 1}));
    EXPECT_EQ(pc::uart_read(u, iir), 0x01);
}

// One LCR value and divisor with the settings the host should receive; LCR must have DLAB clear,
// since writing it ends the divisor access.
struct line_case {
    std::uint8_t lcr;
    std::uint16_t divisor;
    line_settings expect;
};

class line_bits : public ::testing::TestWithParam<line_case> {};

TEST_P(line_bits, become_line_settings) {
    pc::test::fake_serial host;
    pc::uart8250 u;
    pc::uart_attach(u, &host);
    const line_case& c = GetParam();
    // DLAB first, then the low and high divisor bytes, then the LCR under test. With DLAB off, the
    // two bytes would land in THR and IER instead.
    run(u, {W(lcr, lcr_dlab), W(rbr, static_cast<std::uint8_t>(c.divisor & 0xFF)),
            W(ier, static_cast<std::uint8_t>(c.divisor >> 8)), W(lcr, c.lcr)});
    // Setting up the divisor must not have produced settings of its own, so there is one entry.
    ASSERT_EQ(host.lines.size(), 1u);
    EXPECT_EQ(host.lines.back(), c.expect);
}

// The rate is 115200 divided by the divisor, rounded down: 12 gives 9600, and 65535 gives 1.76, so
// 1. A divisor of 0 counts as 65536 and also ends at 1, which keeps the division defined. With
// parity on (0x08), 0x20 makes the parity bit fixed: 0x2B is mark, and 0x3B, with 0x10 added, is
// space. Bit 0x04 asks for more than one stop bit and is reported as 2 even with 5 data bits.
INSTANTIATE_TEST_SUITE_P(
    uart, line_bits,
    ::testing::Values(line_case{0x03, 12, {9600, 8, parity_mode::none, 1}},
                      line_case{0x00, 384, {300, 5, parity_mode::none, 1}},
                      line_case{0x04, 1, {115200, 5, parity_mode::none, 2}},  // 1.5 on the wire
                      line_case{0x07, 2, {57600, 8, parity_mode::none, 2}},
                      line_case{0x0A, 6, {19200, 7, parity_mode::odd, 1}},
                      line_case{0x1A, 6, {19200, 7, parity_mode::even, 1}},
                      line_case{0x2B, 12, {9600, 8, parity_mode::mark, 1}},
                      line_case{0x3B, 12, {9600, 8, parity_mode::space, 1}},
                      line_case{0x03, 0, {1, 8, parity_mode::none, 1}},  // 0 counts as 65536
                      line_case{0x03, 0xFFFF, {1, 8, parity_mode::none, 1}}));

TEST(uart, modem_outputs_and_break_reach_the_host_on_change) {
    pc::test::fake_serial host;
    pc::uart8250 u;
    pc::uart_attach(u, &host);
    // The repeated MCR write reports nothing. Dropping RTS gives {true, false}, and loop mode
    // gives {false, false} although DTR is set in the register. Leaving it with 0 changes nothing
    // for the host. 0x43 is 8 data bits plus the break bit 0x40: writing it twice starts one
    // break, and 0x03 ends it.
    run(u, {W(mcr, mcr_dtr | mcr_rts | mcr_out2), W(mcr, mcr_dtr | mcr_rts | mcr_out2), W(mcr, mcr_dtr | mcr_out2),
            W(mcr, mcr_loop | mcr_dtr), W(mcr, 0), W(lcr, 0x43), W(lcr, 0x43), W(lcr, 0x03)});
    using out = std::pair<bool, bool>;
    // at attach, then each change; loop mode holds the outputs inactive
    EXPECT_EQ(host.modem_outputs,
              (std::vector<out>{{false, false}, {true, true}, {true, false}, {false, false}}));
    // Unlike the modem outputs, the break state is not reported at attach.
    EXPECT_EQ(host.breaks, (std::vector<bool>{true, false}));
}

TEST(uart, reset_keeps_the_host_and_drops_its_outputs) {
    pc::test::fake_serial host;
    pc::uart8250 u;
    pc::uart_attach(u, &host);
    // Gives the chip something to lose in each part: outputs, enables, scratch, a pin change and a
    // waiting byte.
    run(u, {W(mcr, 0x0B), W(ier, 0x0F), W(scr, 9), PINS(cts_only), RX('q')});
    pc::uart_reset(u);
    // The connection survives a reset, so the caller need not attach again.
    EXPECT_EQ(u.host, &host);
    // The host must be told that DTR and RTS fell; otherwise the other end would still see a ready
    // terminal.
    EXPECT_EQ(host.modem_outputs.back(), (std::pair<bool, bool>{false, false}));
    // The pins are still driven, but a reset chip has no delta to report.
    run(u, {R(iir, 0x01), R(lsr, idle_lsr), R(ier, 0), R(mcr, 0), R(msr, msr_cts), R(scr, 0)});
}

TEST(uart, receiver_is_ready_only_empty_and_not_looped) {
    // No host is attached: being ready depends on the chip's own state alone.
    pc::uart8250 u;
    EXPECT_TRUE(pc::uart_ready_for_byte(u));
    pc::uart_receive(u, {.value = 1});
    EXPECT_FALSE(pc::uart_ready_for_byte(u));
    // Reading the data register is what makes room; the value does not matter here.
    pc::uart_read(u, rbr);
    EXPECT_TRUE(pc::uart_ready_for_byte(u));
    pc::uart_write(u, mcr, mcr_loop);
    // The receiver is empty but looped to the chip's own transmitter, so a byte from the host must
    // wait outside.
    EXPECT_FALSE(pc::uart_ready_for_byte(u));
}

}  // namespace
