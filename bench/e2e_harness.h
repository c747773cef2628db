// What the end-to-end benchmark needs around the programs it measures: a
// program in a pseudo-terminal of its own, a pseudo-terminal standing for a
// serial line, a terminal emulator to see the screen, and the process's CPU
// time and resident memory.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "term/frame_text.h"

namespace bench {

using clock_type = std::chrono::steady_clock;

// Messages to standard error, named after the benchmark program.
inline void progress(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
}

// Ends every child of this process: the programs measured, their
// simulators, brokers and tracers. Only system calls, so that a fatal signal's
// handler may run it too.
inline void end_children() {
    const pid_t self = ::getpid();
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    char entries[8192];
    for (long n; (n = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < n;) {
            struct entry {
                std::uint64_t ino;
                std::int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* e = reinterpret_cast<const entry*>(entries + at);
            at += e->reclen;
            pid_t pid = 0;
            const char* c = e->name;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c != '\0' || pid <= 0) continue;
            char path[64] = "/proc/";
            std::size_t len = 6;
            for (const char* d = e->name; *d != '\0'; ++d) path[len++] = *d;
            std::memcpy(path + len, "/stat", 6);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char stat[512];
            const ssize_t got = ::read(fd, stat, sizeof stat - 1);
            ::close(fd);
            if (got <= 0) continue;
            stat[got] = '\0';
            // "pid (name) state ppid ...": the name may hold anything but the last ')'.
            const char* close = nullptr;
            for (const char* d = stat; *d != '\0'; ++d)
                if (*d == ')') close = d;
            if (close == nullptr || close[1] == '\0' || close[2] == '\0') continue;
            pid_t ppid = 0;
            for (c = close + 4; *c >= '0' && *c <= '9'; ++c) ppid = ppid * 10 + (*c - '0');
            if (ppid == self) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    ::close(dir);
}

// No child outlives the benchmark, however it ends: at exit, on a failure,
// and on an interrupt or termination.
inline void guard_children() {
    std::atexit(end_children);
    struct sigaction sa{};
    sa.sa_handler = [](int sig) {
        end_children();
        ::_exit(128 + sig);
    };
    ::sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

[[noreturn]] inline void fail(const std::string& why) {
    progress(why);
    std::exit(1);
}

// Writes all of bytes to a non-blocking descriptor, waiting while it is full.
inline void write_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
        } else if (n < 0 && errno != EINTR) {
            fail(std::string("write to the line: ") + std::strerror(errno));
        }
    }
}

// The q-quantile of the samples (nearest rank); NaN for none.
inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(at, v.size() - 1)];
}

// A figure for the tables: "n/a" when it was not measured.
inline std::string fixed(double v, int digits, const char* unit = "") {
    if (!std::isfinite(v)) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f%s", digits, v, unit);
    return buf;
}

// The build tree the running benchmark belongs to (bench/ is one below it).
inline std::filesystem::path build_dir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// A program's full path by PATH, as a shell finds it; empty when none is.
inline std::string which(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

inline double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// A raw pseudo-terminal whose slave a program opens as its serial device;
// the benchmark writes the controller's side through the master.
class serial_line {
public:
    serial_line() {
        termios raw{};
        ::cfmakeraw(&raw);
        int slave = -1;
        char name[256];
        if (::openpty(&master_, &slave, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
        path_ = name;
        ::close(slave);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    }
    ~serial_line() { ::close(master_); }
    serial_line(const serial_line&) = delete;
    serial_line& operator=(const serial_line&) = delete;

    int master() const { return master_; }
    const std::string& path() const { return path_; }
    // The reader has programmed the line for 9600 baud.
    bool at_9600() const {
        termios t{};
        return ::tcgetattr(master_, &t) == 0 && ::cfgetospeed(&t) == B9600;
    }

private:
    int master_ = -1;
    std::string path_;
};

// What the terminal shows, as libvterm sees the bytes written to it.
class screen {
public:
    screen() : vt_(vterm_new(25, 80)) {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_enable_altscreen(screen_, 1);
        vterm_screen_reset(screen_, 1);
    }
    ~screen() { vterm_free(vt_); }
    screen(const screen&) = delete;
    screen& operator=(const screen&) = delete;

    void feed(const char* bytes, std::size_t n) {
        vterm_input_write(vt_, bytes, n);
        vterm_screen_flush_damage(screen_);
    }
    // 1-based, as the PC counts.
    char32_t at(int row, int col) const {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen_, VTermPos{row - 1, col - 1}, &c);
        return c.chars[0] != 0 ? static_cast<char32_t>(c.chars[0]) : U' ';
    }
    // The row as UTF-8, trailing blanks cut.
    std::string row(int r) const {
        std::string out;
        std::size_t kept = 0;
        for (int c = 1; c <= 80; ++c) {
            const char32_t cp = at(r, c);
            terminal::append_utf8(out, cp);
            if (cp != U' ') kept = out.size();
        }
        out.resize(kept);
        return out;
    }
    bool shows(const std::vector<std::string>& rows) const {
        for (int r = 1; r <= 25; ++r) {
            if (row(r) != rows[static_cast<std::size_t>(r - 1)]) return false;
        }
        return true;
    }

private:
    VTerm* vt_;
    VTermScreen* screen_;
};

// A program in an 80x25 pseudo-terminal, in a fresh directory, with a clean
// environment plus env. Killed at the end if it is still running.
class program {
public:
    program(const std::string& binary, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env) {
        char dir[] = "/tmp/vexmon-bench-XXXXXX";
        if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        std::vector<std::string> env_strings = {"TERM=xterm-256color", "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                                                "HOME=" + dir_, "PATH=/usr/bin:/bin"};
        for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
        std::vector<std::string> arg_strings = {binary};
        arg_strings.insert(arg_strings.end(), args.begin(), args.end());
        std::vector<char*> envp, argv;
        for (auto& s : env_strings) envp.push_back(s.data());
        for (auto& s : arg_strings) argv.push_back(s.data());
        envp.push_back(nullptr);
        argv.push_back(nullptr);
        winsize ws{};
        ws.ws_col = 80;
        ws.ws_row = 25;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    }
    ~program() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    program(const program&) = delete;
    program& operator=(const program&) = delete;

    pid_t pid() const { return pid_; }
    int master() const { return master_; }
    screen& terminal() { return screen_; }
    std::uint64_t terminal_bytes() const { return terminal_bytes_; }

    // Takes what the program wrote to its terminal, waiting up to wait_ms
    // for the first of it; the count of bytes taken.
    std::size_t pump(int wait_ms) {
        std::size_t got = 0;
        for (;;) {
            char buf[65536];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                screen_.feed(buf, static_cast<std::size_t>(n));
                got += static_cast<std::size_t>(n);
                terminal_bytes_ += static_cast<std::uint64_t>(n);
                continue;
            }
            if (got > 0 || wait_ms <= 0 || n == 0 || errno != EAGAIN) return got;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, wait_ms) <= 0) return 0;
            wait_ms = 0;
        }
    }
    // Keeps taking the terminal's output for ms.
    void pump_for(double ms) {
        const auto start = clock_type::now();
        for (double left = ms; left > 0; left = ms - ms_since(start)) pump(static_cast<int>(left) + 1);
    }
    void send(const std::string& keys) { [[maybe_unused]] auto n = ::write(master_, keys.data(), keys.size()); }
    bool running() {
        if (status_) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        return !status_;
    }
    // A key, then the wait for the end: true when it ended of itself.
    bool end_with_key(int timeout_ms = 5000) {
        send("q");
        const auto start = clock_type::now();
        while (running() && ms_since(start) < timeout_ms) pump(20);
        return !running();
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string dir_;
    screen screen_;
    std::uint64_t terminal_bytes_ = 0;
    std::optional<int> status_;
};

// CPU time of all the process's threads in nanoseconds: the scheduler's own
// count where the kernel keeps it, else the tick-grained utime + stime.
inline std::uint64_t cpu_ns(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::uint64_t total = 0;
    bool any = false;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        std::uint64_t on_cpu = 0;
        if (in >> on_cpu) {
            total += on_cpu;
            any = true;
        }
    }
    if (any) return total;
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = close + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // Fields 14 and 15 of the line; the 12th and 13th after the name.
    if (fields.size() < 13) return 0;
    const std::uint64_t ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
    return ticks * 1'000'000'000ull / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
}

// Wake-ups: voluntary context switches summed over all the process's threads.
inline std::uint64_t voluntary_switches(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
        }
    }
    return total;
}

inline int thread_count(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        ++n;
    return n;
}

// Takes every program's terminal output for ms (null entries skipped), so
// that none of them stalls on a full terminal while another is measured.
inline void pump_all(std::initializer_list<program*> programs, double ms) {
    const auto start = clock_type::now();
    for (double left = ms; left > 0; left = ms - ms_since(start)) {
        std::vector<pollfd> fds;
        for (program* p : programs)
            if (p != nullptr) fds.push_back({p->master(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), static_cast<int>(left) + 1);
        for (program* p : programs)
            if (p != nullptr) p->pump(0);
    }
}

// A median and the range it comes from, over the repeated pairs.
struct spread {
    double median = NAN, low = NAN, high = NAN;
    std::size_t count = 0;
};

inline spread spread_of(const std::vector<double>& v) {
    std::vector<double> finite;
    for (double x : v)
        if (std::isfinite(x)) finite.push_back(x);
    spread s;
    s.count = finite.size();
    if (finite.empty()) return s;
    std::sort(finite.begin(), finite.end());
    const std::size_t n = finite.size();
    s.median = n % 2 == 1 ? finite[n / 2] : (finite[n / 2 - 1] + finite[n / 2]) / 2;
    s.low = finite.front();
    s.high = finite.back();
    return s;
}

// "median (low-high)".
inline std::string fixed(const spread& s, int digits, const char* unit = "") {
    if (s.count == 0) return "n/a";
    return fixed(s.median, digits, unit) + " (" + fixed(s.low, digits) + "-" + fixed(s.high, digits) + ")";
}

// System calls per second by name over a window, as strace counts them.
using call_rates = std::map<std::string, double>;

inline double total_calls(const call_rates& r) {
    double t = 0;
    for (const auto& [name, rate] : r) t += rate;
    return t;
}

// strace counting one process's system calls (every thread); the counts are
// taken when it is stopped. Tracing slows the process, so no CPU figure is
// taken while one runs.
class call_counter {
public:
    explicit call_counter(pid_t pid) {
        char dir[] = "/tmp/vexmon-bench-strace-XXXXXX";
        if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        const std::string strace = "/usr/bin/strace";
        if (::access(strace.c_str(), X_OK) != 0) return;
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        const std::string out = dir_ + "/counts", target = std::to_string(pid);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(err[1], 2);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::execl(strace.c_str(), strace.c_str(), "-c", "-f", "-o", out.c_str(), "-p", target.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(err[1]);
        // The window opens once strace says it holds the process.
        std::string said;
        const auto start = clock_type::now();
        while (said.find("attached") == std::string::npos && ms_since(start) < 5000) {
            pollfd p{err[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(err[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, static_cast<std::size_t>(n));
        }
        ::close(err[0]);
        attached_ = said.find("attached") != std::string::npos;
        start_ = clock_type::now();
    }
    ~call_counter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    call_counter(const call_counter&) = delete;
    call_counter& operator=(const call_counter&) = delete;

    bool tracing() const { return pid_ > 0 && attached_; }

    // Ends the window: calls per second by name; empty when strace could not
    // trace.
    call_rates stop() {
        call_rates rates;
        if (pid_ <= 0) return rates;
        const double seconds = ms_since(start_) / 1000;
        ::kill(pid_, SIGINT);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (!attached_) return rates;
        // "% time  seconds  usecs/call  calls  [errors]  syscall", between
        // two dashed lines.
        std::ifstream in(dir_ + "/counts");
        std::string line;
        int dashes = 0;
        while (std::getline(in, line)) {
            if (line.rfind("------", 0) == 0) {
                ++dashes;
                continue;
            }
            if (dashes != 1) continue;
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            if (f.size() < 5) continue;
            rates[f.back()] += std::stod(f[3]) / seconds;
        }
        return rates;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool attached_ = false;
    clock_type::time_point start_;
};

// The calls by name, most frequent first: "read 120, write 60, ...".
inline std::string calls_by_kind(const std::vector<call_rates>& windows) {
    std::map<std::string, std::vector<double>> by_name;
    for (const call_rates& w : windows)
        for (const auto& [name, rate] : w) by_name[name];
    for (const call_rates& w : windows) {
        for (auto& [name, rates] : by_name) {
            const auto it = w.find(name);
            rates.push_back(it == w.end() ? 0.0 : it->second);
        }
    }
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [name, rates] : by_name) order.emplace_back(spread_of(rates).median, name);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string out;
    for (const auto& [median, name] : order) {
        if (median < 0.05) continue;
        out += (out.empty() ? "" : ", ") + name + " " + fixed(spread_of(by_name[name]), 1);
    }
    return out.empty() ? "n/a (strace could not trace)" : out;
}

// VmRSS in kilobytes, -1 when unknown.
inline long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace bench
