// The text of the activity pane shown beside the PC's screen: each radio
// path with its live state and today's counts, the latest DTMF sequences,
// and a warning when the controller has stopped sending status frames.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "status/activity.h"
#include "status/model.h"

namespace platform {

// A line up but silent this long gets its warning.
inline constexpr std::chrono::seconds status_frame_silence{5};

// What the pane is made from: watched_from is when the line was opened or
// last came back, from which a silence is counted before any frame.
struct pane_source {
    const status::model& model;
    status::activity& activity;
    status::stamp watched_from;
};

// At most rows lines of at most cols characters, for the moment now.
std::vector<std::string> pane_lines(const pane_source& src, status::stamp now, int rows, int cols);

// When the text changes next by itself (a running timer's next second, the
// silence warning coming on, midnight); nullopt when it never will until
// the line brings something.
std::optional<std::chrono::steady_clock::time_point> pane_changes_next(const pane_source& src, status::stamp now);

}  // namespace platform
