// Reconnecting a network port that was lost while open. Nothing here waits:
// the lookup runs on a helper thread, the connect is watched for completion,
// and a timer of the loop brings the next attempt and a connect's limit
// (take_byte looks too, at the cost of a clock read).
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "host/loop.h"
#include "line/net_serial.h"
#include "line/net_serial_connect.h"

namespace line {

void net_serial::tend() {
    const std::chrono::steady_clock::time_point now = options_.clock.monotonic();
    switch (phase_) {
    case phase::connected:
        return;
    case phase::waiting:
        if (now >= next_try_) start_attempt();
        return;
    case phase::resolving:
        lookup_done();
        return;
    case phase::connecting:
        if (now >= connect_deadline_) {
            host::unwatch_fd(connecting_fd_);
            ::close(connecting_fd_);
            connecting_fd_ = -1;
            last_error_ = connect_failure_reason(path_, address_, ETIMEDOUT);
            try_next_endpoint();
        }
        return;
    }
}

void net_serial::start_attempt() {
    ++attempts_;
    last_error_.clear();
    if (auto numeric = numeric_endpoints(address_)) {
        endpoints_ = std::move(*numeric);
        next_endpoint_ = 0;
        try_next_endpoint();
        return;
    }
    phase_ = phase::resolving;
    lookup_ = start_lookup(options_.resolve, address_);
    // The answer wakes the machine's idle wait.
    if (lookup_->wake >= 0) host::watch_fd(lookup_->wake, POLLIN, [this](std::uint32_t) { lookup_done(); });
}

void net_serial::lookup_done() {
    if (!lookup_) return;
    std::vector<net_endpoint> found;
    std::string error;
    {
        std::lock_guard<std::mutex> hold(lookup_->m);
        if (!lookup_->done) return;
        found = std::move(lookup_->found);
        error = lookup_->error;
    }
    if (lookup_->wake >= 0) host::unwatch_fd(lookup_->wake);
    lookup_.reset();
    if (found.empty()) {
        attempt_failed(lookup_failure_reason(path_, address_, error));
        return;
    }
    endpoints_ = std::move(found);
    next_endpoint_ = 0;
    try_next_endpoint();
}

void net_serial::try_next_endpoint() {
    while (next_endpoint_ < endpoints_.size()) {
        int err = 0;
        const int fd = begin_connect(endpoints_[next_endpoint_++], err);
        if (fd < 0) {
            last_error_ = connect_failure_reason(path_, address_, err);
            continue;
        }
        if (err == 0) {
            established(fd);
            return;
        }
        phase_ = phase::connecting;
        connecting_fd_ = fd;
        connect_deadline_ = options_.clock.monotonic() + connect_limit;
        tend_at(connect_deadline_);
        host::watch_fd(fd, POLLOUT, [this](std::uint32_t) { connect_ready(); });
        return;
    }
    attempt_failed(last_error_.empty() ? path_ + ": no address to connect to" : last_error_);
}

void net_serial::connect_ready() {
    const int fd = connecting_fd_;
    host::unwatch_fd(fd);
    connecting_fd_ = -1;
    const int err = connect_result(fd);
    if (err == 0) {
        established(fd);
        return;
    }
    ::close(fd);
    last_error_ = connect_failure_reason(path_, address_, err);
    try_next_endpoint();
}

// The server may come back: try again later, and show why not yet.
void net_serial::attempt_failed(const std::string& why) {
    phase_ = phase::waiting;
    endpoints_.clear();
    next_try_ = options_.clock.monotonic() + retry_every;
    tend_at(next_try_);
    const link_state state = status_.state == link_state::connecting ? link_state::connecting : link_state::retrying;
    if (status_.state != state || status_.last_failure != why) {
        status_.state = state;
        status_.last_failure = why;
        changed();
    }
}

// when is on the port's own clock (a test's may stand still), the wait on the
// loop's; a tend that finds nothing due yet asks again.
void net_serial::tend_at(std::chrono::steady_clock::time_point when) {
    host::cancel_timer(tend_timer_);
    const auto left = std::max(when - options_.clock.monotonic(), std::chrono::steady_clock::duration::zero());
    tend_timer_ = host::add_timer(std::chrono::steady_clock::now() + left, [this] {
        tend_timer_ = 0;
        tend();
        if (tend_timer_ != 0 || phase_ == phase::connected || phase_ == phase::resolving) return;
        tend_at(phase_ == phase::connecting ? connect_deadline_ : next_try_);
    });
}

void net_serial::drop_attempt() {
    if (lookup_) {
        // The helper thread keeps the lookup alive until it is done with it.
        if (lookup_->wake >= 0) host::unwatch_fd(lookup_->wake);
        lookup_.reset();
    }
    if (connecting_fd_ >= 0) {
        host::unwatch_fd(connecting_fd_);
        ::close(connecting_fd_);
        connecting_fd_ = -1;
    }
}

}  // namespace line
