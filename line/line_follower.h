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
//
// Anyone who may publish on the site's topics can send chunks and panels, so
// which run is the site's is the broker's word: the retained panel, which a
// subscription is handed with the retained flag. Messages of another run
// never end the one followed by themselves; they ask for the broker's word
// (the owner subscribes to the panel again, check_due / checking), and a
// retained panel of another run is taken at once. Only when the broker holds
// no panel (asked, and nothing retained came within answer_wait) and the run
// followed has sent nothing for the silence time is a live run taken instead.
// A publisher who copies the run id is stopped only by the broker's ACLs.
#pragma once

#include <chrono>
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
    using clock = std::chrono::steady_clock;

    // Chunks held while waiting for a panel, at most, in bytes (payload and
    // run id) and in count; the oldest go.
    static constexpr std::size_t max_held = 256 * 1024;
    static constexpr std::size_t max_held_chunks = 4096;
    // Bytes ready for the display at most; past that the display is not taking
    // them and a chunk is lost instead.
    static constexpr std::size_t max_ready = 4 * 1024 * 1024;
    // Runs followed before, remembered so that their late messages are not
    // taken for a new run.
    static constexpr std::size_t max_retired = 8;
    // The broker's word is asked at most this often, and is taken to be
    // "no panel" when nothing retained came this long after asking.
    static constexpr clock::duration check_interval = std::chrono::seconds(1);
    static constexpr clock::duration answer_wait = std::chrono::seconds(1);

    // silence: how long the run followed may send nothing before a live run
    // may take its place (when the broker holds no panel).
    explicit line_follower(clock::duration silence = std::chrono::seconds(5)) : silence_(silence) {}

    // False for a payload that is not one (a chunk whose end would pass
    // 2^64 included), which changes nothing. retained: the panel came from
    // the broker's store, so it is the site's.
    bool on_chunk(std::string_view payload, clock::time_point now = clock::now());
    bool on_panel(std::string_view payload, bool retained = true, clock::time_point now = clock::now());
    // The source went away or the connection to it did: the next panel is taken.
    void restart();

    // Something (another run, a live word on the site's availability) wants
    // the broker's word; check_due says from when it may be asked, nullopt
    // while nothing wants it. checking: it was asked at now.
    void want_check() { check_wanted_ = true; }
    std::optional<clock::time_point> check_due() const;
    void checking(clock::time_point now);

    // When the run followed last sent a chunk or a panel live, or was taken.
    clock::time_point last_heard() const { return heard_; }
    std::size_t held_chunks() const { return held_.size(); }
    std::size_t held_bytes() const { return held_bytes_; }

    bool take(std::uint8_t& out);
    std::size_t ready() const { return out_.size() - out_at_; }

    // Bytes of the run that never arrived.
    std::uint64_t lost_bytes() const { return lost_; }
    bool following() const { return following_; }
    const std::string& run() const { return run_; }
    // The decoder of the display as fed so far.
    const frame_tracker& shown() const { return shown_; }

private:
    void take_panel(const line_panel& p, clock::time_point now);
    // Another run was heard from; it may take the place of the one followed.
    void heard_other(const std::string& run, const line_panel* panel, clock::time_point now);
    bool may_drop_followed(clock::time_point now) const;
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

    clock::duration silence_;
    clock::time_point heard_{};
    // The newest other run heard from while following, since when, and its
    // newest panel.
    std::string candidate_;
    clock::time_point candidate_since_{};
    std::optional<line_panel> candidate_panel_;
    bool check_wanted_ = false;
    std::optional<clock::time_point> asked_;
    bool answered_ = false;  // a retained panel came since asked_

    std::deque<std::string> retired_;
    std::deque<line_chunk> held_;
    std::size_t held_bytes_ = 0;
    std::uint64_t lost_ = 0;
};

}  // namespace line
