#include "line/line_follower.h"

#include <algorithm>
#include <utility>

namespace line {

bool line_follower::on_chunk(std::string_view payload) {
    std::optional<line_chunk> c = parse_chunk(payload);
    if (!c) return false;
    if (retired(c->run)) return true;  // late, from a run that has ended
    if (following_ && c->run != run_) following_ = false;  // a new run: it waits for its panel
    if (!following_ || !follow(*c)) hold(std::move(*c));
    return true;
}

bool line_follower::on_panel(std::string_view payload) {
    std::optional<line_panel> p = parse_panel(payload);
    if (!p) return false;
    if (retired(p->run)) return true;
    if (following_ && p->run == run_ && !(joining_ && p->offset > next_)) {
        // Kept to make good what a hole in the chunks loses.
        if (!latest_ || p->offset >= latest_->offset) latest_ = std::move(*p);
    } else {
        // The first, or a newer one while the chunks after the first wait for it.
        take_panel(*p);
    }
    return true;
}

void line_follower::restart() { following_ = false; }

void line_follower::take_panel(const line_panel& p) {
    if (p.run != run_) {
        if (!run_.empty()) {
            retired_.push_back(run_);
            if (retired_.size() > max_retired) retired_.pop_front();
        }
        run_ = p.run;
        run_digits_ = 0;
    }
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
    held_bytes_ += c.bytes.size();
    held_.push_back(std::move(c));
    while (held_bytes_ > max_held && !held_.empty()) {
        held_bytes_ -= held_.front().bytes.size();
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
        lost_ += end - next_;
        next_ = end;
        return true;
    }
    if (c.offset > next_) {
        // Right after a panel, a gap is bytes that changed nothing it shows.
        if (!joining_) {
            lost_ += c.offset - next_;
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
