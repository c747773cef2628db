#include "line/host_serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "host/crash_restore.h"
#include "host/loop.h"
#include "line/host_serial_line.h"
#include "line/host_serial_reason.h"
#include "line/net_serial.h"
#include "line/termios2.h"

namespace line {
namespace {

// Pseudo-terminals and some USB gadget ports have no modem lines.
bool refused(int err) { return err == ENOTTY || err == EINVAL; }

// What a hung-up or unplugged device answers to everything.
bool gone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

std::optional<std::uint64_t> overrun_count(int fd) {
    serial_icounter_struct ic{};
    if (::ioctl(fd, TIOCGICOUNT, &ic) != 0) return std::nullopt;
    return std::uint64_t{static_cast<std::uint32_t>(ic.overrun)} + static_cast<std::uint32_t>(ic.buf_overrun);
}

}  // namespace

std::unique_ptr<host_serial> open_host_device(const std::string& path, std::string& reason, host::clocks clock) {
    int fd = host_serial::open_path(path);
    if (fd < 0) {
        reason = open_failure_reason(path, open_step::open, errno);
        return nullptr;
    }
    std::unique_ptr<host_serial> dev(new host_serial(path, std::move(clock)));
    if (!dev->attach(fd, reason)) return nullptr;
    dev->numbered_pty_ = numbered_pseudo_terminal(path);
    return dev;
}

int host_serial::open_path(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

host_serial::host_serial(std::string path, host::clocks clock)
    : path_(std::move(path)), clock_(std::move(clock)), byte_time_(byte_time(line_settings{})) {
    status_.path = path_;
}

host_serial::~host_serial() {
    host::cancel_timer(reopen_timer_);
    give_back();
}

// Takes the freshly opened fd for the port; when that fails, fd is closed
// with its settings as they were.
bool host_serial::attach(int fd, std::string& reason) {
    // What waits now came before the open: stale, and dropped below. What
    // the other end sends from here on is the controller's, and is kept: a
    // controller that speaks the moment its line is opened loses nothing.
    int stale = -1;
    if (::ioctl(fd, FIONREAD, &stale) != 0) stale = -1;
    auto saved = std::make_unique<termios>();
    if (::tcgetattr(fd, saved.get()) != 0) {
        reason = open_failure_reason(path_, open_step::settings, errno);
        ::close(fd);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        reason = open_failure_reason(path_, open_step::lock, errno);
        ::close(fd);
        return false;
    }
    ::ioctl(fd, TIOCEXCL);
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        if (auto id = identity_of(st)) identity_ = *id;
    }

    // From here give_back undoes everything.
    fd_ = fd;
    saved_ = std::move(saved);
    host::register_restore(fd, *saved_);  // a crash puts them back too
    saved_custom_rate_.reset();
    if (has_custom_rate(fd)) saved_custom_rate_ = device_rate(fd);
    termios raw = raw_termios(*saved_);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        reason = open_failure_reason(path_, open_step::settings, errno);
        give_back();
        return false;
    }
    if (stale < 0) {
        ::tcflush(fd, TCIFLUSH);
    } else {
        std::uint8_t sink[256];
        while (stale > 0) {
            const ssize_t n = ::read(fd, sink, std::min<std::size_t>(sizeof sink, static_cast<std::size_t>(stale)));
            if (n <= 0) break;
            stale -= static_cast<int>(n);
        }
    }

    int lines = 0;
    modem_lines_ = ::ioctl(fd, TIOCMGET, &lines) == 0;
    counts_overruns_ = false;
    overrun_pending_ = false;
    if (auto count = overrun_count(fd)) {
        counts_overruns_ = true;
        overruns_seen_ = *count;
    }
    if (status_.counts_errors != counts_overruns_) {
        status_.counts_errors = counts_overruns_;
        changed();
    }

    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        reason = open_failure_reason(path_, open_step::hang_up, 0);
        give_back();
        return false;
    }
    // Nothing buffered, and the device not known to be empty: the first
    // take_byte reads.
    pos_ = len_ = chunk;
    pacer_.attach(fd, [this](std::uint32_t revents) { on_ready(revents); });
    return true;
}

void host_serial::give_back() {
    if (fd_ < 0) return;
    pacer_.detach();
    // Fails harmlessly on a device that has hung up.
    ::tcsetattr(fd_, TCSANOW, saved_.get());
    if (saved_custom_rate_) set_custom_rate(fd_, *saved_custom_rate_);
    // On a pseudo-terminal the exclusive flag outlives the close while the
    // other side stays open.
    ::ioctl(fd_, TIOCNXCL);
    host::unregister_restore(fd_);
    ::close(fd_);
    fd_ = -1;
}

void host_serial::apply_line(const line_settings& settings) {
    line_ = settings;
    parity_on_ = settings.parity != parity_mode::none;
    byte_time_ = byte_time(settings);
    if (std::string text = line_text(settings); text != status_.line) {
        status_.line = std::move(text);
        changed();
    }
    if (fd_ < 0) return;
    termios current{};
    if (::tcgetattr(fd_, &current) != 0) {
        line_as_asked_ = false;
        fail(errno);
        return;
    }
    termios t = line_termios(current, settings);
    bool ok = ::tcsetattr(fd_, TCSANOW, &t) == 0;
    if (!ok && gone(errno)) {
        line_as_asked_ = false;
        mark_lost();
        return;
    }
    std::optional<speed_t> code = standard_code(settings.baud);
    if (!code && settings.baud != 0) ok = set_custom_rate(fd_, settings.baud) && ok;

    // Read back: a pseudo-terminal keeps only 8 data bits without parity,
    // and some adapters accept a rate they never apply.
    termios back{};
    ok = ok && ::tcgetattr(fd_, &back) == 0 && (back.c_cflag & frame_mask) == frame_flags(settings);
    if (ok && settings.baud != 0) {
        std::optional<std::uint32_t> rate = device_rate(fd_);
        ok = rate ? rate_close_enough(*rate, settings.baud) : (code && ::cfgetospeed(&back) == *code);
    }
    line_as_asked_ = ok;
}

void host_serial::set_modem_outputs(bool dtr, bool rts) {
    modem_outputs_ = {dtr, rts};
    if (fd_ < 0 || !modem_lines_) return;
    int raise = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int drop = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    if (raise != 0 && ::ioctl(fd_, TIOCMBIS, &raise) != 0) fail(errno);
    if (fd_ >= 0 && drop != 0 && ::ioctl(fd_, TIOCMBIC, &drop) != 0) fail(errno);
}

std::optional<modem_inputs> host_serial::modem_status() {
    if (fd_ < 0 || !modem_lines_) return std::nullopt;
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) {
        fail(errno);
        return std::nullopt;
    }
    modem_inputs in;
    in.cts = (bits & TIOCM_CTS) != 0;
    in.dsr = (bits & TIOCM_DSR) != 0;
    in.ri = (bits & TIOCM_RNG) != 0;
    in.dcd = (bits & TIOCM_CAR) != 0;
    return in;
}

void host_serial::set_break(bool on) {
    break_on_ = on;
    if (fd_ >= 0 && ::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) != 0 && gone(errno)) mark_lost();
}

void host_serial::write_byte(std::uint8_t value) {
    if (fd_ < 0) return;
    // Non-blocking: a byte the device has no room for is dropped rather
    // than stalling the machine.
    if (::write(fd_, &value, 1) < 0 && gone(errno)) mark_lost();
}

void host_serial::fail(int err) {
    if (refused(err)) modem_lines_ = false;
    else if (gone(err)) mark_lost();
}

bool host_serial::take_byte(received_byte& out) {
    if (auto held = decoder_.take_held()) {
        out = deliver(*held);
        return true;
    }
    for (;;) {
        while (pos_ < len_) {
            if (auto e = decoder_.feed(buf_[pos_++])) {
                out = deliver(*e);
                if (pos_ == len_) pacer_.used_up();
                return true;
            }
        }
        if (!refill()) return false;
    }
}

bool host_serial::refill() {
    if (fd_ < 0) {
        // What was read before the loss has been delivered; a mark the loss
        // cut short is no byte.
        decoder_.reset();
        if (!reopen_when_due()) return false;
    }
    // Held for the tick, or emptied with nothing come since: the program
    // asks at every interrupt point, and a read would come back empty.
    if (!pacer_.may_read()) return false;
    ssize_t n = ::read(fd_, buf_, chunk);
    if (n > 0) {
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        read_at_ = clock_.wall();
        date_read(len_);
        note_overruns();
        pacer_.after_read(len_, chunk);
        return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        mark_lost();
        return false;
    }
    // Drained (a 0 here is no proof of a hang-up: poll tells that).
    pos_ = len_ = 0;
    emptied_at_ = clock_.monotonic();
    pacer_.after_read(0, chunk);
    return false;
}

// A busy line is read once a refresh, so the read's moment is not the bytes'.
// A read the input watch brought about began with a byte that came as the
// wait ended. Otherwise the bytes go on from the last one read at the line's
// rate, unless that puts them later than a steady stream ending with those
// still waiting would be (the line paused before them). Never before the
// last byte read, nor before a read that found the device empty.
void host_serial::date_read(std::size_t n) {
    using clock = std::chrono::steady_clock;
    const clock::time_point now = clock_.monotonic();
    // A read that did not fill its room emptied the device: nothing waits,
    // and no system call is spent asking.
    int waiting = 0;
    if (n == chunk && (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0)) waiting = 0;
    const clock::time_point back = now - byte_time_ * (static_cast<std::int64_t>(n) - 1 + waiting);
    clock::time_point earliest{};
    if (dated_) earliest = last_arrived_;
    if (emptied_at_) earliest = std::max(earliest, *emptied_at_);
    clock::time_point first = back;
    if (woken_at_ && *woken_at_ <= now) {
        first = *woken_at_;
    } else if (dated_) {
        first = std::min(back, last_arrived_ + byte_time_);
    }
    first_arrived_ = std::clamp(first, std::min(earliest, now), now);
    last_arrived_ = std::clamp(first_arrived_ + byte_time_ * (static_cast<std::int64_t>(n) - 1), first_arrived_,
                               std::max(first_arrived_, now - byte_time_ * waiting));
    dated_ = true;
    woken_at_.reset();
    emptied_at_.reset();
    if (n < chunk) emptied_at_ = now;
}

std::optional<std::chrono::steady_clock::time_point> host_serial::arrived() const {
    if (!dated_) return std::nullopt;
    const std::size_t at = pos_ > 0 ? pos_ - 1 : 0;
    return std::min(first_arrived_ + byte_time_ * static_cast<std::int64_t>(at), last_arrived_);
}

void host_serial::note_overruns() {
    if (!counts_overruns_) return;
    std::optional<std::uint64_t> count = overrun_count(fd_);
    if (!count) return;
    if (*count > overruns_seen_) overrun_pending_ = true;
    overruns_seen_ = *count;
}

void host_serial::on_ready(std::uint32_t revents) {
    if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        mark_lost();
        return;
    }
    // Input ended the wait: its first byte came then.
    if ((revents & POLLIN) != 0) woken_at_ = clock_.monotonic();
}

// The bytes already read stay to be delivered; the device is given back at
// once, so nothing polls a dead descriptor.
void host_serial::mark_lost() {
    if (fd_ < 0) return;
    give_back();
    // Lost again while being set up after a reopen: still the same loss.
    if (status_.state != link_state::connected) return;
    status_.lost_since = clock_.wall();
    if (numbered_pty_) {
        status_.state = link_state::given_up;
        status_.last_failure = numbered_pseudo_terminal_refusal(path_);
        changed();
        return;
    }
    status_.state = link_state::lost;
    next_reopen_ = clock_.monotonic() + retry_every;
    schedule_reopen();
    changed();
}

received_byte host_serial::deliver(const parmrk_decoder::event& e) {
    received_byte r = to_received(e, parity_on_);
    r.overrun = overrun_pending_;
    overrun_pending_ = false;
    note_received(status_, r, read_at_);
    return r;
}

const link_status* link_status_of(const host_line& backend) {
    if (const auto* device = dynamic_cast<const host_serial*>(&backend)) return &device->status();
    if (const auto* net = dynamic_cast<const net_serial*>(&backend)) return &net->status();
    return nullptr;
}

void note_received(link_status& status, const received_byte& r, std::chrono::system_clock::time_point at) {
    ++status.bytes_received;
    if (r.parity_error) ++status.parity_errors;
    if (r.framing_error) ++status.framing_errors;
    if (r.break_received) ++status.breaks;
    if (r.overrun) ++status.overruns;
    status.last_byte = at;
    ++status.generation;
}

}  // namespace line
