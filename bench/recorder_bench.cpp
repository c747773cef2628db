// What recording the line costs the program, in CPU per byte taken from the
// host: the same stream taken plainly and through the recording backend, with
// bytes back to back (full chunks) and at the line's pace with pauses between
// frames (a chunk a frame, the most lines per byte a real line gives).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "line/recorder.h"

namespace {

using namespace std::chrono_literals;

// Status frames, some DTMF frames and line noise, 64 KiB.
std::string controller_stream() {
    constexpr char hex[] = "0123456789ABCDEF";
    std::uint32_t seed = 777;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    std::string s;
    while (s.size() < 65536) {
        s += '[';
        for (int i = 0; i < 14; ++i) s += hex[next() % 16];
        s += ']';
        if (next() % 8 == 0) s += std::string{'{', '0', hex[next() % 16], '}'};
        if (next() % 16 == 0) s += "\r\n";
    }
    return s;
}

class stream_host final : public line::host_line {
public:
    explicit stream_host(const std::string& bytes) : bytes_(bytes) {}
    void apply_line(const line::line_settings&) override {}
    void set_modem_outputs(bool, bool) override {}
    std::optional<line::modem_inputs> modem_status() override { return std::nullopt; }
    void set_break(bool) override {}
    void write_byte(std::uint8_t) override {}
    bool take_byte(line::received_byte& out) override {
        if (at_ == bytes_.size()) return false;
        out = {.value = static_cast<std::uint8_t>(bytes_[at_++])};
        return true;
    }

private:
    const std::string& bytes_;
    std::size_t at_ = 0;
};

const std::string& stream() {
    static const std::string s = controller_stream();
    return s;
}

void take_all(line::host_line& host) {
    line::received_byte b;
    while (host.take_byte(b)) benchmark::DoNotOptimize(b);
}

void per_byte(benchmark::State& state) {
    const double bytes = static_cast<double>(stream().size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
    state.counters["cpu/byte"] = benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}

void BM_take_plain(benchmark::State& state) {
    for (auto _ : state) {
        stream_host host(stream());
        take_all(host);
    }
    per_byte(state);
}
BENCHMARK(BM_take_plain);

// paced: the clock moves a byte time (9600 baud) a byte and pauses after
// each frame, so every frame is a chunk of its own.
void take_recorded(benchmark::State& state, bool paced) {
    char name[] = "/tmp/vexmon-recorder-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    std::size_t file_bytes = 0, lines = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(name);
        std::string reason;
        auto file = line::recording_file::open(name, reason);
        if (!file) {
            state.SkipWithError(reason.c_str());
            break;
        }
        line::recording::time_point now{};
        line::recording_clock clock = host::steady_wall_now;
        if (paced) clock = [&now] { return now; };
        auto host = line::recorded(std::make_unique<stream_host>(stream()), 1, file, clock);
        state.ResumeTiming();
        line::received_byte b;
        while (host->take_byte(b)) {
            benchmark::DoNotOptimize(b);
            if (paced) now += b.value == ']' || b.value == '}' ? 20ms : 1042us;
        }
        host.reset();
        state.PauseTiming();
        FILE* f = std::fopen(name, "r");
        file_bytes = lines = 0;
        for (int c; (c = std::fgetc(f)) != EOF; ++file_bytes) lines += c == '\n';
        std::fclose(f);
        state.ResumeTiming();
    }
    ::unlink(name);
    per_byte(state);
    state.counters["file/byte"] = static_cast<double>(file_bytes) / static_cast<double>(stream().size());
    state.counters["bytes/line"] = static_cast<double>(stream().size()) / static_cast<double>(lines);
}

void BM_take_recorded_back_to_back(benchmark::State& state) { take_recorded(state, false); }
BENCHMARK(BM_take_recorded_back_to_back);

void BM_take_recorded_frame_a_line(benchmark::State& state) { take_recorded(state, true); }
BENCHMARK(BM_take_recorded_frame_a_line);

}  // namespace

BENCHMARK_MAIN();
