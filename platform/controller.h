// The controller's state beside the PC's screen: the status model fed by
// the bytes COM n's line hands the UART, its activity counters, and the
// event log VEXMON_EVENTS asks for.
#pragma once

#include <memory>
#include <string>

#include "line/serial_backend.h"
#include "status/activity.h"
#include "status/model.h"

namespace platform::controller {

// The event log VEXMON_EVENTS names, with the lamps VEXMON_EVENTS_SKIP
// leaves out; true when none is asked for, false with the reason when the
// file or the list cannot be had.
bool open_events(std::string& reason);

// The line of COM n as before, each byte it hands the UART also fed to the
// model; path names it in the log's first line.
std::unique_ptr<line::serial_backend> observed(std::unique_ptr<line::serial_backend> inner, int com,
                                               std::string path);

status::model& model();
status::activity& activity();
status::stamp now();

// Why the event log stopped, for the status line; empty while it runs.
bool log_failed();
std::string log_failure();

// Moves at every change the model reports: what shows it redraws then.
std::uint64_t changes();
// Whether a port's line feeds the model yet, and since when it has been up
// (its open, or its coming back): a silence is counted from there.
bool watching();
status::stamp watched_from();

// The log's last line, with the program's exit status.
void stop(int exit_status);

void reset();  // tests: a model of power-on, no log

}  // namespace platform::controller
