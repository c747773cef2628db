#include "platform/com_lines.h"

#include <cstdlib>

#include "line/host_serial_reason.h"
#include "line/open_line.h"
#include "platform/activity_pane.h"
#include "platform/site_state.h"

namespace platform {
namespace {

constexpr int highest_com = 16;

// The reader may have got the device from the environment or from the
// default wiring; point at the variable that decides.
std::string where_to_set(const std::string& path) {
    for (int n = 1; n <= highest_com; ++n) {
        std::string var = "VEXMON_COM" + std::to_string(n);
        const char* value = std::getenv(var.c_str());
        if (value != nullptr && *value != '\0' && path == value) return "check " + var + ", which names it";
    }
    for (int n = 1; n <= highest_com; ++n) {
        if (path == com_device_path(n))
            return "set VEXMON_COM" + std::to_string(n) + " to the device, e.g. /dev/ttyUSB0";
    }
    return "set VEXMON_COMn (n the port number) to the device, e.g. /dev/ttyUSB0";
}

}  // namespace

std::string com_device_path(int n) {
    std::string var = "VEXMON_COM" + std::to_string(n);
    if (const char* value = std::getenv(var.c_str()); value != nullptr && *value != '\0') return value;
    return "/dev/ttyS" + std::to_string(n - 1);
}

bool asked_recording::get(std::shared_ptr<line::recording_file>& file, std::string& reason) {
    const char* path = std::getenv("VEXMON_RECORD");
    if (path == nullptr || *path == '\0') {
        file.reset();
        return true;
    }
    if (!file_ || path_ != path) {
        file_ = line::recording_file::open(path, reason);
        path_ = file_ ? path : "";
    }
    file = file_;
    return file != nullptr;
}

namespace {

// A bridge whose run sends nothing is named on the status line after the
// same silence as the pane's missing status frames.
std::unique_ptr<line::host_line> open_path(const std::string& path, std::string& reason) {
    line::open_options o;
    o.mqtt = line::mqtt_line_options::from_environment();
    o.mqtt->quiet_after = status_frame_silence;
    return line::open_line(path, reason, std::move(o));
}

void wire(site_state* site, pc::com_opener lines) {
    line::set_path_hint(where_to_set);
    auto recording = std::make_shared<asked_recording>();
    pc::set_com_opener([site, recording, lines = std::move(lines)](
                           int com, std::string& reason) -> std::unique_ptr<line::host_line> {
        // Asked for and not to be had: no recording is no port, not a silent gap.
        std::shared_ptr<line::recording_file> file;
        if (!recording->get(file, reason)) return nullptr;
        const std::string path = com_device_path(com);
        std::unique_ptr<line::host_line> host = lines ? lines(com, reason) : open_path(path, reason);
        if (!host) return nullptr;
        host = line::recorded(std::move(host), com, std::move(file));
        return site != nullptr ? site->observed(std::move(host), com, path) : std::move(host);
    });
}

}  // namespace

void wire_com_ports(site_state& site, pc::com_opener lines) { wire(&site, std::move(lines)); }

void wire_com_ports(pc::com_opener lines) { wire(nullptr, std::move(lines)); }

}  // namespace platform
