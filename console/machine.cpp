// Placeholder until the hardware models land.
#include "console/machine.h"

namespace pc {
void reset_hardware() {}
}  // namespace pc
