// The text of the link-health line shown under the PC's screen.
#pragma once

#include <string>

#include "line/link_status.h"

namespace platform {

// e.g. "COM1 /dev/ttyUSB0  9600 8N1  connected  last byte 13:05:22  rx 123456  errors 0",
// "COM1 /dev/ttyUSB0  9600 8N1  LOST since 13:05:22  rx 123456  errors 0" or
// "COM1 /dev/ttyUSB0  9600 8N1  LOST since 13:05:22, retrying: <reason>",
// "COM1 /dev/pts/5  9600 8N1  LOST since 13:05:22, not reopened: <reason>" or
// "COM1 tcp:host:7001  9600 8N1  connecting[: <reason>]";
// times in local time; "  lost N" follows the errors once a line has missed
// bytes; a note of the link ("no bridge publishes site X") stands in for
// "connected". A path too long for 80 columns loses its beginning ("...site").
// It changes only when the status does: no running clock.
std::string status_line_text(int com, const line::link_status& status);

}  // namespace platform
