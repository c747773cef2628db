// Bytes per second through the decoder and the console's video memory, on the
// stream a controller sends: status frames, DTMF frames, and with damage the
// noise and malformed frames between them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "pc/dos.h"
#include "pc/test_seams.h"
#include "vexmon/decoder.h"

namespace {

constexpr char hex[] = "0123456789ABCDEF";

std::string status_frame(const std::uint8_t (&digits)[14]) {
    std::string f = "[";
    for (std::uint8_t d : digits) f += hex[d & 0xF];
    return f + "]";
}

// A megabyte of what a busy controller sends: a status frame for every change
// (a few lamps at a time, the seconds lamp blinking), keyed digit sequences,
// and with damage, line ends, text and malformed frames between frames.
std::string controller_stream(bool damage) {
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

// Every frame a new lamp state: the heaviest drawing a stream can ask for.
std::string status_only() {
    std::uint8_t digits[14] = {};
    std::string s;
    for (int i = 0; s.size() < (1u << 20); ++i) {
        digits[i % 14] = static_cast<std::uint8_t>(i / 14);
        s += status_frame(digits);
    }
    return s;
}

void run(benchmark::State& state, const std::string& stream) {
    pc::test::reset();
    dos::window(2, 2, 80, 24);
    for (auto _ : state) {
        for (char c : stream) dos::process_sci_in(c);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
    pc::test::reset();
}

void bm_controller_stream(benchmark::State& state) {
    static const std::string stream = controller_stream(false);
    run(state, stream);
}

void bm_controller_stream_with_errors(benchmark::State& state) {
    static const std::string stream = controller_stream(true);
    run(state, stream);
}

void bm_status_frames(benchmark::State& state) {
    static const std::string stream = status_only();
    run(state, stream);
}

void bm_dtmf_frames(benchmark::State& state) {
    static const std::string stream = [] {
        std::string s;
        for (int i = 0; s.size() < (1u << 20); ++i) s += std::string{'{', '0', hex[i % 16], '}'};
        return s;
    }();
    run(state, stream);
}

BENCHMARK(bm_controller_stream)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_controller_stream_with_errors)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_status_frames)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_dtmf_frames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
