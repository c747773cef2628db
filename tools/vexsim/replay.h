// Replay of a file: a recording made with VEXMON_RECORD, sent with the time
// of each chunk, or raw bytes. Pure: reading and scheduling, no line.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "line/recorder.h"
#include "line/recording_reader.h"

namespace vexsim {

// --from / --to: a time as the recording writes it, or an offset from the
// recording's first chunk: +90, +90s, +1.5m, +2h, +1:30, +1:02:03.5
struct window_edge {
    bool is_offset = false;
    std::chrono::microseconds offset{};
    ::line::recording::time_point at{};
};
std::optional<window_edge> parse_window_edge(std::string_view text);

// When each chunk goes out, counted from the start of the replay: the first
// chunk inside the window goes at once, the others at their recorded distance
// from it divided by speed. A time earlier than the one before (the clock was
// set back) counts as the one before, so the order is kept.
class schedule {
public:
    schedule(std::optional<window_edge> from, std::optional<window_edge> to, double speed)
        : from_(from), to_(to), speed_(speed) {}

    enum class action { skip, send, stop };
    action place(::line::recording::time_point t, std::chrono::microseconds& due);

private:
    ::line::recording::time_point resolve(const window_edge& s) const;

    std::optional<window_edge> from_, to_;
    double speed_;
    std::optional<::line::recording::time_point> first_;  // of the whole recording
    std::optional<::line::recording::time_point> base_;   // of the first chunk sent
    ::line::recording::time_point last_{};
};

}  // namespace vexsim
