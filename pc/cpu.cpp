// Interrupts are taken only at interrupt points on the main flow, so a handler
// preempts the program exactly where the PC's processor could, and nothing
// runs concurrently with anything else.
#include "pc/cpu.h"

#include <cstdint>

#include "pc/dos.h"
#include "host/loop.h"
#include "pc/machine.h"
#include "pc/pic8259.h"
#include "pc/vectors.h"

namespace pc {
namespace {

bool flag = true;
int depth = 0;

// Notional: host code runs on the host stack whatever this register says.
alignas(16) std::uint8_t program_stack[2048];
void* stack_register = program_stack + sizeof program_stack;

void set_flag(bool on) {
    if (flag == on) return;
    flag = on;
    host::note_activity();
}

// What the processor does between two instructions: flags saved, IF cleared,
// the handler entered; its return puts the flags back.
void take_interrupt(std::uint8_t vector) {
    struct interrupt_return {
        bool flag_before;
        ~interrupt_return() {
            --depth;
            set_flag(flag_before);
        }
    } iret{flag};
    set_flag(false);
    ++depth;
    host::note_activity();
    const dos::interrupt_vector entry = vector_entry(vector);
    if (entry.offset) entry.offset();
}

void take_interrupts() {
    if (depth == 0) service_hosts();
    while (flag && pic_pending(pic()) >= 0) take_interrupt(pic_acknowledge(pic()));
}

}  // namespace

void interrupt_point() {
    renew_receive_budgets();
    take_interrupts();
}

bool in_handler() { return depth > 0; }

bool interrupt_flag() { return flag; }

void reset_cpu() {
    flag = true;
    depth = 0;
    stack_register = program_stack + sizeof program_stack;
}

}  // namespace pc

void dos::disable() { pc::set_flag(false); }

void dos::enable() {
    pc::set_flag(true);
    pc::take_interrupts();
}

void* dos::stack_pointer() { return pc::stack_register; }

void dos::set_stack_pointer(void* sp) { pc::stack_register = sp; }
