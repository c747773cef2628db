#include "platform/status_line.h"

#include <ctime>

namespace platform {
namespace {

constexpr std::size_t columns = 80;

std::string clock_time(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    char text[16] = "--:--:--";
    if (::localtime_r(&t, &local) != nullptr) std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

// Laid out for 80 columns: what matters most comes first, and a long
// reason, last, is what a narrow terminal cuts off. A path too long to leave
// room for the counts gives up its beginning.
std::string status_line_text(int com, const line::link_status& status) {
    const std::string port = "COM" + std::to_string(com) + " ";
    std::string tail;
    if (!status.line.empty()) tail += "  " + status.line;
    const std::uint64_t errors = status.parity_errors + status.framing_errors + status.breaks + status.overruns;
    std::string counts = "  rx " + std::to_string(status.bytes_received) + "  errors " + std::to_string(errors);
    if (status.lost_bytes != 0) counts += "  lost " + std::to_string(status.lost_bytes);
    std::string reason;
    switch (status.state) {
        case line::link_state::connected:
            tail += "  " + (status.note.empty() ? std::string("connected") : status.note) + "  last byte " + (status.last_byte ? clock_time(*status.last_byte) : std::string("none"));
            tail += counts;
            break;
        case line::link_state::lost:
            tail += "  LOST since " + clock_time(status.lost_since) + counts;
            break;
        case line::link_state::retrying:
            // The counts stand still while lost; why it cannot reopen matters more.
            tail += "  LOST since " + clock_time(status.lost_since) + ", retrying";
            if (!status.last_failure.empty()) reason = ": " + status.last_failure;
            break;
        case line::link_state::connecting:
            tail += "  connecting";
            if (!status.last_failure.empty()) reason = ": " + status.last_failure;
            break;
        case line::link_state::given_up:
            tail += "  LOST since " + clock_time(status.lost_since) + ", not reopened";
            if (!status.last_failure.empty()) reason = ": " + status.last_failure;
            break;
    }
    std::string path = status.path;
    const std::size_t room = columns > port.size() + tail.size() ? columns - port.size() - tail.size() : 0;
    if (path.size() > room && room > 3) path = "..." + path.substr(path.size() - (room - 3));
    return port + path + tail + reason;
}

}  // namespace platform
