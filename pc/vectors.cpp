/*
 * Keeps the interrupt vector table, filled with BIOS stubs on first use and again on reset.
 * Programs read and replace entries through getvect and setvect, which check the number first.
 */
#include "pc/vectors.h"

#include <array>

#include "pc/pic8259.h"

namespace pc {
namespace {

dos::interrupt_vector bios_entry(int n) {
    // IRQ n arrives on vector 8 + n: COM1's IRQ 4 is vector 12 and gets the stub that ends the
    // interrupt.
    const bool irq = n >= pic_vector_base && n < pic_vector_base + 8;
    return {irq ? bios_unused_irq : bios_iret, bios_segment};
}

std::array<dos::interrupt_vector, vector_count> make_table() {
    std::array<dos::interrupt_vector, vector_count> t{};
    for (int n = 0; n < vector_count; ++n) t[n] = bios_entry(n);
    return t;
}

std::array<dos::interrupt_vector, vector_count>& table() {
    static std::array<dos::interrupt_vector, vector_count> t = make_table();
    return t;
}

bool valid(int n) { return n >= 0 && n < vector_count; }

}  // namespace

void reset_vectors() { table() = make_table(); }

dos::interrupt_vector vector_entry(std::uint8_t n) { return table()[n]; }

// Without this the in-service bit would stay set, and pic_pending would hold back that IRQ and
// those of lower priority.
void bios_unused_irq() { dos::outp(0x20, pic_ocw2_eoi); }

void bios_iret() {}

}  // namespace pc

dos::interrupt_vector dos::getvect(int n) { return pc::valid(n) ? pc::table()[n] : interrupt_vector{}; }

// A number outside the table would write over the memory after it on the PC;
// here it changes nothing.
void dos::setvect(int n, interrupt_vector v) {
    if (pc::valid(n)) pc::table()[n] = v;
}

void dos::setvect(int n, isr handler) { setvect(n, interrupt_vector{handler, pc::program_segment}); }

std::uint16_t dos::FP_SEG(interrupt_vector v) { return v.segment; }

std::uint16_t dos::program_code_segment() { return pc::program_segment; }
