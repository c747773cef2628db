// A host serial device (a /dev/tty* port, a USB adapter, a pseudo-terminal)
// behind one COM port.
#pragma once

#include <memory>
#include <string>

#include "console/serial_backend.h"

namespace pc {

// The device that stands for COM n: $VEXMON_COMn when set, else /dev/ttyS(n-1).
std::string com_device_path(int n);

// Opens and takes the device for the port's use; nullptr with a reason that
// names the device and says what to do when it cannot be had. The device is
// given back, with its settings as they were, when the backend is destroyed.
std::unique_ptr<serial_backend> open_host_serial(const std::string& path, std::string& reason);

}  // namespace pc
