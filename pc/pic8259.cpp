#include "pc/pic8259.h"

#include <bit>

namespace pc {
namespace {

std::uint8_t bit_of(int irq) { return static_cast<std::uint8_t>(1u << irq); }

// Lowest set bit is the highest priority; 8 when none.
int highest(std::uint8_t bits) { return std::countr_zero(static_cast<unsigned>(bits) | 0x100u); }

}  // namespace

void pic_reset(pic8259& pic, std::uint8_t imr) {
    const std::uint8_t lines = pic.lines;
    pic = pic8259{};
    pic.imr = imr;
    pic.lines = lines;
}

void pic_set_line(pic8259& pic, int irq, bool level) {
    if (irq < 0 || irq > 7) return;
    const std::uint8_t bit = bit_of(irq);
    if (level && !(pic.lines & bit)) pic.irr |= bit;
    // The input must stay high until acknowledged: one that falls before is
    // no request any more (the real chip would answer a spurious IRQ 7 to an
    // acknowledge already under way, which here cannot be).
    if (!level) pic.irr &= static_cast<std::uint8_t>(~bit);
    pic.lines = level ? (pic.lines | bit) : (pic.lines & static_cast<std::uint8_t>(~bit));
}

int pic_pending(const pic8259& pic) {
    const int request = highest(pic.irr & static_cast<std::uint8_t>(~pic.imr));
    // Fully nested: only a higher priority than anything in service passes.
    return request < highest(pic.isr) ? request : -1;
}

std::uint8_t pic_acknowledge(pic8259& pic) {
    const int irq = pic_pending(pic);
    if (irq < 0) return pic_vector_base + pic_spurious_irq;  // nothing goes in service
    pic.irr &= static_cast<std::uint8_t>(~bit_of(irq));
    pic.isr |= bit_of(irq);
    return static_cast<std::uint8_t>(pic_vector_base + irq);
}

std::uint8_t pic_read(pic8259& pic, std::uint8_t offset) {
    if (offset & 1) return pic.imr;
    return pic.read_isr ? pic.isr : pic.irr;
}

void pic_write(pic8259& pic, std::uint8_t offset, std::uint8_t value) {
    if (offset & 1) {
        pic.imr = value;
        return;
    }
    // The BIOS's initialisation (vector base 8, edge mode) is fixed here: a
    // program that re-initialises the controller is not modelled.
    if (value & pic_icw1) return;
    if (value & pic_ocw3) {
        if (value & pic_ocw3_rr) pic.read_isr = (value & pic_ocw3_ris) != 0;
        return;
    }
    switch (value & pic_ocw2_cmd) {
    case pic_ocw2_eoi:
        pic.isr &= static_cast<std::uint8_t>(pic.isr - 1);  // clears the lowest set bit
        break;
    case pic_ocw2_seoi:
        pic.isr &= static_cast<std::uint8_t>(~bit_of(value & pic_ocw2_level));
        break;
    default:
        break;  // rotation commands: priority stays fixed
    }
}

}  // namespace pc
