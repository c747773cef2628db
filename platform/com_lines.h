// What stands behind COM n on this host: $VEXMON_COMn (a device path,
// tcp:HOST:PORT, rfc2217:HOST:PORT, or mqtt://HOST[:PORT]/SITE for a site's
// line through its bridge's broker), else /dev/ttyS(n-1); recorded to
// $VEXMON_RECORD when that is set.
#pragma once

#include <memory>
#include <string>

#include "line/recorder.h"
#include "line/host_line.h"
#include "pc/machine.h"

namespace platform {

std::string com_device_path(int n);

class site_state;

// The recording VEXMON_RECORD asks for, opened at its first use and kept
// while the variable names the same file.
class asked_recording {
public:
    // True with file null when none is asked for; false with the reason when
    // the file cannot be had.
    bool get(std::shared_ptr<line::recording_file>& file, std::string& reason);

private:
    std::string path_;
    std::shared_ptr<line::recording_file> file_;
};

// Connects the machine's COM ports to the host's lines, each feeding site's
// model when one is given (it must outlive the lines). Given an opener, that
// one stands in for the host's lines (tests), recorded all the same.
void wire_com_ports(site_state& site, pc::com_opener lines = {});
void wire_com_ports(pc::com_opener lines = {});

}  // namespace platform
