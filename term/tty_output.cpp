#include "term/tty_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/loop.h"

namespace terminal {
namespace {

std::string error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A descriptor of the program's own on the same terminal: opening it again
// makes a new open file description, whose flags are nobody else's. Where
// every way to open it again is refused (a terminal owned by another user,
// after su), the descriptor itself is shared: its flags are then the shell's
// too, and are given back at exit, at a suspension and on a crash.
int reopen(int terminal_fd, std::string& reason) {
    if (const char* name = ::ttyname(terminal_fd)) {
        const int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) return fd;
        reason = error_text((std::string("cannot open ") + name).c_str());
    } else {
        reason = error_text("the terminal has no name");
    }
    // The file behind the descriptor, where its name leads elsewhere or
    // nowhere (another mount of /dev/pts).
    const std::string own = "/proc/self/fd/" + std::to_string(terminal_fd);
    int fd = ::open(own.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return fd;
    // /dev/tty is the controlling terminal, which is not always the one
    // asked for.
    const pid_t session = ::tcgetsid(terminal_fd);
    if (session >= 0 && session == ::getsid(0)) {
        fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) return fd;
    }
    const int mode = ::fcntl(terminal_fd, F_GETFL);
    if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY) return -1;
    fd = ::fcntl(terminal_fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) reason += "; " + error_text("cannot duplicate the terminal's descriptor");
    return fd;
}

}  // namespace

std::unique_ptr<tty_output> tty_output::open(int terminal_fd, std::string& reason, std::size_t bound) {
    if (!::isatty(terminal_fd)) {
        reason = error_text("not a terminal");
        return nullptr;
    }
    const int fd = reopen(terminal_fd, reason);
    if (fd < 0) return nullptr;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        reason = error_text("cannot make the terminal's output non-blocking");
        ::close(fd);
        return nullptr;
    }
    // Appending: once emptied, the file is written from its start again,
    // whatever position curses or stdio think they are at.
    const int memfd = ::memfd_create("vexmon-screen", MFD_CLOEXEC);
    FILE* stream = nullptr;
    if (memfd >= 0 && ::fcntl(memfd, F_SETFL, O_APPEND) == 0) stream = ::fdopen(memfd, "a");
    if (stream == nullptr) {
        reason = error_text("cannot make a memory file for the screen");
        if (memfd >= 0) ::close(memfd);
        ::close(fd);
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    reason.clear();
    return std::unique_ptr<tty_output>(new tty_output(fd, flags, memfd, stream, bound));
}

tty_output::tty_output(int fd, int saved_flags, int memfd, FILE* stream, std::size_t bound)
    : fd_(fd), saved_flags_(saved_flags), memfd_(memfd), stream_(stream), bound_(bound) {}

tty_output::~tty_output() {
    host::unwatch_fd(fd_);
    ::fcntl(fd_, F_SETFL, saved_flags_);
    ::close(fd_);
    std::fclose(stream_);  // closes memfd_
}

// The memory file is emptied only now and then: truncating it at every
// update would give its page back to the kernel and fault it in again.
constexpr off_t truncate_at = 64 * 1024;

void tty_output::collect() {
    std::fflush(stream_);
    if (head_ > 0 && head_ >= buffer_.size() / 2) {  // keeps the buffer as small as what is owed
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    // Read straight into what is owed until a short read: an update is mostly
    // one read, without asking the file's size first.
    constexpr std::size_t piece = 4096;
    for (;;) {
        const std::size_t start = buffer_.size();
        buffer_.resize(start + piece);
        const ssize_t n = ::pread(memfd_, buffer_.data() + start, piece, static_cast<off_t>(collected_));
        buffer_.resize(start + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        collected_ += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < piece) break;
    }
    if (collected_ >= static_cast<std::size_t>(truncate_at)) {
        [[maybe_unused]] int r = ::ftruncate(memfd_, 0);
        collected_ = 0;
    }
    if (gone_) {
        buffer_.clear();
        head_ = 0;
        return;
    }
    if (!handed_back_) on_writable();
}

bool tty_output::write_some() {
    while (pending() > 0) {
        const ssize_t n = ::write(fd_, buffer_.data() + head_, pending());
        if (n > 0) {
            head_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        gone_ = true;  // EIO: hung up; nothing will ever take the rest
        break;
    }
    buffer_.clear();
    head_ = 0;
    return true;
}

void tty_output::want_writable(bool yes) {
    if (yes) {
        // Watched afresh each time: cheap at the rate a terminal congests,
        // and right even after the loop has forgotten everything.
        host::watch_fd(fd_, EPOLLOUT, [this](std::uint32_t) { on_writable(); });
        armed_ = true;
    } else if (armed_) {
        host::set_events(fd_, 0);
        armed_ = false;
    }
}

void tty_output::on_writable() {
    if (handed_back_) return;
    const bool waited = armed_;
    const bool done = write_some();
    want_writable(!done);
    if (done && waited && drained_) drained_();
}

void tty_output::hand_back() {
    want_writable(false);
    ::fcntl(fd_, F_SETFL, saved_flags_);
    handed_back_ = true;
}

void tty_output::take_again() {
    if (!handed_back_) return;
    handed_back_ = false;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    on_writable();
}

bool tty_output::flush_blocking(std::chrono::milliseconds limit) {
    collect();
    if (handed_back_) return false;  // blocking now: a write could wait for ever
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!write_some()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    want_writable(pending() > 0);
    return pending() == 0 && !gone_;
}

}  // namespace terminal
