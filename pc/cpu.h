// The processor: its interrupt flag, its stack pointer register and the
// points at which it takes interrupts.
#pragma once

namespace pc {

// The interrupt point of the console's keyboard and waiting operations: a
// keyboard poll, so each COM port may again take its receive budget. Outside
// any handler it first lets each port's host hand over its next byte; then,
// while the interrupt flag is set, it delivers every pending unmasked IRQ.
// enable() reaches the same point when it sets the flag, without renewing
// the budgets.
void interrupt_point();

// True while an interrupt handler runs.
bool in_handler();

bool interrupt_flag();

// Power-on: interrupt flag set (as DOS starts a program), no handler
// running, the stack pointer at the top of the program's stack.
void reset_cpu();

}  // namespace pc
