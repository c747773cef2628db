// The 8259 interrupt controller as the PC's BIOS leaves it: eight
// edge-triggered request lines, fixed priority (IRQ 0 highest), fully nested,
// IRQ n on vector 8 + n. Port offset 0 is 0x20 (commands, IRR/ISR), 1 is 0x21
// (the mask register).
#pragma once

#include <cstdint>

namespace pc {

inline constexpr std::uint8_t pic_vector_base = 0x08;
inline constexpr std::uint8_t pic_spurious_irq = 7;

// Command port bits
inline constexpr std::uint8_t pic_icw1 = 0x10;        // initialisation command
inline constexpr std::uint8_t pic_ocw3 = 0x08;        // with pic_icw1 clear; else OCW2
inline constexpr std::uint8_t pic_ocw3_rr = 0x02;     // read register command
inline constexpr std::uint8_t pic_ocw3_ris = 0x01;    // ... ISR rather than IRR
inline constexpr std::uint8_t pic_ocw2_cmd = 0xE0;    // R, SL, EOI
inline constexpr std::uint8_t pic_ocw2_eoi = 0x20;    // non-specific end of interrupt
inline constexpr std::uint8_t pic_ocw2_seoi = 0x60;   // specific, level in bits 0-2
inline constexpr std::uint8_t pic_ocw2_level = 0x07;

struct pic8259 {
    std::uint8_t irr = 0;     // requests latched and not yet acknowledged
    std::uint8_t isr = 0;     // requests in service
    std::uint8_t imr = 0xFF;  // bit n masks IRQ n
    std::uint8_t lines = 0;   // input levels, for the edge detection
    bool read_isr = false;    // what a read of the command port returns
};

// Power-on state with the given mask; the lines are as the devices drive them.
void pic_reset(pic8259& pic, std::uint8_t imr);
void pic_set_line(pic8259& pic, int irq, bool level);
// The IRQ the 8259 is signalling to the processor, -1 when none.
int pic_pending(const pic8259& pic);
// The processor's acknowledge: the request goes in service; gives its vector.
std::uint8_t pic_acknowledge(pic8259& pic);
std::uint8_t pic_read(pic8259& pic, std::uint8_t offset);
void pic_write(pic8259& pic, std::uint8_t offset, std::uint8_t value);

}  // namespace pc
