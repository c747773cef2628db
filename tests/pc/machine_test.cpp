// The COM ports as wired in the machine: addresses and IRQ lines, shared
// lines, paced reception from the host, modem lines, and the host devices
// opened and closed behind the ports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "host/reasons.h"
#include "pc/test_seams.h"
#include "pc/vectors.h"
#include "serial/comm.h"
#include "tests/support/fake_serial.h"

namespace {

using pc::test::fake_serial;

// The port the test handler services, and what it saw
std::uint16_t base = 0x3F8;
// Bytes rx_isr took from the data register, in order of arrival; lsr_seen gets one status value
// for each of them. SetUp clears both, because globals outlive a single test.
std::vector<std::uint8_t> got;
std::vector<std::uint8_t> lsr_seen;
// Points at a test's local fake while that test wants feeding inside the handler detected. Null
// turns the check off, and SetUp puts it back to null so that no handler follows a pointer to a
// fake that is gone.
fake_serial* watched = nullptr;
// Stays -1 as long as bytes_taken did not move while rx_isr had interrupts enabled; otherwise it
// holds the count seen then.
int taken_inside = -1;

// A minimal receive service that also enables inside, as the driver does.
void rx_isr() {
    // Status goes first: reading the data register clears data ready, so the flags read here still
    // belong to the byte taken next.
    lsr_seen.push_back(static_cast<std::uint8_t>(dos::inp(base + 5)));
    // This read empties the receiver, so from here on the port has room for another byte while the
    // handler is still running.
    got.push_back(static_cast<std::uint8_t>(dos::inp(base)));
    const int before = watched ? watched->bytes_taken : 0;
    // Enabling is an interrupt point. With the receiver empty, a machine that did not pace
    // reception would take a byte here, and the count compared below would show it.
    dos::enable();
    if (watched && watched->bytes_taken != before) taken_inside = watched->bytes_taken;
    // Interrupts go off again before the end of interrupt. With them on, a waiting request could
    // be delivered while this handler has not yet returned.
    dos::disable();
    // Non-specific end of interrupt. Without it the level stays in service, and the controller
    // holds back later requests of the same or lower priority.
    dos::outp(0x20, 0x20);
}

// Sets a port up for rx_isr. The base and the vector are in place before the mask is opened, so
// the first interrupt finds a handler that reads the right port. IRQ 4 uses vector 8 + 4 = 0x0C.
void program_for_receive(std::uint16_t b, int irq) {
    base = b;
    dos::setvect(8 + irq, rx_isr);
    dos::outp(b + 4, 0x08);  // OUT2
    dos::outp(b + 1, 0x01);  // received data
    // Clears one mask bit and keeps the others as they were: for IRQ 4, a mask of 0xB8 becomes
    // 0xA8.
    dos::outp(0x21, static_cast<std::uint8_t>(dos::inp(0x21) & ~(1 << irq)));
}

// Resets the machine before and after each test, so that ports, vectors and an opener that
// captured a test's locals do not carry over into the next one.
class machine : public ::testing::Test {
protected:
    void SetUp() override {
        pc::test::reset();
        got.clear();
        lsr_seen.clear();
        watched = nullptr;
        taken_inside = -1;
    }
    void TearDown() override { pc::test::reset(); }
};

struct wiring_case {
    int com;
    std::uint16_t base;
    int irq;
};

// WithParamInterface is mixed in rather than TestWithParam, since machine already derives from
// testing::Test and that base must not appear twice.
class com_wiring : public machine, public ::testing::WithParamInterface<wiring_case> {};

TEST_P(com_wiring, port_answers_at_its_address_and_interrupts_on_its_line) {
    const wiring_case& c = GetParam();
    fake_serial host;
    // The byte names its port, '3' for COM3, so a byte delivered through the wrong UART would be
    // noticed.
    host.queue(std::string(1, static_cast<char>('0' + c.com)));
    pc::attach_line(c.com, host.connect());
    // Each UART has its own scratch register: no two ports alias.
    for (std::uint16_t b : {0x3F8, 0x2F8, 0x3E8, 0x2E8}) dos::outp(b + 7, static_cast<std::uint8_t>(b >> 4));
    // The four scratch writes are done before this read. COM1 must still hold 0x3F; if it shared a
    // register with COM2, the later write would have left 0x2F.
    EXPECT_EQ(dos::inp(c.base + 7), c.base >> 4);
    program_for_receive(c.base, c.irq);
    // One interrupt point is enough both to take the byte from the host and to run the handler for
    // it.
    pc::interrupt_point();
    EXPECT_EQ(got, (std::vector<std::uint8_t>{static_cast<std::uint8_t>('0' + c.com)}));
    // An empty in-service register shows that the handler's end of interrupt reached the
    // controller.
    EXPECT_EQ(pc::pic().isr, 0);
}

INSTANTIATE_TEST_SUITE_P(machine, com_wiring,
                         ::testing::Values(wiring_case{1, 0x3F8, 4}, wiring_case{2, 0x2F8, 3},
                                           wiring_case{3, 0x3E8, 4}, wiring_case{4, 0x2E8, 3}));

TEST_F(machine, uarts_on_one_irq_line_drive_it_together_and_only_through_out2) {
    // With all lines masked, the requests can be examined in IRR without a handler being called.
    dos::outp(0x21, 0xFF);
    // The transmitters are idle, so enabling this interrupt makes it pending at once; no byte has
    // to be sent.
    for (std::uint16_t b : {0x3F8, 0x3E8}) dos::outp(b + 1, 0x02);  // THR empty pending in both
    EXPECT_EQ(pc::pic().lines & 0x10, 0) << "OUT2 off: the line is not connected";
    dos::outp(0x3F8 + 4, 0x08);
    dos::outp(0x3E8 + 4, 0x08);
    // Bit 4 is IRQ 4. Two UARTs pull the line up, yet IRR records a single request.
    EXPECT_EQ(pc::pic().lines & 0x10, 0x10);
    EXPECT_EQ(pc::pic().irr, 0x10);
    dos::inp(0x3F8 + 2);  // COM1's identity read: COM3 still holds the line up
    EXPECT_EQ(pc::pic().lines & 0x10, 0x10);
    // The second identity read removes the last reason for the line to be high, so it falls now
    // and not before.
    dos::inp(0x3E8 + 2);
    EXPECT_EQ(pc::pic().lines & 0x10, 0);
    EXPECT_EQ(pc::pic().lines & 0x08, 0) << "IRQ 3 untouched";
}

TEST_F(machine, a_backlog_enters_one_byte_per_interrupt_point_outside_handlers) {
    fake_serial host;
    std::string backlog;
    // The step of 7 is odd, so the low bytes run through all 256 values before they repeat.
    for (int i = 0; i < 1000; ++i) backlog += static_cast<char>(i * 7);
    host.queue(backlog);
    watched = &host;
    pc::attach_line(1, host.connect());
    program_for_receive(0x3F8, 4);
    for (int i = 1; i <= 1000; ++i) {
        pc::interrupt_point();
        // ASSERT stops at the first interrupt point that took no byte or more than one, instead of
        // reporting a thousand mismatches.
        ASSERT_EQ(got.size(), static_cast<std::size_t>(i));
        ASSERT_EQ(host.bytes_taken, i);
    }
    // One more point with the host's queue empty must add nothing to what the handler has seen.
    pc::interrupt_point();
    EXPECT_EQ(got, std::vector<std::uint8_t>(backlog.begin(), backlog.end()));
    EXPECT_EQ(taken_inside, -1) << "a byte was fed inside a handler";
    for (std::uint8_t lsr : lsr_seen) ASSERT_EQ(lsr & 0x02, 0) << "overrun";
    // The bound is 31 queries, the one at attach included, for 1001 interrupt points: while bytes
    // flow, the modem lines may be looked at only now and then.
    EXPECT_LE(host.modem_queries, 1000 / 32) << "modem lines asked for at every byte";
}

TEST_F(machine, a_full_receiver_takes_nothing_more_from_the_host) {
    fake_serial host;
    host.queue("abc");
    pc::attach_line(2, host.connect());
    // Nobody reads the data register here, so the first point takes 'a' and the next four must
    // leave 'b' and 'c' with the host.
    for (int i = 0; i < 5; ++i) pc::interrupt_point();
    EXPECT_EQ(host.bytes_taken, 1);
    // 0x61 is data ready 0x01 plus the idle transmitter bits 0x20 and 0x40; an overrun would add
    // 0x02.
    EXPECT_EQ(dos::inp(0x2F8 + 5), 0x61);  // data ready, no overrun
    EXPECT_EQ(dos::inp(0x2F8), 'a');
    pc::interrupt_point();
    EXPECT_EQ(dos::inp(0x2F8), 'b');
}

TEST_F(machine, received_errors_and_breaks_reach_lsr) {
    fake_serial host;
    host.queue({.value = 0x41, .parity_error = true, .overrun = true});
    host.queue({.break_received = true});
    pc::attach_line(1, host.connect());
    pc::interrupt_point();
    // 0x60 for the idle transmitter, plus data ready 0x01, overrun 0x02 and parity error 0x04.
    EXPECT_EQ(dos::inp(0x3F8 + 5), 0x67);
    EXPECT_EQ(dos::inp(0x3F8), 0x41);
    // The break can enter only now, after the read above emptied the receiver.
    pc::interrupt_point();
    // 0x60 plus data ready 0x01, framing error 0x08 and break 0x10; the byte that comes with a
    // break reads as zero.
    EXPECT_EQ(dos::inp(0x3F8 + 5), 0x79);
    EXPECT_EQ(dos::inp(0x3F8), 0x00);
}

TEST_F(machine, the_driver_catches_up_a_backlog_without_losing_a_byte) {
    fake_serial host;
    // The opener ignores the port number and hands out the fake, so comm_opn goes through the
    // whole driver without a real device.
    pc::set_com_opener([&](int, std::string&) { return host.connect(); });
    ASSERT_EQ(dos::comm_opn(1, 9600, 0, 3, 0, 256, 256, 1), 1);
    EXPECT_EQ(host.lines.back(), (line::line_settings{9600, 8, line::parity_mode::none, 1}));
    // The pair is DTR, then RTS: opening raises both, and closing drops both before the connection
    // goes.
    EXPECT_EQ(host.modem_outputs.back(), (std::pair<bool, bool>{true, true}));

    std::string backlog;
    // A period of 251 does not divide 256, so a lost block of 256 bytes would shift the pattern by
    // 5 and not pass unnoticed.
    for (int i = 0; i < 1000; ++i) backlog += static_cast<char>(i % 251);
    host.queue(backlog);
    std::string taken;
    for (;;) {
        pc::interrupt_point();  // the main loop's keyboard poll
        std::int16_t c;
        while ((c = dos::ux_get(1)) != -1) taken += static_cast<char>(c);
        if (host.incoming.empty() && dos::ux_get(1) == -1) break;
    }
    EXPECT_EQ(taken, backlog);

    ASSERT_EQ(dos::comm_close(1, 1), 0);
    EXPECT_EQ(host.modem_outputs.back(), (std::pair<bool, bool>{false, false}));
    EXPECT_FALSE(host.connected());
}

// A flood the program cannot keep up with: the drain, whose every ux_get
// reaches an interrupt point, must still end so that the keyboard is polled.
TEST_F(machine, a_drain_ends_after_the_receive_budget_and_goes_on_at_the_next_keyboard_poll) {
    fake_serial host;
    pc::set_com_opener([&](int, std::string&) { return host.connect(); });
    ASSERT_EQ(dos::comm_opn(1, 9600, 0, 3, 0, 256, 256, 1), 1);
    std::string flood;
    // Three full budgets and ten bytes over, so the fourth keyboard poll has a short remainder to
    // deliver.
    for (int i = 0; i < 3 * pc::receive_budget + 10; ++i) flood += static_cast<char>(i % 253);
    host.queue(flood);

    std::string taken;
    for (int poll = 1; poll <= 3; ++poll) {
        pc::interrupt_point();  // the keyboard poll
        std::int16_t c;
        while ((c = dos::ux_get(1)) != -1) taken += static_cast<char>(c);
        // Exact equality matters: fewer bytes would mean the drain ended early, more that the
        // budget did not stop it.
        ASSERT_EQ(taken.size(), static_cast<std::size_t>(poll * pc::receive_budget)) << "after poll " << poll;
        // Interrupt points reached without a keyboard poll take nothing more.
        dos::disable();
        // Enabling reaches an interrupt point, but the budget is used up and only a keyboard poll
        // renews it.
        dos::enable();
        ASSERT_EQ(dos::ux_get(1), -1);
    }
    // The fourth poll brings in the last ten bytes, which completes the flood in order.
    pc::interrupt_point();
    std::int16_t c;
    while ((c = dos::ux_get(1)) != -1) taken += static_cast<char>(c);
    EXPECT_EQ(taken, flood);
    EXPECT_EQ(dos::comm_close(1, 1), 0);
}

TEST_F(machine, modem_line_changes_reach_msr_with_their_deltas) {
    fake_serial host;
    pc::attach_line(1, host.connect());
    // 0xB0 is CTS 0x10, DSR 0x20 and DCD 0x80; 0x0B holds their three change bits. The read clears
    // the changes, so the next one shows new changes alone.
    EXPECT_EQ(dos::inp(0x3F8 + 6), 0xB0 | 0x0B);  // CTS, DSR, DCD came up at attach
    host.inputs->dcd = false;
    host.inputs->ri = true;
    pc::interrupt_point();
    // DCD has gone and RI 0x40 has come. Just the DCD change 0x08 is set, because a rising RI sets
    // no change bit.
    EXPECT_EQ(dos::inp(0x3F8 + 6), 0x70 | 0x08);
    host.inputs->ri = false;
    pc::interrupt_point();
    // RI falling sets the trailing edge bit 0x04, and the DCD change was cleared by the previous
    // read.
    EXPECT_EQ(dos::inp(0x3F8 + 6), 0x30 | 0x04);
}

// Each ux_get of a drain enables, and the drain's last one finds nothing to
// take: the lines are looked at once per keyboard poll, not at every enable.
TEST_F(machine, modem_lines_are_asked_for_once_per_keyboard_poll_when_nothing_came) {
    fake_serial host;
    pc::attach_line(1, host.connect());
    dos::inp(0x3F8 + 6);  // the deltas of the attach
    const int at_attach = host.modem_queries;
    // Fifty enables without a keyboard poll must not cost a single query.
    for (int i = 0; i < 50; ++i) {
        dos::disable();
        dos::enable();
    }
    EXPECT_EQ(host.modem_queries, at_attach);
    // The poll itself asks once, and the enable that follows it in the same round adds nothing.
    for (int poll = 1; poll <= 3; ++poll) {
        pc::interrupt_point();
        dos::disable();
        dos::enable();
        EXPECT_EQ(host.modem_queries, at_attach + poll);
    }
    host.inputs->cts = false;
    pc::interrupt_point();
    EXPECT_EQ(dos::inp(0x3F8 + 6), 0xA0 | 0x01);  // DSR, DCD; CTS changed
}

TEST_F(machine, a_device_without_modem_lines_is_asked_once_and_stands_in_as_ready) {
    fake_serial host;
    // An empty inputs value makes the fake a device that has no modem lines to report.
    host.inputs.reset();
    pc::attach_line(3, host.connect());
    for (int i = 0; i < 20; ++i) pc::interrupt_point();
    // The single query is the one at attach; its answer is remembered over the 20 polls.
    EXPECT_EQ(host.modem_queries, 1);
    EXPECT_EQ(dos::inp(0x3E8 + 6) & 0xF0, 0xB0);  // CTS, DSR, DCD
    pc::attach_line(3, nullptr);
    EXPECT_EQ(dos::inp(0x3E8 + 6) & 0xF0, 0x00);
}

TEST_F(machine, a_byte_written_to_thr_goes_out_at_the_next_interrupt_point) {
    fake_serial host;
    pc::attach_line(4, host.connect());
    dos::outp(0x2E8, 'Q');
    EXPECT_TRUE(host.written.empty());
    // Both transmitter bits are clear while the byte waits, so a program that polls them will not
    // write over it.
    EXPECT_EQ(dos::inp(0x2E8 + 5) & 0x60, 0x00);
    pc::interrupt_point();
    EXPECT_EQ(host.written, (std::vector<std::uint8_t>{'Q'}));
    EXPECT_EQ(dos::inp(0x2E8 + 5) & 0x60, 0x60);
}

TEST_F(machine, com_device_open_attaches_the_host_or_keeps_the_reason) {
    fake_serial host;
    int opened = 0;
    // Captured by reference, so changing it later makes the same opener succeed.
    bool refuse = true;
    pc::set_com_opener([&](int com, std::string& reason) -> std::unique_ptr<line::host_line> {
        ++opened;
        if (refuse) {
            reason = "COM" + std::to_string(com) + " is busy";
            return nullptr;
        }
        return host.connect();
    });
    // Throws away reasons left from before, so that the next call returns just what this open
    // produced.
    host::take_reasons();
    EXPECT_EQ(dos::com_device_open(2), -1);
    EXPECT_EQ(host::take_reasons(), (std::vector<std::string>{"COM2 is busy"}));
    EXPECT_EQ(pc::attached_line(2), nullptr);

    refuse = false;
    EXPECT_EQ(dos::com_device_open(2), 1);
    EXPECT_TRUE(host.connected());
    // The result tells three cases apart: 1 opened now, 0 already open, -1 failed.
    EXPECT_EQ(dos::com_device_open(2), 0);  // already ours: not opened again
    EXPECT_EQ(opened, 2);
    dos::com_device_close(2);
    EXPECT_FALSE(host.connected());
    EXPECT_EQ(pc::attached_line(2), nullptr);

    // Numbers outside 1 to 4 fail before the opener is called, and each still leaves a reason.
    for (int bad : {0, 5}) EXPECT_EQ(dos::com_device_open(bad), -1);
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(host::take_reasons().size(), 2u);
}

TEST_F(machine, power_on_closes_the_hosts_and_resets_every_device) {
    fake_serial host;
    pc::attach_line(1, host.connect());
    // The following lines move the vector, the outputs, the mask and the interrupt flag away from
    // their power-on state, so that each check after the reset can fail.
    dos::setvect(0x0C, rx_isr);
    dos::outp(0x3F8 + 4, 0x0B);
    dos::outp(0x21, 0x00);
    dos::disable();
    pc::reset_hardware();
    EXPECT_FALSE(host.connected());
    EXPECT_EQ(dos::inp(0x21), pc::power_on_imr);
    EXPECT_EQ(dos::inp(0x3F8 + 4), 0x00);
    EXPECT_EQ(dos::FP_SEG(dos::getvect(0x0C)), pc::bios_segment);
    EXPECT_TRUE(pc::interrupt_flag());
}

}  // namespace
