// What the tests of displays elsewhere need around the programs: vexbridge in
// the background on a pseudo-terminal, streams made by vexsim, written at a
// pace to several lines at once, and a display (vexmon under a terminal
// emulator) reading a line or a site through the broker.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/e2e_program.h"
#include "tests/support/vterm_screen.h"

namespace viewer_test {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

inline const std::string title = "VXT-9 Status Display V4.17";

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// vexsim's stream, all of it at once.
inline std::string vexsim_bytes(const std::string& options) {
    std::string out;
    if (FILE* p = ::popen((std::string(VEXSIM_BIN) + " --stdout --unpaced " + options).c_str(), "r")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// vexbridge for SITE on a line, its standard error in a file; stopped with
// SIGTERM, as its service is.
class bridge_process {
public:
    bridge_process(std::uint16_t broker_port, std::string line, std::string site, std::string log)
        : args_{VEXBRIDGE_BIN, "--site", std::move(site), "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker_port),
                "--metrics", "off", "--no-discovery", std::move(line)},
          log_(std::move(log)) {
        start();
    }
    ~bridge_process() { stop(); }
    bridge_process(const bridge_process&) = delete;
    bridge_process& operator=(const bridge_process&) = delete;

    void start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            std::vector<char*> argv;
            for (auto& a : args_) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // The exit status, or -1.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    pid_t pid() const { return pid_; }
    std::string log() const { return slurp(log_); }

private:
    std::vector<std::string> args_;
    std::string log_;
    pid_t pid_ = -1;
};

// vexmon in a terminal of its own, of `rows` rows.
class display {
public:
    display(std::map<std::string, std::string> env, int rows = 25) : vt_(rows, 80) {
        e2e::program_options o;
        o.binary = VEXMON_BIN;
        o.rows = rows;
        o.keep_terminal = true;
        o.env = std::move(env);
        prog_ = std::make_unique<e2e::program>(o);
    }
    // vexmon reading the site through the broker.
    static std::unique_ptr<display> of_site(std::uint16_t broker_port, const std::string& site, int rows = 25) {
        return std::make_unique<display>(
            std::map<std::string, std::string>{
                {"VEXMON_COM1", "mqtt://127.0.0.1:" + std::to_string(broker_port) + "/" + site}},
            rows);
    }
    static std::unique_ptr<display> of_line(const std::string& device) {
        return std::make_unique<display>(std::map<std::string, std::string>{{"VEXMON_COM1", device}});
    }

    e2e::program& prog() { return *prog_; }
    const e2e::vterm_screen& vt() const { return vt_; }
    // Takes what the program wrote meanwhile onto the screen.
    void pump(int ms = 0) {
        prog_->read_some(ms);
        feed_new();
    }
    // Waits for the end; the wait status, or nullopt.
    std::optional<int> finish(int timeout_ms = 20000) {
        auto st = prog_->wait_exit(timeout_ms);
        feed_new();
        return st;
    }
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        const auto give_up = steady::now() + limit;
        for (;;) {
            pump(20);
            if (done()) return true;
            if (!prog_->running() || steady::now() > give_up) return false;
        }
    }
    std::string row(int r) const { return vt_.row_text(r - 1); }
    std::string text(int row, int col, int len) const {
        std::string s;
        for (int c = col; c < col + len; ++c) e2e::put_utf8(s, vt_.cell(row - 1, c - 1).ch);
        return s;
    }
    bool running() {
        return wait_for([&] { return row(2).find(title) != std::string::npos; });
    }
    // The PC's 25 rows.
    std::vector<std::string> screen() const {
        std::vector<std::string> rows;
        for (int r = 1; r <= 25; ++r) rows.push_back(row(r));
        return rows;
    }
    std::string dump() const {
        std::string s;
        for (int r = 1; r <= vt_.rows(); ++r) s += "|" + row(r) + "\n";
        return s;
    }

private:
    void feed_new() {
        const std::string& out = prog_->output();
        if (out.size() > fed_) vt_.feed(std::string_view(out).substr(fed_));
        fed_ = out.size();
    }

    e2e::vterm_screen vt_;
    std::unique_ptr<e2e::program> prog_;
    std::size_t fed_ = 0;
};

// Writes bytes to every line at `per_second`, the displays' terminals read
// meanwhile, so that none of them stalls on a full terminal.
inline void write_paced(const std::string& bytes, double per_second, const std::vector<const e2e::serial_line*>& lines,
                        const std::vector<display*>& displays) {
    const auto start = steady::now();
    std::vector<std::size_t> sent(lines.size(), 0);
    for (;;) {
        const double elapsed = std::chrono::duration<double>(steady::now() - start).count();
        const std::size_t due = std::min(bytes.size(), static_cast<std::size_t>(elapsed * per_second) + 1);
        bool all = true;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (sent[i] < due) {
                const ssize_t n = ::write(lines[i]->master(), bytes.data() + sent[i], due - sent[i]);
                if (n > 0) sent[i] += static_cast<std::size_t>(n);
            }
            all = all && sent[i] == bytes.size();
        }
        for (display* d : displays) d->pump(0);
        if (all) return;
        ::usleep(2000);
    }
}

// Both displays show the same 25 rows, and go on showing them for a moment.
inline bool same_and_still(display& a, display& b, std::chrono::milliseconds limit = 30s) {
    const auto give_up = steady::now() + limit;
    int still = 0;
    while (steady::now() < give_up) {
        a.pump(20);
        b.pump(20);
        still = a.screen() == b.screen() ? still + 1 : 0;
        if (still >= 15) return true;
    }
    return false;
}

inline std::string differences(const display& got, const display& want) {
    std::string out;
    const auto g = got.screen(), w = want.screen();
    for (std::size_t r = 0; r < g.size(); ++r)
        if (g[r] != w[r]) out += "row " + std::to_string(r + 1) + ":\n  got  |" + g[r] + "\n  want |" + w[r] + "\n";
    return out;
}

}  // namespace viewer_test
