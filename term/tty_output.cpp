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

// Past its middle, the memory file is written from its start again.
constexpr std::size_t map_size = 16 * 1024;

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
    // curses writes at the file's position, which is set back to the start
    // now and then; the file keeps the size of its mapping, and a write
    // beyond that is read with pread and cut off again.
    // Where the file cannot have that size (a file-size limit below it), it
    // stays empty and is read with pread.
    const int memfd = ::memfd_create("vexmon-screen", MFD_CLOEXEC);
    FILE* stream = memfd >= 0 ? ::fdopen(memfd, "w") : nullptr;
    if (stream == nullptr) {
        reason = error_text("cannot make a memory file for the screen");
        if (memfd >= 0) ::close(memfd);
        ::close(fd);
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    void* map = MAP_FAILED;
    if (::ftruncate(memfd, static_cast<off_t>(map_size)) == 0) {
        map = ::mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        if (map == MAP_FAILED) {
            [[maybe_unused]] int r = ::ftruncate(memfd, 0);
        }
    }
    if (map != MAP_FAILED) std::memset(map, unwritten, map_size);
    reason.clear();
    auto out = std::unique_ptr<tty_output>(new tty_output(
        fd, flags, memfd, stream, map != MAP_FAILED ? static_cast<std::uint8_t*>(map) : nullptr, bound));
    out->exact_ = map == MAP_FAILED;
    return out;
}

tty_output::tty_output(int fd, int saved_flags, int memfd, FILE* stream, std::uint8_t* map, std::size_t bound)
    : fd_(fd), saved_flags_(saved_flags), memfd_(memfd), stream_(stream), bound_(bound), map_(map) {}

tty_output::~tty_output() {
    host::unwatch_fd(fd_);
    ::fcntl(fd_, F_SETFL, saved_flags_);
    ::close(fd_);
    std::fclose(stream_);  // closes memfd_
    if (map_ != nullptr) ::munmap(map_, map_size);
}

// What curses writes in an update is found in the mapping, up to the first
// byte still unwritten; the bytes taken are marked unwritten again, and the
// file's position goes back to its start once past the middle.
void tty_output::take_written(bool keep) {
    std::fflush(stream_);
    if (exact_) {
        take_tail(keep);
    } else {
        const std::uint8_t* from = map_ + collected_;
        const auto* end = static_cast<const std::uint8_t*>(std::memchr(from, unwritten, map_size - collected_));
        const std::size_t n = static_cast<std::size_t>((end != nullptr ? end : map_ + map_size) - from);
        if (n > 0) {
            if (keep) buffer_.insert(buffer_.end(), from, from + n);
            std::memset(map_ + collected_, unwritten, n);
            collected_ += n;
        }
        if (end == nullptr) take_tail(keep);  // a write past the mapping
    }
    if (collected_ >= map_size / 2) {
        [[maybe_unused]] off_t at = ::lseek(memfd_, 0, SEEK_SET);
        if (exact_ || collected_ > map_size) {
            [[maybe_unused]] int r = ::ftruncate(memfd_, exact_ ? 0 : static_cast<off_t>(map_size));
        }
        collected_ = 0;
    }
}

// What was written is kept; then an empty file, read only with pread: the
// mapping is never touched again.
void tty_output::read_exactly() {
    if (exact_) return;
    take_written(true);
    exact_ = true;
    [[maybe_unused]] off_t at = ::lseek(memfd_, 0, SEEK_SET);
    [[maybe_unused]] int r = ::ftruncate(memfd_, 0);
    collected_ = 0;
}

// Read until a short read, straight into what is owed.
void tty_output::take_tail(bool keep) {
    std::uint8_t piece[4096];
    for (;;) {
        const ssize_t n = ::pread(memfd_, piece, sizeof piece, static_cast<off_t>(collected_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (keep) buffer_.insert(buffer_.end(), piece, piece + n);
        collected_ += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < sizeof piece) break;
    }
}

void tty_output::collect() {
    if (head_ > 0 && head_ >= buffer_.size() / 2) {  // keeps the buffer as small as what is owed
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    take_written(!gone_);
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
