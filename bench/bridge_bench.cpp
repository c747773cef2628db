// The site bridge end to end against a mosquitto broker on loopback, beside
// picocom: each pair runs the bridge and picocom at the same time on two
// vexsim instances that send the same steady 9600-baud stream, so that both
// see the machine's load of one window; the pair is repeated and the figures
// are the medians with their range. Per pair: CPU per line byte, wake-ups per
// second, and system calls per second by name (strace, in a window of its own
// since tracing slows the process). Then the time from a status frame that
// flips a lamp to the subscriber seeing its topic change, after a quiet spell
// and under the stream, and resident memory before and after ten million line
// bytes unpaced. One table on standard output; progress on standard error.
//
// bridge_bench [VEXBRIDGE [VEXSIM]]: the binaries default to those of this build.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/e2e_harness.h"
#include "status/lamps.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_subscriber.h"

namespace {

using bench::clock_type;
using bench::fail;
using bench::fixed;
using bench::ms_since;
using bench::progress;
using bench::quantile;
using bench::write_all;
using mqtt::test::mosquitto_broker;
using mqtt::test::mqtt_subscriber;
using mqtt::test::received;

// Runs the bridge as a child process and judges it from outside: bytes and lamps by the topics it
// publishes, CPU, wake-ups and memory by its process id. Each measurement builds its own broker,
// subscriber, line and bridge, waits until the bridge has shown itself ready, takes readings
// before and after a window, and returns a plain struct, so no run hands state to the next. main
// repeats the paired runs, then takes the two latency runs and the memory run one after another,
// and prints once all are done. Figures start as NAN or -1, so one that was not taken cannot pass
// for a zero.
constexpr double measure_s = 10;
constexpr double trace_s = 5;
constexpr int pairs = 5;
constexpr double line_rate = 960;  // bytes per second at 9600 baud, 10 bits a byte
// One percent of 400 samples is 4, so the 99th percentile rests on a handful of the slowest
// changes rather than on a single one.
constexpr int latency_samples = 400;
constexpr std::uint64_t unpaced_bytes = 10'000'000;
// Goes both into the bridge's --site argument and into base; the two must agree, or the
// subscribers below would listen on topics that the bridge does not publish.
const std::string site = "bench";
const std::string base = "vexmon/" + site + "/";



// Tests done before the first sleep, so a condition that already holds costs nothing. The 10 ms
// step is too coarse for timing a change, so this serves for start-up and for final counts, and it
// does not pump the bridge's terminal while it waits.
bool wait_until(const std::function<bool()>& done, double timeout_ms) {
    const auto start = clock_type::now();
    while (!done()) {
        if (ms_since(start) > timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// vexsim on a pseudo-terminal of its own; its device read from its first line.
struct simulator {
    // Positive only while there is a child still to be reaped. ended() sets it back to -1 after
    // reaping, which keeps the destructor from signalling a number that the system may have given
    // to another process.
    pid_t pid = -1;
    int out = -1;
    std::string device;
    // A simulator that has finished by itself is reaped by ended(); one still running is told to
    // stop and waited for, so no zombie stays behind.
    ~simulator() {
        if (pid > 0 && !ended()) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // WNOHANG makes this a question rather than a wait: waitpid gives 0 while the child runs and
    // its pid once it has exited. That second answer comes once per child, so it is remembered in
    // pid and later calls return true without asking again.
    bool ended() {
        if (pid <= 0) return true;
        if (::waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
        return pid <= 0;
    }
};

// Takes args by value because the binary is put in front as argv[0]. The child's standard output
// becomes a pipe, and its first line, without the newline, becomes the device. The caller gets a
// simulator that owns both the process and the read end.
std::unique_ptr<simulator> start_vexsim(const std::string& binary, std::vector<std::string> args) {
    auto sim = std::make_unique<simulator>();
    int fds[2];
    if (::pipe(fds) != 0) fail("pipe failed");
    args.insert(args.begin(), binary);
    sim->pid = ::fork();
    // The child leaves by exec or, if that fails, by _exit, which skips the exit handlers and the
    // stdio buffers copied from the parent; a plain exit would run and flush them a second time.
    if (sim->pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which must stay unchanged until execv has
        // taken them.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has just closed its copy of the write end. With that copy open, a child that died
    // early would not produce end of file here, and the loop below would run its full five
    // seconds.
    sim->out = fds[0];
    const auto start = clock_type::now();
    char c;
    while (ms_since(start) < 5000) {
        pollfd p{sim->out, POLLIN, 0};
        // The 100 ms limit brings a silent child back to the deadline test; a blocking read alone
        // could hang for good.
        if (::poll(&p, 1, 100) <= 0) continue;
        // One byte at a time, to stop exactly at the newline. End of file gives 0 and leaves the
        // loop at once, which is how a failed exec shows up.
        if (::read(sim->out, &c, 1) != 1) break;
        if (c == '\n') return sim;
        sim->device += c;
    }
    fail("vexsim printed no device");
}

// The line argument is a path and need not exist yet: measure_memory passes the name of a link
// that it creates later.
std::unique_ptr<bench::program> start_bridge(const std::string& binary, std::uint16_t port, const std::string& line) {
    return std::make_unique<bench::program>(
        binary,
        std::vector<std::string>{"--metrics", "off", "--site", site, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port),
                                 line},
        std::map<std::string, std::string>{});
}

// The bytes the bridge has read, as its line topic last said.
std::uint64_t line_bytes(const mqtt_subscriber& s) {
    const auto got = s.on(base + "line");
    if (got.empty()) return 0;
    // The false argument turns off exceptions: malformed text gives a discarded value, which is no
    // object, so the result is 0, the same as for no message or no bytes key. Callers therefore
    // treat 0 as nothing counted yet and keep waiting.
    const auto j = nlohmann::json::parse(got.back().payload, nullptr, false);
    return j.is_object() ? j.value("bytes", std::uint64_t{0}) : 0;
}

struct steady_figures {
    double cpu_percent = NAN;
    // CPU time divided by line bytes, which stays comparable when the byte counts of two windows
    // differ. One percent of a core is 10,000,000 ns a second; at 960 bytes a second that makes
    // about 10,417 ns per byte.
    double ns_per_byte = NAN;
    double bytes_per_s = NAN;
    double wakeups_per_s = NAN;
    bench::call_rates calls;
};

struct pair_figures {
    steady_figures bridge, picocom;
};

// The bridge and picocom at once, each on its own vexsim with the same seed:
// the bridge's bytes counted by its own line topic, picocom's on its terminal.
pair_figures measure_pair(const std::string& vexbridge, const std::string& picocom, const std::string& vexsim) {
    // Locals are destroyed in reverse order, so the bridge goes first, then picocom, the
    // simulators, the subscriber and last the broker. Declared otherwise, a program could lose its
    // line or its broker while still running.
    mosquitto_broker broker;
    mqtt_subscriber line(broker.port(), base + "line");
    auto sim = start_vexsim(vexsim, {"--busy", "--seed", "3"});
    std::unique_ptr<simulator> ref_sim;
    // Stays null without picocom. The reference readings below test it first, and pump_all is
    // handed the null pointer as it is.
    std::unique_ptr<bench::program> ref;
    if (!picocom.empty()) {
        ref_sim = start_vexsim(vexsim, {"--busy", "--seed", "3"});
        // Quiet mode matters to the count: picocom's bytes are taken from what reaches its
        // terminal, so its own banner and status text would be added to the line bytes.
        ref = std::make_unique<bench::program>(picocom, std::vector<std::string>{"-q", "-b", "9600", ref_sim->device},
                                               std::map<std::string, std::string>{});
    }
    auto p = start_bridge(vexbridge, broker.port(), sim->device);
    const auto started = clock_type::now();
    // A thousand bytes are about a second of the stream, enough to show that the bridge is
    // connected, reading and publishing. Both terminals are pumped meanwhile, since a program
    // whose terminal is not read blocks once the buffer is full.
    while (line_bytes(line) <= 1000) {
        if (ms_since(started) > 10000) fail("the bridge published no line bytes");
        bench::pump_all({p.get(), ref.get()}, 20);
    }
    bench::pump_all({p.get(), ref.get()}, 1000);

    // The counters run from the start of each process, so the values here are subtracted from
    // those after the window; start-up and connecting drop out of the figures.
    const std::uint64_t bytes_before = line_bytes(line);
    const std::uint64_t terminal_before = ref ? ref->terminal_bytes() : 0;
    const std::uint64_t cpu_before = bench::cpu_ns(p->pid()), ref_cpu_before = ref ? bench::cpu_ns(ref->pid()) : 0;
    const std::uint64_t woke_before = bench::voluntary_switches(p->pid()),
                        ref_woke_before = ref ? bench::voluntary_switches(ref->pid()) : 0;
    const auto start = clock_type::now();
    bench::pump_all({p.get(), ref.get()}, measure_s * 1000);
    const std::uint64_t cpu = bench::cpu_ns(p->pid()) - cpu_before;
    const std::uint64_t ref_cpu = ref ? bench::cpu_ns(ref->pid()) - ref_cpu_before : 0;
    const std::uint64_t woke = bench::voluntary_switches(p->pid()) - woke_before;
    const std::uint64_t ref_woke = ref ? bench::voluntary_switches(ref->pid()) - ref_woke_before : 0;
    // The measured time is used in place of measure_s, since pumping and reading the counters take
    // the window somewhat past its nominal ten seconds.
    const double wall_ms = ms_since(start);
    // Both counts are as stale as the topic's once-a-second pace makes them:
    // their difference spans the window.
    const std::uint64_t bytes = line_bytes(line) - bytes_before;

    pair_figures f;
    // wall_ms times 1e6 is the window in nanoseconds. With 50,000,000 ns of CPU over 10,000 ms
    // this is 5e7 / 1e10 * 100 = 0.5 percent of one core; over 9600 bytes the same CPU time gives
    // about 5208 ns per byte.
    f.bridge.cpu_percent = static_cast<double>(cpu) / (wall_ms * 1e6) * 100;
    f.bridge.bytes_per_s = static_cast<double>(bytes) / (wall_ms / 1000);
    f.bridge.ns_per_byte = static_cast<double>(cpu) / static_cast<double>(bytes);
    f.bridge.wakeups_per_s = static_cast<double>(woke) / (wall_ms / 1000);
    if (ref) {
        const double ref_bytes = static_cast<double>(ref->terminal_bytes() - terminal_before);
        f.picocom.cpu_percent = static_cast<double>(ref_cpu) / (wall_ms * 1e6) * 100;
        f.picocom.bytes_per_s = ref_bytes / (wall_ms / 1000);
        f.picocom.ns_per_byte = static_cast<double>(ref_cpu) / ref_bytes;
        f.picocom.wakeups_per_s = static_cast<double>(ref_woke) / (wall_ms / 1000);
    }
    {
        // The figures above are already computed, so the tracer's cost cannot reach them. Both
        // counters cover the same pumped window and are stopped before the processes they watch
        // are destroyed.
        bench::call_counter calls(p->pid());
        std::unique_ptr<bench::call_counter> ref_calls;
        if (ref) ref_calls = std::make_unique<bench::call_counter>(ref->pid());
        bench::pump_all({p.get(), ref.get()}, trace_s * 1000);
        f.bridge.calls = calls.stop();
        if (ref_calls) f.picocom.calls = ref_calls->stop();
    }
    return f;
}

// The percentiles are over the changes that arrived; those that did not are in missed alone. A
// good p99 by itself therefore proves little, and main also asks for missed to be 0.
struct latency_figures {
    double p50_ms = NAN, p90_ms = NAN, p99_ms = NAN, max_ms = NAN;
    int missed = 0;
    int samples = 0;
};

// A bridge on its own broker and line, a subscriber to its lamps, every lamp
// published once from an all-dark frame.
struct latency_rig {
    // The order of these members is the order of construction: lamps needs the broker's port, and
    // the bridge started in the constructor body needs the port and the line. The bridge is also
    // destroyed before all three.
    mosquitto_broker broker;
    mqtt_subscriber lamps;
    bench::serial_line line;
    std::unique_ptr<bench::program> p;
    // One value from 0 to 15 per group, bit n for the group's lamp n. It mirrors what was last
    // sent, so a frame differs from the one before only by the flips made in between.
    std::array<std::uint8_t, status::group_count> groups{};

    // The subscription stands before the bridge starts, so the first round of lamp messages cannot
    // slip past it.
    explicit latency_rig(const std::string& vexbridge) : lamps(broker.port(), base + "lamp/+") {
        p = start_bridge(vexbridge, broker.port(), line.path());
        // The 9600-baud setting is the sign that the bridge has opened and configured the line;
        // the first frame is held back until then.
        if (!wait_until([&] { return line.at_9600(); }, 10000)) fail("the bridge did not open its line");
        write_all(line.master(), frame());
        if (!lamps.wait_for_count(55, std::chrono::seconds(10))) fail("the bridge published no lamps");
        // Callers take the message count as the baseline for their own changes. The pause lets
        // stragglers of the first round arrive before that count is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::string frame() const {
        std::string f = "[";
        // The value is used directly as an index into the sixteen digits, so it must stay below
        // 16. flip keeps to that, since it touches bits 0 to 3 alone.
        for (std::uint8_t v : groups) f += "0123456789ABCDEF"[v];
        return f + "]";
    }
    // Flips lamp; its new state.
    bool flip(int lamp) {
        // Lamp 23 is bit 3 of group 5: the mask is 8, a dark group goes from 0 to 8, and the
        // result is true. The next flip of the same lamp takes it back to 0 and returns false.
        std::uint8_t& g = groups[static_cast<std::size_t>(lamp / 4)];
        g ^= static_cast<std::uint8_t>(1u << (lamp % 4));
        return (g >> (lamp % 4)) & 1;
    }
};

latency_figures figures_of(const std::vector<double>& taken, int missed) {
    latency_figures out;
    out.missed = missed;
    out.p50_ms = quantile(taken, 0.5);
    out.p90_ms = quantile(taken, 0.9);
    out.p99_ms = quantile(taken, 0.99);
    out.max_ms = quantile(taken, 1.0);
    out.samples = static_cast<int>(taken.size());
    return out;
}

// Full status frames that each flip one lamp: from the write to the line to
// the subscriber holding the lamp's new state.
latency_figures measure_latency(const std::string& vexbridge) {
    latency_rig rig(vexbridge);
    auto& lamps = rig.lamps;
    auto& line = rig.line;

    const int one_second = status::lamp_index("1 Second");
    std::uint64_t state = 4;  // splitmix64: the same lamps each run
    auto next = [&] {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    };
    std::vector<double> taken;
    int missed = 0;
    for (int i = 0; i < latency_samples; ++i) {
        int lamp;
        // Draws again when the once-a-second lamp comes up, so each of the 400 rounds has a lamp
        // to time.
        do lamp = static_cast<int>(next() % status::lamp_count);
        while (lamp == one_second);
        const bool on = rig.flip(lamp);
        const std::string topic = base + "lamp/" + status::slug(status::lamp_labels[static_cast<std::size_t>(lamp)]);
        // The index that this flip's message will have. It must be read before the write, as the
        // answer may arrive at any moment after it.
        const std::size_t before = lamps.messages().size();
        // Built before the clock starts, so that only the write and the bridge's path are timed.
        const std::string f = rig.frame();
        const auto start = clock_type::now();
        write_all(line.master(), f);
        bool seen = lamps.wait_for_count(before + 1, std::chrono::seconds(2));
        // Read straight after the wait, before the message is copied and compared, which would
        // otherwise count as latency.
        const double ms = ms_since(start);
        if (seen) {
            // With 55 messages before the write, the wait is for a 56th and index 55 is examined.
            // It must be this lamp in its new state; another message in that place makes the
            // change a miss rather than a false quick answer.
            const received r = lamps.messages()[before];
            seen = r.topic == topic && r.payload == (on ? "ON" : "OFF");
        }
        if (seen)
            taken.push_back(ms);
        else
            ++missed;
        // A quiet spell before the next frame, longer than any hold a busy
        // line's reads may wait through.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return figures_of(taken, missed);
}

// A steady stream written one byte per write at the line rate, of status
// frames that each flip one lamp, every lamp but the once-a-second one in
// turn: from the write of the digit that flips it (a lamp is known from its
// group's digit, before the frame ends) to the subscriber holding its new
// state.
latency_figures measure_latency_under_stream(const std::string& vexbridge, double seconds) {
    latency_rig rig(vexbridge);
    auto& lamps = rig.lamps;
    auto& line = rig.line;
    auto& p = rig.p;

    struct expected {
        std::string topic, payload;
        clock_type::time_point written;
    };
    std::vector<expected> open;
    std::vector<clock_type::time_point> arrived;  // of messages()[first + i]
    // Messages before this index belong to the rig's first round. seen counts from the same origin
    // as messages(), so arrived.size() equals seen minus first throughout, and the matching below
    // can pair the two lists by index.
    const std::size_t first = lamps.messages().size();
    std::size_t seen = first;
    // Waits until due, stamping each message as it arrives.
    auto until = [&](clock_type::time_point due) {
        for (auto now = clock_type::now(); now < due; now = clock_type::now()) {
            // Rounded up, since a wait of 0 ms for a gap below a millisecond would spin. A byte
            // due in 0.4 ms may thus go out a little late, but due times are reckoned from the
            // start of the stream, so the delay does not add up.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
            // Asks for one message more than were seen, so when several arrive together the loop
            // takes them one by one and gives each a stamp of its own.
            if (lamps.wait_for_count(seen + 1, left)) {
                arrived.push_back(clock_type::now());
                ++seen;
            }
            p->pump(0);
        }
    };
    const int one_second = status::lamp_index("1 Second");
    // One byte each 1/960 s, about 1.04 ms.
    const auto byte_time =
        std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1.0 / line_rate));
    const auto start = clock_type::now();
    // Numbers the bytes of the whole stream, across frames. Each due time is start plus n byte
    // times, so after a late byte the next ones catch up and the mean rate holds.
    std::uint64_t n = 0;
    for (std::uint64_t k = 0; ms_since(start) < seconds * 1000; ++k) {
        // Stepping by 23 puts neighbouring frames in different groups: lamp 0 is in group 0, lamp
        // 23 in group 5. As 23 is prime, each lamp is reached before one repeats, unless
        // lamp_count is a multiple of 23.
        const int lamp = static_cast<int>((k * 23) % status::lamp_count);
        // Skips without advancing n, so the stream has no gap where this lamp's frame would have
        // been.
        if (lamp == one_second) continue;
        const bool on = rig.flip(lamp);
        const std::string f = rig.frame();
        // The opening bracket is at index 0, so group g has its digit at 1 + g; for lamp 23 that
        // is index 6.
        const std::size_t digit = 1 + static_cast<std::size_t>(lamp / 4);
        for (std::size_t i = 0; i < f.size(); ++i, ++n) {
            until(start + byte_time * static_cast<std::int64_t>(n));
            write_all(line.master(), f.substr(i, 1));
            if (i == digit)
                open.push_back({base + "lamp/" + status::slug(status::lamp_labels[static_cast<std::size_t>(lamp)]),
                                on ? "ON" : "OFF", clock_type::now()});
        }
    }
    // Entries leave open only in the matching after the stream, so its size here is still the
    // number of flips sent, and the wait below can stop as soon as that many messages are in.
    const std::size_t frames = open.size();
    const auto settle = clock_type::now();
    while (seen < first + frames && ms_since(settle) < 2000) until(clock_type::now() + std::chrono::milliseconds(50));

    // A lamp flips again only after every other has: each message answers the
    // oldest open change of its topic and state.
    const std::vector<received> got = lamps.messages();
    std::vector<double> taken;
    // The second bound keeps the index inside the copy of the messages, whatever number of stamps
    // was taken.
    for (std::size_t i = 0; i < arrived.size() && first + i < got.size(); ++i) {
        const received& r = got[first + i];
        // Changes were appended in the order written, so the first match is the oldest one.
        const auto it = std::find_if(open.begin(), open.end(),
                                     [&](const expected& e) { return e.topic == r.topic && e.payload == r.payload; });
        if (it == open.end()) continue;
        taken.push_back(std::chrono::duration<double, std::milli>(arrived[i] - it->written).count());
        // Taken out so that the lamp's next message in the same state finds the next change. What
        // is left at the end had no message and is counted as missed.
        open.erase(it);
    }
    return figures_of(taken, static_cast<int>(open.size()));
}

struct memory_figures {
    long before_kb = -1, after_kb = -1;
    double mb_per_s = NAN;
    double ns_per_byte = NAN;
    bool all_read = false;
};

// Resident memory once connected with its line open, and after ten million
// bytes as fast as it reads them.
memory_figures measure_memory(const std::string& vexbridge, const std::string& vexsim) {
    mosquitto_broker broker;
    mqtt_subscriber line(broker.port(), base + "line");
    char tmpl[] = "/tmp/vexmon-bridge-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp failed");
    // The bridge is given a name with nothing behind it, so it can connect and settle before a
    // single line byte exists.
    const std::filesystem::path dir = tmpl, link = dir / "line";
    auto p = start_bridge(vexbridge, broker.port(), link.string());
    if (!wait_until([&] { return !line.on(base + "line").empty(); }, 10000)) fail("the bridge did not connect");
    p->pump_for(1500);
    memory_figures m;
    m.before_kb = bench::resident_kb(p->pid());
    auto sim = start_vexsim(vexsim, {"--unpaced", "--count", std::to_string(unpaced_bytes)});
    // Made after the first memory reading, and before the clock starts. The time the bridge takes
    // to find the device under its name is therefore part of wall_ms and lowers the MB/s figure.
    std::filesystem::create_symlink(sim->device, link);
    const std::uint64_t cpu_before = bench::cpu_ns(p->pid());
    const auto start = clock_type::now();
    while (!sim->ended() && ms_since(start) < 600000) p->pump(50);
    const double wall_ms = ms_since(start);
    // Read before the wait for the last count, so the CPU figure covers the stream and not the
    // idle seconds after it.
    const std::uint64_t cpu = bench::cpu_ns(p->pid()) - cpu_before;
    // Asks for equality: one byte too few or too many fails. The count is published about once a
    // second, so it may trail the end of the stream and gets five seconds to catch up.
    m.all_read = wait_until([&] { return line_bytes(line) == unpaced_bytes; }, 5000);
    p->pump_for(500);
    m.after_kb = bench::resident_kb(p->pid());
    // Megabytes of a million bytes: 10 MB in 4000 ms are 2.5 MB/s.
    m.mb_per_s = static_cast<double>(unpaced_bytes) / 1e6 / (wall_ms / 1000);
    m.ns_per_byte = static_cast<double>(cpu) / static_cast<double>(unpaced_bytes);
    // Removes the link itself and does not follow it to the device.
    std::filesystem::remove_all(dir);
    return m;
}

// A negative size is one that could not be read. Otherwise 1024 kB make one MB, so 2048 shows as
// 2.0.
std::string mb(long kb) { return kb < 0 ? "n/a" : fixed(static_cast<double>(kb) / 1024.0, 1, " MB"); }

// The heading goes through here as well, so one set of widths aligns the whole table. The widths
// are minima: a longer cell is printed in full and pushes the rest of its line to the right.
void row(const std::string& what, const std::string& figure, const std::string& target, const char* met,
         const std::string& ref, const std::string& ratio) {
    std::printf("%-44s %-26s %-18s %-4s %-26s %s\n", what.c_str(), figure.c_str(), target.c_str(), met, ref.c_str(),
                ratio.c_str());
}

// A comparison with NAN is false, so a target whose figure was not taken reads NO.
const char* yes(bool ok) { return ok ? "yes" : "NO"; }

}  // namespace

int main(int argc, char** argv) {
    bench::guard_children();
    const std::filesystem::path build = bench::build_dir();
    const std::string vexbridge = argc > 1 ? argv[1] : (build / "vexbridge/vexbridge").string();
    const std::string vexsim = argc > 2 ? argv[2] : (build / "tools/vexsim/vexsim").string();
    // Checked before the first run, so that a missing target ends the program at once rather than
    // as a failed exec in the middle of a measurement.
    for (const std::string& b : {vexbridge, vexsim}) {
        if (::access(b.c_str(), X_OK) != 0) fail(b + " is not there: build the vexbridge and vexsim targets first");
    }
    ::signal(SIGPIPE, SIG_IGN);

    // An empty path means not installed. The bridge is then measured alone and the reference cells
    // say so.
    const std::string picocom = bench::which("picocom");
    const bool have_ref = !picocom.empty();
    std::vector<pair_figures> runs;
    for (int i = 0; i < pairs; ++i) {
        progress("pair " + std::to_string(i + 1) + " of " + std::to_string(pairs) +
                 ": vexsim's steady 9600-baud stream, the bridge publishing to a loopback broker" +
                 (have_ref ? ", picocom beside it" : ""));
        runs.push_back(measure_pair(vexbridge, picocom, vexsim));
    }
    // Computes the figure inside each pair first and reduces the results afterwards, which keeps
    // the two programs of one window together.
    auto over_pairs = [&](const std::function<double(const pair_figures&)>& figure) {
        std::vector<double> v;
        for (const pair_figures& r : runs) v.push_back(figure(r));
        return bench::spread_of(v);
    };
    const bench::spread cpu = over_pairs([](const pair_figures& r) { return r.bridge.cpu_percent; });
    const bench::spread ref_cpu = over_pairs([](const pair_figures& r) { return r.picocom.cpu_percent; });
    // The median of the ratios, not the ratio of the medians. With 1, 2, 9 for the bridge and 4,
    // 2, 10 for picocom the ratios are 0.25, 1 and 0.9 with median 0.9, whereas the medians 2 and
    // 4 would give 0.5.
    const bench::spread cpu_ratio =
        over_pairs([](const pair_figures& r) { return r.bridge.cpu_percent / r.picocom.cpu_percent; });
    const bench::spread rate = over_pairs([](const pair_figures& r) { return r.bridge.bytes_per_s; });
    const bench::spread ref_rate = over_pairs([](const pair_figures& r) { return r.picocom.bytes_per_s; });
    const bench::spread per_byte = over_pairs([](const pair_figures& r) { return r.bridge.ns_per_byte / 1000; });
    const bench::spread ref_per_byte = over_pairs([](const pair_figures& r) { return r.picocom.ns_per_byte / 1000; });
    const bench::spread per_byte_ratio =
        over_pairs([](const pair_figures& r) { return r.bridge.ns_per_byte / r.picocom.ns_per_byte; });
    const bench::spread woke = over_pairs([](const pair_figures& r) { return r.bridge.wakeups_per_s; });
    const bench::spread ref_woke = over_pairs([](const pair_figures& r) { return r.picocom.wakeups_per_s; });
    const bench::spread woke_ratio =
        over_pairs([](const pair_figures& r) { return r.bridge.wakeups_per_s / r.picocom.wakeups_per_s; });
    // An empty set of rates means that tracing gave nothing. NAN keeps such a run from being shown
    // as one without system calls.
    auto calls_total = [](const bench::call_rates& c) { return c.empty() ? NAN : bench::total_calls(c); };
    const bench::spread calls = over_pairs([&](const pair_figures& r) { return calls_total(r.bridge.calls); });
    const bench::spread ref_calls = over_pairs([&](const pair_figures& r) { return calls_total(r.picocom.calls); });
    const bench::spread calls_ratio = over_pairs(
        [&](const pair_figures& r) { return calls_total(r.bridge.calls) / calls_total(r.picocom.calls); });
    std::vector<bench::call_rates> bridge_calls, picocom_calls;
    for (const pair_figures& r : runs) {
        if (!r.bridge.calls.empty()) bridge_calls.push_back(r.bridge.calls);
        if (!r.picocom.calls.empty()) picocom_calls.push_back(r.picocom.calls);
    }

    progress("lamp change on the line to the subscriber, after a quiet spell");
    const latency_figures lat = measure_latency(vexbridge);
    progress("lamp change on the line to the subscriber, under a steady stream");
    const latency_figures busy = measure_latency_under_stream(vexbridge, measure_s);
    progress("ten million line bytes unpaced");
    const memory_figures mem = measure_memory(vexbridge, vexsim);

    auto ref_cell = [&](const std::string& s) { return have_ref ? s : std::string("picocom: not installed"); };
    std::printf("vexbridge end to end: vexsim on a pseudo-terminal, mosquitto on loopback, line rate 960 bytes/s\n");
    std::printf("stream figures: median (min-max) of %d pairs, vexbridge and picocom side by side in each\n", pairs);
    row("measure", "vexbridge", "target", "met", "picocom", "ratio");
    row("CPU, steady 9600-baud stream, 10 s", fixed(cpu, 3, " % core"), "-", "-", ref_cell(fixed(ref_cpu, 3, " % core")),
        ref_cell(fixed(cpu_ratio, 2, "x")));
    row("line bytes per second in that window", fixed(rate, 0), "-", "-", ref_cell(fixed(ref_rate, 0)), "-");
    // The target is relative, so without picocom there is nothing to judge and the cell gets a
    // dash.
    row("CPU per line byte, steady stream", fixed(per_byte, 2, " us"), "<= 0.6x picocom's",
        have_ref ? yes(per_byte_ratio.median <= 0.6) : "-", ref_cell(fixed(ref_per_byte, 2, " us")),
        ref_cell(fixed(per_byte_ratio, 2, "x")));
    row("wake-ups/s, steady stream", fixed(woke, 1), "<= 100", yes(woke.median <= 100), ref_cell(fixed(ref_woke, 1)),
        ref_cell(fixed(woke_ratio, 2, "x")));
    row("system calls/s, steady stream (strace)", fixed(calls, 0), "-", "-", ref_cell(fixed(ref_calls, 0)),
        ref_cell(fixed(calls_ratio, 2, "x")));
    row("lamp change to subscriber, after quiet, p50", fixed(lat.p50_ms, 3, " ms"), "-", "-", "-", "-");
    row("lamp change to subscriber, after quiet, p90", fixed(lat.p90_ms, 3, " ms"), "-", "-", "-", "-");
    // Both conditions are needed, since a lost change adds nothing to the percentile and would
    // otherwise improve it.
    row("lamp change to subscriber, after quiet, p99", fixed(lat.p99_ms, 3, " ms"), "<= 5 ms",
        yes(lat.p99_ms <= 5 && lat.missed == 0), "-", "-");
    row("lamp change to subscriber, after quiet, max", fixed(lat.max_ms, 3, " ms"), "-", "-", "-", "-");
    row("lamp change to subscriber, stream, p50", fixed(busy.p50_ms, 3, " ms"), "-", "-", "-", "-");
    row("lamp change to subscriber, stream, p90", fixed(busy.p90_ms, 3, " ms"), "-", "-", "-", "-");
    row("lamp change to subscriber, stream, p99", fixed(busy.p99_ms, 3, " ms"), "<= 20 ms",
        yes(busy.p99_ms <= 20 && busy.missed == 0), "-", "-");
    row("lamp change to subscriber, stream, max", fixed(busy.max_ms, 3, " ms"), "-", "-", "-", "-");
    row("VmRSS connected, line open", mb(mem.before_kb), "-", "-", "-", "-");
    row("VmRSS after 10 M line bytes unpaced", mb(mem.after_kb), "-", "-", "-",
        fixed(static_cast<double>(mem.after_kb - mem.before_kb), 0, " kB more"));
    row("unpaced: line bytes read", fixed(mem.mb_per_s, 2, " MB/s"), "-", "-", "-",
        mem.all_read ? "all 10 M counted" : "NOT ALL");
    row("unpaced: CPU per line byte", fixed(mem.ns_per_byte, 0, " ns"), "-", "-", "-", "-");
    std::printf("vexbridge system calls/s by name: %s\n", bench::calls_by_kind(bridge_calls).c_str());
    if (have_ref) std::printf("picocom system calls/s by name: %s\n", bench::calls_by_kind(picocom_calls).c_str());
    std::printf("stream latency: %d lamp changes timed\n", busy.samples);
    if (lat.missed > 0) std::printf("latency: %d of %d changes never reached the subscriber\n", lat.missed, latency_samples);
    if (busy.missed > 0) std::printf("stream latency: %d changes never reached the subscriber\n", busy.missed);
    // The status is 0 even when a target shows NO; the verdicts are in the table alone, and
    // failures to measure end in fail earlier.
    return 0;
}
