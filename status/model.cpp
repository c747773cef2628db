/*
 * Decodes the controller's bytes into lamp states, DTMF digits and framing errors, and tells the
 * attached listeners about them. feed acts on each step the decoder returns: a status digit
 * updates four lamps through set_group, and a DTMF digit goes onto the tape. line_lost stops the
 * lamps' running times and marks each group as out of date, and the next byte fed brings the line
 * back. Listeners are called directly, after the model's own state has been updated.
 */
#include "status/model.h"

#include <algorithm>

namespace status {
namespace {

constexpr char dtmf_chars[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                 '8', '9', 'A', 'B', 'C', 'D', '*', '#'};
constexpr char unknown_digit = '?';

}  // namespace

std::string_view message(frame_error kind) {
    return kind == frame_error::expected_bracket ? "expected ']'" : "expected '}'";
}

// The model keeps only the pointer, so a listener must be detached before it is destroyed. Calls
// loop over the list itself, so a listener must not attach or detach from inside one.
void model::attach(listener& l) { listeners_.push_back(&l); }

void model::detach(listener& l) { std::erase(listeners_, &l); }

void model::feed(std::uint8_t byte, stamp at) {
    // This comes before decoding, so listeners hear that the line is back before any report from
    // the byte itself.
    if (!line_up_) line_back(at);
    const line::frame_step step = decoder_.feed(byte);
    if (step.kind == line::frame_step::none) return;

    // The panel's char is signed: bytes from 0x80 give negative digit values.
    const auto sc = static_cast<std::int8_t>(byte);
    // '7' gives 7 and 'A' gives 10. A lower-case 'a' gives 42, whose low four bits are also 10, so
    // it lights the same lamps as 'A' but shows as '?' on the tape.
    const auto value = static_cast<std::int16_t>(sc >= '0' && sc <= '9' ? sc - 48 : sc - 55);

    switch (step.kind) {
    case line::frame_step::none:
        break;
    case line::frame_step::status_digit:
        set_group(step.group, value, at);
        break;
    case line::frame_step::dtmf_digit: {
        const char shown = value >= 0 && value <= 15 ? dtmf_chars[value] : unknown_digit;
        push_tape(shown);
        for (listener* l : listeners_) l->on_dtmf(shown, at);
        break;
    }
    case line::frame_step::missing_bracket:
    case line::frame_step::missing_brace: {
        const frame_error kind = step.kind == line::frame_step::missing_bracket ? frame_error::expected_bracket
                                                                                 : frame_error::expected_brace;
        for (listener* l : listeners_) l->on_frame_error(kind, at);
        break;
    }
    }
}

void model::set_group(int group, std::int16_t value, stamp at) {
    const auto g = static_cast<std::size_t>(group);
    const bool initial = !known_[g];
    // A group is initial once, when first heard. After a line loss it is known but not current, so
    // its next digit is a resync.
    const bool resync = !initial && !current_[g];
    known_[g] = current_[g] = true;
    // Counting at group 0 alone counts each frame once, by its first digit.
    if (group == 0) ++status_frames_;
    last_status_ = at;

    // Reports are gathered first and sent after all four lamps are updated, so a listener that
    // reads the model sees the whole digit applied.
    std::array<lamp_change, 4> told{};
    std::size_t n = 0;
    for (int bit = 0; bit < 4; ++bit) {
        const int index = lamp_of(group, bit);
        const auto i = static_cast<std::size_t>(index);
        lamp_record& r = lamps_[i];
        // As the panel draws it: bit b of the 16-bit value, negative or not.
        const bool on = (value >> bit) & 1;
        const lamp_state now = on ? lamp_state::on : lamp_state::off;
        // The state from before a line loss is still here, so a lamp that differs afterwards
        // counts as one transition.
        const bool changed = !initial && r.state != now;
        // line_lost clears the start time, so a lamp still lit at a resync is timed afresh from
        // here although its state did not change.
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
    // A second loss in a row is ignored, so listeners hear of it once.
    if (!line_up_) return;
    line_up_ = false;
    for (std::size_t i = 0; i < lamps_.size(); ++i) {
        if (!lit_from_[i]) continue;
        lamps_[i].on_time += std::max(last_byte.mono - *lit_from_[i], std::chrono::steady_clock::duration::zero());
        lit_from_[i].reset();
    }
    // known_ is left as it is, which makes the next digits a resync rather than initial.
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
    // The running stretch is added to the result only, so asking again does not count it twice.
    if (lit_from_[i]) t += std::max(now.mono - *lit_from_[i], std::chrono::steady_clock::duration::zero());
    return t;
}

std::optional<std::chrono::steady_clock::duration> model::since_status(stamp now) const {
    // Empty until the first status digit. A line loss does not clear it, so the time keeps growing
    // while the line is down.
    if (!last_status_) return std::nullopt;
    return now.mono - last_status_->mono;
}

}  // namespace status
