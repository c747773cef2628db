// A display's follower of a shared line fed by anyone who may publish on the
// site's topics: chunks and panels of a few runs, live or from the broker's
// store, at any offsets (near 2^64 included), restarts, checks asked and
// answered, time passing, the display taking what is ready. The program
// decides all of it. Whatever comes, what is held stays bounded, the lost
// count never goes back, the broker's panel is always taken, and while the
// broker has just named the run followed no live message moves the display
// off it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/console_check.h"
#include "fuzz/input.h"
#include "line/line_follower.h"
#include "line/shared_line.h"

namespace {

using fuzz::require;
using clock_type = line::line_follower::clock;

const std::string runs[] = {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "zzzz"};

std::uint64_t offset_of(fuzz::input& in, std::uint64_t near) {
    const std::uint8_t how = in.byte();
    switch (how % 4) {
        case 0: return near + in.byte();
        case 1: return near > in.byte() ? near - in.byte() : 0;
        case 2: return UINT64_MAX - in.byte();
        default: return static_cast<std::uint64_t>(in.byte()) << (in.byte() % 64);
    }
}

std::string bytes_of(fuzz::input& in) {
    static const char alphabet[] = "[]{}0123456789ABCDEF*#x";
    std::string out(in.byte() % 24, ' ');
    for (char& c : out) c = alphabet[in.byte() % (sizeof alphabet - 1)];
    return out;
}

line::line_panel panel_of(fuzz::input& in, std::uint64_t near) {
    line::line_panel p;
    p.run = runs[in.byte() % 3];
    p.offset = offset_of(in, near);
    static const char hex[] = "0123456789ABCDEF";
    p.groups.assign(in.byte() % 15, '0');
    for (char& c : p.groups) c = hex[in.byte() % 16];
    p.dtmf_digits = in.byte() % 80;
    static const char keys[] = "0123456789*#ABCD?";
    p.ticker.assign(std::min<std::uint64_t>(p.dtmf_digits, line::line_panel::ticker_length), '0');
    for (char& c : p.ticker) c = keys[in.byte() % (sizeof keys - 1)];
    p.missing_bracket = in.byte() % 2;
    p.missing_brace = in.byte() % 2;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    line::line_follower f(std::chrono::seconds(5));
    auto now = clock_type::time_point{} + std::chrono::hours(1);
    std::uint64_t near = 0;
    std::uint64_t lost = 0;
    bool confirmed = false;  // the broker named the run followed since the last check
    std::string payload;
    while (!in.done()) {
        const std::string before = f.run();
        const bool was_following = f.following();
        bool live = false;
        switch (in.byte() % 8) {
            case 0:
            case 1: {
                const std::string& run = runs[in.byte() % 3];
                const std::uint64_t offset = offset_of(in, near);
                const std::uint8_t state = in.byte() % 24;
                const std::uint64_t panel = offset_of(in, near);
                const std::string bytes = bytes_of(in);
                f.on_chunk(line::chunk_payload(run, offset, state, panel, bytes), now);
                if (offset < UINT64_MAX - 64) near = offset + bytes.size();
                live = true;
                break;
            }
            case 2: {
                f.on_panel(line::panel_json(panel_of(in, near)), false, now);
                live = true;
                break;
            }
            case 3: {
                const line::line_panel p = panel_of(in, near);
                f.on_panel(line::panel_json(p), true, now);
                require(f.following() && f.run() == p.run, "the broker's panel is taken");
                confirmed = true;
                break;
            }
            case 4:
                f.restart();
                confirmed = false;
                break;
            case 5: {
                std::uint8_t b;
                for (int n = in.byte(); n > 0 && f.take(b); --n) {
                }
                break;
            }
            case 6:
                now += std::chrono::milliseconds(in.byte()) * 40;
                if (in.byte() % 2 == 0 && f.check_due() && *f.check_due() <= now) {
                    f.checking(now);
                    confirmed = false;
                }
                break;
            default: {
                // Anything at all as a payload, on either topic.
                payload.assign(in.byte() % 48, '\0');
                for (char& c : payload) c = static_cast<char>(in.byte());
                f.on_chunk(payload, now);
                f.on_panel(payload, false, now);
                live = true;
                break;
            }
        }
        if (live && confirmed && was_following) {
            require(f.following() && f.run() == before, "a live message never beats the broker's word");
        }
        require(f.held_chunks() <= line::line_follower::max_held_chunks, "held chunks bounded in count");
        require(f.held_bytes() <= line::line_follower::max_held, "held chunks bounded in bytes");
        require(f.lost_bytes() >= lost, "the lost count never goes back");
        lost = f.lost_bytes();
        require(f.ready() <= line::line_follower::max_ready + 64 * 1024, "what waits for the display is bounded");
    }
    return 0;
}
