// Terminal input to PC keys: one keystroke is one key, whatever the terminal
// sends for it. Pure: fed bytes and times, it yields keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pc/key.h"

namespace terminal {

using pc::pc_key;

class key_decoder {
public:
    // Feeds bytes received from the terminal at time now_ms; appends the keys
    // they complete to out.
    void feed(const std::uint8_t* bytes, std::size_t n, std::uint64_t now_ms,
              std::vector<pc_key>& out);
    // A lone ESC (or an unfinished sequence) older than the escape delay is a
    // keystroke of its own: emits it.
    void expire(std::uint64_t now_ms, std::vector<pc_key>& out);
    bool pending() const { return !buf_.empty(); }

    static constexpr std::uint64_t escape_delay_ms = 25;

private:
    void take(std::uint8_t byte, std::uint64_t now_ms, std::vector<pc_key>& out);
    void settle_timed_out(std::size_t from, std::vector<pc_key>& out);

    std::vector<std::uint8_t> buf_;
    std::uint64_t started_ms_ = 0;
    bool skipping_ = false;  // inside an overlong sequence: swallow to its end
    std::uint64_t skipped_ms_ = 0;
};

}  // namespace terminal
