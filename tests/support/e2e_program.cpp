/*
 * Runs a program under test on a pseudo-terminal of its own and offers a second pseudo-terminal as
 * a serial line for it to open. The test holds the master ends, both non-blocking, so writes go
 * through write_all, which waits for room, and reads poll against a deadline. The program starts
 * only once its terminal's first settings are saved and its type-ahead is queued. The exit status
 * is collected once and kept, and the saved settings are what later terminal comparisons are made
 * against.
 */
#include "e2e_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace e2e {
namespace {

// The steady clock keeps deadlines right when the wall clock is set during a test.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Returns only when every byte has been accepted. A short write carries on from the rest, and a
// full buffer on the non-blocking descriptor is polled for 100 ms at a time.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            throw std::runtime_error(std::string("write: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// mkdtemp writes the final name over the X's in place, hence the mutable string. Removing the
// directory is left to the caller.
std::string make_temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexmon-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

serial_line::serial_line() {
    int slave = -1;
    char name[256];
    // Raw modes from the start keep the line from echoing bytes or holding them back for a newline
    // before the program has set its own modes.
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master_, &slave, name, &raw, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    path_ = name;
    // The program opens the slave itself; holding it here would hide a close.
    ::close(slave);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // A program started later must not hold the line's other end: closing it
    // here would then hang nothing up.
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

serial_line::~serial_line() {
    if (master_ >= 0) ::close(master_);
}

void serial_line::write(std::string_view bytes) { write_all(master_, bytes); }

termios serial_line::settings() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
}

bool serial_line::slave_settings(unsigned& baud, int& data_bits, bool& parity,
                                 bool& two_stop) const {
    termios t{};
    // On failure the output arguments are left untouched, so the caller must check the result
    // first.
    if (::tcgetattr(master_, &t) != 0) return false;
    speed_t s = ::cfgetospeed(&t);
    // A speed_t is a code and need not equal the baud rate, so it is mapped by name. A speed
    // outside this list comes out as 0.
    baud = s == B9600 ? 9600 : s == B19200 ? 19200 : s == B38400 ? 38400 : s == B115200 ? 115200
         : s == B300 ? 300 : s == B1200 ? 1200 : s == B2400 ? 2400 : s == B4800 ? 4800 : 0;
    switch (t.c_cflag & CSIZE) {
        case CS5: data_bits = 5; break;
        case CS6: data_bits = 6; break;
        case CS7: data_bits = 7; break;
        default: data_bits = 8; break;
    }
    parity = (t.c_cflag & PARENB) != 0;
    two_stop = (t.c_cflag & CSTOPB) != 0;
    return true;
}

program::program(const program_options& options) {
    cwd_ = options.cwd;
    if (cwd_.empty()) {
        cwd_ = make_temp_dir();
        // Only a directory made here is removed by the destructor; one passed in by the caller is
        // left alone.
        owns_cwd_ = true;
    }
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(options.cols);
    ws.ws_row = static_cast<unsigned short>(options.rows);

    // This is the child's whole environment. Nothing is inherited from the test runner, so its
    // locale or terminal type cannot change the result.
    std::vector<std::string> env_strings = {"TERM=" + options.term, "LANG=C.UTF-8",
                                            "LC_ALL=C.UTF-8", "HOME=" + cwd_,
                                            "PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
    // The pointers refer into env_strings, so they are taken only after its last push_back;
    // growing the vector could move the strings. The argument list below follows the same order.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings = {options.binary};
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // The child waits at this gate until the terminal's settings have been
    // taken and the type-ahead is queued, so neither races the program.
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) {
        ::close(gate[0]);
        ::close(gate[1]);
        throw std::runtime_error("forkpty failed");
    }
    if (pid_ == 0) {
        ::close(gate[1]);
        char go;
        // No byte is ever sent. The read ends with 0 when the parent closes its write end, which
        // is why the child closes its own copy first.
        while (::read(gate[0], &go, 1) < 0 && errno == EINTR) {
        }
        // _exit skips the exit handlers and stdio buffers copied from the test process. Code 126
        // means the directory could not be entered, 127 that the program could not be started.
        if (::chdir(cwd_.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(gate[0]);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::tcgetattr(master_, &initial_);
    if (options.keep_terminal) {
        // Holding the slave open keeps the terminal and its unread input alive after the program
        // exits. O_NOCTTY stops it from becoming the test's own controlling terminal.
        held_slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    if (!options.type_ahead.empty()) write_all(master_, options.type_ahead);
    ::close(gate[1]);
}

program::~program() {
    // running also reaps a child that has already exited, so the kill goes only to one not yet
    // collected.
    if (running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (held_slave_ >= 0) ::close(held_slave_);
    if (master_ >= 0) ::close(master_);
    if (owns_cwd_) {
        std::error_code ec;
        std::filesystem::remove_all(cwd_, ec);
    }
}

// The timeout covers only the wait for the first bytes. Once something has arrived, it returns as
// soon as no more is ready.
std::string program::read_some(int timeout_ms) {
    std::string got;
    std::int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        char buf[65536];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;  // take everything that is there
        }
        if (!got.empty()) break;
        if (n == 0 || (n < 0 && errno == EIO)) break;  // the program's side is closed
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0) break;
        pollfd p{master_, POLLIN, 0};
        ::poll(&p, 1, left);
    }
    // output_ gathers everything read over the program's life, including what wait_exit reads and
    // does not return.
    output_ += got;
    return got;
}

void program::send(std::string_view keys) { write_all(master_, keys); }

void program::signal(int sig) { ::kill(pid_, sig); }

bool program::running() {
    // A child can be reaped only once, and its pid may then be reused, so the saved status answers
    // every later call.
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) status_ = st;
    return !status_;
}

std::optional<int> program::wait_exit(int timeout_ms) {
    std::int64_t deadline = now_ms() + timeout_ms;
    while (running()) {
        if (now_ms() >= deadline) return std::nullopt;
        // Reading while waiting keeps the program from blocking on a full terminal buffer and so
        // never exiting. The read after the loop picks up its last output.
        read_some(20);
    }
    read_some(0);
    // This is the raw wait status, not the exit code: exit(3) gives 768 on Linux, to be read with
    // WEXITSTATUS.
    return status_;
}

std::string program::terminal_changes() const {
    termios now{};
    // An empty result means the settings are as they were at the start, so a failed call returns
    // text and cannot pass for that.
    if (::tcgetattr(master_, &now) != 0) return std::string("tcgetattr: ") + std::strerror(errno);
    return termios_differences(initial_, now);
}

std::string program::unread_input() {
    if (held_slave_ < 0) throw std::logic_error("unread_input needs keep_terminal");
    // A canonical terminal hides an unfinished line from readers.
    termios t{};
    ::tcgetattr(held_slave_, &t);
    termios raw = t;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    // With both at zero a read returns 0 once the queue is empty, which ends the loop. TCSANOW
    // matters too, as TCSAFLUSH would throw away the input being looked for. The bytes are
    // consumed, and the old settings are put back afterwards.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(held_slave_, TCSANOW, &raw);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(held_slave_, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::tcsetattr(held_slave_, TCSANOW, &t);
    return got;
}

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Empty when nothing differs. Flags are printed in octal: on Linux, dropping ECHO from ICANON and
// ECHO reads "c_lflag 012 -> 02; ".
std::string termios_differences(const termios& a, const termios& b) {
    std::string out;
    auto flags = [&](const char* name, tcflag_t x, tcflag_t y) {
        if (x != y) {
            char line[96];
            std::snprintf(line, sizeof line, "%s %#o -> %#o; ", name, static_cast<unsigned>(x),
                          static_cast<unsigned>(y));
            out += line;
        }
    };
    flags("c_iflag", a.c_iflag, b.c_iflag);
    flags("c_oflag", a.c_oflag, b.c_oflag);
    flags("c_cflag", a.c_cflag, b.c_cflag);
    flags("c_lflag", a.c_lflag, b.c_lflag);
    for (int i = 0; i < NCCS; ++i) {
        if (a.c_cc[i] != b.c_cc[i]) {
            out += "c_cc[" + std::to_string(i) + "] " + std::to_string(a.c_cc[i]) + " -> " +
                   std::to_string(b.c_cc[i]) + "; ";
        }
    }
    if (::cfgetispeed(&a) != ::cfgetispeed(&b) || ::cfgetospeed(&a) != ::cfgetospeed(&b)) out += "speed; ";
    return out;
}

}  // namespace e2e
