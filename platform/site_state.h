// The controller's state beside the PC's screen: the status model fed by
// the bytes COM n's line hands the UART, its activity counters, and the
// event log VEXMON_EVENTS asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "line/host_line.h"
#include "status/activity.h"
#include "status/event_file.h"
#include "status/event_log.h"
#include "status/model.h"

namespace platform {

// One per program, made by boot and handed to what feeds it (the COM lines)
// and what shows it (the display).
class site_state {
public:
    site_state();
    ~site_state();
    site_state(const site_state&) = delete;
    site_state& operator=(const site_state&) = delete;

    // The event log VEXMON_EVENTS names, with the lamps VEXMON_EVENTS_SKIP
    // leaves out; true when none is asked for, false with the reason when the
    // file or the list cannot be had.
    bool open_events(std::string& reason);

    // The line of COM n as before, each byte it hands the UART also fed to
    // the model; path names it in the log's first line.
    std::unique_ptr<line::host_line> observed(std::unique_ptr<line::host_line> inner, int com,
                                                   std::string path);

    status::model& model() { return model_; }
    status::activity& activity() { return activity_; }
    static status::stamp now();

    // Why the event log stopped, for the status line; empty while it runs.
    bool log_failed() const;
    std::string log_failure() const;

    // Moves at every change the model reports: what shows it redraws then.
    std::uint64_t changes() const { return changes_.count; }
    // Whether a port's line feeds the model yet, and since when it has been
    // up (its open, or its coming back): a silence is counted from there.
    bool watching() const { return changes_.up_since.has_value(); }
    status::stamp watched_from() const { return changes_.up_since.value_or(now()); }

    // The log's last line, with the program's exit status.
    void stop(int exit_status);

private:
    // Counts what the model reports, and when the line was last up.
    struct change_counter : status::listener {
        std::uint64_t count = 0;
        std::optional<status::stamp> up_since;
        void on_lamp(const status::lamp_change&) override { ++count; }
        void on_dtmf(char, status::stamp) override { ++count; }
        void on_frame_error(status::frame_error, status::stamp) override { ++count; }
        void on_line(bool up, status::stamp at) override {
            ++count;
            if (up) up_since = at;
        }
    };

    status::model model_;
    status::activity activity_;
    change_counter changes_;
    std::unique_ptr<status::event_file> file_;
    std::unique_ptr<status::event_log> log_;
    bool started_ = false;
};

}  // namespace platform
