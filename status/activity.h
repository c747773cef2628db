// What the radio paths did, for today and since the start: key-ups,
// kerchunks, time-outs, receive and transmit time, and who was heard last;
// and the latest DTMF sequences. Fed by the model as one of its listeners.
//
// A day runs from local midnight to local midnight. A key-up, kerchunk or
// time-out belongs to the day its spell began; receive and transmit time are
// split at midnight. A spell still open when the line is lost ends at the
// last byte received. Lengths are steady-clock time; midnight is placed by
// the wall clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "status/lamps.h"
#include "status/local_day.h"
#include "status/model.h"
#include "status/stamp.h"

namespace status {

struct path_counts {
    std::uint64_t keyups = 0;     // COR coming on while the line was watched
    std::uint64_t kerchunks = 0;  // a key-up whose COR went off within 2 s
    std::uint64_t timeouts = 0;   // TOT coming on while the line was watched
    std::chrono::steady_clock::duration receive{};   // COR lit
    std::chrono::steady_clock::duration transmit{};  // PTT lit
};

struct heard {
    std::chrono::system_clock::time_point end;
    std::chrono::steady_clock::duration length;  // as much of the spell as was seen
};

// Today's receive or transmit time by local hour, 0 to 23 (the 25th hour of
// the day summer time ends counts in the 24th).
using hour_figures = std::array<std::chrono::steady_clock::duration, 24>;

struct path_figures {
    path_counts today;
    hour_figures receive_hours{};
    hour_figures transmit_hours{};
    path_counts total;
    // Since when, while the COR / PTT lamp is lit; the time so far beside it.
    std::optional<stamp> receiving;
    std::chrono::steady_clock::duration receiving_for{};
    std::optional<stamp> transmitting;
    std::chrono::steady_clock::duration transmitting_for{};
    std::optional<heard> last_heard;
};

struct figures {
    day_span day;  // the day "today" figures are for
    std::array<path_figures, path_count> paths;  // in radio_paths order
};

struct dtmf_sequence {
    std::chrono::system_clock::time_point began;
    std::string digits;  // as the ticker shows them
};

class activity : public listener {
public:
    static constexpr std::chrono::seconds kerchunk_under{2};
    static constexpr std::chrono::seconds sequence_gap{2};  // digits closer than this go together
    static constexpr std::size_t sequences_kept = 16;
    static constexpr std::size_t sequence_digits = 32;  // more start a sequence of their own

    // The figures at now, open spells included up to now; moves on to now's
    // day first. A now earlier than today never moves the day back.
    figures at(stamp now);

    // The latest sequences, oldest first.
    const std::deque<dtmf_sequence>& sequences() const { return sequences_; }

    void on_lamp(const lamp_change& c) override;
    void on_dtmf(char shown, stamp at) override;
    void on_line(bool up, stamp at) override;

private:
    struct spell {
        bool open = false;
        bool whole = false;  // its start was seen: a key-up, not a lamp found lit
        stamp began{};
    };
    struct path_state {
        spell rx, tx;
        path_counts today, total;
        hour_figures rx_hours{}, tx_hours{};
        std::optional<heard> last_heard;
    };

    void roll(std::chrono::system_clock::time_point wall);
    bool in_today(std::chrono::system_clock::time_point wall) const;
    std::chrono::steady_clock::duration part_in_today(const stamp& began, const stamp& end) const;
    void add_hours(hour_figures& h, const stamp& began, const stamp& end) const;
    void close_rx(path_state& p, stamp end, bool seen_off);
    void close_tx(path_state& p, stamp end);

    bool day_set_ = false;
    day_span day_{};
    std::array<path_state, path_count> paths_{};
    std::deque<dtmf_sequence> sequences_;
    std::optional<std::chrono::steady_clock::time_point> last_digit_;
};

}  // namespace status
