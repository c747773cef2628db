// Reception through a pseudo-terminal into ux_get, drained as the main loop
// drains (ux_get until empty, then one keyboard poll): sustained rate with
// loss counted, CPU per byte, and the CPU an idle loop costs.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/loop.h"
#include "pc/dos.h"
#include "platform/com_lines.h"
#include "pc/test_seams.h"
#include "serial/comm.h"

namespace {

using clock_type = std::chrono::steady_clock;

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// COM1 opened as the application opens it, on a fresh pseudo-terminal.
class open_line {
public:
    open_line() {
        termios raw{};
        ::cfmakeraw(&raw);
        int slave = -1;
        char name[256];
        if (::openpty(&master_, &slave, name, &raw, nullptr) != 0) std::abort();
        ::close(slave);
        pc::test::reset();
        platform::wire_com_ports();
        dos::closeall_set = 0;
        ::setenv("VEXMON_COM1", name, 1);
        ok_ = dos::comm_opn(1, 9600, 0, 3, 0, 256, 256, 1) == 1;
    }
    ~open_line() {
        dos::comm_close(1, 1);
        ::close(master_);
    }
    bool ok() const { return ok_; }
    int master() const { return master_; }

private:
    int master_ = -1;
    bool ok_ = false;
};

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        }
    }
}

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i ^ (i >> 8)); }

struct drain_result {
    std::size_t received = 0;
    std::size_t out_of_order = 0;
    double seconds = 0;
    double cpu = 0;
};

// Drains until total bytes have come or the line has stayed quiet for 2 s.
// An idle poll sleeps until something happens: a timer at the end of the
// quiet spell is what ends the last one.
drain_result drain(std::size_t total) {
    drain_result r;
    const auto start = clock_type::now();
    const double cpu_start = thread_cpu_seconds();
    auto last = start;
    host::timer_id give_up = 0;
    std::function<void()> look = [&] { give_up = host::add_timer(last + std::chrono::seconds(2), look); };
    look();
    while (r.received < total && clock_type::now() - last < std::chrono::seconds(2)) {
        for (std::int16_t c = dos::ux_get(1); c != -1; c = dos::ux_get(1)) {
            if (static_cast<std::uint8_t>(c) != pattern(r.received)) ++r.out_of_order;
            ++r.received;
            last = clock_type::now();
        }
        dos::kbhit();
    }
    host::cancel_timer(give_up);
    r.seconds = std::chrono::duration<double>(last - start).count();
    r.cpu = thread_cpu_seconds() - cpu_start;
    return r;
}

void report(benchmark::State& state, const drain_result& r, std::size_t total) {
    state.SetIterationTime(r.seconds);
    state.counters["bytes"] = static_cast<double>(total);
    state.counters["lost"] = static_cast<double>(total - r.received);
    state.counters["out_of_order"] = static_cast<double>(r.out_of_order);
    state.counters["bytes_per_s"] = r.seconds > 0 ? static_cast<double>(r.received) / r.seconds : 0;
    state.counters["cpu_ns_per_byte"] = r.received ? r.cpu * 1e9 / static_cast<double>(r.received) : 0;
}

// The writer sends at a steady rate in 1 ms slices, as a line would.
void BM_Paced(benchmark::State& state) {
    const auto rate = static_cast<std::size_t>(state.range(0));
    const std::size_t total = rate * 3;
    for (auto _ : state) {
        open_line line;
        if (!line.ok()) {
            state.SkipWithError("comm_opn failed");
            return;
        }
        std::thread writer([&] {
            const auto start = clock_type::now();
            std::size_t sent = 0;
            std::vector<std::uint8_t> chunk;
            while (sent < total) {
                const double t = std::chrono::duration<double>(clock_type::now() - start).count();
                const auto due = std::min(total, static_cast<std::size_t>(t * static_cast<double>(rate)));
                chunk.clear();
                for (; sent < due; ++sent) chunk.push_back(pattern(sent));
                write_all(line.master(), chunk.data(), chunk.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        drain_result r = drain(total);
        writer.join();
        report(state, r, total);
    }
}
BENCHMARK(BM_Paced)->Arg(960)->Arg(11520)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Everything written at once, before the program drains; also as fast as the
// platform can take it.
void BM_Burst(benchmark::State& state) {
    const auto total = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        open_line line;
        if (!line.ok()) {
            state.SkipWithError("comm_opn failed");
            return;
        }
        std::vector<std::uint8_t> bytes(total);
        for (std::size_t i = 0; i < total; ++i) bytes[i] = pattern(i);
        std::thread writer([&] { write_all(line.master(), bytes.data(), bytes.size()); });
        drain_result r = drain(total);
        writer.join();
        report(state, r, total);
    }
}
BENCHMARK(BM_Burst)->Arg(24 * 1024)->Arg(1024 * 1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A quiet line: the loop drains and polls for 10 s; the figure is the share
// of one core it takes.
void BM_Idle(benchmark::State& state) {
    for (auto _ : state) {
        open_line line;
        if (!line.ok()) {
            state.SkipWithError("comm_opn failed");
            return;
        }
        const auto start = clock_type::now();
        const double cpu_start = thread_cpu_seconds();
        std::size_t polls = 0;
        // Nothing else would end the idle poll's sleep.
        host::add_timer(start + std::chrono::seconds(10), [] {});
        while (clock_type::now() - start < std::chrono::seconds(10)) {
            while (dos::ux_get(1) != -1) {
            }
            dos::kbhit();
            ++polls;
        }
        const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
        const double cpu = thread_cpu_seconds() - cpu_start;
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
        state.counters["polls_per_s"] = static_cast<double>(polls) / wall;
    }
}
BENCHMARK(BM_Idle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
