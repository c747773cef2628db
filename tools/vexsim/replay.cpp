/*
 * Turns the text of a window edge into a time or an offset, and decides for each recorded chunk
 * whether it is skipped, sent or ends the replay. Text that fails a check gives nullopt, not a
 * partial value. The schedule keeps state between calls, so place must see the chunks in recording
 * order, including those before the window.
 */
#include "replay.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vexsim {
namespace {

using std::chrono::microseconds;

// Digits with at most one decimal point, as a number of units; nullopt for
// anything else (signs, exponents, "inf").
std::optional<double> decimal(std::string_view s) {
    if (s.empty() || s.find_first_not_of("0123456789.") != std::string_view::npos ||
        std::count(s.begin(), s.end(), '.') > 1 || s.find_first_of("0123456789") == std::string_view::npos) {
        return std::nullopt;
    }
    return std::strtod(std::string(s).c_str(), nullptr);
}

std::optional<long> whole(std::string_view s, long below) {
    if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const long v = std::strtol(std::string(s).c_str(), nullptr, 10);
    if (v >= below) return std::nullopt;
    return v;
}

std::optional<microseconds> of_seconds(double s) {
    // The cap keeps the product within 64 bits: 1e12 s is 1e18 microseconds, and the limit is
    // about 9.2e18. A digit string too long for a double arrives here as infinity.
    if (!std::isfinite(s) || s > 1e12) return std::nullopt;
    return microseconds{std::llround(s * 1e6)};
}

std::optional<microseconds> offset(std::string_view s) {
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) {
        double unit = 1;
        if (!s.empty() && (s.back() == 's' || s.back() == 'm' || s.back() == 'h')) {
            unit = s.back() == 's' ? 1 : s.back() == 'm' ? 60 : 3600;
            s.remove_suffix(1);
        }
        auto v = decimal(s);
        if (!v) return std::nullopt;
        return of_seconds(*v * unit);
    }
    // [H:]M:SS[.f]: the first field any size, the later ones below 60.
    std::string_view fields[3];
    int n = 0;
    for (std::size_t at = 0;;) {
        // A fourth field, as in 1:2:3:4, is refused before it could be written past the array.
        if (n == 3) return std::nullopt;
        const std::size_t next = s.find(':', at);
        fields[n++] = s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    auto sec = decimal(fields[n - 1]);
    const std::size_t int_digits = fields[n - 1].find('.');
    // Exactly two digits before the point: 1:05.5 passes, 1:5 and 1:005 do not.
    if (!sec || *sec >= 60 || (int_digits == std::string_view::npos ? fields[n - 1].size() : int_digits) != 2)
        return std::nullopt;
    auto lead = decimal(fields[0]);
    if (!lead || fields[0].find('.') != std::string_view::npos) return std::nullopt;
    double total = *sec;
    if (n == 2) {
        total += *lead * 60;
    } else {
        auto mins = whole(fields[1], 60);
        if (!mins || fields[1].size() != 2) return std::nullopt;
        // 1:02:03.5 gives 3.5 + 3600 + 120 = 3723.5 s.
        total += *lead * 3600 + static_cast<double>(*mins) * 60;
    }
    return of_seconds(total);
}

}  // namespace

std::optional<window_edge> parse_window_edge(std::string_view text) {
    window_edge edge;
    if (!text.empty() && text.front() == '+') {
        auto off = offset(text.substr(1));
        if (!off) return std::nullopt;
        edge.is_offset = true;
        edge.offset = *off;
        return edge;
    }
    auto at = ::line::recording::parse_time(text);
    if (!at) return std::nullopt;
    edge.at = *at;
    return edge;
}



line::recording::time_point schedule::resolve(const window_edge& s) const {
    // Needs first_ set, which place does before it calls this.
    return s.is_offset ? *first_ + s.offset : s.at;
}

schedule::action schedule::place(::line::recording::time_point t, microseconds& due) {
    // Set even by a chunk the window then skips, since offsets count from the recording's start.
    if (!first_) first_ = last_ = t;
    t = std::max(t, last_);
    last_ = t;
    // Both edges are inclusive: a chunk exactly at either one is sent.
    if (to_ && t > resolve(*to_)) return action::stop;
    if (from_ && t < resolve(*from_)) return action::skip;
    if (!base_) base_ = t;
    // At speed 2, a chunk 3 s after base_ is due at 1.5 s. On skip and stop, due is left
    // untouched.
    due = microseconds{std::llround(static_cast<double>((t - *base_).count()) / speed_)};
    return action::send;
}

}  // namespace vexsim
