// The one place a path becomes a line: a host device ("/dev/ttyUSB0"), a
// network port ("tcp:HOST:PORT", "rfc2217:HOST:PORT") or a site's line
// through a broker ("mqtt://HOST[:PORT]/SITE", "mqtts://...").
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "line/mqtt_line.h"
#include "line/host_line.h"

namespace line {

struct open_options {
    // False: a network port does not wait for its first connect; it comes
    // back connecting and connects as it would reconnect, for a program whose
    // loop must not stall (a bridge that starts while the port is away).
    bool wait_at_open = true;
    // Whether a broker's site may be a line: not for the bridge, which
    // reads the controller itself.
    bool broker = true;
    // For a broker's site; nullopt: from the environment.
    std::optional<mqtt_line_options> mqtt;
};

// Opens and takes the line for the port's use; nullptr with a reason that
// names it and says what to do when it cannot be had. A device is given
// back, with its settings as they were, when the line is destroyed; one
// lost while open is reopened by the same path.
std::unique_ptr<host_line> open_line(const std::string& path, std::string& reason, open_options options = {});

// Whether path is well formed for open_line, without opening anything: a
// program that starts checks it once, before it retries the open forever.
bool line_path_ok(const std::string& path, std::string& reason, const open_options& options = {});

}  // namespace line
