// Displays elsewhere under load: one vexbridge on vexsim's steady 9600-baud
// stream, one mosquitto, many subscribers of the line's chunks and panel (a
// load client of libmosquitto connections on a few threads), and vexmon
// viewers reading the site through the broker. Prints: whether every
// viewer's screen equals that of a vexmon on a line with the same stream,
// offset holes at every subscriber, line byte to viewer terminal latency,
// the bridge's and the broker's CPU with 1, 50 and all subscribers, and how
// soon a viewer started after the stream shows the whole panel.
//
// viewer_bench [SECONDS [SUBSCRIBERS [VIEWERS]]]  (default 60 200 5)
// The binaries are those of this build.
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_harness.h"
#include "line/frame_tracker.h"
#include "line/shared_line.h"
#include "tests/support/soak_stream.h"
#include "tests/support/free_port.h"

namespace {

using bench::clock_type;
using bench::fail;
using bench::fixed;
using bench::ms_since;
using bench::progress;
using bench::quantile;
using bench::write_all;

// Ten bit times carry one byte (start, eight data, stop), so 9600 baud gives 960 bytes a second.
// It sets both the length of the stream and its pace: a 60 s run sends 57600 bytes.
constexpr double line_rate = 960;  // bytes per second at 9600 baud
// Part of the bridge's arguments, the viewers' URL and the load clients' topics, which must agree
// for messages to reach them.
const std::string site = "benchsite";
// Looked for on terminal row 2 as the sign that a vexmon has drawn its screen.
const std::string title = "VXT-9 Status Display V4.17";


// Starts a program with its stdout and stderr in the log file and returns at once. argv[0] must be
// a path, since execv searches no PATH. A failed exec shows only as exit status 127 of the child,
// so the caller has to wait for some sign that the program is up.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // execv wants a null-terminated array of non-const pointers. They point into argv's
        // strings, which outlive the call.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Asks the program to stop and reaps it. The guard matters: kill with 0 or -1 would signal the
// process group or every process this user may signal.
void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// The stream vexsim makes, all of it.
std::string vexsim_stream(const std::string& vexsim, std::size_t count) {
    std::string out;
    const std::string cmd = vexsim + " --stdout --unpaced --busy --seed 3 --count " + std::to_string(count);
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    // This also catches a failed popen, which leaves out empty: count is at least 8 * 960 = 7680
    // here.
    if (out.size() != count) fail("vexsim gave " + std::to_string(out.size()) + " bytes");
    return out;
}

// Subscribers of the line's chunks and panel: libmosquitto connections,
// up to 50 on a thread, each counting the holes in the offsets it gets.
class load_clients {
public:
    // libmosquitto has to be initialised before its other calls.
    explicit load_clients(std::uint16_t port) : port_(port) { mosquitto_lib_init(); }
    // The threads use the mosquitto handles, so they are joined before the handles are destroyed.
    // Each notices stop_ after its current poll, which lasts at most 20 ms.
    ~load_clients() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        for (auto& c : clients_) mosquitto_destroy(c->m);
    }

    // Adds connections until there are n and does nothing if there are that many already. Each
    // batch gets a thread of its own: growing to 1, 50 and then 200 makes batches of 1, 49 and
    // three of 50, so five threads.
    void grow_to(std::size_t n) {
        while (clients_.size() < n) {
            const std::size_t batch = std::min<std::size_t>(50, n - clients_.size());
            std::vector<client*> mine;
            for (std::size_t i = 0; i < batch; ++i) {
                auto c = std::make_unique<client>();
                // With a null id the library makes up one, which it allows only for a clean
                // session. The client pointer comes back as self in on_message.
                c->m = mosquitto_new(nullptr, true, c.get());
                mosquitto_message_callback_set(c->m, on_message);
                if (mosquitto_connect(c->m, "127.0.0.1", port_, 30) != MOSQ_ERR_SUCCESS) fail("a load client could not connect");
                // Quality of service 0 delivers a chunk at most once, so one dropped on the way
                // stays missing and shows as a hole in the offsets.
                mosquitto_subscribe(c->m, nullptr, ("vexmon/" + site + "/raw").c_str(), 0);
                mosquitto_subscribe(c->m, nullptr, ("vexmon/" + site + "/panel").c_str(), 1);
                // The plain pointer stays valid when clients_ grows, because the vector moves the
                // unique_ptr and not the client.
                mine.push_back(c.get());
                clients_.push_back(std::move(c));
            }
            // The thread gets its own copy of the list and starts after the batch is set up, so
            // from here on only that thread drives these connections.
            threads_.emplace_back([this, mine] { serve(mine); });
        }
    }

    std::size_t size() const { return clients_.size(); }
    // May be called while the threads still count: the sum is then a snapshot, not one moment
    // across the clients.
    std::uint64_t holes() const {
        std::uint64_t n = 0;
        for (const auto& c : clients_) n += c->holes.load();
        return n;
    }
    std::uint64_t hole_bytes() const {
        std::uint64_t n = 0;
        for (const auto& c : clients_) n += c->hole_bytes.load();
        return n;
    }
    std::size_t with_holes() const {
        return static_cast<std::size_t>(
            std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->holes.load() > 0; }));
    }
    std::uint64_t messages() const {
        std::uint64_t n = 0;
        for (const auto& c : clients_) n += c->messages.load();
        return n;
    }

private:
    // run and next belong to the thread that serves the client. The counters are atomic because
    // the main thread reads them meanwhile.
    struct client {
        mosquitto* m = nullptr;
        std::string run;
        // Offset the next chunk of the same run must have: the last chunk's offset plus its
        // length.
        std::uint64_t next = 0;
        std::atomic<std::uint64_t> holes{0}, hole_bytes{0}, messages{0};
    };

    // Runs inside mosquitto_loop_read, on the client's serving thread. Panel messages and chunks
    // that do not parse count as messages but take no part in the offset check.
    static void on_message(mosquitto*, void* self, const mosquitto_message* msg) {
        auto* c = static_cast<client*>(self);
        ++c->messages;
        if (std::string_view(msg->topic).ends_with("/panel")) return;
        const auto chunk =
            line::parse_chunk(std::string_view(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen)));
        if (!chunk) return;
        // Offsets are compared only within one run, as a new run starts its own count. After a
        // chunk at 100 with 16 bytes, next is 116: one at 148 is a hole of 32 bytes, while one at
        // 100 again is a hole that adds no bytes.
        if (chunk->run == c->run && chunk->offset != c->next) {
            ++c->holes;
            if (chunk->offset > c->next) c->hole_bytes += chunk->offset - c->next;
        }
        // Taking up the offset just received, even after a hole, makes one gap count once and not
        // again with each later chunk.
        c->run = chunk->run;
        c->next = chunk->offset + chunk->bytes.size();
    }

    // Drives the batch's sockets from one poll loop in place of the library's own threads. The 20
    // ms limit on poll lets the loop see stop_ and reach the periodic work on a quiet line.
    void serve(std::vector<client*> mine) {
        auto misc_at = clock_type::now();
        while (!stop_) {
            std::vector<pollfd> fds;
            for (client* c : mine) {
                // POLLOUT is asked for only while the library has something to send. A socket is
                // nearly always writable, so asking always would turn the loop into a busy one.
                const short ev = static_cast<short>(POLLIN | (mosquitto_want_write(c->m) ? POLLOUT : 0));
                fds.push_back({mosquitto_socket(c->m), ev, 0});
            }
            ::poll(fds.data(), fds.size(), 20);
            // fds was filled in the order of mine, so one index serves both. Errors and hang-ups
            // go to the read call, where the library finds out that the connection is gone.
            for (std::size_t i = 0; i < mine.size(); ++i) {
                if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) mosquitto_loop_read(mine[i]->m, 1);
                if (fds[i].revents & POLLOUT) mosquitto_loop_write(mine[i]->m, 1);
            }
            // The library's periodic work, such as the pings for the 30 s keep-alive given at
            // connect, needs a call about once a second.
            if (ms_since(misc_at) > 1000) {
                misc_at = clock_type::now();
                for (client* c : mine) mosquitto_loop_misc(c->m);
            }
        }
    }

    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    std::vector<std::unique_ptr<client>> clients_;
    std::vector<std::thread> threads_;
};

void row(const std::string& what, const std::string& figure, const std::string& target, const char* met) {
    std::printf("%-50s %-26s %-26s %s\n", what.c_str(), figure.c_str(), target.c_str(), met);
}

const char* yes(bool ok) { return ok ? "yes" : "NO"; }

bool title_shown(bench::program& p) { return p.terminal().row(2).find(title) != std::string::npos; }

// Terminal rows count from 1 and the vector from 0, so row 1 is element 0.
std::vector<std::string> screen_of(bench::program& p) {
    std::vector<std::string> rows;
    for (int r = 1; r <= 25; ++r) rows.push_back(p.terminal().row(r));
    return rows;
}

// Takes every program's output until none has written for quiet_ms.
void settle(const std::vector<bench::program*>& ps, double quiet_ms) {
    // Any output starts the quiet spell again, so this returns only once the programs have stopped
    // writing: call it after the stream has ended.
    auto quiet_from = clock_type::now();
    while (ms_since(quiet_from) < quiet_ms) {
        for (auto* p : ps)
            if (p->pump(5) > 0) quiet_from = clock_type::now();
    }
}

// The cell that carries the latency probe: "Serial 8", bit 3 of group 10,
// which the bench sets in every status frame it passes on.
constexpr int probe_group = 10;
// Counted from the lowest bit, so its mask is 8. It is also the number of rows the lamp's cell
// lies below the group's place on the screen.
constexpr int probe_bit = 3;
const soak::group_place& probe_place = soak::groups[probe_group];
// At 960 bytes a second this leaves about 240 bytes between changes. A viewer has to show a change
// within this time, so it also bounds the latency that can be measured.
constexpr double probe_every_ms = 250;

}  // namespace

// Starts the broker, the bridge, the reference and the viewers, in that order, then sends the
// stream from one loop that also paces bytes, flips the probe, reads the terminals and opens and
// closes the CPU windows. After the stream it compares screens, times a late viewer and prints the
// table.
int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    const std::size_t subscribers = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 200;
    const int viewer_count = argc > 3 ? std::atoi(argv[3]) : 5;
    // Written as a negation so that a NaN is refused too. Eight seconds give phases of 2, 2 and 4
    // s, with CPU windows of about half that.
    if (!(seconds >= 8) || subscribers < 1 || viewer_count < 1) fail("usage: viewer_bench [SECONDS>=8 [SUBSCRIBERS [VIEWERS]]]");
    const std::filesystem::path build = bench::build_dir();
    const std::string vexmon = (build / "vexmon/vexmon").string(), vexsim = (build / "tools/vexsim/vexsim").string(),
                      vexbridge = (build / "vexbridge/vexbridge").string();
    for (const std::string& b : {vexmon, vexsim, vexbridge})
        if (::access(b.c_str(), X_OK) != 0) fail(b + " is not there: build vexmon, vexsim and vexbridge first");
    ::signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/viewer-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp failed");
    const std::string dir = tmpl;
    const std::uint16_t port = e2e::free_port();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the broker reads it.
    std::ofstream(dir + "/mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                                           << "persistence false\nmax_queued_messages 10000\n\n";
    // Nothing reports when the broker is listening, so the bridge is started after a fixed pause.
    const pid_t broker = spawn({"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/mosquitto.log");
    ::usleep(300000);

    // Two pseudo-terminals that get the same bytes: the bridge reads line and the reference vexmon
    // reads same.
    bench::serial_line line, same;
    const pid_t bridge = spawn({vexbridge, "--site", site, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port),
                                "--metrics", "off", "--no-discovery", line.path()},
                               dir + "/bridge.log");
    // The bridge has opened its line once the line stands at 9600 baud. Bytes sent before that
    // could be lost to it.
    const auto started = clock_type::now();
    while (!line.at_9600() && ms_since(started) < 10000) ::usleep(10000);
    if (!line.at_9600()) fail("vexbridge did not open its line");
    ::usleep(500000);

    progress("starting the reference and " + std::to_string(viewer_count) + " viewers");
    auto reference = std::make_unique<bench::program>(vexmon, std::vector<std::string>{},
                                                      std::map<std::string, std::string>{{"VEXMON_COM1", same.path()}});
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(port) + "/" + site;
    std::vector<std::unique_ptr<bench::program>> viewers;
    for (int i = 0; i < viewer_count; ++i)
        viewers.push_back(std::make_unique<bench::program>(vexmon, std::vector<std::string>{},
                                                           std::map<std::string, std::string>{{"VEXMON_COM1", url}}));
    // Borrowed pointers, valid until viewers and reference are cleared at the end. They let
    // startup, the main loop and settle take output from each program, which could otherwise block
    // on a full terminal.
    std::vector<bench::program*> all = {reference.get()};
    for (auto& v : viewers) all.push_back(v.get());
    const auto wait_start = clock_type::now();
    while (ms_since(wait_start) < 15000 &&
           !std::all_of(all.begin(), all.end(), [](auto* p) { return title_shown(*p); }))
        for (auto* p : all) p->pump(5);
    for (auto* p : all)
        if (!title_shown(*p) || !p->running()) fail("a vexmon did not start");
    while (!same.at_9600() && ms_since(wait_start) < 15000) reference->pump(5);

    load_clients load(port);
    load.grow_to(1);

    const auto count = static_cast<std::size_t>(seconds * line_rate);
    progress("streaming " + std::to_string(count) + " bytes at 9600 baud");
    // Made before the clock starts, so that generating it takes no time from the pacing.
    const std::string stream = vexsim_stream(vexsim, count);

    // Phases: 1 subscriber, then 50, then all; CPU over the second half of each.
    const double phase_end[3] = {seconds / 4, seconds / 2, seconds};
    const std::size_t phase_subscribers[3] = {1, std::min<std::size_t>(50, subscribers), subscribers};
    // NAN means not measured yet, and the loop tests it to open just one window a phase. A phase
    // never measured prints as NAN and fails its target, since comparisons with NAN are false.
    double bridge_cpu[3] = {NAN, NAN, NAN}, broker_cpu[3] = {NAN, NAN, NAN};
    int phase = 0;
    bool measuring = false;
    std::uint64_t bridge_at = 0, broker_at = 0;
    clock_type::time_point window_start{};

    line::frame_tracker tracker;
    bool probe_on = false;
    // True at first, so nothing is timed before the first flip. Until then the probe bit is simply
    // held off.
    bool probe_written = true;
    clock_type::time_point probe_at{};
    std::vector<bool> waiting(viewers.size(), false);
    std::vector<double> latency;
    bool reference_waiting = false;
    std::vector<double> reference_latency;
    int missed = 0;
    double next_toggle = probe_every_ms;

    const auto start = clock_type::now();
    std::size_t sent = 0;
    while (sent < stream.size()) {
        const double now_ms = ms_since(start);
        const double t = now_ms / 1000;
        const double phase_start = phase == 0 ? 0 : phase_end[phase - 1];
        // Opens the window halfway through the phase, when the new subscribers have connected and
        // settled. With 60 s the windows start at about 7.5, 22.5 and 45 s.
        if (!measuring && std::isnan(bridge_cpu[phase]) && t >= phase_start + (phase_end[phase] - phase_start) / 2) {
            measuring = true;
            window_start = clock_type::now();
            bridge_at = bench::cpu_ns(bridge);
            broker_at = bench::cpu_ns(broker);
        }
        // Closing 50 ms early lets the last window end inside the loop, which stops when the last
        // byte is sent, about when the phase itself ends.
        if (measuring && t >= phase_end[phase] - 0.05) {
            const double wall = ms_since(window_start);
            // Wall time is in ms, so times 1e6 gives ns to match the CPU figures: 150 ms of CPU in
            // a 7500 ms window is 2 % of a core.
            bridge_cpu[phase] = (bench::cpu_ns(bridge) - bridge_at) / (wall * 1e6) * 100;
            broker_cpu[phase] = (bench::cpu_ns(broker) - broker_at) / (wall * 1e6) * 100;
            measuring = false;
            if (phase < 2) {
                ++phase;
                progress(std::to_string(phase_subscribers[phase]) + " subscribers");
                // Connecting happens on this thread and holds up the sending. The bytes overdue go
                // out on the next pass, in the unmeasured first half of the phase.
                load.grow_to(phase_subscribers[phase]);
            }
        }
        if (now_ms >= next_toggle) {
            // Stepping from the planned time and not from now keeps late passes from adding up to
            // a drift.
            next_toggle += probe_every_ms;
            // A change not seen yet by a viewer is one it missed.
            for (std::size_t i = 0; i < waiting.size(); ++i)
                if (waiting[i]) ++missed;
            probe_on = !probe_on;
            probe_written = false;
        }
        // Counts from elapsed time, not from passes, so a slow pass is made up for. The extra one
        // sends the first byte at once: at 100 ms, 96 + 1 = 97 bytes are due.
        const auto due = std::min(stream.size(), static_cast<std::size_t>(now_ms * line_rate / 1000) + 1);
        while (sent < due) {
            char b = stream[sent];
            // The tracker has not been fed this byte yet, so its state tells which digit is about
            // to go out.
            if (tracker.state() == line::frame_tracker::status_digits + probe_group) {
                const std::uint8_t bits = soak::lamp_bits(static_cast<std::uint8_t>(b));
                // The bit is forced in each status frame, not only at a flip, or the stream's own
                // value would change the cell. Bits 0101 become 1101 with the probe on, and 1101
                // become 0101 with it off.
                const std::uint8_t with = probe_on ? (bits | (1u << probe_bit)) : (bits & ~(1u << probe_bit));
                b = soak::hex_upper[with];
                // Only the first probe digit after a flip starts the clock. It starts just before
                // the write, so a wait for room on the line counts as latency.
                if (!probe_written) {
                    probe_written = true;
                    probe_at = clock_type::now();
                    std::fill(waiting.begin(), waiting.end(), true);
                    reference_waiting = true;
                }
            }
            tracker.feed(static_cast<std::uint8_t>(b));
            for (int fd : {line.master(), same.master()}) {
                // A full terminal buffer makes the write fail. Waiting for room and trying again
                // keeps the two lines byte for byte the same, which the comparison of screens
                // relies on.
                while (::write(fd, &b, 1) != 1) {
                    pollfd p{fd, POLLOUT, 0};
                    ::poll(&p, 1, 5);
                }
            }
            ++sent;
        }
        reference->pump(0);
        const char32_t want = probe_on ? U'X' : U'.';
        // The cell is looked at once a pass, so a figure can be late by the length of a pass.
        if (reference_waiting && reference->terminal().at(probe_place.row + probe_bit, probe_place.column) == want) {
            reference_latency.push_back(ms_since(probe_at));
            reference_waiting = false;
        }
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            viewers[i]->pump(0);
            if (waiting[i] && viewers[i]->terminal().at(probe_place.row + probe_bit, probe_place.column) == want) {
                latency.push_back(ms_since(probe_at));
                waiting[i] = false;
            }
        }
        // Wakes as soon as a program writes, and otherwise after 1 ms, about the time between two
        // bytes at this rate.
        std::vector<pollfd> fds;
        for (auto* p : all) fds.push_back({p->master(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 1);
    }

    // Closes a window the loop left open because the stream ended first.
    if (measuring) {
        const double wall = ms_since(window_start);
        bridge_cpu[phase] = (bench::cpu_ns(bridge) - bridge_at) / (wall * 1e6) * 100;
        broker_cpu[phase] = (bench::cpu_ns(broker) - broker_at) / (wall * 1e6) * 100;
    }
    progress("the stream has ended; comparing screens");
    settle(all, 1500);
    const auto want = screen_of(*reference);

    int equal = 0;
    for (auto& v : viewers) {
        if (screen_of(*v) == want) {
            ++equal;
        } else {
            // Differences go to stderr, apart from the table on stdout.
            for (int r = 0; r < 25; ++r)
                if (screen_of(*v)[static_cast<std::size_t>(r)] != want[static_cast<std::size_t>(r)])
                    std::fprintf(stderr, "row %d: got  |%s\n        want |%s\n", r + 1,
                                 screen_of(*v)[static_cast<std::size_t>(r)].c_str(),
                                 want[static_cast<std::size_t>(r)].c_str());
        }
    }

    progress("a viewer started now");
    const auto late_start = clock_type::now();
    // The stream is over, so this viewer can match only with what it is given on joining. The time
    // includes starting the process.
    bench::program late(vexmon, {}, {{"VEXMON_COM1", url}});
    double late_ms = NAN;
    while (ms_since(late_start) < 10000 && late.running()) {
        late.pump(5);
        if (screen_of(late) == want) {
            late_ms = ms_since(late_start);
            break;
        }
    }
    ::usleep(500000);  // the last chunks reach the last subscribers

    std::printf("vexmon viewers through one mosquitto: vexbridge on vexsim --busy at 9600 baud for %.0f s, %zu subscribers "
                "of raw and panel, %d viewers\n",
                seconds, load.size(), viewer_count);
    row("measure", "figure", "target", "met");
    row("viewers whose screen equals the line's vexmon's", std::to_string(equal) + " of " + std::to_string(viewer_count),
        "all", yes(equal == viewer_count));
    row("offset holes, all subscribers", std::to_string(load.holes()) + " (" + std::to_string(load.hole_bytes()) +
        " bytes, " + std::to_string(load.with_holes()) + " subscribers)", "0", yes(load.holes() == 0));
    row("messages taken by the subscribers", std::to_string(load.messages()), "-", "-");
    row("line byte to viewer terminal, p50", fixed(quantile(latency, 0.5), 1, " ms"), "-", "-");
    row("line byte to viewer terminal, p99", fixed(quantile(latency, 0.99), 1, " ms"), "<= 25 ms",
        yes(quantile(latency, 0.99) <= 25));
    row("line byte to viewer terminal, max", fixed(quantile(latency, 1.0), 1, " ms") + " (" +
        std::to_string(latency.size()) + " samples, " + std::to_string(missed) + " missed)", "-", "-");
    row("the same, vexmon on the line itself, p50 / p99",
        fixed(quantile(reference_latency, 0.5), 1, " ms") + " / " + fixed(quantile(reference_latency, 0.99), 1, " ms"),
        "-", "-");
    for (int p = 0; p < 3; ++p) {
        // A quarter more than with one subscriber, plus 0.3 points so that noise on a small figure
        // does not fail it: 2 % allows up to 2.8 %.
        row("bridge CPU, " + std::to_string(phase_subscribers[p]) + " subscribers", fixed(bridge_cpu[p], 2, " % core"),
            p == 0 ? "-" : "not growing", p == 0 ? "-" : yes(bridge_cpu[p] <= bridge_cpu[0] * 1.25 + 0.3));
    }
    for (int p = 0; p < 3; ++p)
        row("broker CPU, " + std::to_string(phase_subscribers[p]) + " subscribers", fixed(broker_cpu[p], 2, " % core"),
            "-", "-");
    row("late viewer: start to the whole panel", fixed(late_ms, 0, " ms"), "<= 1000 ms",
        yes(std::isfinite(late_ms) && late_ms <= 1000));

    // The vexmons go first, while the bridge and broker still run. The pointers in all are dead
    // from here on.
    viewers.clear();
    reference.reset();
    end(bridge);
    end(broker);
    std::filesystem::remove_all(dir);
    // A missed target shows only as NO in the table; the exit status stays 0.
    return 0;
}
