// A controller stream for soak runs and the loss benchmark, and the screen it
// must leave behind, worked out from the frames as they are made (never by
// running a decoder).
//
// Most frames are left open and the next one follows at once, so losing its
// opener merges two frames into one that runs too long, and the error message
// stays on the screen; a closed frame is followed by bytes between frames,
// which lose their cover when the closer is lost. Losses near the end show in
// the lamps and the ticker. Digits come from almost the
// whole byte range, so a line that translates, strips or swallows a byte
// draws other lamps. Header-only: the benchmark links no test support.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "term/frame_text.h"

namespace soak {

struct stream {
    std::string bytes;
    // The lamp bits each indicator group ends with.
    std::array<std::uint8_t, 14> lamps{};
    std::size_t status_frames = 0;
    std::size_t dtmf_frames = 0;
    // Every DTMF character, oldest first; the ticker shows the last 60.
    std::string dtmf;
};

class rng {
public:
    explicit rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }

private:
    std::uint64_t s_;
};

inline bool frame_char(std::uint8_t b) { return b == '[' || b == ']' || b == '{' || b == '}'; }

// Any byte but a frame character and 0xFF, which the main loop takes for an
// empty queue.
inline std::uint8_t plain_byte(rng& r) {
    for (;;) {
        const auto b = static_cast<std::uint8_t>(r.below(255));
        if (!frame_char(b)) return b;
    }
}

// The lamps a digit byte lights: a decimal digit counts from '0', every other
// byte from 'A' - 10, and only its low four bits show.
inline std::uint8_t lamp_bits(std::uint8_t b) {
    const int value = b >= '0' && b <= '9' ? b - '0' : b - ('A' - 10);
    return static_cast<std::uint8_t>(value & 0x0F);
}

inline constexpr char dtmf_chars[] = "0123456789ABCD*#";
inline constexpr char hex_upper[] = "0123456789ABCDEF";
inline constexpr char hex_lower[] = "0123456789abcdef";

// About `size` bytes from `seed`; the first frame sets every group.
inline stream make_stream(std::uint64_t seed, std::size_t size) {
    rng r(seed);
    stream s;
    s.bytes.reserve(size + 64);
    auto digit = [&]() -> std::uint8_t {
        const unsigned pick = r.below(10);
        if (pick < 6) return static_cast<std::uint8_t>(hex_upper[r.below(16)]);
        if (pick < 8) return static_cast<std::uint8_t>(hex_lower[r.below(16)]);
        return plain_byte(r);
    };
    // One frame in seven is closed, and bytes between frames follow it.
    auto maybe_close = [&]() {
        if (r.below(7) != 0) return;
        s.bytes += r.below(2) ? ']' : '}';
        for (unsigned n = 1 + r.below(8); n > 0; --n) s.bytes += static_cast<char>(plain_byte(r));
    };
    auto status_frame = [&](unsigned digits) {
        s.bytes += '[';
        for (unsigned g = 0; g < digits; ++g) {
            const std::uint8_t d = digit();
            s.bytes += static_cast<char>(d);
            s.lamps[g] = lamp_bits(d);
        }
        ++s.status_frames;
    };
    status_frame(14);
    while (s.bytes.size() < size) {
        const unsigned kind = r.below(10);
        if (kind == 0) {
            // Cut short, it updates only the groups it reaches; the whole
            // frame after it makes a lost opener overflow.
            status_frame(1 + r.below(13));
            status_frame(14);
            maybe_close();
        } else if (kind < 5) {
            status_frame(14);
            maybe_close();
        } else {
            const unsigned code = r.below(16);
            s.bytes += '{';
            s.bytes += static_cast<char>(plain_byte(r));
            s.bytes += hex_upper[code];
            s.dtmf += dtmf_chars[code];
            ++s.dtmf_frames;
            maybe_close();
        }
    }
    return s;
}

// Where each indicator group stands: its first lamp on the screen (1-based),
// the three lamps below it, each followed by its label.
struct group_place {
    int column, row;
    const char* label[4];
};
inline constexpr group_place groups[14] = {
    {56, 8, {"DTMF Link 1", "DTMF Link 2", "DTMF Patch", "DTMF Control"}},
    {56, 4, {"PTT Main", "PTT Link 1", "PTT Link 2", "DTMF Main"}},
    {39, 8, {"PL Link 2", "COR Link 2", "Control RX", "DTMF Act."}},
    {39, 4, {"PL Main", "COR Main", "PL Link 1", "COR Link 1"}},
    {22, 8, {"Output 5", "Output 6", "Output 7", "Output 8"}},
    {22, 4, {"Output 1", "Output 2", "Output 3", "Output 4"}},
    {5, 8, {"Analog 1", "Analog 2", "Analog 3", "Analog 4"}},
    {5, 4, {"Input 1", "Input 2", "Input 3", "Input 4"}},
    {56, 17, {"Voice", "Main Access", "Link 1 Access", "Link 2 Access"}},
    {56, 13, {"Phone Ring", "Phone Off Hook", "Serial Log-On", "CW Tone"}},
    {39, 17, {"Serial 5", "Serial 6", "Serial 7", "Serial 8"}},
    {39, 13, {"Serial 1", "Serial 2", "Serial 3", "Serial 4"}},
    {22, 17, {"Link 1 Hang", "Link 2 Hang", "1 Second", "DVR Active"}},
    {22, 13, {"Main TOT", "Link 1 TOT", "Link 2 TOT", "Main Hang"}},
};

// The 25 rows the screen must show after the stream, as UTF-8 with trailing
// blanks cut: the frame, the title, all 14 groups and the ticker, and no
// error message.
inline std::vector<std::string> expected_screen(const stream& s) {
    std::vector<std::u32string> cells(25, std::u32string(80, U' '));
    auto put = [&](int row, int column, const std::string& ascii) {
        for (std::size_t i = 0; i < ascii.size(); ++i) cells[row - 1][column - 1 + i] = static_cast<char32_t>(ascii[i]);
    };
    for (int c = 2; c <= 79; ++c) cells[0][c - 1] = cells[23][c - 1] = U'─';
    for (int r = 2; r <= 23; ++r) cells[r - 1][0] = cells[r - 1][79] = U'│';
    cells[0][0] = U'┌';
    cells[0][79] = U'┐';
    cells[23][0] = U'└';
    cells[23][79] = U'┘';
    put(2, 29, "VXT-9 Status Display V4.17");
    for (int g = 0; g < 14; ++g) {
        for (int i = 0; i < 4; ++i) {
            put(groups[g].row + i, groups[g].column,
                std::string((s.lamps[g] >> i) & 1 ? "X " : ". ") + groups[g].label[i]);
        }
    }
    if (!s.dtmf.empty()) {
        const std::string tail = s.dtmf.size() > 60 ? s.dtmf.substr(s.dtmf.size() - 60) : s.dtmf;
        put(22, 3, std::string(60 - tail.size(), ' ') + tail);
    }
    std::vector<std::string> rows;
    for (const auto& line : cells) {
        std::string out;
        std::size_t kept = 0;
        for (char32_t cp : line) {
            terminal::append_utf8(out, cp);
            if (cp != U' ') kept = out.size();
        }
        out.resize(kept);
        rows.push_back(out);
    }
    return rows;
}

}  // namespace soak
