// Where the panel's decoder stands between two bytes of the status stream,
// and what it has counted: enough for a line that must join a stream in the
// middle, or bring a display to the place a stream is at, without drawing.
// The transitions are the panel's own, byte for byte. Both ends of a shared
// line follow it: the bridge's status model (which reads each byte's step)
// and a display's follower, which has no model.
#pragma once

#include <cstdint>

namespace line {

// What one byte did besides moving the state.
struct frame_step {
    enum kind_t : std::uint8_t {
        none,
        status_digit,     // sets group `group` (0 first)
        dtmf_digit,       // the ticker takes it
        missing_bracket,  // "expected ']'" shown
        missing_brace,    // "expected '}'" shown
    };
    kind_t kind = none;
    int group = 0;
};

class frame_tracker {
public:
    // The decoder's states between two bytes, numbered as the panel numbers them.
    static constexpr std::uint8_t between_frames = 0;
    static constexpr std::uint8_t status_digits = 2;  // + the digits of the frame taken so far, up to 14
    static constexpr std::uint8_t after_brace = 21;
    static constexpr std::uint8_t after_receiver = 22;  // the byte after '{', which is ignored
    static constexpr std::uint8_t after_digit = 23;     // a DTMF digit, before its '}'

    // A state the decoder can stand in between two bytes.
    static bool valid(std::uint8_t state);

    // Inline: the status model takes it for every byte of the line.
    frame_step feed(std::uint8_t byte);
    std::uint8_t state() const { return state_; }
    // Another stream's position, as its header says; the counts stay.
    void set_state(std::uint8_t state) { state_ = state; }

    std::uint64_t dtmf_digits() const { return dtmf_digits_; }
    std::uint64_t missing_brackets() const { return missing_brackets_; }  // "expected ']'" shown
    std::uint64_t missing_braces() const { return missing_braces_; }      // "expected '}'" shown

private:
    static constexpr std::uint8_t status_start = 1;
    static constexpr std::uint8_t status_close = 16;  // 14 digits taken: the next byte must be ']'
    static constexpr std::uint8_t dtmf_start = 20;

    std::uint8_t state_ = between_frames;
    std::uint64_t dtmf_digits_ = 0;
    std::uint64_t missing_brackets_ = 0;
    std::uint64_t missing_braces_ = 0;
};

inline frame_step frame_tracker::feed(std::uint8_t byte) {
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
