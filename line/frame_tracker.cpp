#include "line/frame_tracker.h"

namespace line {
namespace {

constexpr std::uint8_t status_start = 1;
constexpr std::uint8_t status_close = 16;  // 14 digits taken: the next byte must be ']'
constexpr std::uint8_t dtmf_start = 20;

}  // namespace

bool frame_tracker::valid(std::uint8_t state) {
    return state == between_frames || (state >= status_digits && state <= status_close) ||
           (state >= after_brace && state <= after_digit);
}

frame_step frame_tracker::feed(std::uint8_t byte) {
    // The panel's main loop reads 0xFF as its empty queue: never decoded.
    if (byte == 0xFF) return {};
    if (byte == '[') state_ = status_start;
    if (byte == ']') state_ = between_frames;
    if (byte == '{') state_ = dtmf_start;
    if (byte == '}') state_ = between_frames;
    switch (state_) {
    case between_frames:
        return {};
    case status_start:
        state_ = status_digits;
        return {};
    case dtmf_start:
        state_ = after_brace;
        return {};
    case after_brace:
        state_ = after_receiver;
        return {};
    case after_receiver:
        ++dtmf_digits_;
        state_ = after_digit;
        return {frame_step::dtmf_digit};
    case status_close:
        ++missing_brackets_;
        state_ = between_frames;
        return {frame_step::missing_bracket};
    case after_digit:
        ++missing_braces_;
        state_ = between_frames;
        return {frame_step::missing_brace};
    default:  // a status digit
        return {frame_step::status_digit, state_++ - status_digits};
    }
}

}  // namespace line
