#include "status/model.h"

#include <algorithm>

namespace status {
namespace {

// The panel's states, numbered as its decoder numbers them.
constexpr std::int16_t idle = 0;
constexpr std::int16_t status_start = 1;
constexpr std::int16_t first_digit = 2;
constexpr std::int16_t status_close = 16;
constexpr std::int16_t dtmf_start = 20;
constexpr std::int16_t dtmf_ignored = 21;
constexpr std::int16_t dtmf_digit = 22;
constexpr std::int16_t dtmf_close = 23;

constexpr char dtmf_chars[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                 '8', '9', 'A', 'B', 'C', 'D', '*', '#'};
constexpr char unknown_digit = '?';

}  // namespace

std::string_view message(frame_error kind) {
    return kind == frame_error::expected_bracket ? "expected ']'" : "expected '}'";
}

void model::attach(listener& l) { listeners_.push_back(&l); }

void model::detach(listener& l) { std::erase(listeners_, &l); }

void model::feed(std::uint8_t byte, stamp at) {
    if (!line_up_) line_back(at);
    // The panel's main loop reads 0xFF as its empty queue.
    if (byte == 0xFF) return;

    // The panel's char is signed: bytes from 0x80 give negative digit values.
    const auto sc = static_cast<std::int8_t>(byte);
    if (sc == '[') state_ = status_start;
    if (sc == ']') state_ = idle;
    if (sc == '{') state_ = dtmf_start;
    if (sc == '}') state_ = idle;
    const auto value = static_cast<std::int16_t>(sc >= '0' && sc <= '9' ? sc - 48 : sc - 55);

    switch (state_) {
    case idle:
        break;
    case status_start:
        state_ = first_digit;
        break;
    case dtmf_start:
        state_ = dtmf_ignored;
        break;
    case dtmf_ignored:
        state_ = dtmf_digit;
        break;
    case dtmf_digit: {
        const char shown = value >= 0 && value <= 15 ? dtmf_chars[value] : unknown_digit;
        push_tape(shown);
        ++dtmf_digits_;
        state_ = dtmf_close;
        for (listener* l : listeners_) l->on_dtmf(shown, at);
        break;
    }
    case status_close:
    case dtmf_close: {
        const frame_error kind = state_ == status_close ? frame_error::expected_bracket : frame_error::expected_brace;
        ++errors_[static_cast<std::size_t>(kind)];
        state_ = idle;
        for (listener* l : listeners_) l->on_frame_error(kind, at);
        break;
    }
    default:  // first_digit to 15: one group per digit
        set_group(state_ - first_digit, value, at);
        ++state_;
        break;
    }
}

void model::set_group(int group, std::int16_t value, stamp at) {
    const auto g = static_cast<std::size_t>(group);
    const bool initial = !known_[g];
    const bool resync = !initial && !current_[g];
    known_[g] = current_[g] = true;
    if (group == 0) ++status_frames_;
    last_status_ = at;

    std::array<lamp_change, 4> told{};
    std::size_t n = 0;
    for (int bit = 0; bit < 4; ++bit) {
        const int index = lamp_of(group, bit);
        const auto i = static_cast<std::size_t>(index);
        lamp_record& r = lamps_[i];
        // As the panel draws it: bit b of the 16-bit value, negative or not.
        const bool on = (value >> bit) & 1;
        const lamp_state now = on ? lamp_state::on : lamp_state::off;
        const bool changed = !initial && r.state != now;
        if (on && !lit_from_[i]) {
            lit_from_[i] = at.mono;
        } else if (!on && lit_from_[i]) {
            r.on_time += std::max(at.mono - *lit_from_[i], std::chrono::steady_clock::duration::zero());
            lit_from_[i].reset();
        }
        if (changed) ++r.transitions;
        if (changed || initial) r.since = at;
        r.state = now;
        if (initial || resync || changed) told[n++] = {index, on, initial, resync, at, changed};
    }
    for (std::size_t k = 0; k < n; ++k)
        for (listener* l : listeners_) l->on_lamp(told[k]);
}

void model::push_tape(char c) {
    std::copy(tape_.begin() + 1, tape_.end(), tape_.begin());
    tape_.back() = c;
}

void model::line_lost(stamp last_byte) {
    if (!line_up_) return;
    line_up_ = false;
    for (std::size_t i = 0; i < lamps_.size(); ++i) {
        if (!lit_from_[i]) continue;
        lamps_[i].on_time += std::max(last_byte.mono - *lit_from_[i], std::chrono::steady_clock::duration::zero());
        lit_from_[i].reset();
    }
    current_.fill(false);
    for (listener* l : listeners_) l->on_line(false, last_byte);
}

void model::line_back(stamp at) {
    if (line_up_) return;
    line_up_ = true;
    for (listener* l : listeners_) l->on_line(true, at);
}

std::chrono::steady_clock::duration model::on_time(int index, stamp now) const {
    const auto i = static_cast<std::size_t>(index);
    auto t = lamps_[i].on_time;
    if (lit_from_[i]) t += std::max(now.mono - *lit_from_[i], std::chrono::steady_clock::duration::zero());
    return t;
}

std::optional<std::chrono::steady_clock::duration> model::since_status(stamp now) const {
    if (!last_status_) return std::nullopt;
    return now.mono - last_status_->mono;
}

}  // namespace status
