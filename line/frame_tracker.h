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

    frame_step feed(std::uint8_t byte);
    std::uint8_t state() const { return state_; }
    // Another stream's position, as its header says; the counts stay.
    void set_state(std::uint8_t state) { state_ = state; }

    std::uint64_t dtmf_digits() const { return dtmf_digits_; }
    std::uint64_t missing_brackets() const { return missing_brackets_; }  // "expected ']'" shown
    std::uint64_t missing_braces() const { return missing_braces_; }      // "expected '}'" shown

private:
    std::uint8_t state_ = between_frames;
    std::uint64_t dtmf_digits_ = 0;
    std::uint64_t missing_brackets_ = 0;
    std::uint64_t missing_braces_ = 0;
};

}  // namespace line
