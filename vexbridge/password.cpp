#include "vexbridge/password.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "line/secret_file.h"

namespace vexbridge {

bool mqtt_password(const std::string& file, std::string& password, std::string& reason) {
    password.clear();
    if (!file.empty()) return line::read_secret_file(file, "the MQTT password file", password, reason);
    if (const char* env = std::getenv("VEXBRIDGE_MQTT_PASSWORD")) {
        password = env;
        return true;
    }
    // The unit's other credentials are no business of ours: only a missing
    // mqtt-password means "none given"; one that is there must be readable.
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') return true;
    const std::string path = std::string(dir) + "/" + password_credential;
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return true;
    return line::read_secret_file(path, "the MQTT password credential", password, reason,
                                  line::secret_source::credential);
}

}  // namespace vexbridge
