// Bytes per second through the decoder and the console's video memory, on the
// stream a controller sends: status frames, DTMF frames, and with damage the
// noise and malformed frames between them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/controller_stream.h"
#include "pc/dos.h"
#include "pc/test_seams.h"
#include "vexmon/decoder.h"

namespace {

using bench::controller_stream;
using bench::hex;
using bench::status_frame;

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
