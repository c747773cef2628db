#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vexsim {
namespace {

volatile sig_atomic_t caught = 0;
sigset_t wait_mask;  // the mask inside waits: the stop signals let through

void on_stop(int sig) { caught = sig; }

std::string reason(const std::string& what) { return what + ": " + std::strerror(errno); }

bool speed_of(unsigned baud, speed_t& out) {
    static const struct {
        unsigned baud;
        speed_t speed;
    } rates[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},
                 {150, B150},       {200, B200},       {300, B300},       {600, B600},
                 {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
                 {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
                 {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto& r : rates) {
        if (r.baud == baud) {
            out = r.speed;
            return true;
        }
    }
    return false;
}

void set_raw(termios& t) {
    ::cfmakeraw(&t);
    // cfmakeraw leaves these: the kernel would answer with XON/XOFF or hold
    // bytes back for a handshake the controller never makes.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB | CSIZE);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

}  // namespace

void catch_stop_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    ::sigemptyset(&sa.sa_mask);
    sigset_t stops;
    ::sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(sig, &sa, nullptr);
        ::sigaddset(&stops, sig);
    }
    ::signal(SIGPIPE, SIG_IGN);  // a closed standard output is an EPIPE, handled
    ::sigprocmask(SIG_BLOCK, &stops, &wait_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigdelset(&wait_mask, sig);
}

int stop_signal() { return caught; }

line::line(kind k, int fd, std::string path) : kind_(k), fd_(fd), path_(std::move(path)) {
    set_pace(0);
}

line::~line() {
    if (restore_) ::tcsetattr(fd_, TCSANOW, &saved_);
    if (fd_ > STDERR_FILENO) ::close(fd_);
}

std::unique_ptr<line> line::open_pty(std::string& error) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0) {
        error = reason("cannot open a pseudo-terminal");
        return nullptr;
    }
    char name[128];
    termios t{};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0 || ::tcgetattr(master, &t) != 0) {
        error = reason("cannot set up the pseudo-terminal");
        ::close(master);
        return nullptr;
    }
    // On a pseudo-terminal the settings are the device's: no echo of what we
    // write, no CR/LF translation for whoever reads it.
    set_raw(t);
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    ::tcsetattr(master, TCSANOW, &t);
    // Opened and closed once so that the master reports a hang-up until a
    // reader opens the device: that is how we see whether anyone listens.
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) {
        error = reason(std::string("cannot open ") + name);
        ::close(master);
        return nullptr;
    }
    ::close(slave);
    return std::unique_ptr<line>(new line(kind::pty, master, name));
}

std::unique_ptr<line> line::open_device(const std::string& path, unsigned baud,
                                        std::string& error) {
    speed_t speed;
    if (!speed_of(baud, speed)) {
        error = path + ": " + std::to_string(baud) + " baud is not a rate a serial device takes";
        return nullptr;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = reason(path);
        return nullptr;
    }
    auto l = std::unique_ptr<line>(new line(kind::device, fd, path));
    if (::tcgetattr(fd, &l->saved_) != 0) {
        error = path + ": not a serial device";
        return nullptr;
    }
    termios t = l->saved_;
    set_raw(t);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        error = reason(path + ": cannot set the line");
        return nullptr;
    }
    l->restore_ = true;
    return l;
}

std::unique_ptr<line> line::open_stdout() {
    return std::unique_ptr<line>(new line(kind::out, STDOUT_FILENO, "standard output"));
}

void line::set_pace(double bytes_per_second) {
    byte_time_ = bytes_per_second > 0
                     ? std::chrono::duration_cast<clock::duration>(
                           std::chrono::duration<double>(1.0 / bytes_per_second))
                     : clock::duration::zero();
}

bool line::no_reader() const {
    if (kind_ != kind::pty) return false;
    pollfd p{fd_, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

outcome line::wait(int fd, short events, clock::time_point t) {
    if (has_deadline_) t = std::min(t, deadline_);
    for (;;) {
        if (caught) return outcome::signalled;
        const auto now = clock::now();
        if (has_deadline_ && now >= deadline_) return outcome::deadline;
        if (now >= t) return outcome::ok;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(t - now).count();
        timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        pollfd p{fd, events, 0};
        int r = ::ppoll(&p, fd >= 0 ? 1 : 0, &ts, &wait_mask);
        if (caught) return outcome::signalled;
        if (r > 0) return outcome::ok;
        if (r < 0 && errno != EINTR) {
            error_ = reason("poll");
            return outcome::failed;
        }
    }
}

outcome line::wait_for_reader() {
    constexpr auto recheck = std::chrono::milliseconds(10);
    while (no_reader()) {
        // A hung-up master polls ready at once: sleep between looks instead.
        outcome o = wait(-1, 0, clock::now() + recheck);
        if (o != outcome::ok) return o;
    }
    return caught ? outcome::signalled : outcome::ok;
}

outcome line::sleep_until(clock::time_point t) { return wait(-1, 0, t); }

outcome line::send(std::string_view bytes) {
    // Bytes due within this much of now go together: one wake-up a byte
    // would cost more than the line it imitates.
    constexpr auto batch = std::chrono::milliseconds(1);
    const bool paced = byte_time_ > clock::duration::zero();
    while (!bytes.empty()) {
        if (caught) return outcome::signalled;
        auto now = clock::now();
        if (has_deadline_ && now >= deadline_) return outcome::deadline;
        std::size_t n = bytes.size();
        if (paced) {
            if (next_slot_ < now) next_slot_ = now;  // an idle line earns no credit
            if (next_slot_ > now) {
                outcome o = wait(-1, 0, next_slot_);
                if (o != outcome::ok) return o;
                now = clock::now();
            }
            n = std::min<std::size_t>(n, 1 + (now + batch - next_slot_) / byte_time_);
        }
        if (kind_ == kind::out) n = std::min<std::size_t>(n, 4096);  // one pipe buffer

        ssize_t w;
        if (no_reader()) {
            if (!paced) {
                // Lost as fast as they come would be a spin: wait for a reader.
                outcome o = wait_for_reader();
                if (o != outcome::ok) return o;
                continue;
            }
            w = static_cast<ssize_t>(n);  // nobody on the line: the bytes are lost, as on a cable
        } else {
            w = ::write(fd_, bytes.data(), n);
        }
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || (errno == EIO && kind_ == kind::pty)) {
                // A full buffer (or a reader just gone): wait, never spin.
                outcome o = wait(fd_, POLLOUT, clock::now() + std::chrono::milliseconds(100));
                if (o != outcome::ok) return o;
                continue;
            }
            if (errno == EPIPE) return outcome::reader_gone;
            error_ = reason(path_);
            return outcome::failed;
        }
        if (w == 0 && kind_ == kind::out) {
            outcome o = wait(fd_, POLLOUT, clock::now() + std::chrono::milliseconds(100));
            if (o != outcome::ok) return o;
            continue;
        }
        bytes.remove_prefix(static_cast<std::size_t>(w));
        if (paced) next_slot_ += byte_time_ * w;
    }
    return outcome::ok;
}

void line::linger_for_reader() {
    // Closing the master hangs the device up, and a reader loses what it has
    // not read yet: wait until it has read everything, or left.
    constexpr auto patience = std::chrono::seconds(2);
    constexpr auto look = std::chrono::milliseconds(10);
    // The kernel moves written bytes into the device's input queue later,
    // from a work queue that a loaded machine runs late: an empty queue
    // counts only once it has stayed empty this long.
    constexpr auto settled = std::chrono::milliseconds(300);
    has_deadline_ = false;
    int peer = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    auto last_change = clock::now();
    int last_left = -1;
    while (sleep_until(clock::now() + look) == outcome::ok && !no_reader() &&
           clock::now() - last_change < patience) {
        if (peer < 0) continue;  // a reader with exclusive use: we cannot look, give it time
        int left = 0;
        if (::ioctl(peer, FIONREAD, &left) != 0) break;
        if (left != last_left) {
            last_left = left;
            last_change = clock::now();
        } else if (left == 0 && clock::now() - last_change >= settled) {
            break;
        }
    }
    if (peer >= 0) ::close(peer);
}

void line::finish(bool interrupted) {
    if (kind_ == kind::pty && !interrupted) linger_for_reader();
    if (kind_ == kind::device) {
        if (interrupted) ::tcflush(fd_, TCOFLUSH);
        else ::tcdrain(fd_);
    }
    if (restore_) {
        ::tcsetattr(fd_, TCSANOW, &saved_);
        restore_ = false;
    }
}

}  // namespace vexsim
