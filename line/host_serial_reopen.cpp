// Reopening a device that was lost while open, by the same path, so that a
// stable name (/dev/serial/by-id/...) survives replugging. A pseudo-terminal
// named by its number is not (mark_lost): only a link to one is followed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "line/host_serial.h"
#include "line/host_serial_reason.h"

namespace line {

// Runs from the loop's timer when a retry is due, and from take_byte, at
// every interrupt point, where it costs a clock read until then.
bool host_serial::reopen_when_due() {
    if (status_.state == link_state::given_up) return false;
    std::chrono::steady_clock::time_point now = clock_.monotonic();
    if (now < next_reopen_) return false;
    ++reopen_attempts_;
    next_reopen_ = now + retry_every;

    std::string reason;
    int fd = open_same_device(reason);
    if (fd >= 0 && attach(fd, reason)) {
        reprogram();
        if (fd_ >= 0) {
            host::cancel_timer(reopen_timer_);
            reopen_timer_ = 0;
            decoder_.reset();
            status_.state = link_state::connected;
            status_.last_failure.clear();
            changed();
            return true;
        }
        reason = path_ + " failed again as it was set up";
    }
    // The right device may still come back: keep trying, and show why not yet.
    schedule_reopen();
    if (status_.state != link_state::retrying || status_.last_failure != reason) {
        status_.state = link_state::retrying;
        status_.last_failure = std::move(reason);
        changed();
    }
    return false;
}

// The delay is taken from the device's own clock (a test's may stand still),
// the wait itself from the loop's.
void host_serial::schedule_reopen() {
    host::cancel_timer(reopen_timer_);
    const auto left = std::max(next_reopen_ - clock_.monotonic(), std::chrono::steady_clock::duration::zero());
    reopen_timer_ = host::add_timer(std::chrono::steady_clock::now() + left, [this] {
        reopen_timer_ = 0;
        // Bytes read before the loss and not yet taken: take_byte reopens
        // once they are, as attach forgets what is buffered.
        if (fd_ >= 0 || pos_ < len_) return;
        reopen_when_due();
        if (fd_ < 0 && reopen_timer_ == 0) schedule_reopen();
    });
}

int host_serial::open_same_device(std::string& reason) {
    // Looked at before opening: even an open can raise the modem lines of
    // someone else's device.
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        reason = open_failure_reason(path_, open_step::open, errno);
        return -1;
    }
    reason = identity_refusal(path_, identity_, st);
    if (!reason.empty()) return -1;
    int fd = open_path(path_);
    if (fd < 0) {
        reason = open_failure_reason(path_, open_step::open, errno);
        return -1;
    }
    // And again on what was opened: the path may have been re-pointed between.
    if (::fstat(fd, &st) != 0) {
        reason = open_failure_reason(path_, open_step::open, errno);
    } else {
        reason = identity_refusal(path_, identity_, st);
    }
    if (!reason.empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The device comes back as the driver last programmed the port.
void host_serial::reprogram() {
    if (line_) apply_line(*line_);
    if (modem_outputs_) set_modem_outputs(modem_outputs_->first, modem_outputs_->second);
    if (break_on_) set_break(true);
}

}  // namespace line
