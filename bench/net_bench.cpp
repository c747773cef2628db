// How long a byte takes from the far end of the line to take_byte, waiting
// in the machine's idle poll as the program does: on a local pseudo-terminal,
// over a loopback TCP connection, and through a serial-port server that
// serves the pseudo-terminal on the network (raw and with the com-port
// option). Each prints its median and 99th percentile in microseconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/loop.h"
#include "line/open_line.h"
#include "line/host_serial.h"
#include "line/net_serial.h"
#include "tests/support/free_port.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// One byte in at the far end, then the idle wait and take_byte until it is
// out; false when it never came.
bool round_trip(line::host_line& port, int far_end, double& micros) {
    const std::uint8_t b = 'x';
    const auto start = clock_type::now();
    if (::write(far_end, &b, 1) != 1) return false;
    line::received_byte r;
    for (int i = 0; i < 1000; ++i) {
        if (port.take_byte(r)) {
            micros = std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
            return true;
        }
        host::run_once(100);
    }
    return false;
}

void report(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

void measure(benchmark::State& state, line::host_line& port, int far_end) {
    std::vector<double> samples;
    for (auto _ : state) {
        double us = 0;
        if (!round_trip(port, far_end, us)) {
            state.SkipWithError("byte never arrived");
            return;
        }
        state.SetIterationTime(us / 1e6);
        samples.push_back(us);
    }
    report(state, samples);
}

struct pty {
    int master = -1;
    std::string path;
    pty() {
        int slave = -1;
        char name[128];
        termios raw{};
        ::cfmakeraw(&raw);
        ::openpty(&master, &slave, name, &raw, nullptr);
        path = name;
        ::close(slave);
    }
    ~pty() { ::close(master); }
};

void BM_LocalPty(benchmark::State& state) {
    pty line;
    std::string reason;
    auto port = line::open_line(line.path, reason);
    if (!port) return state.SkipWithError(reason.c_str());
    measure(state, *port, line.master);
}

void BM_LoopbackTcp(benchmark::State& state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::string reason;
    auto port = line::open_line("tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)), reason);
    const int conn = ::accept(listener, nullptr, nullptr);
    if (port) measure(state, *port, conn);
    else state.SkipWithError(reason.c_str());
    ::close(conn);
    ::close(listener);
}

// The server in the foreground on the pseudo-terminal, on 127.0.0.1 only;
// by default it waits a little after each character to send them together.
void BM_Ser2net(benchmark::State& state, bool rfc2217, bool chardelay) {
    pty line;
    const std::uint16_t tcp_port = e2e::free_port();
    const std::string dir = std::filesystem::temp_directory_path() / ("net_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/s.yaml") << "%YAML 1.1\n---\nconnection: &line\n    accepter: "
                                   << (rfc2217 ? "telnet(rfc2217),tcp,127.0.0.1," : "tcp,127.0.0.1,") << tcp_port
                                   << "\n    connector: serialdev," << line.path << ",9600n81,local\n"
                                   << "    options:\n      chardelay: " << (chardelay ? "true" : "false") << "\n";
    std::string config = dir + "/s.yaml";
    std::vector<char*> argv = {const_cast<char*>("ser2net"), const_cast<char*>("-n"), const_cast<char*>("-c"),
                               config.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "ser2net", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        std::filesystem::remove_all(dir);
        return state.SkipWithError("ser2net cannot be started (scripts/setup.sh --test installs it)");
    }
    std::unique_ptr<line::host_line> port;
    std::string reason;
    for (int i = 0; i < 100 && !port; ++i) {  // until it listens
        ::usleep(20000);
        port = line::open_line((rfc2217 ? "rfc2217:127.0.0.1:" : "tcp:127.0.0.1:") + std::to_string(tcp_port),
                                    reason);
    }
    if (port) {
        // The server opens the device once a connection is up, and settles
        // the negotiation meanwhile: measured from then on.
        const std::string device = std::filesystem::canonical(line.path);
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        auto has_device = [&] {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
                if (std::filesystem::read_symlink(e.path(), ec) == device) return true;
            }
            return false;
        };
        line::received_byte r;
        for (int i = 0; i < 200 && !has_device(); ++i) {
            port->take_byte(r);
            host::run_once(10);
        }
        for (int i = 0; i < 20; ++i) {
            while (port->take_byte(r)) {
            }
            host::run_once(10);
        }
        measure(state, *port, line.master);
    } else {
        state.SkipWithError(reason.c_str());
    }
    port.reset();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_LocalPty)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopbackTcp)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Ser2net, raw, false, true)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Ser2net, rfc2217, true, true)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Ser2net, raw_no_chardelay, false, false)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Ser2net, rfc2217_no_chardelay, true, false)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
