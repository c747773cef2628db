// CPU per line byte of what the display keeps beside the panel: the status
// model, its activity counters and the event log, on the stream a busy
// controller sends. Compare with the display's whole CPU per byte on a
// steady 9600-baud stream (e2e_bench): the target is at most 5 % added.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/controller_stream.h"
#include "status/activity.h"
#include "status/event_log.h"
#include "status/model.h"

namespace {

status::stamp stamp_at(std::size_t i) {
    // A byte every 1.04 ms, as at 9600 baud.
    const auto d = std::chrono::microseconds(1042 * static_cast<std::int64_t>(i));
    return {std::chrono::system_clock::time_point(std::chrono::hours(490000)) + d,
            std::chrono::steady_clock::time_point(std::chrono::hours(1)) + d};
}

void run(benchmark::State& state, bool counters, bool log) {
    const std::string stream = bench::controller_stream(true);
    std::size_t log_bytes = 0;
    std::size_t lines = 0;
    for (auto _ : state) {
        status::model model;
        status::activity activity;
        status::event_log events(
            [&](std::string_view line) {
                log_bytes += line.size();
                ++lines;
                benchmark::DoNotOptimize(line.data());
                return true;
            },
            *status::parse_skip(status::default_skip));
        if (counters) model.attach(activity);
        if (log) model.attach(events);
        for (std::size_t i = 0; i < stream.size(); ++i) {
            model.feed(static_cast<std::uint8_t>(stream[i]), stamp_at(i));
            // The pane asks at every redraw; here once a frame's worth.
            if (counters && i % 16 == 0) benchmark::DoNotOptimize(activity.at(stamp_at(i)));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    // Seconds of CPU per byte ("30n" is 30 ns).
    state.counters["cpu_per_byte"] = benchmark::Counter(static_cast<double>(state.iterations() * stream.size()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (log) {
        state.counters["log_lines_per_MB"] =
            static_cast<double>(lines) / static_cast<double>(state.iterations()) * (1 << 20) /
            static_cast<double>(stream.size());
        state.counters["log_bytes_per_line_byte"] =
            static_cast<double>(log_bytes) / static_cast<double>(state.iterations() * stream.size());
    }
}

void model_only(benchmark::State& state) { run(state, false, false); }
void model_and_counters(benchmark::State& state) { run(state, true, false); }
void model_counters_and_log(benchmark::State& state) { run(state, true, true); }

BENCHMARK(model_only)->Unit(benchmark::kMillisecond);
BENCHMARK(model_and_counters)->Unit(benchmark::kMillisecond);
BENCHMARK(model_counters_and_log)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
