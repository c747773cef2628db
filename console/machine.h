// The PC's hardware wiring: COM1 to COM4 on the bus and on the 8259.
#pragma once

namespace pc {

// Power-on state of the hardware: ports, 8259, vectors, interrupt flag.
void reset_hardware();

}  // namespace pc
