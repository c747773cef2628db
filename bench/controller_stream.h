// The stream a busy controller sends, for the benchmarks of its decoders.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

inline constexpr char hex[] = "0123456789ABCDEF";

inline std::string status_frame(const std::uint8_t (&digits)[14]) {
    std::string f = "[";
    for (std::uint8_t d : digits) f += hex[d & 0xF];
    return f + "]";
}

// A megabyte of what a busy controller sends: a status frame for every change
// (a few lamps at a time, the seconds lamp blinking), keyed digit sequences,
// and with damage, line ends, text and malformed frames between frames.
inline std::string controller_stream(bool damage) {
    std::uint32_t seed = 12345;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    std::uint8_t digits[14] = {0, 1, 0, 3, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0};
    std::string s;
    for (int tick = 0; s.size() < (1u << 20); ++tick) {
        if (tick % 10 == 0) digits[12] ^= 0x4;  // "1 Second"
        for (unsigned n = next() % 3; n > 0; --n) digits[next() % 14] ^= 1u << (next() % 4);
        s += status_frame(digits);
        if (next() % 20 == 0) {
            for (unsigned n = 3 + next() % 5; n > 0; --n) {
                s += std::string{'{', '0', hex[next() % 16], '}'};
            }
        }
        if (damage && next() % 10 == 0) {
            switch (next() % 5) {
                case 0: s += "\r\n"; break;
                case 1: s += "VXT-9 READY\r\n"; break;
                case 2: {  // a digit too many
                    std::string f = status_frame(digits);
                    f.insert(f.end() - 1, '0');
                    s += f;
                    break;
                }
                case 3: s += "{05X}"; break;
                default: s += status_frame(digits).substr(0, 6) + "]"; break;
            }
        }
    }
    return s;
}

}  // namespace bench
