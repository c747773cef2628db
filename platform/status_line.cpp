#include "platform/status_line.h"

#include <ctime>

namespace platform {
namespace {

std::string clock_time(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    char text[16] = "--:--:--";
    if (::localtime_r(&t, &local) != nullptr) std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

// Laid out for 80 columns: what matters most comes first, and a long
// reason, last, is what a narrow terminal cuts off.
std::string status_line_text(int com, const line::link_status& status) {
    std::string out = "COM" + std::to_string(com) + " " + status.path;
    if (!status.line.empty()) out += "  " + status.line;
    const std::uint64_t errors = status.parity_errors + status.framing_errors + status.breaks + status.overruns;
    const std::string counts = "  rx " + std::to_string(status.bytes_received) + "  errors " + std::to_string(errors);
    switch (status.state) {
        case line::link_state::connected:
            out += "  connected  last byte " + (status.last_byte ? clock_time(*status.last_byte) : std::string("none"));
            out += counts;
            break;
        case line::link_state::lost:
            out += "  LOST since " + clock_time(status.lost_since) + counts;
            break;
        case line::link_state::retrying:
            // The counts stand still while lost; why it cannot reopen matters more.
            out += "  LOST since " + clock_time(status.lost_since) + ", retrying";
            if (!status.last_failure.empty()) out += ": " + status.last_failure;
            break;
    }
    return out;
}

}  // namespace platform
