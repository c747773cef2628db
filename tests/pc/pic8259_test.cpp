// The 8259 model: edge-triggered requests, masking, fixed priority, nesting
// and the end of interrupt, as tables of line changes and commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/pic8259.h"

namespace {

// Runs small scripts against a fresh interrupt controller. Each op either changes a line, writes a
// command or mask, acknowledges, or compares the registers and the pending level. Order matters,
// since an op works on the state the earlier ones left. The helper functions below build the ops,
// a table groups them into named cases, and one parameterized test plays them back. A second test
// reads the registers through the ports instead of the struct.
struct op {
    enum kind { line, ack, cmd, mask, expect } what;
    int irq = 0;
    bool level = false;
    std::uint8_t value = 0;  // command or mask written, vector acknowledged
    // expect: the registers and what the controller signals
    std::uint8_t irr = 0, isr = 0;
    // The IRQ that would be delivered next, or -1 when nothing may be: no request, a masked one,
    // or one held back by a level in service.
    int pending = -1;
};

op up(int irq) { return {.what = op::line, .irq = irq, .level = true}; }
op down(int irq) { return {.what = op::line, .irq = irq, .level = false}; }
// The vector is 8 plus the IRQ, so IRQ 4 is acknowledged as 0x0C and IRQ 3 as 0x0B.
op ack(std::uint8_t vector) { return {.what = op::ack, .value = vector}; }
// 0x20 is the non-specific form: it ends the highest-priority level in service, with no number
// given.
op eoi() { return {.what = op::cmd, .value = 0x20}; }
op cmd(std::uint8_t v) { return {.what = op::cmd, .value = v}; }
// A set bit blocks its line, so 0x10 holds back IRQ 4 alone.
op mask(std::uint8_t imr) { return {.what = op::mask, .value = imr}; }
op state(std::uint8_t irr, std::uint8_t isr, int pending) {
    return {.what = op::expect, .irr = irr, .isr = isr, .pending = pending};
}

struct pic_case {
    // Becomes the test's name, so it may hold only letters, digits and underscores.
    std::string name;
    std::vector<op> ops;
};

class controller : public ::testing::TestWithParam<pic_case> {};

TEST_P(controller, behaves_as_the_8259) {
    pc::pic8259 pic;
    // Starts with no line masked, so a case that needs a mask sets it itself.
    pc::pic_reset(pic, 0x00);
    const auto& ops = GetParam().ops;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE("op " + std::to_string(i));
        const op& o = ops[i];
        switch (o.what) {
        case op::line: pc::pic_set_line(pic, o.irq, o.level); break;
        // Acknowledging is more than a check: it moves the request from IRR to ISR, and later ops
        // build on that.
        case op::ack: EXPECT_EQ(pc::pic_acknowledge(pic), o.value); break;
        case op::cmd: pc::pic_write(pic, 0, o.value); break;
        case op::mask: pc::pic_write(pic, 1, o.value); break;
        case op::expect:
            EXPECT_EQ(pic.irr, o.irr);
            EXPECT_EQ(pic.isr, o.isr);
            EXPECT_EQ(pc::pic_pending(pic), o.pending);
            break;
        }
    }
}

// In the nesting case IRQ 4 is in service (ISR 0x10) when IRQ 3 comes and is still pending, as the
// lower number wins; after its acknowledge ISR is 0x18, and two ends of interrupt take it to 0x10
// and then 0. The specific command 0x64 is 0x60 plus level 4, so it ends IRQ 4 although IRQ 1
// ranks higher. In the last case the masked request stays in IRR, and the spurious vector 0x0F
// sets no ISR bit.
INSTANTIATE_TEST_SUITE_P(
    pic, controller,
    ::testing::Values(
        // A line held high is one request; only a new rising edge is another.
        pic_case{"edge_triggered",
                 {up(4), state(0x10, 0, 4), ack(0x0C), state(0, 0x10, -1), eoi(), state(0, 0, -1), up(4),
                  state(0, 0, -1), down(4), up(4), state(0x10, 0, 4)}},
        pic_case{"request_withdrawn_when_its_line_falls_first", {up(3), down(3), state(0, 0, -1)}},
        pic_case{"mask_holds_the_request_without_losing_it",
                 {mask(0x10), up(4), state(0x10, 0, -1), mask(0x00), state(0x10, 0, 4)}},
        pic_case{"lower_number_wins", {up(4), up(3), state(0x18, 0, 3), ack(0x0B), state(0x10, 0x08, -1),
                                       eoi(), state(0x10, 0, 4), ack(0x0C), state(0, 0x10, -1)}},
        pic_case{"higher_priority_nests_and_eoi_ends_the_highest",
                 {up(4), ack(0x0C), up(3), state(0x08, 0x10, 3), ack(0x0B), state(0, 0x18, -1), eoi(),
                  state(0, 0x10, -1), eoi(), state(0, 0, -1)}},
        pic_case{"same_irq_waits_for_its_eoi",
                 {up(4), ack(0x0C), down(4), up(4), state(0x10, 0x10, -1), eoi(), state(0x10, 0, 4)}},
        pic_case{"eoi_with_nothing_in_service_is_harmless", {eoi(), up(5), eoi(), state(0x20, 0, 5)}},
        pic_case{"specific_eoi_ends_its_own_level",
                 {up(4), ack(0x0C), up(1), ack(0x09), state(0, 0x12, -1), cmd(0x64), state(0, 0x02, -1)}},
        pic_case{"acknowledge_with_nothing_pending_is_spurious_irq7",
                 {mask(0xFF), up(4), ack(0x0F), state(0x10, 0, -1)}}),
    [](const auto& info) { return info.param.name; });

TEST(pic, ports_read_the_mask_and_the_register_selected_by_ocw3) {
    pc::pic8259 pic;
    pc::pic_reset(pic, 0xB8);
    EXPECT_EQ(pc::pic_read(pic, 1), 0xB8);
    pc::pic_write(pic, 1, 0xA5);
    EXPECT_EQ(pc::pic_read(pic, 1), 0xA5);
    pc::pic_write(pic, 1, 0x00);
    pc::pic_set_line(pic, 6, true);
    pc::pic_set_line(pic, 3, true);
    // IRQ 3 wins over 6 and moves to ISR, which leaves 0x40 in IRR and 0x08 in ISR: two different
    // values, so the port reads below show which register they got.
    pc::pic_acknowledge(pic);
    EXPECT_EQ(pc::pic_read(pic, 0), 0x40);  // IRR until told otherwise
    // 0x0B selects ISR for later reads of port 0, and 0x0A selects IRR again.
    pc::pic_write(pic, 0, 0x0B);
    EXPECT_EQ(pc::pic_read(pic, 0), 0x08);
    pc::pic_write(pic, 0, 0x0A);
    EXPECT_EQ(pc::pic_read(pic, 0), 0x40);
}

}  // namespace
