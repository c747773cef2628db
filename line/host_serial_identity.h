// What makes a reopened path the same kind of device as the one that was
// lost. Pseudo-terminal numbers are reused at once, and a USB adapter's name
// may come back on another adapter: someone else's terminal must never be
// taken for the line.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace line {

struct device_identity {
    std::uint32_t driver = 0;  // major number
    std::uint32_t owner = 0;   // uid
    friend bool operator==(const device_identity&, const device_identity&) = default;
};

// Whether path names a pseudo-terminal by its number (/dev/pts/N itself, not
// a link to it): once its other end closes, the number goes to the next
// pseudo-terminal made, which is another program's. True too for such a
// path that does not exist.
bool numbered_pseudo_terminal(const std::string& path);

// Why a numbered pseudo-terminal whose other end closed is not reopened.
std::string numbered_pseudo_terminal_refusal(const std::string& path);

// nullopt for anything but a character device.
std::optional<device_identity> identity_of(const struct stat& st);

// Why found may not stand in for the lost device; empty when it may.
std::string identity_refusal(const std::string& path, const device_identity& lost, const struct stat& found);

}  // namespace line
