// Placeholder until the hardware models land.
#include "console/cpu.h"

namespace pc {
void interrupt_point() {}
bool in_handler() { return false; }
}  // namespace pc
