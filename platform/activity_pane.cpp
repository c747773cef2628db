/*
 * Builds the activity pane's text for a given moment and works out when that text will next change
 * by itself. pane_lines puts the radio paths first, then the silence warning, then the DTMF
 * sequences from the end of their list, so a short pane loses sequences before anything else.
 * pane_changes_next relies on the same figures and the same silence test, so it should be given
 * the same moment as the drawing it follows. Durations are measured on the steady clock, while
 * times of day come from the wall clock.
 */
#include "platform/activity_pane.h"

#include <ctime>

namespace platform {
namespace {

using namespace std::chrono;

std::string clock_text(system_clock::time_point t) {
    const std::time_t secs = system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&secs, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

// 00:42, 59:59, 1:02:03: a running timer.
std::string timer_text(steady_clock::duration d) {
    // The cast drops the fraction, so 59.9 seconds still reads 00:59. pane_changes_next counts on
    // this when it aims for the next whole second.
    const auto s = duration_cast<seconds>(d).count();
    char buf[32];
    if (s < 3600)
        std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return buf;
}

// A total, always with hours: 0:12:34.
std::string total_text(steady_clock::duration d) {
    const auto s = duration_cast<seconds>(d).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return buf;
}

std::string count_text(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Pieces laid out left to right, two spaces apart, continued on further
// lines indented by two when the width runs out; a piece too long for any
// line is cut.
void flow(std::vector<std::string>& out, const std::vector<std::string>& pieces, std::size_t width) {
    std::string line;
    // The cut only bites when a single piece, with its indent, is wider than the pane. line is not
    // cleared here: the caller gives it its next content.
    auto put = [&] { out.push_back(line.substr(0, width)); };
    for (const auto& piece : pieces) {
        if (line.empty()) {
            // At width 40, a line of 20 takes a piece of 18, as 20 + 2 + 18 fits exactly; a piece
            // of 19 starts a new line.
            line = piece;
        } else if (line.size() + 2 + piece.size() <= width) {
            line += "  " + piece;
        } else {
            put();
            line = "  " + piece;
        }
    }
    if (!line.empty()) put();
}

std::vector<std::string> path_lines(const status::radio_path& path, const status::path_figures& f,
                                    std::size_t width) {
    std::string state = std::string(path.display);
    // Pads or cuts the name to exactly 8 characters, so that the state begins in the same column
    // for each path.
    state.resize(8, ' ');
    if (f.receiving) state += "RX " + timer_text(f.receiving_for);
    if (f.receiving && f.transmitting) state += " ";
    if (f.transmitting) state += "TX " + timer_text(f.transmitting_for);
    if (!f.receiving && !f.transmitting) state += "idle";
    std::vector<std::string> pieces{state};
    pieces.push_back(f.last_heard ? "heard " + clock_text(f.last_heard->end) + " for " +
                                        timer_text(f.last_heard->length)
                                  : std::string("not heard"));
    pieces.push_back("today " + count_text(f.today.keyups, "keyup", "keyups"));
    pieces.push_back(count_text(f.today.kerchunks, "kerchunk", "kerchunks"));
    pieces.push_back(count_text(f.today.timeouts, "time-out", "time-outs"));
    pieces.push_back("rx " + total_text(f.today.receive));
    pieces.push_back("tx " + total_text(f.today.transmit));
    std::vector<std::string> out;
    flow(out, pieces, width);
    return out;
}

// From when a silence counts: the last frame, or the line's coming up.
steady_clock::time_point quiet_from(const pane_source& src) {
    const auto& last = src.model.last_status();
    // A frame from before the line last came up does not count. With the last frame at 100 s and
    // the line back at 200 s, the silence runs from 200 s and the warning is due at 205 s.
    return last && last->mono > src.watched_from.mono ? last->mono : src.watched_from.mono;
}

bool line_silent(const pane_source& src, status::stamp now) {
    // The comparison includes equality, so the warning is already on at the very instant
    // pane_changes_next names for it. A line that is down is never called silent.
    return src.model.line_up() && now.mono - quiet_from(src) >= status_frame_silence;
}

}  // namespace

std::vector<std::string> pane_lines(const pane_source& src, status::stamp now, int rows, int cols) {
    const status::model& model = src.model;
    std::vector<std::string> out;
    // Also keeps a negative width from turning into a huge one in the cast below.
    if (rows <= 0 || cols <= 0) return out;
    const auto width = static_cast<std::size_t>(cols);
    const status::figures fig = src.activity.at(now);
    for (int p = 0; p < status::path_count; ++p) {
        for (auto& l : path_lines(status::radio_paths[p], fig.paths[p], width)) out.push_back(std::move(l));
    }
    if (line_silent(src, now)) {
        const auto& last = model.last_status();
        // The same choice as in quiet_from, but taking the wall time, since a steady clock reading
        // cannot be shown as a time of day.
        const auto since = last && last->mono > src.watched_from.mono ? last->wall : src.watched_from.wall;
        out.push_back(("no status frame since " + clock_text(since)).substr(0, width));
    }
    const auto& seqs = src.activity.sequences();
    for (auto it = seqs.rbegin(); it != seqs.rend() && static_cast<int>(out.size()) < rows; ++it) {
        std::string line = "DTMF " + clock_text(it->began) + "  " + it->digits;
        out.push_back(line.substr(0, width));
    }
    // The path lines and the warning are added without looking at rows, so the excess is cut here.
    if (static_cast<int>(out.size()) > rows) out.resize(static_cast<std::size_t>(rows));
    return out;
}

std::optional<steady_clock::time_point> pane_changes_next(const pane_source& src, status::stamp now) {
    std::optional<steady_clock::time_point> next;
    auto sooner = [&](steady_clock::time_point t) {
        if (!next || t < *next) next = t;
    };
    const status::figures fig = src.activity.at(now);
    for (const auto& f : fig.paths) {
        // The next whole second of a running timer.
        if (f.receiving) sooner(now.mono + (seconds(1) - f.receiving_for % seconds(1)));
        // At 2.3 s the remainder is 0.3 s, so the change is due 0.7 s from now. On an exact second
        // the wait is a full second, so the result lies after now.
        if (f.transmitting) sooner(now.mono + (seconds(1) - f.transmitting_for % seconds(1)));
    }
    // Once the warning is up its text stays the same, so it asks for no further wake-up.
    if (src.model.line_up() && !line_silent(src, now)) sooner(quiet_from(src) + status_frame_silence);
    // Today's counts start again at midnight.
    sooner(now.mono + duration_cast<steady_clock::duration>(fig.day.end - now.wall));
    return next;
}

}  // namespace platform
