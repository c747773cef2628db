// A display's side of a shared line: the chunks and panels of the broker
// turned into the bytes the display is fed, so that it shows what a display
// on the line itself shows.
//
// It takes a panel first (subscribed to raw before the panel, the chunks that
// come before it are held), feeds its bytes, then the chunks after the
// panel's offset in order: older ones are dropped, one across it is cut, one
// that says a newer panel exists waits for it, and the decoder is first
// brought to where the chunk's stream stands. A hole in
// the offsets is lost bytes, made good where a later panel knows better. A
// new run is followed from its next panel; a source that went away
// (restart) is followed again from the next panel, whose ticker digits this
// display already has are not fed twice: they are counted per run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "line/frame_tracker.h"
#include "line/shared_line.h"

namespace line {

class line_follower {
public:
    // Chunks held while waiting for a panel, at most, in bytes; the oldest go.
    static constexpr std::size_t max_held = 256 * 1024;
    // Bytes ready for the display at most; past that the display is not taking
    // them and a chunk is lost instead.
    static constexpr std::size_t max_ready = 4 * 1024 * 1024;
    // Runs followed before, remembered so that their late messages are not
    // taken for a new run.
    static constexpr std::size_t max_retired = 8;

    // False for a payload that is not one, which changes nothing.
    bool on_chunk(std::string_view payload);
    bool on_panel(std::string_view payload);
    // The source went away or the connection to it did: the next panel is taken.
    void restart();

    bool take(std::uint8_t& out);
    std::size_t ready() const { return out_.size() - out_at_; }

    // Bytes of the run that never arrived.
    std::uint64_t lost_bytes() const { return lost_; }
    bool following() const { return following_; }
    const std::string& run() const { return run_; }
    // The decoder of the display as fed so far.
    const frame_tracker& shown() const { return shown_; }

private:
    void take_panel(const line_panel& p);
    // False when the chunk must wait for a newer panel.
    bool follow(const line_chunk& c);
    void hold(line_chunk c);
    bool retired(const std::string& run) const;
    void enter(std::uint8_t state);
    void feed(std::string_view bytes);
    shown_so_far so_far() const;

    frame_tracker shown_;
    std::string out_;
    std::size_t out_at_ = 0;

    bool following_ = false;
    std::string run_;
    std::uint64_t run_digits_ = 0;       // digits of run_ the ticker is current to
    std::optional<line_panel> latest_;   // of run_
    std::uint64_t next_ = 0;             // offset of the next byte the display lacks
    bool joining_ = false;               // a panel was fed; the stream's position is still to take

    std::deque<std::string> retired_;
    std::deque<line_chunk> held_;
    std::size_t held_bytes_ = 0;
    std::uint64_t lost_ = 0;
};

}  // namespace line
