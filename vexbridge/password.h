// The MQTT password: from a file only its owner can read, or from
// VEXBRIDGE_MQTT_PASSWORD; never from the command line.
#pragma once

#include <string>

namespace vexbridge {

// True with password filled (empty when none is given); false with the
// reason when the file cannot be used.
bool mqtt_password(const std::string& file, std::string& password, std::string& reason);

}  // namespace vexbridge
