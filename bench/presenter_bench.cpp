// What the presenter writes to the terminal, through a pseudo-terminal that a
// thread of the bench drains: bytes for one lamp change against a full
// redraw, and what showing a lamp change costs the loop's thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pc/dos.h"
#include "term/presenter.h"
#include "pc/test_seams.h"
#include "pc/video.h"
#include "vexmon/decoder.h"

namespace {

// The display as it runs: the frame, the panel after a status frame.
pc::screen_frame panel() {
    pc::test::reset();
    dos::textattr(0x1E);
    dos::clrscr();
    dos::window(2, 2, 80, 24);
    for (char c : std::string("[5A5A5A5A5A5A5A]")) dos::process_sci_in(c);
    pc::screen_frame f;
    pc::video().snapshot(f);
    return f;
}

// A pty whose master a thread reads and counts.
struct drained_terminal {
    int master = -1;
    int slave = -1;
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> done{false};
    std::thread reader;

    explicit drained_terminal(int rows = 25, int cols = 80) {
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(cols);
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
        reader = std::thread([this] {
            char buf[65536];
            while (!done.load()) {
                pollfd p{master, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                const ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) bytes += static_cast<std::uint64_t>(n);
            }
        });
    }
    ~drained_terminal() {
        done = true;
        reader.join();
        close(master);
        close(slave);
    }
    // Everything written so far, once the pty has been quiet for a moment.
    std::uint64_t settled() {
        std::uint64_t seen = bytes.load();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const std::uint64_t now = bytes.load();
            if (now == seen) return now;
            seen = now;
        }
    }
};

const char* term_name(const benchmark::State& state) { return state.range(0) == 16 ? "xterm-256color" : "xterm"; }

std::unique_ptr<terminal::presenter> start(drained_terminal& t, const char* term, const pc::screen_frame& first) {
    std::string error;
    auto shown = terminal::presenter::start(t.slave, term, error);
    if (!shown) return nullptr;
    shown->show(first);
    shown->wait_drawn(5000);
    return shown;
}

// One lamp goes from "." to "X" (and back), the cursor two columns on, as
// the decoder leaves it.
void bytes_per_lamp_change(benchmark::State& state) {
    pc::screen_frame f = panel();
    drained_terminal t;
    auto shown = start(t, term_name(state), f);
    if (!shown) return state.SkipWithError("presenter did not start");
    const std::uint64_t before = t.settled();
    int lamp = 0;
    for (auto _ : state) {
        auto& cell = f.cells[4 + lamp % 14][3];
        cell[0] = cell[0] == 'X' ? '.' : 'X';
        f.cursor_row = static_cast<std::uint8_t>(4 + lamp % 14);
        f.cursor_col = 5;
        ++lamp;
        shown->show(f);
        shown->wait_drawn(5000);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bytes_per_change"] = static_cast<double>(t.settled() - before) / n;
    shown->stop(f);
}

// Every cell changes: the worst case, and what a naive presenter pays always.
void bytes_per_full_redraw(benchmark::State& state) {
    pc::screen_frame a = panel();
    pc::screen_frame b = a;
    for (auto& row : b.cells)
        for (auto& cell : row) cell[1] ^= 0x08;  // same text, every cell brighter or darker
    drained_terminal t;
    auto shown = start(t, term_name(state), a);
    if (!shown) return state.SkipWithError("presenter did not start");
    const std::uint64_t before = t.settled();
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        shown->show(flip ? b : a);
        shown->wait_drawn(5000);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bytes_per_redraw"] = static_cast<double>(t.settled() - before) / n;
    shown->stop(a);
}

// What show() costs the loop's thread: the change drawn and handed to the
// terminal's output, which takes it without waiting.
void show_on_the_loops_thread(benchmark::State& state) {
    pc::screen_frame f = panel();
    drained_terminal t;
    auto shown = start(t, "xterm-256color", f);
    if (!shown) return state.SkipWithError("presenter did not start");
    int lamp = 0;
    for (auto _ : state) {
        f.cells[4 + lamp % 14][3][0] ^= 'X' ^ '.';
        ++lamp;
        shown->show(f);
    }
    shown->wait_drawn(5000);
    shown->stop(f);
}

// The activity pane with one timer running: its text once a second, as the
// display hands it over, under the status line of an 80x40 terminal. Bytes
// per update are the pane's bytes per second.
void pane_bytes_per_second_one_timer(benchmark::State& state) {
    pc::screen_frame f = panel();
    drained_terminal t(40, 80);
    auto shown = start(t, "xterm-256color", f);
    if (!shown) return state.SkipWithError("presenter did not start");
    auto lines = [](int second) {
        char timer[128];
        std::snprintf(timer, sizeof timer, "Main    RX %02d:%02d  heard 14:01:50 for 00:07  today 12 keyups  3 kerchunks",
                      second / 60, second % 60);
        return std::vector<std::string>{timer, "  0 time-outs  rx 0:12:34  tx 0:20:01",
                                        "Link 1  idle  not heard  today 0 keyups  0 kerchunks  0 time-outs",
                                        "  rx 0:00:00  tx 0:00:00",
                                        "Link 2  idle  heard 13:58:40 for 00:31  today 2 keyups  0 kerchunks",
                                        "  1 time-out  rx 0:01:02  tx 0:04:10", "DTMF 14:01:40  *71#"};
    };
    shown->show_pane(lines(0));
    shown->wait_drawn(5000);
    const std::uint64_t before = t.settled();
    int second = 0;
    for (auto _ : state) {
        shown->show_pane(lines(++second));
        shown->wait_drawn(5000);
    }
    state.counters["bytes_per_second"] = static_cast<double>(t.settled() - before) / static_cast<double>(state.iterations());
    shown->stop(f);
}

BENCHMARK(bytes_per_lamp_change)->Arg(16)->Arg(8)->ArgName("colours")->UseRealTime();
BENCHMARK(bytes_per_full_redraw)->Arg(16)->Arg(8)->ArgName("colours")->UseRealTime();
BENCHMARK(show_on_the_loops_thread);
BENCHMARK(pane_bytes_per_second_one_timer)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
