// The controller's state as the panel shows it, kept from the bytes the line
// delivers: lamps, the DTMF ticker, framing errors, the line coming and going.
// The frame decoding is the panel's own, byte for byte and quirk for quirk,
// so that what is counted and logged is exactly what was on the screen: the
// states and counts are line::frame_tracker's, followed once per byte here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "line/frame_tracker.h"
#include "status/lamps.h"
#include "status/stamp.h"

namespace status {

enum class lamp_state : std::uint8_t { unknown, off, on };

enum class frame_error : std::uint8_t {
    expected_bracket,  // a byte past a status frame's 14th digit
    expected_brace,    // a byte past a DTMF frame's digit
};
// "expected ']'" / "expected '}'", as the panel prints them.
std::string_view message(frame_error kind);

struct lamp_change {
    int lamp;
    bool on;
    // The group's first reception since the start: all four lamps once,
    // lit or not; says nothing of what changed.
    bool initial;
    // The group's first reception after the line came back: all four lamps
    // once. Nothing is known of the gap, so a lamp lit now is no key-up.
    bool resync;
    stamp at;
    // The lamp differs from what the panel showed before: always for a plain
    // report, never for an initial one, and for a resync report when the
    // lamp is not as it was when the line went.
    bool changed;
};

class listener {
public:
    virtual ~listener() = default;
    virtual void on_lamp(const lamp_change&) {}
    virtual void on_dtmf(char /*shown*/, stamp /*at*/) {}
    virtual void on_frame_error(frame_error /*kind*/, stamp /*at*/) {}
    virtual void on_line(bool /*up*/, stamp /*at*/) {}
};

struct lamp_record {
    lamp_state state = lamp_state::unknown;
    // When the lamp took its present state: its group's first reception or
    // its last transition.
    std::optional<stamp> since;
    std::uint64_t transitions = 0;  // on<->off, first reception not counted
    // Lit time up to the last transition or line loss; see model::on_time.
    std::chrono::steady_clock::duration on_time{};
};

class model {
public:
    static constexpr std::size_t tape_length = 60;

    // Listeners are told in the order attached; they must outlive the model
    // or be detached first, never from inside a call.
    void attach(listener& l);
    void detach(listener& l);

    // One byte as the line delivered it. A byte fed while the line is lost
    // brings it back first.
    void feed(std::uint8_t byte, stamp at);
    // No byte since last_byte: lit lamps stop gathering time there, and the
    // next reception of each group is a resync. Again while lost: ignored.
    void line_lost(stamp last_byte);
    void line_back(stamp at);
    bool line_up() const { return line_up_; }

    const lamp_record& lamp(int index) const { return lamps_[static_cast<std::size_t>(index)]; }
    lamp_state state(int index) const { return lamp(index).state; }
    // Lit time in all, including a spell still lit at now.
    std::chrono::steady_clock::duration on_time(int index, stamp now) const;

    // The ticker as the panel shows it, oldest first: 60 spaces at the start.
    std::string_view ticker() const { return {tape_.data(), tape_.size()}; }
    std::uint64_t dtmf_digits() const { return decoder_.dtmf_digits(); }

    std::uint64_t frame_errors(frame_error kind) const {
        return kind == frame_error::expected_bracket ? decoder_.missing_brackets() : decoder_.missing_braces();
    }
    bool seen(frame_error kind) const { return frame_errors(kind) != 0; }

    // A status frame is one that set at least one group, cut short or not;
    // its time is that of the latest group it set.
    std::uint64_t status_frames() const { return status_frames_; }
    std::optional<stamp> last_status() const { return last_status_; }
    // Steady time since the last status frame; nullopt before the first.
    std::optional<std::chrono::steady_clock::duration> since_status(stamp now) const;

    // Where the panel's decoder stands after the bytes fed so far (see
    // line::frame_tracker): what a stream cut here starts in.
    std::uint8_t decoder_state() const { return decoder_.state(); }

private:
    void set_group(int group, std::int16_t value, stamp at);
    void push_tape(char c);

    std::vector<listener*> listeners_;
    line::frame_tracker decoder_;
    std::array<lamp_record, lamp_count> lamps_{};
    // Set while a lit lamp gathers on-time: not while the line is lost, nor
    // after it until the group is heard again.
    std::array<std::optional<std::chrono::steady_clock::time_point>, lamp_count> lit_from_{};
    // Per group: received since the start / since the line came back.
    std::array<bool, group_count> known_{};
    std::array<bool, group_count> current_{};
    bool line_up_ = true;
    std::array<char, tape_length> tape_ = blank_tape();
    std::uint64_t status_frames_ = 0;
    std::optional<stamp> last_status_;

    static constexpr std::array<char, tape_length> blank_tape() {
        std::array<char, tape_length> t{};
        t.fill(' ');
        return t;
    }
};

}  // namespace status
