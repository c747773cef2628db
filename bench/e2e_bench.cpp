// The whole program against a controller stream on a pseudo-terminal, shown
// on a terminal emulator: idle CPU and wake-ups, CPU, wake-ups and system
// calls under a steady 9600-baud stream, latency from a line byte to the
// changed cell on the terminal after a quiet spell and under the stream,
// threads, loss at every rate, terminal bytes per lamp change, resident
// memory. One table on standard output, the targets beside the figures;
// progress goes to standard error.
//
// picocom, where installed, is the reference: it runs at the same time as the
// display, on a pseudo-terminal of its own that gets the same bytes (the
// steady stream from a second vexsim with the same seed), so that both see
// the machine's load of one window. Each pair is repeated and the figures are
// the medians with their range.
//
// e2e_bench [VEXMON [VEXSIM]]: the binaries default to those of this build.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/e2e_harness.h"
#include "tests/support/soak_stream.h"

namespace {

using bench::clock_type;
using bench::fail;
using bench::fixed;
using bench::ms_since;
using bench::progress;
using bench::quantile;
using bench::write_all;

// Drives the display through two pseudo-terminals: bytes go in at its serial line, and what it
// draws is read into an emulated screen whose cells are compared with the lamp states sent. The
// functions below share one pattern: start the programs, wait for a known cell or title, let
// things settle, then read counters or the clock around a window. All programs must be pumped
// while anything waits, because pumping both empties their terminals and advances the emulated
// screen. main runs the quiet pairs, the steady pairs, the rate series and the replug trials in
// turn, reduces the pairs to spreads and prints the table last.
constexpr double line_rate = 960;  // bytes per second at 9600 baud, 10 bits a byte
constexpr double measure_s = 10;
constexpr double trace_s = 5;
constexpr int pairs = 5;
constexpr int latency_samples = 400;
const std::string title = "VXT-9 Status Display V4.17";



// For example 5,000,000 ns of CPU over 10,000 ms are 5e6 / 1e10 * 100 = 0.05, the bound for the
// idle figure.
double percent_of_core(std::uint64_t cpu_ns, double wall_ms) { return cpu_ns / (wall_ms * 1e6) * 100.0; }

// The pump is what lets done become true: the emulated screen changes only as the program's output
// is read. It also gives up as soon as the program has ended, without sitting out the timeout.
bool wait_for(bench::program& p, const std::function<bool()>& done, double timeout_ms) {
    const auto start = clock_type::now();
    while (!done()) {
        if (ms_since(start) > timeout_ms || !p.running()) return false;
        p.pump(20);
    }
    return true;
}

// The device goes in through the environment; the program gets no arguments.
std::unique_ptr<bench::program> start_vexmon(const std::string& binary, const std::string& device) {
    return std::make_unique<bench::program>(binary, std::vector<std::string>{},
                                            std::map<std::string, std::string>{{"VEXMON_COM1", device}});
}

// Serves as the sign that the program has started and drawn its frame. It says nothing of the
// serial line, so callers also test the baud rate or a lamp.
bool title_shown(bench::program& p) { return p.terminal().row(2).find(title) != std::string::npos; }

struct latency_figures {
    double median_ms = NAN;
    double p99_ms = NAN;
    double p90_ms = NAN;
    double max_ms = NAN;
    double bytes_per_change = NAN;
    int missed = 0;
    double ref_p99_ms = NAN;  // picocom's, from the frame's write to its echo
};

// Full status frames that each flip one lamp; the time from the write to the
// cell on the terminal, and every terminal byte until it is quiet again. The
// reference, if any, gets the same frames at the same moment.
latency_figures measure_latency(bench::program& p, bench::serial_line& line, bench::program* ref,
                                bench::serial_line* ref_line) {
    // One four-bit value per group, bit n for the lamp n rows below the group's first. The frame
    // lambda reads it by reference and so gives the current state: a bracket, 14 digits and a
    // bracket, 16 bytes.
    std::array<std::uint8_t, 14> lamps{};
    auto frame = [&] {
        std::string f = "[";
        for (std::uint8_t v : lamps) f += soak::hex_upper[v];
        return f + "]";
    };
    const soak::group_place& last = soak::groups[13];
    write_all(line.master(), frame());
    if (ref) write_all(ref_line->master(), frame());
    // The dot is at the fourth lamp of the last group, which comes from the frame's last digit;
    // once it is on the screen, the frame before it has been taken in as well.
    if (!wait_for(p, [&] { return p.terminal().at(last.row + 3, last.column) == U'.'; }, 5000))
        fail("the panel never appeared");
    // Empties both terminals of what the first frame caused. Any output of the reference counts as
    // its echo below, so a leftover byte would pass for an instant answer.
    bench::pump_all({&p, ref}, 200);

    // A fixed seed: each run and each pair flips the same lamps in the same order.
    soak::rng r(4);
    std::vector<double> taken, echoed_after;
    std::uint64_t bytes = 0;
    latency_figures out;
    for (int i = 0; i < latency_samples; ++i) {
        const unsigned g = r.below(14), bit = r.below(4);
        // For group 2 and bit 1 the mask is 2, so a dark group turns from 0 to 2, the frame is
        // [00200000000000], and an X is expected one row below the group's first lamp.
        lamps[g] ^= static_cast<std::uint8_t>(1u << bit);
        const char32_t want = (lamps[g] >> bit) & 1 ? U'X' : U'.';
        const int row = soak::groups[g].row + static_cast<int>(bit), col = soak::groups[g].column;
        const std::string f = frame();
        const std::uint64_t before = p.terminal_bytes();
        const auto start = clock_type::now();
        write_all(line.master(), f);
        // The reference is written to second and has its own start, so the time spent on the first
        // write is not charged to it.
        const auto ref_start = clock_type::now();
        if (ref) write_all(ref_line->master(), f);
        // Without a reference, echoed is true from the start. The loop then waits for the display
        // alone, and the test of echoed further down keeps the null ref from being used.
        bool shown = false, echoed = ref == nullptr;
        while (!(shown && echoed) && ms_since(start) < 2000) {
            // poll ignores an entry with descriptor -1, so the same array serves with and without
            // a reference.
            pollfd fds[2] = {{p.master(), POLLIN, 0}, {ref ? ref->master() : -1, POLLIN, 0}};
            ::poll(fds, 2, 100);
            p.pump(0);
            if (!shown && p.terminal().at(row, col) == want) {
                shown = true;
                taken.push_back(ms_since(start));
            }
            // Any output counts, not a particular text: the reference passes the bytes on, so its
            // first output after the write is the echo.
            if (!echoed && ref->pump(0) > 0) {
                echoed = true;
                echoed_after.push_back(ms_since(ref_start));
            }
        }
        if (!shown) ++out.missed;
        // Goes on until 15 ms pass without output, so that cursor moves and other bytes after the
        // changed cell are counted for this change and not for the next.
        while (p.pump(15) > 0) {
        }
        // The rest of the echo is thrown away here; otherwise it would end the next round's wait
        // at once.
        if (ref) {
            while (ref->pump(0) > 0) {
            }
        }
        bytes += p.terminal_bytes() - before;
    }
    out.median_ms = quantile(taken, 0.5);
    out.p99_ms = quantile(taken, 0.99);
    out.p90_ms = quantile(taken, 0.9);
    out.max_ms = quantile(taken, 1.0);
    // Averaged over all samples, missed ones too, since their bytes are in the sum: 12,000 bytes
    // over 400 changes make 30 each.
    out.bytes_per_change = static_cast<double>(bytes) / latency_samples;
    out.ref_p99_ms = quantile(echoed_after, 0.99);
    return out;
}

struct rate_outcome {
    double multiple;  // of the line rate; 0: unpaced
    bool lost_nothing = false;
    double bytes_per_s = 0;  // until the final screen was shown
};

// A fresh display, a known stream at `multiple` times the line rate (0: as
// fast as the line takes it) of size bytes (0: two seconds' worth), then its
// final screen, or a loss.
rate_outcome run_at(const std::string& vexmon, double multiple, std::size_t size, long& rss_after) {
    rate_outcome out{multiple};
    bench::serial_line line;
    auto p = start_vexmon(vexmon, line.path());
    // Both signs are needed: the title shows that the screen is up, the baud rate that the line is
    // open. Bytes sent before that could be missing at the end and look like a loss.
    if (!wait_for(*p, [&] { return title_shown(*p) && line.at_9600(); }, 10000)) fail("vexmon did not start");
    const double rate = multiple * line_rate;
    // Two seconds at the line rate are 1920 bytes, at 32 times it 61,440. With multiple 0 the rate
    // is 0 too, so an unpaced call must bring a size of its own.
    if (size == 0) size = static_cast<std::size_t>(rate * 2);
    // The seed depends on rate and size, so each run has its own stream but gets the same one
    // again next time; at the line rate it is 1000 + 17 + 1920 = 2937.
    const soak::stream s = soak::make_stream(static_cast<std::uint64_t>(multiple * 1000) + 17 + size, size);
    const std::vector<std::string> want = soak::expected_screen(s);

    const auto start = clock_type::now();
    std::size_t sent = 0;
    while (sent < s.bytes.size()) {
        // How many bytes should be out by now. At 8 times the rate, 7680 bytes a second, 10 ms
        // give 76.8, cut to 76, plus 1 is 77; the 1 sends the first byte without delay. Late
        // rounds send more at once, so the rate holds on average.
        const std::size_t due =
            multiple > 0 ? std::min(s.bytes.size(), static_cast<std::size_t>(rate * ms_since(start) / 1000) + 1)
                         : s.bytes.size();
        if (due > sent) {
            const ssize_t n = ::write(line.master(), s.bytes.data() + sent, due - sent);
            // A write may take fewer bytes than offered, or none when the line is full; sent moves
            // by what was taken and the rest is offered in the next round.
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        // Room to write is asked for only while bytes are overdue. Asked for at other times, poll
        // would return at once on an empty line and the loop would spin. When paced, the wait is 1
        // ms, so that the next byte is not held up.
        pollfd fds[2] = {{line.master(), static_cast<short>(due > sent ? POLLOUT : 0), 0}, {p->master(), POLLIN, 0}};
        ::poll(fds, 2, multiple > 0 ? 1 : 20);
        // Needed for the result itself: with its terminal unread the display would block on output
        // and stop reading its line, and the bytes lost would be the benchmark's doing.
        p->pump(0);
        if (!p->running()) fail("vexmon ended during the stream");
    }
    // Loss is judged by the result: the screen must come to equal the one computed from the whole
    // stream, within ten seconds.
    out.lost_nothing = wait_for(*p, [&] { return p->terminal().shows(want); }, 10000);
    // Runs from the first write until the final screen is there, so it includes drawing. After a
    // loss it includes the whole vain wait and means little.
    out.bytes_per_s = static_cast<double>(s.bytes.size()) / (ms_since(start) / 1000);
    // Must come before the program is ended, as the size is read from the live process.
    rss_after = bench::resident_kb(p->pid());
    p->end_with_key();
    return out;
}

// What a steady stream written one byte per write at the line rate costs in
// wake-ups, and how late its changes reach the terminal.
struct stream_figures {
    double wakeups_per_s = NAN;
    double ref_wakeups_per_s = NAN;
    int threads = 0;
    std::vector<double> latency_ms;  // one per lamp change
    int missed = 0;
};

// Status frames, each flipping one lamp, every lamp in turn (so that no lamp
// flips twice within a second): the time from the write of the digit that
// flips it to the cell on the terminal. The reference, if any, gets every
// byte at the same moment; only its wake-ups are taken.
stream_figures paced_stream(bench::program& p, bench::serial_line& line, double seconds, bench::program* ref,
                            bench::serial_line* ref_line) {
    const bool lamps_shown = true;
    std::array<std::uint8_t, 14> lamps{};
    auto frame = [&] {
        std::string f = "[";
        for (std::uint8_t v : lamps) f += soak::hex_upper[v];
        return f + "]";
    };
    write_all(line.master(), frame());
    if (ref) write_all(ref_line->master(), frame());
    if (lamps_shown && !wait_for(p, [&] { return p.terminal().at(soak::groups[13].row + 3, soak::groups[13].column) == U'.'; }, 5000))
        fail("the panel never appeared");
    bench::pump_all({&p, ref}, 300);

    struct expected {
        int row, col;
        char32_t want;
        clock_type::time_point written;
    };
    // Changes written to the line and not yet seen on the screen, oldest first.
    std::deque<expected> open;
    stream_figures out;
    auto look = [&] {
        for (auto it = open.begin(); it != open.end();) {
            // Seen when the cell has the wanted character. This is unambiguous only while the lamp
            // does not flip again: it comes round after 56 frames of 16 bytes, 896 bytes or about
            // 0.93 s.
            if (p.terminal().at(it->row, it->col) == it->want) {
                out.latency_ms.push_back(ms_since(it->written));
                it = open.erase(it);
            } else {
                ++it;
            }
        }
    };
    const auto byte_time = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1.0 / line_rate));
    const std::uint64_t switches_before = bench::voluntary_switches(p.pid());
    const std::uint64_t ref_switches_before = ref ? bench::voluntary_switches(ref->pid()) : 0;
    const auto start = clock_type::now();
    // The part of the current frame still to be sent. It shrinks from the front by one byte per
    // turn, and an empty string calls for the next frame.
    std::string pending;
    int flip_at = -1;  // the index in pending of the digit that flips a lamp
    // Prepared with the frame, but its time is set and it joins open only when its digit has been
    // written.
    expected flip{};
    // n numbers bytes and k frames. Time ends the loop, so the last frame may be cut short; a flip
    // whose digit was not sent is then not waited for.
    for (std::uint64_t k = 0, n = 0; ms_since(start) < seconds * 1000; ++n) {
        if (pending.empty()) {
            // 23 and 56 have no common factor, so 56 frames reach each lamp once: 0, 23, 46, 13
            // and so on, in groups 0, 5, 11 and 3.
            const int lamp = static_cast<int>((k++ * 23) % 56);
            const int g = lamp / 4, bit = lamp % 4;
            lamps[static_cast<std::size_t>(g)] ^= static_cast<std::uint8_t>(1u << bit);
            pending = frame();
            // Counted down with each byte sent. For group 5 it starts at 6; after the bracket and
            // five digits it is 0, and the digit at the front of pending is the one that flips the
            // lamp. Below 0 the flip has been sent.
            flip_at = 1 + g;
            flip = {soak::groups[g].row + bit, soak::groups[g].column,
                    (lamps[static_cast<std::size_t>(g)] >> bit) & 1 ? U'X' : U'.', {}};
        }
        // Reckoned from the start of the stream and not from the last byte, so one late write does
        // not shift those after it.
        const auto due = start + byte_time * static_cast<std::int64_t>(n);
        for (auto now = clock_type::now(); now < due; now = clock_type::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
            // ppoll takes nanoseconds; the whole milliseconds of poll are too coarse for bytes
            // about 1.04 ms apart. The loop condition keeps left above zero, so the split into
            // seconds and remainder is valid.
            timespec ts{left / 1'000'000'000, left % 1'000'000'000};
            pollfd fds[2] = {{p.master(), POLLIN, 0}, {ref ? ref->master() : -1, POLLIN, 0}};
            ::ppoll(fds, 2, &ts, nullptr);
            // Cells change only through output that was read, so the open changes are looked at
            // only then.
            if (p.pump(0) > 0 && lamps_shown) look();
            if (ref) ref->pump(0);
        }
        write_all(line.master(), pending.substr(0, 1));
        if (ref) write_all(ref_line->master(), pending.substr(0, 1));
        if (flip_at == 0 && lamps_shown) {
            // Stamped after the write has returned, so the time spent in the write itself is not
            // counted.
            flip.written = clock_type::now();
            open.push_back(flip);
        }
        pending.erase(0, 1);
        --flip_at;
        // Taken once, halfway: in a stream of 20 s that is byte 9600. One reading hardly disturbs
        // the pacing, and by then start-up is long over.
        if (n == static_cast<std::uint64_t>(line_rate * seconds / 2)) out.threads = bench::thread_count(p.pid());
    }
    const double window_s = ms_since(start) / 1000;
    // A process gives up the processor voluntarily when it blocks, so in a program that sleeps
    // between inputs each such switch stands for one wake-up.
    out.wakeups_per_s = static_cast<double>(bench::voluntary_switches(p.pid()) - switches_before) / window_s;
    if (ref) out.ref_wakeups_per_s = static_cast<double>(bench::voluntary_switches(ref->pid()) - ref_switches_before) / window_s;
    const auto settle = clock_type::now();
    // The last changes get up to two more seconds. The wake-up figures are already taken, so this
    // time does not dilute them.
    while (!open.empty() && ms_since(settle) < 2000) {
        bench::pump_all({&p, ref}, 20);
        look();
    }
    out.missed = static_cast<int>(open.size());
    return out;
}

// A line lost and replugged under a stable name: the time from the device
// being back on its path to the first lamp change from it on the terminal.
// The machine retries about once a second, so the figures spread over that.
std::vector<double> measure_reappearance(const std::string& vexmon, int trials) {
    char tmpl[] = "/tmp/vexmon-replug-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp failed");
    const std::filesystem::path dir = tmpl, link = dir / "by-id", next = dir / "by-id.next";
    // The new link is made under a second name and renamed over the first. rename replaces its
    // target in one step, so a program opening the path finds the old device or the new one, not a
    // missing name. The remove is there because create_symlink fails on an existing name.
    auto point_at = [&](const std::string& target) {
        std::filesystem::remove(next);
        std::filesystem::create_symlink(target, next);
        std::filesystem::rename(next, link);
    };
    auto line = std::make_unique<bench::serial_line>();
    point_at(line->path());
    // Started on the link and not on the device behind it, as each trial brings a new
    // pseudo-terminal that may have another number.
    auto p = start_vexmon(vexmon, link.string());
    if (!wait_for(*p, [&] { return title_shown(*p) && line->at_9600(); }, 10000)) fail("vexmon did not start");

    const soak::group_place& g = soak::groups[0];
    std::vector<double> taken;
    for (int i = 0; i < trials; ++i) {
        // Closing the pseudo-terminal is the unplugging; the link then points to a name that is
        // not created, so attempts to reopen it fail until the device is back.
        line.reset();
        point_at((dir / "unplugged").string());
        // The loss is seen and a retry or two fail; the device comes back at
        // a different point of the retry interval each time.
        p->pump_for(1100 + 1000.0 * i / trials);
        line = std::make_unique<bench::serial_line>();
        // Alternates so that the wanted character differs from the one the previous trial left on
        // the screen; with the same digit each time, a trial would end at once without any new
        // byte.
        const char lamp = (i % 2 == 0) ? '1' : '0';
        const std::string frame = std::string("[") + lamp + "0000000000000]";
        const char32_t want = lamp == '1' ? U'X' : U'.';
        point_at(line->path());
        // The clock starts when the path leads to the device again, so the figure is mainly the
        // wait for the next retry.
        const auto start = clock_type::now();
        // Bytes written before the reopen are the old session's; keep sending.
        while (p->terminal().at(g.row, g.column) != want && ms_since(start) < 5000) {
            write_all(line->master(), frame);
            p->pump(20);
        }
        // A trial that did not come back in five seconds adds no figure; main sees it by the
        // shorter list.
        if (p->terminal().at(g.row, g.column) == want) taken.push_back(ms_since(start));
    }
    p->end_with_key();
    std::filesystem::remove_all(dir);
    return taken;
}

// A child whose standard output is a pipe: vexsim, which prints its device.
struct simulator {
    pid_t pid = -1;
    int out = -1;
    std::string device;
    // The steady stream has no end of its own, so the child is told to stop and then reaped.
    ~simulator() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
};

// The arguments are fixed, the seed among them, so two simulators send the same bytes and the
// display and the reference get equal work.
std::unique_ptr<simulator> start_vexsim(const std::string& binary) {
    auto sim = std::make_unique<simulator>();
    int fds[2];
    if (::pipe(fds) != 0) fail("pipe failed");
    sim->pid = ::fork();
    if (sim->pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl(binary.c_str(), binary.c_str(), "--busy", "--seed", "3", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    sim->out = fds[0];
    const auto start = clock_type::now();
    char c;
    while (ms_since(start) < 5000) {
        pollfd p{sim->out, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::read(sim->out, &c, 1) != 1) break;
        // The newline ends the device name and is not kept. The read end stays open with the
        // simulator.
        if (c == '\n') return sim;
        sim->device += c;
    }
    fail("vexsim printed no device");
}

// vexmon and, where installed, picocom, at once on two quiet lines: idle CPU,
// wake-ups, resident memory and the latency of frames written to both; the
// first pair also takes the stream written one byte per write.
struct quiet_pair {
    long rss_kb = -1, ref_rss_kb = -1;
    double quiet_wakeups = NAN, ref_quiet_wakeups = NAN;
    double idle_cpu = NAN, ref_idle_cpu = NAN;
    latency_figures latency;
    // Filled in one pair alone, as the caller asks for it; empty in the others.
    std::optional<stream_figures> paced;
};

quiet_pair measure_quiet_pair(const std::string& vexmon, const std::string& picocom, bool with_paced) {
    // Terminals take the lowest free numbers: these take those that a program
    // elsewhere, having lost its own line, may still be opening and setting,
    // which would wake the display on a line that says nothing.
    bench::serial_line spare[2];
    bench::serial_line line, ref_line;
    auto display = start_vexmon(vexmon, line.path());
    std::unique_ptr<bench::program> ref;
    if (!picocom.empty())
        ref = std::make_unique<bench::program>(picocom, std::vector<std::string>{"-q", "-b", "9600", ref_line.path()},
                                               std::map<std::string, std::string>{});
    const auto started = clock_type::now();
    // Written out here because wait_for pumps a single program, while the reference must be
    // drained as well.
    while (!(title_shown(*display) && line.at_9600())) {
        if (ms_since(started) > 10000 || !display->running()) fail("vexmon did not start");
        bench::pump_all({display.get(), ref.get()}, 20);
    }
    bench::pump_all({display.get(), ref.get()}, 1000);
    quiet_pair out;
    // Read before the benchmark has sent a byte on the line, so this is the size after start
    // alone.
    out.rss_kb = bench::resident_kb(display->pid());
    if (ref) out.ref_rss_kb = bench::resident_kb(ref->pid());

    // A plain count over five seconds, not a rate, as the target is none at all; nothing is
    // written to the line meanwhile.
    const std::uint64_t woke = bench::voluntary_switches(display->pid());
    const std::uint64_t ref_woke = ref ? bench::voluntary_switches(ref->pid()) : 0;
    bench::pump_all({display.get(), ref.get()}, 5000);
    out.quiet_wakeups = static_cast<double>(bench::voluntary_switches(display->pid()) - woke);
    if (ref) out.ref_quiet_wakeups = static_cast<double>(bench::voluntary_switches(ref->pid()) - ref_woke);

    // A window of its own, twice as long as the one before: idle CPU is so small that a short
    // window would show little but rounding.
    const std::uint64_t cpu = bench::cpu_ns(display->pid());
    const std::uint64_t ref_cpu = ref ? bench::cpu_ns(ref->pid()) : 0;
    const auto start = clock_type::now();
    bench::pump_all({display.get(), ref.get()}, measure_s * 1000);
    const double wall_ms = ms_since(start);
    out.idle_cpu = percent_of_core(bench::cpu_ns(display->pid()) - cpu, wall_ms);
    if (ref) out.ref_idle_cpu = percent_of_core(bench::cpu_ns(ref->pid()) - ref_cpu, wall_ms);

    // Comes after the idle windows because it writes to the line. The display keeps running, and
    // paced_stream starts by sending an all-dark frame, so it does not depend on the lamps left
    // lit here.
    out.latency = measure_latency(*display, line, ref.get(), ref ? &ref_line : nullptr);
    if (with_paced) {
        progress("a stream one byte per write at the line rate");
        // Twenty seconds are 19,200 bytes or 1200 frames, and so about 1200 timed changes; the
        // percentile 99.9 needs more than a thousand to mean anything.
        out.paced = paced_stream(*display, line, 2 * measure_s, ref.get(), ref ? &ref_line : nullptr);
    }
    display->end_with_key();
    return out;
}

// vexmon and, where installed, picocom, at once on vexsim's steady stream, each
// on its own vexsim with the same seed: CPU and wake-ups over one window,
// then system calls over another, and vexmon's resident memory.
struct steady_pair {
    double cpu = NAN, ref_cpu = NAN;  // % of a core
    double wakeups_per_s = NAN, ref_wakeups_per_s = NAN;
    bench::call_rates calls, ref_calls;
    long rss_kb = -1;
};

steady_pair measure_steady_pair(const std::string& vexmon, const std::string& picocom, const std::string& vexsim) {
    auto sim = start_vexsim(vexsim);
    std::unique_ptr<simulator> ref_sim;
    std::unique_ptr<bench::program> ref;
    if (!picocom.empty()) {
        ref_sim = start_vexsim(vexsim);
        ref = std::make_unique<bench::program>(picocom, std::vector<std::string>{"-q", "-b", "9600", ref_sim->device},
                                               std::map<std::string, std::string>{});
    }
    auto p = start_vexmon(vexmon, sim->device);
    const auto started = clock_type::now();
    // The title alone would appear without any line data. The lamp label in row 4 is waited for
    // too, so that the window opens on a display already at work on the stream.
    while (!(title_shown(*p) && p->terminal().row(4).find("PTT Main") != std::string::npos)) {
        if (ms_since(started) > 10000 || !p->running()) fail("vexmon showed no lamps from vexsim");
        bench::pump_all({p.get(), ref.get()}, 20);
    }
    bench::pump_all({p.get(), ref.get()}, 500);

    steady_pair out;
    const std::uint64_t cpu = bench::cpu_ns(p->pid()), ref_cpu = ref ? bench::cpu_ns(ref->pid()) : 0;
    const std::uint64_t woke = bench::voluntary_switches(p->pid());
    const std::uint64_t ref_woke = ref ? bench::voluntary_switches(ref->pid()) : 0;
    const auto start = clock_type::now();
    bench::pump_all({p.get(), ref.get()}, measure_s * 1000);
    const double wall_ms = ms_since(start);
    out.cpu = percent_of_core(bench::cpu_ns(p->pid()) - cpu, wall_ms);
    out.wakeups_per_s = static_cast<double>(bench::voluntary_switches(p->pid()) - woke) / (wall_ms / 1000);
    if (ref) {
        out.ref_cpu = percent_of_core(bench::cpu_ns(ref->pid()) - ref_cpu, wall_ms);
        out.ref_wakeups_per_s = static_cast<double>(bench::voluntary_switches(ref->pid()) - ref_woke) / (wall_ms / 1000);
    }
    // Taken after the window and before tracing starts, so it shows the size after ten seconds of
    // stream.
    out.rss_kb = bench::resident_kb(p->pid());
    {
        // Comes last because tracing slows both programs; the CPU and wake-up figures are complete
        // by now.
        bench::call_counter calls(p->pid());
        std::unique_ptr<bench::call_counter> ref_calls;
        if (ref) ref_calls = std::make_unique<bench::call_counter>(ref->pid());
        bench::pump_all({p.get(), ref.get()}, trace_s * 1000);
        out.calls = calls.stop();
        if (ref_calls) out.ref_calls = ref_calls->stop();
    }
    p->end_with_key();
    return out;
}

std::string mb(long kb) { return kb < 0 ? "n/a" : fixed(static_cast<double>(kb) / 1024.0, 2, " MB"); }

void row(const std::string& what, const std::string& figure, const std::string& target, const char* met,
         const std::string& ref, const std::string& ratio) {
    std::printf("%-46s %-30s %-24s %-4s %-30s %s\n", what.c_str(), figure.c_str(), target.c_str(), met, ref.c_str(),
                ratio.c_str());
}

// Also NO for a figure that is NAN, since comparisons with it are false.
const char* yes(bool ok) { return ok ? "yes" : "NO"; }

// The resident-memory bound, in kilobytes.
constexpr long rss_bound_kb = 4608;  // 4.5 MB

}  // namespace

int main(int argc, char** argv) {
    bench::guard_children();
    const std::filesystem::path build = bench::build_dir();
    const std::string vexmon = argc > 1 ? argv[1] : (build / "vexmon/vexmon").string();
    const std::string vexsim = argc > 2 ? argv[2] : (build / "tools/vexsim/vexsim").string();
    for (const std::string& b : {vexmon, vexsim}) {
        if (::access(b.c_str(), X_OK) != 0) fail(b + " is not there: build the vexmon and vexsim targets first");
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::string picocom = bench::which("picocom");
    const bool have_ref = !picocom.empty();
    const std::string beside = have_ref ? ", picocom beside it" : "";

    std::vector<quiet_pair> quiet;
    for (int i = 0; i < pairs; ++i) {
        progress("pair " + std::to_string(i + 1) + " of " + std::to_string(pairs) +
                 ": idle, then latency and terminal bytes" + beside);
        // The first pair alone takes the stream of single bytes; it lasts twenty seconds, and one
        // run gives enough changes.
        quiet.push_back(measure_quiet_pair(vexmon, picocom, i == 0));
    }
    // Holds a value because the loop runs at least once and its first round asks for the paced
    // stream.
    const stream_figures paced = *quiet.front().paced;
    std::vector<steady_pair> steady;
    for (int i = 0; i < pairs; ++i) {
        progress("pair " + std::to_string(i + 1) + " of " + std::to_string(pairs) +
                 ": steady 9600-baud stream from vexsim" + beside);
        steady.push_back(measure_steady_pair(vexmon, picocom, vexsim));
    }

    progress("rates up to 32 times the line rate, then unpaced");
    std::vector<rate_outcome> rates;
    long rss_unpaced = -1, rss_rate = -1;
    // In rising order, which the search for the highest rate relies on.
    for (double m : {1.0, 2.0, 4.0, 8.0, 12.0, 16.0, 32.0}) rates.push_back(run_at(vexmon, m, 0, rss_rate));
    // Kept as the last entry, where the table finds it by rates.back(). The megabyte run stays
    // apart in unpaced, so a loss there is reported in its own row and not among the rates.
    rates.push_back(run_at(vexmon, 0, 24 * 1024, rss_rate));
    const rate_outcome unpaced = run_at(vexmon, 0, 1'000'000, rss_unpaced);
    double highest = 0;
    std::string outcomes, lost_at;
    for (const rate_outcome& r : rates) {
        const std::string name = r.multiple > 0 ? fixed(r.multiple, 0, "x") : std::string("unpaced 24 KB");
        outcomes += name + (r.lost_nothing ? " ok " : " LOST ");
        if (!r.lost_nothing) lost_at += (lost_at.empty() ? "" : ", ") + name;
    }
    outcomes += std::string("unpaced 1 MB") + (unpaced.lost_nothing ? " ok" : " LOST");
    for (const rate_outcome& r : rates) {
        if (r.multiple == 0) continue;
        // Stops at the first loss, so a lucky pass above it does not count: with 1, 2 and 4 kept,
        // 8 lost and 12 kept, the highest is 4. The burst has multiple 0 and is skipped.
        if (!r.lost_nothing) break;
        highest = r.multiple;
    }
    const bool all_paced_ok = highest == 32;

    progress("line lost and replugged under a stable name");
    const int replug_trials = 10;
    const std::vector<double> replug = measure_reappearance(vexmon, replug_trials);

    auto over_quiet = [&](const std::function<double(const quiet_pair&)>& figure) {
        std::vector<double> v;
        for (const quiet_pair& q : quiet) v.push_back(figure(q));
        return bench::spread_of(v);
    };
    auto over_steady = [&](const std::function<double(const steady_pair&)>& figure) {
        std::vector<double> v;
        for (const steady_pair& q : steady) v.push_back(figure(q));
        return bench::spread_of(v);
    };
    // vexsim paces its stream at the line rate.
    auto per_byte = [](double cpu_percent) { return cpu_percent / 100 * 1e6 / line_rate; };
    // Derived from the CPU share and the nominal rate: 0.5 percent of a core is 5000 us a second,
    // over 960 bytes about 5.2 us each. The rate cancels between the two programs, so the ratio
    // per byte equals the CPU ratio, and the table uses cpu_ratio for both rows.
    const bench::spread us_per_byte = over_steady([&](const steady_pair& q) { return per_byte(q.cpu); });
    const bench::spread ref_us_per_byte = over_steady([&](const steady_pair& q) { return per_byte(q.ref_cpu); });
    const bench::spread cpu = over_steady([](const steady_pair& q) { return q.cpu; });
    const bench::spread ref_cpu = over_steady([](const steady_pair& q) { return q.ref_cpu; });
    const bench::spread cpu_ratio = over_steady([](const steady_pair& q) { return q.cpu / q.ref_cpu; });
    const bench::spread woke = over_steady([](const steady_pair& q) { return q.wakeups_per_s; });
    const bench::spread ref_woke = over_steady([](const steady_pair& q) { return q.ref_wakeups_per_s; });
    const bench::spread woke_ratio =
        over_steady([](const steady_pair& q) { return q.wakeups_per_s / q.ref_wakeups_per_s; });
    // A run without traced calls gives NAN rather than 0, which would look like a perfect result.
    auto calls_total = [](const bench::call_rates& c) { return c.empty() ? NAN : bench::total_calls(c); };
    const bench::spread calls = over_steady([&](const steady_pair& q) { return calls_total(q.calls); });
    const bench::spread ref_calls = over_steady([&](const steady_pair& q) { return calls_total(q.ref_calls); });
    const bench::spread calls_ratio =
        over_steady([&](const steady_pair& q) { return calls_total(q.calls) / calls_total(q.ref_calls); });
    std::vector<bench::call_rates> vexmon_calls, picocom_calls;
    for (const steady_pair& q : steady) {
        if (!q.calls.empty()) vexmon_calls.push_back(q.calls);
        if (!q.ref_calls.empty()) picocom_calls.push_back(q.ref_calls);
    }
    const bench::spread rss_steady = over_steady([](const steady_pair& q) { return static_cast<double>(q.rss_kb); });

    const bench::spread quiet_woke = over_quiet([](const quiet_pair& q) { return q.quiet_wakeups; });
    const bench::spread ref_quiet_woke = over_quiet([](const quiet_pair& q) { return q.ref_quiet_wakeups; });
    const bench::spread idle = over_quiet([](const quiet_pair& q) { return q.idle_cpu; });
    const bench::spread ref_idle = over_quiet([](const quiet_pair& q) { return q.ref_idle_cpu; });
    const bench::spread lat_median = over_quiet([](const quiet_pair& q) { return q.latency.median_ms; });
    const bench::spread lat_p90 = over_quiet([](const quiet_pair& q) { return q.latency.p90_ms; });
    const bench::spread lat_max = over_quiet([](const quiet_pair& q) { return q.latency.max_ms; });
    const bench::spread lat_p99 = over_quiet([](const quiet_pair& q) { return q.latency.p99_ms; });
    const bench::spread ref_p99 = over_quiet([](const quiet_pair& q) { return q.latency.ref_p99_ms; });
    // A difference within each pair and not a ratio, because the target allows a fixed margin of
    // half a millisecond over the reference.
    const bench::spread p99_over =
        over_quiet([](const quiet_pair& q) { return q.latency.p99_ms - q.latency.ref_p99_ms; });
    const bench::spread bytes_per_change = over_quiet([](const quiet_pair& q) { return q.latency.bytes_per_change; });
    const bench::spread rss_start = over_quiet([](const quiet_pair& q) { return static_cast<double>(q.rss_kb); });
    const bench::spread ref_rss = over_quiet([](const quiet_pair& q) { return static_cast<double>(q.ref_rss_kb); });
    const bench::spread rss_ratio =
        over_quiet([](const quiet_pair& q) { return static_cast<double>(q.rss_kb) / q.ref_rss_kb; });
    int lat_missed = 0;
    for (const quiet_pair& q : quiet) lat_missed += q.latency.missed;

    const std::string none = "picocom: not installed";
    auto ref_cell = [&](const std::string& s) { return have_ref ? s : none; };
    // Scales the three figures and leaves the count as it is; a spread without any values prints
    // as n/a.
    auto mbs = [](const bench::spread& kb) {
        return kb.count == 0 ? std::string("n/a")
                             : fixed(bench::spread{kb.median / 1024, kb.low / 1024, kb.high / 1024, kb.count}, 2, " MB");
    };
    const double paced_p999 = quantile(paced.latency_ms, 0.999);
    // Takes the top of each range and not the median, since the bound is for the worst case. A
    // failed reading of -1 loses to any real size here and is caught by the rows of its own
    // measurement.
    const double rss_worst = std::max({rss_start.high, rss_steady.high, static_cast<double>(rss_unpaced)});
    // Each pair must pass by itself. The test for a negative size is needed because -1, a failed
    // reading, would otherwise lie within the bound.
    const bool rss_ok = [&] {
        for (const quiet_pair& q : quiet)
            if (q.rss_kb < 0 || q.rss_kb > rss_bound_kb) return false;
        return true;
    }();

    std::printf("vexmon end to end: 80x25 terminal (libvterm), COM1 on a pseudo-terminal, line rate 960 bytes/s\n");
    std::printf("median (min-max) of %d pairs, vexmon and picocom side by side in each; the stream one byte a write "
                "from the first pair\n",
                pairs);
    row("measure", "vexmon", "target", "met", "picocom", "ratio / difference");
    row("CPU per byte, steady 9600-baud stream (vexsim)", fixed(us_per_byte, 2, " us"), "<= 0.45x picocom's",
        have_ref ? yes(cpu_ratio.median <= 0.45) : "-", ref_cell(fixed(ref_us_per_byte, 2, " us")),
        ref_cell(fixed(cpu_ratio, 2, "x")));
    row("CPU, steady 9600-baud stream, 10 s", fixed(cpu, 3, " % core"), "-", "-", ref_cell(fixed(ref_cpu, 3, " % core")),
        ref_cell(fixed(cpu_ratio, 2, "x")));
    row("wake-ups/s, steady 9600-baud stream (vexsim)", fixed(woke, 1), "-", "-", ref_cell(fixed(ref_woke, 1)),
        ref_cell(fixed(woke_ratio, 2, "x")));
    // The count is tested first, so that a machine without tracing gets NO and not a pass on an
    // empty spread.
    row("system calls/s, steady stream (strace)", fixed(calls, 0), "<= 300", yes(calls.count > 0 && calls.median <= 300),
        ref_cell(fixed(ref_calls, 0)), ref_cell(fixed(calls_ratio, 2, "x")));
    row("wake-ups/s, 9600-baud stream, 1 byte a write", fixed(paced.wakeups_per_s, 1, ""), "<= 80",
        yes(paced.wakeups_per_s <= 80), ref_cell(fixed(paced.ref_wakeups_per_s, 1, "")), "-");
    // Judged by the highest pair, so a single wake-up in one of them fails it; a median would hide
    // that.
    row("wake-ups in 5 s on a quiet line, 80x25", fixed(quiet_woke, 0), "0", yes(quiet_woke.high == 0),
        ref_cell(fixed(ref_quiet_woke, 0)), "-");
    row("idle CPU over 10 s", fixed(idle, 4, " % core"), "< 0.05 % core", yes(idle.median < 0.05),
        ref_cell(fixed(ref_idle, 4, " % core")), "-");
    row("threads while running", std::to_string(paced.threads), "1", yes(paced.threads == 1), "-", "-");
    row("line byte to terminal, after quiet, median", fixed(lat_median, 3, " ms"), "-", "-", "-", "-");
    row("line byte to terminal, after quiet, p90/max", fixed(lat_p90.median, 3, "") + " / " + fixed(lat_max.median, 3, " ms"),
        "-", "-", "-", "-");
    row("line byte to terminal, after quiet, p99", fixed(lat_p99, 3, " ms"), "<= picocom's + 0.5 ms",
        have_ref ? yes(p99_over.median <= 0.5) : "-", ref_cell(fixed(ref_p99, 3, " ms")),
        ref_cell(fixed(p99_over, 3, " ms")));
    row("line byte to terminal, steady stream, median", fixed(quantile(paced.latency_ms, 0.5), 3, " ms"), "-", "-",
        "-", "-");
    // The percentile covers arrived changes alone, so a missed one must fail the row separately.
    row("line byte to terminal, steady stream, p99.9", fixed(paced_p999, 3, " ms"), "<= 16 ms",
        yes(paced_p999 <= 16 && paced.missed == 0), "-", "-");
    row("line byte to terminal, steady stream, max", fixed(quantile(paced.latency_ms, 1.0), 3, " ms"), "-", "-", "-",
        "-");
    row("loss at every rate up to unpaced, 24 KB burst", lost_at.empty() ? "0" : "LOST at " + lost_at, "0",
        yes(lost_at.empty()), "-", "-");
    // The word unpaced needs the burst to have come through as well as each paced rate; otherwise
    // the highest rate below the first loss is shown.
    row("highest rate with zero loss", all_paced_ok && rates.back().lost_nothing ? "unpaced" : fixed(highest, 0, "x"),
        ">= 12x", yes(highest >= 12), "-", "-");
    // The multiple is the measured speed over the line rate: 0.96 MB/s would be 1000x. The met
    // column is used here to mark a loss, as there is no target for speed.
    row("unpaced, 1 MB until the final screen", fixed(unpaced.bytes_per_s / 1e6, 2, " MB/s") + " (" +
        fixed(unpaced.bytes_per_s / line_rate, 0, "x") + ")", "-", unpaced.lost_nothing ? "-" : "LOST", "-", "-");
    row("terminal bytes per lamp change", fixed(bytes_per_change, 1), "<= 40", yes(bytes_per_change.median <= 40), "-",
        "-");
    row("VmRSS after start", mbs(rss_start), "<= 4.5 MB", yes(rss_ok), ref_cell(mbs(ref_rss)),
        ref_cell(fixed(rss_ratio, 2, "x")));
    row("VmRSS after 10 s steady stream", mbs(rss_steady), "<= 4.5 MB",
        yes(rss_steady.count > 0 && rss_steady.low >= 0 && rss_steady.high <= rss_bound_kb), "-", "-");
    row("VmRSS after 1 MB unpaced", mb(rss_unpaced), "<= 4.5 MB", yes(rss_unpaced >= 0 && rss_unpaced <= rss_bound_kb),
        "-", "-");
    row("VmRSS, highest of the three", mb(static_cast<long>(rss_worst)), "<= 4.5 MB",
        yes(rss_worst >= 0 && rss_worst <= rss_bound_kb), "-", "-");
    // The verdict is on completeness, not on time: yes means that all ten trials brought the lamp
    // back within their five seconds.
    row("device back to first byte shown, med", fixed(quantile(replug, 0.5), 0, " ms"), "about 1 s retry",
        yes(static_cast<int>(replug.size()) == replug_trials), "-", "-");
    row("device back to first byte shown, max", fixed(quantile(replug, 1.0), 0, " ms"), "-", "-", "-", "-");
    std::printf("vexmon system calls/s by name, steady stream: %s\n", bench::calls_by_kind(vexmon_calls).c_str());
    if (have_ref)
        std::printf("picocom system calls/s by name, steady stream: %s\n", bench::calls_by_kind(picocom_calls).c_str());
    std::printf("loss check per rate: %s\n", outcomes.c_str());
    std::printf("steady stream: %zu lamp changes timed\n", paced.latency_ms.size());
    if (lat_missed > 0)
        std::printf("latency: %d of %d changes never reached the terminal\n", lat_missed, pairs * latency_samples);
    if (paced.missed > 0) std::printf("steady stream: %d changes never reached the terminal\n", paced.missed);
    // Returned whether or not the targets were met, so a caller has to read the table.
    return 0;
}
