/*
 * Reads and writes a terminal's line rate as a plain number through the TCGETS2 and TCSETS2
 * ioctls.
 */
#include "line/termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace line {

bool set_custom_rate(int fd, std::uint32_t baud) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    // Output and input rate bits are both cleared first, since BOTHER is or-ed in and old Bnnn
    // bits would mix with it.
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    return ::ioctl(fd, TCSETS2, &t) == 0;
}

std::optional<std::uint32_t> device_rate(int fd) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
    return t.c_ospeed;
}

bool has_custom_rate(int fd) {
    termios2 t{};
    return ::ioctl(fd, TCGETS2, &t) == 0 && (t.c_cflag & CBAUD) == BOTHER;
}

}  // namespace line
