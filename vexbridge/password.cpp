#include "vexbridge/password.h"

#include <cstdlib>

#include "line/secret_file.h"

namespace vexbridge {

bool mqtt_password(const std::string& file, std::string& password, std::string& reason) {
    password.clear();
    if (file.empty()) {
        if (const char* env = std::getenv("VEXBRIDGE_MQTT_PASSWORD")) password = env;
        return true;
    }
    return line::read_secret_file(file, "the MQTT password file", password, reason);
}

}  // namespace vexbridge
