/*
 * Decides whether a path still leads to the device that was lost. identity_of reduces a stat to
 * driver and owner, and identity_refusal sets a fresh one against the stored one and words the
 * first mismatch; an empty string lets the device be taken. The check for numbered
 * pseudo-terminals stands apart, as it judges the path itself and not what a link leads to.
 */
#include "line/host_serial_identity.h"

#include <sys/sysmacros.h>

namespace line {
namespace {

// The kernel's Unix 98 pseudo-terminal slaves.
constexpr std::uint32_t pty_slave_major_first = 136, pty_slave_major_last = 143;

}  // namespace

bool numbered_pseudo_terminal(const std::string& path) {
    struct stat st {};
    // lstat, so that a link to a pseudo-terminal is seen as a link and fails the next test. With
    // nothing to look at, the prefix decides: a vanished /dev/pts/7 still counts.
    if (::lstat(path.c_str(), &st) != 0) return path.rfind("/dev/pts/", 0) == 0;
    if (!S_ISCHR(st.st_mode)) return false;
    const auto driver = static_cast<std::uint32_t>(major(st.st_rdev));
    return driver >= pty_slave_major_first && driver <= pty_slave_major_last;
}

std::string numbered_pseudo_terminal_refusal(const std::string& path) {
    return path + " is a pseudo-terminal whose other end has closed; not opened again, as its number goes to "
                  "the next pseudo-terminal made, another program's; name the line by a link that follows it "
                  "(socat's link=)";
}

std::optional<device_identity> identity_of(const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return std::nullopt;
    // The minor number is left out, so an adapter that returns under another one still matches.
    return device_identity{static_cast<std::uint32_t>(major(st.st_rdev)), static_cast<std::uint32_t>(st.st_uid)};
}

std::string identity_refusal(const std::string& path, const device_identity& lost, const struct stat& found) {
    std::optional<device_identity> now = identity_of(found);
    if (!now) return path + " is now not a terminal device; not taken";
    if (now->driver != lost.driver)
        return path + " is now a device of another driver (major " + std::to_string(now->driver) + ", was " +
               std::to_string(lost.driver) + "); not taken";
    if (now->owner != lost.owner)
        return path + " is now owned by another user (uid " + std::to_string(now->owner) + ", was " +
               std::to_string(lost.owner) + "); not taken";
    return {};
}

}  // namespace line
