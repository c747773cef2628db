// The processor: its interrupt flag, its stack pointer register and the
// points at which it takes interrupts.
#pragma once

namespace pc {

// A point where the real processor could take an interrupt. Outside any
// handler it first lets each COM port's host hand over its next byte; then,
// while the interrupt flag is set, it delivers every pending unmasked IRQ.
// Called by enable() when it sets the flag and by the console's keyboard and
// waiting operations.
void interrupt_point();

// True while an interrupt handler runs.
bool in_handler();

bool interrupt_flag();

// Power-on: interrupt flag set (as DOS starts a program), no handler
// running, the stack pointer at the top of the program's stack.
void reset_cpu();

}  // namespace pc
