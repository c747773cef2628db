// The processor's side of interrupts: the vector table, the interrupt flag,
// delivery at interrupt points, nesting by the 8259's rules, and the stack
// pointer register.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pc/cpu.h"
#include "pc/dos.h"
#include "host/loop.h"
#include "pc/machine.h"
#include "pc/test_seams.h"
#include "pc/vectors.h"

namespace {

constexpr std::uint16_t com1 = 0x3F8;  // IRQ 4, vector 0x0C
constexpr std::uint16_t com2 = 0x2F8;  // IRQ 3, vector 0x0B

// The handlers' log, compared as a whole so that order, interrupt flag and nesting are checked
// together.
std::vector<std::string> journal;
// Optional work for a handler to run while its interrupt is still in service. The vectors take
// plain functions, so a test passes its own steps in through these globals.
std::function<void()> inside_com1;
std::function<void()> inside_com2;

// An entry reads like "4 in - H": the event, then IF or - for the interrupt flag, then H inside a
// handler or M outside.
void note(const std::string& what) {
    journal.push_back(what + (pc::interrupt_flag() ? " IF" : " -") + (pc::in_handler() ? " H" : " M"));
}

// A THR-empty interrupt: raised by the enable, acknowledged by the IIR read.
void raise_thre(std::uint16_t base) {
    // On a PC, OUT2 gates the UART's interrupt output onto the IRQ line; without it the request
    // never reaches the 8259.
    dos::outp(base + 4, 0x08);  // OUT2
    // Clearing the enable bits first makes the next write a fresh off-to-on change, which raises
    // the interrupt even if it was enabled before.
    dos::outp(base + 1, 0x00);
    dos::outp(base + 1, 0x02);
}

// As a driver's service: clear the condition, then end the interrupt with
// interrupts disabled.
void service(std::uint16_t base, const std::string& name, const std::function<void()>& inside) {
    note(name + " in");
    if (inside) inside();
    // The IIR read comes after the inner step, so the condition stays up while that runs.
    // Interrupts are then disabled before the end-of-interrupt command, or another request could
    // be delivered before this handler has returned.
    dos::inp(base + 2);
    dos::disable();
    dos::outp(0x20, 0x20);
    note(name + " out");
}

void com1_isr() { service(com1, "4", inside_com1); }
void com2_isr() { service(com2, "3", inside_com2); }

class cpu : public ::testing::Test {
protected:
    void SetUp() override {
        pc::test::reset();
        // The journal and hooks are globals and would otherwise carry over from the previous test.
        journal.clear();
        inside_com1 = nullptr;
        inside_com2 = nullptr;
        dos::setvect(0x0C, com1_isr);
        dos::setvect(0x0B, com2_isr);
        // Clears mask bits 3 and 4 to let IRQ 3 and IRQ 4 through, leaving the other mask bits as
        // they were.
        dos::outp(0x21, static_cast<std::uint8_t>(dos::inp(0x21) & ~0x18));
    }
    void TearDown() override { pc::test::reset(); }
};

TEST_F(cpu, vectors_hold_bios_handlers_until_the_program_sets_them) {
    // The fixture has already installed its own two handlers, so a second reset is needed to see
    // the untouched table.
    pc::test::reset();
    for (int n = 0; n < 256; ++n) EXPECT_EQ(dos::FP_SEG(dos::getvect(n)), pc::bios_segment) << n;
    EXPECT_NE(pc::bios_segment, dos::program_code_segment());

    const dos::interrupt_vector saved = dos::getvect(0x0C);
    dos::setvect(0x0C, com1_isr);
    EXPECT_EQ(dos::getvect(0x0C), (dos::interrupt_vector{com1_isr, dos::program_code_segment()}));
    dos::setvect(0x0C, saved);
    EXPECT_EQ(dos::getvect(0x0C), saved);

    // Outside the table: nothing written anywhere.
    dos::setvect(256, com1_isr);
    dos::setvect(-1, com1_isr);
    // Reading outside the table gives an empty vector, and the loop below shows that no entry was
    // changed by an index that wrapped round.
    EXPECT_EQ(dos::getvect(256), dos::interrupt_vector{});
    for (int n = 0; n < 256; ++n) EXPECT_EQ(dos::FP_SEG(dos::getvect(n)), pc::bios_segment) << n;
}

TEST_F(cpu, bios_handler_of_an_irq_vector_only_ends_the_interrupt) {
    pc::test::reset();
    pc::pic_write(pc::pic(), 1, 0x00);
    // Raising the line and acknowledging it by hand puts IRQ 4 in service, bit 4 or 0x10, without
    // running a handler. The two direct calls then show which BIOS handler clears it.
    pc::pic_set_line(pc::pic(), 4, true);
    pc::pic_acknowledge(pc::pic());
    ASSERT_EQ(pc::pic().isr, 0x10);
    dos::getvect(0x21).offset();  // not an IRQ vector: a bare return
    EXPECT_EQ(pc::pic().isr, 0x10);
    dos::getvect(0x0C).offset();
    EXPECT_EQ(pc::pic().isr, 0x00);
}

// An interrupt that was never ended would keep its in-service bit and hold back IRQ 4 and those of
// lower priority. Both registers back at zero show the request was taken and ended.
TEST_F(cpu, an_irq_left_on_its_bios_vector_does_not_block_the_controller) {
    pc::test::reset();
    dos::outp(0x21, 0x00);
    raise_thre(com1);
    pc::interrupt_point();
    EXPECT_EQ(pc::pic().isr, 0x00);
    EXPECT_EQ(pc::pic().irr, 0x00);
}

TEST_F(cpu, interrupts_wait_for_the_flag_and_the_handler_runs_with_it_clear) {
    dos::disable();
    raise_thre(com1);
    pc::interrupt_point();
    EXPECT_TRUE(journal.empty());
    // Enabling is itself a delivery point: the journal is full before any further call to
    // interrupt_point.
    dos::enable();
    EXPECT_EQ(journal, (std::vector<std::string>{"4 in - H", "4 out - H"}));
    // The handler left with interrupts disabled; its return restores the flag.
    EXPECT_TRUE(pc::interrupt_flag());
    EXPECT_FALSE(pc::in_handler());
    EXPECT_EQ(pc::pic().isr, 0x00);
}

// IRQ 3 outranks IRQ 4, so it is delivered inside enable, before "4 enabled" is noted. It starts
// with the flag clear, and its return sets the flag again for the interrupted handler.
TEST_F(cpu, a_handler_that_enables_is_preempted_by_a_higher_irq_only) {
    inside_com1 = [] {
        raise_thre(com2);
        dos::enable();
        note("4 enabled");
    };
    raise_thre(com1);
    pc::interrupt_point();
    EXPECT_EQ(journal, (std::vector<std::string>{"4 in - H", "3 in - H", "3 out - H", "4 enabled IF H", "4 out - H"}));
    EXPECT_TRUE(pc::interrupt_flag());
}

// Enabling inside the IRQ 3 handler does not let IRQ 4 in. The interrupt is ended with the flag
// clear, so IRQ 4 follows only after the return restores it, still within the same interrupt_point
// call.
TEST_F(cpu, a_lower_irq_waits_until_the_higher_one_has_ended) {
    inside_com2 = [] {
        raise_thre(com1);
        dos::enable();
        note("3 enabled");
    };
    raise_thre(com2);
    pc::interrupt_point();
    EXPECT_EQ(journal, (std::vector<std::string>{"3 in - H", "3 enabled IF H", "3 out - H", "4 in - H", "4 out - H"}));
}

TEST_F(cpu, deliveries_and_flag_changes_are_activity) {
    auto before = host::activity();
    dos::disable();
    EXPECT_NE(host::activity(), before);
    before = host::activity();
    // A repeated disable changes nothing and must not count as activity.
    dos::disable();
    EXPECT_EQ(host::activity(), before);
    dos::enable();
    EXPECT_NE(host::activity(), before);

    raise_thre(com1);
    // The reading is taken after the request is raised, so the difference comes from the delivery
    // alone.
    before = host::activity();
    journal.clear();
    pc::interrupt_point();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_NE(host::activity(), before);
    before = host::activity();
    pc::interrupt_point();  // nothing pending, nothing changes
    EXPECT_EQ(host::activity(), before);
}

TEST_F(cpu, stack_pointer_is_a_register_reset_at_power_on) {
    void* initial = dos::stack_pointer();
    ASSERT_NE(initial, nullptr);
    char own_stack[16];
    // The stack grows downwards, so an empty one starts just past the end of its array. Here the
    // value is only stored and read back.
    dos::set_stack_pointer(own_stack + sizeof own_stack);
    EXPECT_EQ(dos::stack_pointer(), own_stack + sizeof own_stack);
    pc::test::reset();
    EXPECT_EQ(dos::stack_pointer(), initial);
}

}  // namespace
