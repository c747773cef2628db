// The site bridge end to end against a mosquitto broker on loopback: CPU per
// line byte on vexsim's steady 9600-baud stream beside picocom's on the same
// stream, the time from a status frame that flips a lamp to the subscriber
// seeing its topic change, and resident memory before and after ten million
// line bytes unpaced. One table on standard output; progress on standard
// error.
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

constexpr double measure_s = 10;
constexpr int latency_samples = 400;
constexpr std::uint64_t unpaced_bytes = 10'000'000;
const std::string site = "bench";
const std::string base = "vexmon/" + site + "/";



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
    pid_t pid = -1;
    int out = -1;
    std::string device;
    ~simulator() {
        if (pid > 0 && !ended()) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    bool ended() {
        if (pid <= 0) return true;
        if (::waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
        return pid <= 0;
    }
};

std::unique_ptr<simulator> start_vexsim(const std::string& binary, std::vector<std::string> args) {
    auto sim = std::make_unique<simulator>();
    int fds[2];
    if (::pipe(fds) != 0) fail("pipe failed");
    args.insert(args.begin(), binary);
    sim->pid = ::fork();
    if (sim->pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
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
        if (c == '\n') return sim;
        sim->device += c;
    }
    fail("vexsim printed no device");
}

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
    const auto j = nlohmann::json::parse(got.back().payload, nullptr, false);
    return j.is_object() ? j.value("bytes", std::uint64_t{0}) : 0;
}

struct steady_figures {
    double cpu_percent = NAN;
    double ns_per_byte = NAN;
    double bytes_per_s = NAN;
};

// The bridge on vexsim's steady stream, the bytes counted by its own line topic.
steady_figures measure_bridge_steady(const std::string& vexbridge, const std::string& vexsim) {
    mosquitto_broker broker;
    mqtt_subscriber line(broker.port(), base + "line");
    auto sim = start_vexsim(vexsim, {"--busy", "--seed", "3"});
    auto p = start_bridge(vexbridge, broker.port(), sim->device);
    if (!wait_until([&] { return line_bytes(line) > 1000; }, 10000)) fail("the bridge published no line bytes");
    p->pump_for(500);
    const std::uint64_t bytes_before = line_bytes(line);
    const std::uint64_t cpu_before = bench::cpu_ns(p->pid());
    const auto start = clock_type::now();
    p->pump_for(measure_s * 1000);
    const std::uint64_t cpu = bench::cpu_ns(p->pid()) - cpu_before;
    const double wall_ms = ms_since(start);
    // Both counts are as stale as the topic's once-a-second pace makes them:
    // their difference spans the window.
    const std::uint64_t bytes = line_bytes(line) - bytes_before;
    steady_figures f;
    f.cpu_percent = static_cast<double>(cpu) / (wall_ms * 1e6) * 100;
    f.bytes_per_s = static_cast<double>(bytes) / (wall_ms / 1000);
    f.ns_per_byte = static_cast<double>(cpu) / static_cast<double>(bytes);
    return f;
}

// picocom on the same stream, its bytes counted on its terminal.
steady_figures measure_picocom_steady(const std::string& picocom, const std::string& vexsim) {
    auto sim = start_vexsim(vexsim, {"--busy", "--seed", "3"});
    bench::program p(picocom, {"-q", "-b", "9600", sim->device}, {});
    p.pump_for(1000);
    const std::uint64_t before = bench::cpu_ns(p.pid());
    const std::uint64_t terminal_before = p.terminal_bytes();
    const auto start = clock_type::now();
    p.pump_for(measure_s * 1000);
    const std::uint64_t cpu = bench::cpu_ns(p.pid()) - before;
    const double wall_ms = ms_since(start);
    steady_figures f;
    f.cpu_percent = static_cast<double>(cpu) / (wall_ms * 1e6) * 100;
    f.bytes_per_s = static_cast<double>(p.terminal_bytes() - terminal_before) / (wall_ms / 1000);
    f.ns_per_byte = static_cast<double>(cpu) / (f.bytes_per_s * wall_ms / 1000);
    return f;
}

struct latency_figures {
    double p50_ms = NAN, p90_ms = NAN, p99_ms = NAN, max_ms = NAN;
    int missed = 0;
};

// Full status frames that each flip one lamp: from the write to the line to
// the subscriber holding the lamp's new state.
latency_figures measure_latency(const std::string& vexbridge) {
    mosquitto_broker broker;
    mqtt_subscriber lamps(broker.port(), base + "lamp/+");
    bench::serial_line line;
    auto p = start_bridge(vexbridge, broker.port(), line.path());
    if (!wait_until([&] { return line.at_9600(); }, 10000)) fail("the bridge did not open its line");
    std::array<std::uint8_t, status::group_count> groups{};
    auto frame = [&] {
        std::string f = "[";
        for (std::uint8_t v : groups) f += "0123456789ABCDEF"[v];
        return f + "]";
    };
    write_all(line.master(), frame());
    if (!lamps.wait_for_count(55, std::chrono::seconds(10))) fail("the bridge published no lamps");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const int one_second = status::lamp_index("1 Second");
    std::uint64_t state = 4;  // splitmix64: the same lamps each run
    auto next = [&] {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    };
    std::vector<double> taken;
    latency_figures out;
    for (int i = 0; i < latency_samples; ++i) {
        int lamp;
        do lamp = static_cast<int>(next() % status::lamp_count);
        while (lamp == one_second);
        groups[static_cast<std::size_t>(lamp / 4)] ^= static_cast<std::uint8_t>(1u << (lamp % 4));
        const bool on = (groups[static_cast<std::size_t>(lamp / 4)] >> (lamp % 4)) & 1;
        const std::string topic = base + "lamp/" + status::slug(status::lamp_labels[static_cast<std::size_t>(lamp)]);
        const std::size_t before = lamps.messages().size();
        const std::string f = frame();
        const auto start = clock_type::now();
        write_all(line.master(), f);
        bool seen = lamps.wait_for_count(before + 1, std::chrono::seconds(2));
        const double ms = ms_since(start);
        if (seen) {
            const received r = lamps.messages()[before];
            seen = r.topic == topic && r.payload == (on ? "ON" : "OFF");
        }
        if (seen)
            taken.push_back(ms);
        else
            ++out.missed;
        // Spread the frames out, as a controller would.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    out.p50_ms = quantile(taken, 0.5);
    out.p90_ms = quantile(taken, 0.9);
    out.p99_ms = quantile(taken, 0.99);
    out.max_ms = quantile(taken, 1.0);
    return out;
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
    const std::filesystem::path dir = tmpl, link = dir / "line";
    auto p = start_bridge(vexbridge, broker.port(), link.string());
    if (!wait_until([&] { return !line.on(base + "line").empty(); }, 10000)) fail("the bridge did not connect");
    p->pump_for(1500);
    memory_figures m;
    m.before_kb = bench::resident_kb(p->pid());
    auto sim = start_vexsim(vexsim, {"--unpaced", "--count", std::to_string(unpaced_bytes)});
    std::filesystem::create_symlink(sim->device, link);
    const std::uint64_t cpu_before = bench::cpu_ns(p->pid());
    const auto start = clock_type::now();
    while (!sim->ended() && ms_since(start) < 600000) p->pump(50);
    const double wall_ms = ms_since(start);
    const std::uint64_t cpu = bench::cpu_ns(p->pid()) - cpu_before;
    m.all_read = wait_until([&] { return line_bytes(line) == unpaced_bytes; }, 5000);
    p->pump_for(500);
    m.after_kb = bench::resident_kb(p->pid());
    m.mb_per_s = static_cast<double>(unpaced_bytes) / 1e6 / (wall_ms / 1000);
    m.ns_per_byte = static_cast<double>(cpu) / static_cast<double>(unpaced_bytes);
    std::filesystem::remove_all(dir);
    return m;
}

std::string mb(long kb) { return kb < 0 ? "n/a" : fixed(static_cast<double>(kb) / 1024.0, 1, " MB"); }

void row(const std::string& what, const std::string& figure, const std::string& ref, const std::string& ratio) {
    std::printf("%-44s %-24s %-22s %s\n", what.c_str(), figure.c_str(), ref.c_str(), ratio.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path build = bench::build_dir();
    const std::string vexbridge = argc > 1 ? argv[1] : (build / "vexbridge/vexbridge").string();
    const std::string vexsim = argc > 2 ? argv[2] : (build / "tools/vexsim/vexsim").string();
    for (const std::string& b : {vexbridge, vexsim}) {
        if (::access(b.c_str(), X_OK) != 0) fail(b + " is not there: build the vexbridge and vexsim targets first");
    }
    ::signal(SIGPIPE, SIG_IGN);

    progress("steady 9600-baud stream from vexsim, the bridge publishing to a loopback broker");
    const steady_figures bridge = measure_bridge_steady(vexbridge, vexsim);
    const std::string picocom = bench::which("picocom");
    steady_figures ref;
    if (!picocom.empty()) {
        progress("picocom on the same stream");
        ref = measure_picocom_steady(picocom, vexsim);
    }
    progress("lamp change on the line to the subscriber");
    const latency_figures lat = measure_latency(vexbridge);
    progress("ten million line bytes unpaced");
    const memory_figures mem = measure_memory(vexbridge, vexsim);

    const bool have_ref = !picocom.empty();
    auto ref_cell = [&](const std::string& s) { return have_ref ? s : std::string("picocom: not installed"); };
    std::printf("vexbridge end to end: vexsim on a pseudo-terminal, mosquitto on loopback, line rate 960 bytes/s\n");
    row("measure", "vexbridge", "picocom", "ratio");
    row("CPU, steady 9600-baud stream, 10 s", fixed(bridge.cpu_percent, 3, " % core"),
        ref_cell(fixed(ref.cpu_percent, 3, " % core")), ref_cell(fixed(bridge.cpu_percent / ref.cpu_percent, 2, "x")));
    row("line bytes per second in that window", fixed(bridge.bytes_per_s, 0, ""), ref_cell(fixed(ref.bytes_per_s, 0, "")),
        "-");
    row("CPU per line byte, steady stream", fixed(bridge.ns_per_byte / 1000, 2, " us"),
        ref_cell(fixed(ref.ns_per_byte / 1000, 2, " us")), ref_cell(fixed(bridge.ns_per_byte / ref.ns_per_byte, 2, "x")));
    row("lamp change to subscriber, p50", fixed(lat.p50_ms, 3, " ms"), "-", "-");
    row("lamp change to subscriber, p90", fixed(lat.p90_ms, 3, " ms"), "-", "-");
    row("lamp change to subscriber, p99", fixed(lat.p99_ms, 3, " ms"), "-", "-");
    row("lamp change to subscriber, max", fixed(lat.max_ms, 3, " ms"), "-", "-");
    row("VmRSS connected, line open", mb(mem.before_kb), "-", "-");
    row("VmRSS after 10 M line bytes unpaced", mb(mem.after_kb), "-",
        fixed(static_cast<double>(mem.after_kb - mem.before_kb), 0, " kB more"));
    row("unpaced: line bytes read", fixed(mem.mb_per_s, 2, " MB/s"), "-", mem.all_read ? "all 10 M counted" : "NOT ALL");
    row("unpaced: CPU per line byte", fixed(mem.ns_per_byte, 0, " ns"), "-", "-");
    if (lat.missed > 0) std::printf("latency: %d of %d changes never reached the subscriber\n", lat.missed, latency_samples);
    return 0;
}
