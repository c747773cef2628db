#include "line/host_serial_identity.h"

#include <sys/sysmacros.h>

namespace line {

std::optional<device_identity> identity_of(const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return std::nullopt;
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
