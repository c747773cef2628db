/*
 * Turns the model's lamp, line and digit reports into counts and times for each radio path, and
 * groups DTMF digits into sequences. A COR or PTT lamp coming on opens a spell, and only when the
 * spell closes do its length and hourly parts go into the stored figures. What counts for today
 * depends on day_, so the code that adds to today's figures calls roll first. Lengths come from
 * the steady clock, while the wall clock only decides the day and hour they fall in.
 */
#include "status/activity.h"

#include <algorithm>

namespace status {
namespace {

using steady_d = std::chrono::steady_clock::duration;

// An end stamped before the start counts as zero, so no sum can shrink.
steady_d length(const stamp& from, const stamp& to) { return std::max(to.mono - from.mono, steady_d::zero()); }

}  // namespace

void activity::roll(std::chrono::system_clock::time_point wall) {
    if (day_set_ && wall < day_.end) return;
    day_ = local_day(wall);
    day_set_ = true;
    // Totals, last_heard and open spells carry over midnight. A spell still open is split when it
    // closes, by part_in_today and add_hours.
    for (auto& p : paths_) {
        p.today = {};
        p.rx_hours = {};
        p.tx_hours = {};
    }
}

bool activity::in_today(std::chrono::system_clock::time_point wall) const {
    return wall >= day_.begin && wall < day_.end;
}

// The spell's length from today's midnight on, when it began before that.
steady_d activity::part_in_today(const stamp& began, const stamp& end) const {
    const steady_d whole = length(began, end);
    if (began.wall >= day_.begin) return whole;
    // A ten-minute spell begun at 23:56 has four minutes before midnight, so six count today. If
    // the wall clock was stepped meanwhile, the part before midnight can exceed the whole spell,
    // and the clamp then gives zero.
    const auto before = std::chrono::duration_cast<steady_d>(day_.begin - began.wall);
    return std::clamp(whole - before, steady_d::zero(), whole);
}

// The spell's wall-clock span is its end less its steady length, as
// part_in_today takes it, so the hours add up to today's time.
void activity::add_hours(hour_figures& h, const stamp& began, const stamp& end) const {
    using sys_d = std::chrono::system_clock::duration;
    auto from = std::max(end.wall - std::chrono::duration_cast<sys_d>(length(began, end)), day_.begin);
    const auto to = std::min(end.wall, day_.end);
    while (from < to) {
        // k is the number of whole hours since day_.begin. A spell from 10:50 to 11:20 on an
        // ordinary day puts 10 minutes in hour 10, then 20 in hour 11.
        const auto k = std::clamp<long long>(std::chrono::floor<std::chrono::hours>(from - day_.begin).count(), 0, 23);
        // Hour 23 takes all that is left, which ends the loop even on a 25-hour day.
        const auto next = k == 23 ? to : std::min(to, day_.begin + std::chrono::hours(k + 1));
        h[static_cast<std::size_t>(k)] += std::chrono::duration_cast<steady_d>(next - from);
        from = next;
    }
}

void activity::close_rx(path_state& p, stamp end, bool seen_off) {
    // The day must move on before anything is added, or the time after midnight would go to the
    // old day and be wiped with it.
    roll(end.wall);
    const steady_d l = length(p.rx.began, end);
    p.total.receive += l;
    p.today.receive += part_in_today(p.rx.began, end);
    add_hours(p.rx_hours, p.rx.began, end);
    p.last_heard = heard{end.wall, l};
    // A spell cut off by the line may have gone on for long: no kerchunk.
    if (seen_off && p.rx.whole && l < kerchunk_under) {
        ++p.total.kerchunks;
        // A kerchunk from 23:59:59.5 to 00:00:00.5 counts in the total but not in the new day,
        // though half a second of its receive time does.
        if (in_today(p.rx.began.wall)) ++p.today.kerchunks;
    }
    p.rx.open = false;
}

void activity::close_tx(path_state& p, stamp end) {
    roll(end.wall);
    p.total.transmit += length(p.tx.began, end);
    p.today.transmit += part_in_today(p.tx.began, end);
    add_hours(p.tx_hours, p.tx.began, end);
    p.tx.open = false;
}

void activity::on_lamp(const lamp_change& c) {
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        const radio_path& r = radio_paths[i];
        path_state& p = paths_[i];
        // An initial or resync report finds a lamp lit without showing when it came on. Its time
        // counts from the report, but no key-up or time-out does.
        const bool watched = !c.initial && !c.resync;
        if (c.lamp == r.cor) {
            roll(c.at.wall);
            // A repeated "on" leaves the open spell alone, so its start is kept and the key-up
            // counts once.
            if (c.on && !p.rx.open) {
                p.rx = {true, watched, c.at};
                if (watched) {
                    ++p.total.keyups;
                    if (in_today(c.at.wall)) ++p.today.keyups;
                }
            } else if (!c.on && p.rx.open) {
                close_rx(p, c.at, true);
            }
        } else if (c.lamp == r.ptt) {
            roll(c.at.wall);
            if (c.on && !p.tx.open) {
                p.tx = {true, watched, c.at};
            } else if (!c.on && p.tx.open) {
                close_tx(p, c.at);
            }
        } else if (c.lamp == r.tot) {
            roll(c.at.wall);
            if (c.on && c.changed && watched) {
                ++p.total.timeouts;
                if (in_today(c.at.wall)) ++p.today.timeouts;
            }
        }
    }
}

void activity::on_line(bool up, stamp at) {
    if (up) return;  // the groups' resync reports open what is lit again
    // With the spells closed here, the silent time while the line is down counts as neither
    // receive nor transmit.
    for (auto& p : paths_) {
        if (p.rx.open) close_rx(p, at, false);
        if (p.tx.open) close_tx(p, at);
    }
}

void activity::on_dtmf(char shown, stamp at) {
    // The gap runs from the previous digit, not from the start of the sequence: digits at 0, 1.5
    // and 3 s stay together, while a pause of exactly 2 s splits them.
    const bool follows = last_digit_ && at.mono - *last_digit_ < sequence_gap && !sequences_.empty() &&
                         sequences_.back().digits.size() < sequence_digits;
    last_digit_ = at.mono;
    if (follows) {
        sequences_.back().digits += shown;
        return;
    }
    sequences_.push_back({at.wall, std::string(1, shown)});
    if (sequences_.size() > sequences_kept) sequences_.pop_front();
}

figures activity::at(stamp now) {
    roll(now.wall);
    figures f;
    f.day = day_;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        const path_state& p = paths_[i];
        path_figures& out = f.paths[i];
        out.today = p.today;
        out.total = p.total;
        out.last_heard = p.last_heard;
        out.receive_hours = p.rx_hours;
        out.transmit_hours = p.tx_hours;
        // The time so far goes into the copy only. Adding it to the path's own state would count
        // it again when the spell closes.
        if (p.rx.open) {
            out.receiving = p.rx.began;
            out.receiving_for = length(p.rx.began, now);
            out.total.receive += out.receiving_for;
            out.today.receive += part_in_today(p.rx.began, now);
            add_hours(out.receive_hours, p.rx.began, now);
        }
        if (p.tx.open) {
            out.transmitting = p.tx.began;
            out.transmitting_for = length(p.tx.began, now);
            out.total.transmit += out.transmitting_for;
            out.today.transmit += part_in_today(p.tx.began, now);
            add_hours(out.transmit_hours, p.tx.began, now);
        }
    }
    return f;
}

}  // namespace status
