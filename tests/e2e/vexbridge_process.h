// The built vexbridge as a child process, in a clean environment, its
// standard output and error kept in files; and what its tests share around
// it: waiting for a condition, vexsim's stream read whole, the event log's
// lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/e2e_program.h"

namespace e2e {

// Generous: a sanitizer build under a parallel test run is slow.
inline constexpr int bridge_wait_ms = 30000;

// Polls pred every 20 ms until it holds or timeout_ms has passed.
inline bool eventually(const std::function<bool()>& pred, int timeout_ms = bridge_wait_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class vexbridge_process {
public:
    // args as given; unless exact, "--metrics off" goes first, so that runs
    // side by side never contend for the endpoint's port. A launcher (e.g.
    // /bin/sh -c 'ulimit -f 8; exec "$0" "$@"') runs it, its path appended.
    explicit vexbridge_process(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                               bool exact = false, std::vector<std::string> launcher = {})
        : dir_(make_temp_dir()) {
        if (!exact) args.insert(args.begin(), {"--metrics", "off"});
        args.insert(args.begin(), VEXBRIDGE_BIN);
        args.insert(args.begin(), launcher.begin(), launcher.end());
        std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin", "HOME=" + dir_, "LANG=C.UTF-8"};
        if (const char* tz = std::getenv("TZ")) env_strings.push_back(std::string("TZ=") + tz);
        for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env_strings) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // A test that dies must not leave a bridge behind, retrying a
            // line path that the next pseudo-terminal of that number takes.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~vexbridge_process() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    vexbridge_process(const vexbridge_process&) = delete;
    vexbridge_process& operator=(const vexbridge_process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }
    bool running() {
        if (status_) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 1000 + WTERMSIG(st) : -1;
        return !status_;
    }
    // The exit status (WEXITSTATUS, or 1000 + the signal that ended it), or
    // nullopt while it still runs after timeout_ms.
    std::optional<int> wait_exit(int timeout_ms = bridge_wait_ms) {
        eventually([&] { return !running(); }, timeout_ms);
        return status_;
    }
    std::string out() const { return slurp(out_path()); }
    std::string err() const { return slurp(err_path()); }
    bool wait_err(const std::string& text, int timeout_ms = bridge_wait_ms) {
        return eventually([&] { return err().find(text) != std::string::npos; }, timeout_ms);
    }
    // A directory of its own that ends with it, for its files.
    const std::string& dir() const { return dir_; }

private:
    std::string out_path() const { return dir_ + "/stdout"; }
    std::string err_path() const { return dir_ + "/stderr"; }

    std::string dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Everything vexsim writes with these arguments (give it --stdout), once it
// has ended.
inline std::string vexsim_output(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        args.insert(args.begin(), VEXSIM_BIN);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string bytes;
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) throw std::runtime_error("vexsim --stdout failed");
    return bytes;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// An event log's lines, parsed; a line that is no JSON object stands as a
// string holding it, so that it shows in a comparison.
inline std::vector<nlohmann::json> event_lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_of(text)) {
        nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
        out.push_back(j.is_object() ? j : nlohmann::json("unparsed: " + l));
    }
    return out;
}

// The lamp, DTMF and framing-error lines without their times, compact.
inline std::vector<std::string> untimed_news(const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> out;
    for (nlohmann::json j : lines) {
        if (j.is_object() && !j.contains("lamp") && !j.contains("dtmf") && !j.contains("error")) continue;
        if (j.is_object()) j.erase("t");
        out.push_back(j.dump());
    }
    return out;
}

// "2026-12-24T14:02:11.123Z" as milliseconds since the epoch; nullopt when
// it is not such a time.
inline std::optional<std::int64_t> utc_ms(const std::string& text) {
    std::tm tm{};
    int millis = -1;
    char z = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis, &z) != 8 ||
        z != 'Z' || text.size() != 24)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + millis;
}

}  // namespace e2e
