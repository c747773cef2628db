// The MQTT password: from a file only its owner can read, from
// VEXBRIDGE_MQTT_PASSWORD, or from systemd's credential mqtt-password; never
// from the command line.
#pragma once

#include <string>

namespace vexbridge {

// The credential's name: LoadCredential=mqtt-password:FILE in the unit.
inline constexpr const char* password_credential = "mqtt-password";

// True with password filled (empty when none is given); false with the
// reason when the file cannot be used. The file named wins, then the
// environment variable, then $CREDENTIALS_DIRECTORY/mqtt-password if that
// directory is set and holds it.
bool mqtt_password(const std::string& file, std::string& password, std::string& reason);

}  // namespace vexbridge
