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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace e2e {
namespace {

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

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

std::string make_temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexmon-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

serial_line::serial_line() {
    int slave = -1;
    char name[256];
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master_, &slave, name, &raw, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    path_ = name;
    // The program opens the slave itself; holding it here would hide a close.
    ::close(slave);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

serial_line::~serial_line() {
    if (master_ >= 0) ::close(master_);
}

void serial_line::write(std::string_view bytes) { write_all(master_, bytes); }

bool serial_line::slave_settings(unsigned& baud, int& data_bits, bool& parity,
                                 bool& two_stop) const {
    termios t{};
    if (::tcgetattr(master_, &t) != 0) return false;
    speed_t s = ::cfgetospeed(&t);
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
        owns_cwd_ = true;
    }
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(options.cols);
    ws.ws_row = static_cast<unsigned short>(options.rows);

    std::vector<std::string> env_strings = {"TERM=" + options.term, "LANG=C.UTF-8",
                                            "LC_ALL=C.UTF-8", "HOME=" + cwd_,
                                            "PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings = {options.binary};
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
        if (::chdir(cwd_.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

program::~program() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (owns_cwd_) {
        std::error_code ec;
        std::filesystem::remove_all(cwd_, ec);
    }
}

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
    output_ += got;
    return got;
}

void program::send(std::string_view keys) { write_all(master_, keys); }

void program::signal(int sig) { ::kill(pid_, sig); }

bool program::running() {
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
        read_some(20);
    }
    read_some(0);
    return status_;
}

}  // namespace e2e
