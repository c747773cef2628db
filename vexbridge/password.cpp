#include "vexbridge/password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexbridge {

bool mqtt_password(const std::string& file, std::string& password, std::string& reason) {
    password.clear();
    if (file.empty()) {
        if (const char* env = std::getenv("VEXBRIDGE_MQTT_PASSWORD")) password = env;
        return true;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        reason = "cannot read the MQTT password file '" + file + "': " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        reason = "the MQTT password file '" + file + "' is not a regular file";
        return false;
    }
    // A secret others can read is no secret: refused rather than used.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        reason = "the MQTT password file '" + file + "' can be read by others (mode " + mode +
                 "); make it the owner's alone: chmod 600 " + file;
        return false;
    }
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) password.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // The first line, without its line end.
    password = password.substr(0, password.find_first_of("\r\n"));
    return true;
}

}  // namespace vexbridge
