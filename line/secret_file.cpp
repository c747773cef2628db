#include "line/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace line {

namespace {

// systemd makes a credential readable by the service's user with an access
// ACL where the file system has them (its mode then shows the ACL's mask,
// r--, in the group bits) and by ownership where it has not; mode 0400
// either way, in a directory only that user may enter.
bool has_access_acl(int fd) { return ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) > 0; }

}  // namespace

bool read_secret_file(const std::string& path, const std::string& what, std::string& secret, std::string& reason,
                      secret_source source) {
    secret.clear();
    // Non-blocking: opening a FIFO for reading would wait for a writer, and
    // the start with it. Anything but a regular file is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        reason = "cannot read " + what + " '" + path + "': " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        reason = what + " '" + path + "' is not a regular file";
        return false;
    }
    // A secret others can read is no secret: refused rather than used.
    ::mode_t others = S_IRWXG | S_IRWXO;
    if (source == secret_source::credential && (st.st_mode & S_IRWXG) == S_IRGRP && has_access_acl(fd))
        others = S_IRWXO;
    if ((st.st_mode & others) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        reason = what + " '" + path + "' can be read by others (mode " + mode +
                 "); make it the owner's alone: chmod 600 " + path;
        return false;
    }
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) secret.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    secret = secret.substr(0, secret.find_first_of("\r\n"));
    return true;
}

}  // namespace line
