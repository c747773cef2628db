#include "line/line_follower.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace line {

namespace {

std::uint64_t add_saturated(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

bool line_follower::on_chunk(std::string_view payload, clock::time_point now) {
    std::optional<line_chunk> c = parse_chunk(payload);
    if (!c) return false;
    // No run of a line gets near 2^64 bytes: its end would wrap.
    if (c->offset > UINT64_MAX - c->bytes.size()) return false;
    if (following_ && c->run == run_) {
        heard_ = now;
        if (!follow(*c)) hold(std::move(*c));
        return true;
    }
    if (retired(c->run)) {
        // Late from a run that ended, or the site's own run if a foreign one
        // took its place: the broker says which.
        if (following_) want_check();
        return true;
    }
    if (following_) {
        heard_other(c->run, nullptr, now);
        if (following_ && c->run == run_) {
            if (!follow(*c)) hold(std::move(*c));
            return true;
        }
    }
    hold(std::move(*c));
    return true;
}

bool line_follower::on_panel(std::string_view payload, bool retained, clock::time_point now) {
    std::optional<line_panel> p = parse_panel(payload);
    if (!p) return false;
    if (retained) {
        // The broker's word on the site's run, which outranks any live one.
        answered_ = asked_.has_value();
        retired_.erase(std::remove(retired_.begin(), retired_.end(), p->run), retired_.end());
    } else if (retired(p->run)) {
        if (following_) want_check();
        return true;
    }
    // A newer panel of the run while joining is fed again, unless the
    // display has not taken what is ready: then it is kept, as any other.
    const bool feed_again = joining_ && p->offset > next_ && ready() < max_ready;
    if (following_ && p->run == run_ && !feed_again) {
        // The broker's copy, asked for, is not the run saying anything.
        if (!retained) heard_ = now;
        // Kept to make good what a hole in the chunks loses.
        if (!latest_ || p->offset >= latest_->offset) latest_ = std::move(*p);
    } else if (!following_ || p->run == run_ || retained) {
        // The first, a newer one while the chunks after the first wait for
        // it, or the broker's.
        take_panel(*p, now);
    } else {
        heard_other(p->run, &*p, now);
    }
    return true;
}

void line_follower::heard_other(const std::string& run, const line_panel* panel, clock::time_point now) {
    if (run != candidate_) {
        candidate_ = run;
        candidate_since_ = now;
        candidate_panel_.reset();
    }
    if (panel != nullptr && (!candidate_panel_ || panel->offset >= candidate_panel_->offset)) candidate_panel_ = *panel;
    want_check();
    if (candidate_panel_ && may_drop_followed(now)) {
        const line_panel p = *candidate_panel_;
        take_panel(p, now);
    }
}

// The run followed is dropped for a live one only on the broker's silence:
// asked after the other run appeared, it named no panel, and the run
// followed has itself gone quiet.
bool line_follower::may_drop_followed(clock::time_point now) const {
    return following_ && asked_ && *asked_ >= candidate_since_ && !answered_ && now - *asked_ >= answer_wait &&
           now - heard_ >= silence_;
}

std::optional<line_follower::clock::time_point> line_follower::check_due() const {
    if (!check_wanted_) return std::nullopt;
    if (!asked_) return clock::time_point::min();
    return *asked_ + check_interval;
}

void line_follower::checking(clock::time_point now) {
    asked_ = now;
    answered_ = false;
    check_wanted_ = false;
}

void line_follower::restart() { following_ = false; }

void line_follower::take_panel(const line_panel& p, clock::time_point now) {
    if (p.run != run_) {
        if (!run_.empty()) {
            retired_.push_back(run_);
            if (retired_.size() > max_retired) retired_.pop_front();
        }
        run_ = p.run;
        run_digits_ = 0;
    }
    if (candidate_ == p.run) {
        candidate_.clear();
        candidate_panel_.reset();
    }
    heard_ = now;
    latest_ = p;
    feed(panel_bytes(p, so_far()));
    // The ticker now shows the run as of the panel, though fewer digits than
    // it counts may have been fed.
    run_digits_ = std::max(run_digits_, p.dtmf_digits);
    next_ = p.offset;
    following_ = true;
    joining_ = true;
    std::deque<line_chunk> held = std::exchange(held_, {});
    held_bytes_ = 0;
    for (line_chunk& c : held) {
        if (c.run == run_ && !follow(c)) hold(std::move(c));
    }
}

bool line_follower::retired(const std::string& run) const {
    return std::find(retired_.begin(), retired_.end(), run) != retired_.end();
}

void line_follower::hold(line_chunk c) {
    // The run id counts too: chunks without bytes are no cheaper to keep.
    held_bytes_ += c.bytes.size() + c.run.size();
    held_.push_back(std::move(c));
    while ((held_bytes_ > max_held || held_.size() > max_held_chunks) && !held_.empty()) {
        held_bytes_ -= held_.front().bytes.size() + held_.front().run.size();
        held_.pop_front();
    }
}

bool line_follower::follow(const line_chunk& c) {
    const std::uint64_t end = c.offset + c.bytes.size();
    if (end <= next_) return true;  // the panel or an earlier chunk had it
    // Bytes before the chunk changed the panel since the one fed: that one
    // is on its way, and the chunk waits for it.
    if (joining_ && c.offset > next_ && c.panel > next_) return false;
    if (ready() + c.bytes.size() > max_ready) {
        lost_ = add_saturated(lost_, end - next_);
        next_ = end;
        return true;
    }
    if (c.offset > next_) {
        // Right after a panel, a gap is bytes that changed nothing it shows.
        if (!joining_) {
            lost_ = add_saturated(lost_, c.offset - next_);
            if (latest_ && latest_->offset > next_) {
                feed(panel_bytes(*latest_, so_far()));
                run_digits_ = std::max(run_digits_, latest_->dtmf_digits);
            }
        }
        enter(c.state);
        feed(c.bytes);
    } else {
        const auto skip = static_cast<std::size_t>(next_ - c.offset);
        if (joining_) {
            frame_tracker at;
            at.set_state(c.state);
            for (std::size_t i = 0; i < skip; ++i) at.feed(static_cast<std::uint8_t>(c.bytes[i]));
            enter(at.state());
        }
        feed(std::string_view(c.bytes).substr(skip));
    }
    joining_ = false;
    next_ = end;
    return true;
}

// Brings the display's decoder to the stream's state with bytes that draw
// nothing new: ']' ends anything, '[' and the known groups redraw them as
// they are.
void line_follower::enter(std::uint8_t state) {
    if (state == shown_.state()) return;
    std::string bytes;
    if (state >= frame_tracker::status_digits && state < frame_tracker::after_brace) {
        const std::size_t digits = state - frame_tracker::status_digits;
        if (latest_ && latest_->groups.size() >= digits) {
            bytes = "[" + latest_->groups.substr(0, digits);
        } else {
            bytes = "]";
        }
    } else if (state == frame_tracker::after_brace) {
        bytes = "{";
    } else if (state == frame_tracker::after_receiver) {
        bytes = "{0";
    } else {
        // Between frames; or after a DTMF digit, where only drawing one
        // again would bring it.
        bytes = "]";
    }
    feed(bytes);
}

void line_follower::feed(std::string_view bytes) {
    const std::uint64_t before = shown_.dtmf_digits();
    for (char c : bytes) shown_.feed(static_cast<std::uint8_t>(c));
    run_digits_ += shown_.dtmf_digits() - before;
    if (out_at_ > 0 && out_at_ == out_.size()) {
        out_.clear();
        out_at_ = 0;
    } else if (out_at_ > 64 * 1024) {
        out_.erase(0, out_at_);
        out_at_ = 0;
    }
    out_.append(bytes);
}

bool line_follower::take(std::uint8_t& out) {
    if (out_at_ >= out_.size()) return false;
    out = static_cast<std::uint8_t>(out_[out_at_++]);
    return true;
}

shown_so_far line_follower::so_far() const {
    return {run_digits_, shown_.missing_brackets() > 0, shown_.missing_braces() > 0};
}

}  // namespace line
