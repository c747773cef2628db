#include "line/net_serial.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/loop.h"
#include "host/signals.h"
#include "line/host_serial_line.h"
#include "line/net_serial_connect.h"

namespace line {
namespace {

// What the machine assumes of a device without modem lines, until the
// server says otherwise.
constexpr modem_inputs ready_lines{.cts = true, .dsr = true, .ri = false, .dcd = true};

enum class wait_end : std::uint8_t { ready, limit, signal };

// The open's waits are the loop's, on fd, so that an ending signal cuts them
// short at once; the signal is left for the program to act on.
wait_end wait_in_loop(int fd, std::uint32_t events, std::chrono::steady_clock::time_point until) {
    bool ready = false;
    host::watch_fd(fd, events, [fd, &ready](std::uint32_t) {
        ready = true;
        host::set_events(fd, 0);
    });
    wait_end end = wait_end::ready;
    for (;;) {
        if (ready) break;
        if (host::pending_ending_signal() != 0) {
            end = wait_end::signal;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            end = wait_end::limit;
            break;
        }
        host::run_once(static_cast<int>(std::min<long long>(left.count(), 60000)));
    }
    host::unwatch_fd(fd);
    return end;
}

std::string interrupted(const std::string& path, int sig) {
    return path + ": interrupted by signal " + std::to_string(sig) + " while connecting";
}

}  // namespace

std::unique_ptr<net_serial> open_net_serial(const std::string& path, std::string& reason, net_options options) {
    std::optional<net_address> address = parse_net_path(path, reason);
    if (!address) return nullptr;
    if (!options.wait_at_open) {
        std::unique_ptr<net_serial> port(new net_serial(path, *address, std::move(options)));
        // Not yet had, so not lost: its first connect is no comeback.
        port->status_.state = link_state::connecting;
        port->next_try_ = port->options_.clock.monotonic();  // at the first take_byte
        port->changed();
        return port;
    }
    // The program is starting: waiting here is bounded, and real time, not
    // the clock that paces reconnects.
    const auto give_up = std::chrono::steady_clock::now() + options.open_limit;

    std::vector<net_endpoint> endpoints;
    if (auto numeric = numeric_endpoints(*address)) {
        endpoints = std::move(*numeric);
    } else {
        // Abandoned at a signal or the limit: the lookup's thread holds what it
        // writes to and finishes on its own.
        std::shared_ptr<net_serial::lookup> l = start_lookup(options.resolve, *address);
        bool done = false;
        {
            std::lock_guard<std::mutex> hold(l->m);
            done = l->done;  // no thread to answer
        }
        const wait_end end = !done && l->wake >= 0 ? wait_in_loop(l->wake, EPOLLIN, give_up) : wait_end::ready;
        std::unique_lock<std::mutex> hold(l->m);
        if (end == wait_end::signal && !l->done) {
            reason = interrupted(path, host::pending_ending_signal());
            return nullptr;
        }
        if (!l->cv.wait_until(hold, give_up, [&] { return l->done; })) {
            reason = lookup_failure_reason(path, *address, "no answer from the resolver in time");
            return nullptr;
        }
        if (l->found.empty()) {
            reason = lookup_failure_reason(path, *address, l->error);
            return nullptr;
        }
        endpoints = l->found;
    }

    int last_err = ETIMEDOUT;
    for (const net_endpoint& e : endpoints) {
        int err = 0;
        int fd = begin_connect(e, err);
        if (fd >= 0 && err == EINPROGRESS) {
            const wait_end end = wait_in_loop(fd, EPOLLOUT, give_up);
            if (end == wait_end::signal) {
                ::close(fd);
                reason = interrupted(path, host::pending_ending_signal());
                return nullptr;
            }
            err = end == wait_end::ready ? connect_result(fd) : ETIMEDOUT;
        }
        if (fd >= 0 && err == 0) {
            std::unique_ptr<net_serial> port(new net_serial(path, *address, std::move(options)));
            port->established(fd);
            return port;
        }
        if (fd >= 0) ::close(fd);
        last_err = err;
        if (std::chrono::steady_clock::now() >= give_up) break;
    }
    reason = connect_failure_reason(path, *address, last_err);
    return nullptr;
}

net_serial::net_serial(std::string path, net_address address, net_options options)
    : path_(std::move(path)), address_(std::move(address)), options_(std::move(options)) {
    status_.path = path_;
}

net_serial::~net_serial() {
    host::cancel_timer(tend_timer_);
    drop_attempt();
    if (fd_ >= 0) {
        pacer_.detach();
        ::close(fd_);
    }
}

void net_serial::established(int fd) {
    host::cancel_timer(tend_timer_);
    tend_timer_ = 0;
    fd_ = fd;
    phase_ = phase::connected;
    hung_up_ = false;
    out_.clear();
    if (address_.protocol == net_protocol::rfc2217) {
        // A fresh session: what the server agreed to before is forgotten
        // with the connection that agreed to it.
        telnet_.emplace(true);
        std::vector<std::uint8_t> hello = telnet_->opening();
        out_ = std::move(hello);
    }
    pacer_.attach(fd_, [this](std::uint32_t revents) { on_ready(revents); });
    flush();
    if (fd_ < 0) return;
    if (status_.state != link_state::connected) {
        status_.state = link_state::connected;
        status_.last_failure.clear();
        changed();
    }
}

void net_serial::mark_lost(const std::string& why) {
    if (fd_ < 0) return;
    pacer_.detach();
    ::close(fd_);
    fd_ = -1;
    hung_up_ = false;
    out_.clear();
    phase_ = phase::waiting;
    next_try_ = options_.clock.monotonic() + retry_every;
    tend_at(next_try_);
    status_.state = link_state::lost;
    status_.lost_since = options_.clock.wall();
    status_.last_failure = why;
    changed();
}

void net_serial::apply_line(const line_settings& settings) {
    line_ = settings;
    if (std::string text = line_text(settings); text != status_.line) {
        status_.line = std::move(text);
        changed();
    }
    if (!telnet_ || fd_ < 0) return;
    telnet_->put_line(settings);
    queue_telnet_output();
}

void net_serial::set_modem_outputs(bool dtr, bool rts) {
    modem_outputs_ = {dtr, rts};
    if (!telnet_ || fd_ < 0) return;
    telnet_->put_modem_outputs(dtr, rts);
    queue_telnet_output();
}

std::optional<modem_inputs> net_serial::modem_status() {
    if (address_.protocol == net_protocol::raw) return std::nullopt;
    if (telnet_ && telnet_->remote_modem()) return telnet_->remote_modem();
    return ready_lines;
}

void net_serial::set_break(bool on) {
    break_on_ = on;
    if (!telnet_ || fd_ < 0) return;
    telnet_->put_break(on);
    queue_telnet_output();
}

void net_serial::write_byte(std::uint8_t value) {
    if (fd_ < 0 || out_.size() >= out_limit) return;
    if (telnet_) {
        telnet_->put_data(value);
        queue_telnet_output();
        return;
    }
    out_.push_back(value);
    flush();
}

// Control messages are few and small; they wait for the socket rather
// than being dropped.
void net_serial::queue_telnet_output() {
    if (fd_ < 0 || !telnet_ || !telnet_->has_output()) return;
    std::vector<std::uint8_t> more = telnet_->take_output();
    out_.insert(out_.end(), more.begin(), more.end());
    flush();
}

void net_serial::flush() {
    if (fd_ < 0 || out_.empty()) return;
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        mark_lost(std::string("connection failed: ") + std::strerror(errno));
        return;
    }
    if (n > 0) out_.erase(out_.begin(), out_.begin() + n);
    // Watched for room only while something waits for it.
    if (!hung_up_) pacer_.want_output(!out_.empty());
}

void net_serial::after_protocol() {
    if (telnet_->take_agreed_now()) send_settings();
    queue_telnet_output();
}

// The remote port is programmed as the driver last programmed the UART.
void net_serial::send_settings() {
    if (line_) telnet_->put_line(*line_);
    if (modem_outputs_) telnet_->put_modem_outputs(modem_outputs_->first, modem_outputs_->second);
    if (break_on_) telnet_->put_break(true);
}

bool net_serial::take_byte(received_byte& out) {
    for (;;) {
        while (pos_ < len_) {
            const std::uint8_t raw = buf_[pos_++];
            std::optional<std::uint8_t> data = raw;
            if (telnet_) {
                data = telnet_->feed(raw);
                after_protocol();
            }
            if (!data) continue;
            out = received_byte{};
            out.value = *data;
            out.overrun = telnet_ && telnet_->take_overrun();
            note_received(status_, out, read_at_);
            if (pos_ == len_) pacer_.used_up();
            return true;
        }
        if (!refill()) return false;
    }
}

bool net_serial::refill() {
    if (phase_ != phase::connected) {
        tend();
        if (phase_ != phase::connected) return false;
    }
    if (!pacer_.may_read()) return false;
    const ssize_t n = ::recv(fd_, buf_, chunk, MSG_DONTWAIT);
    if (n > 0) {
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        read_at_ = options_.clock.wall();
        pacer_.after_read(len_, chunk);
        return true;
    }
    if (n == 0) {
        // Unlike a terminal's, a socket's empty read is the peer's end.
        mark_lost("connection closed by " + address_.host + " port " + address_.port);
        return false;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        mark_lost(std::string("connection failed: ") + std::strerror(errno));
        return false;
    }
    pacer_.after_read(0, chunk);
    return false;
}

void net_serial::on_ready(std::uint32_t revents) {
    if ((revents & (POLLERR | POLLNVAL)) != 0 || ((revents & POLLHUP) != 0 && (revents & POLLIN) == 0)) {
        const int err = connect_result(fd_);
        mark_lost(err != 0 ? std::string("connection failed: ") + std::strerror(err) : "connection hung up");
        return;
    }
    if ((revents & POLLHUP) != 0) {
        // Only what is already in the socket is left; a hang-up is reported
        // whatever is watched, so nothing more can be.
        pacer_.stop_watching();
        hung_up_ = true;
        return;
    }
    // Input waits (perhaps only the peer's end, which reads as an empty
    // read): the machine's wait has ended, and the pacer arms the socket
    // again once the program finds it empty.
    if ((revents & POLLOUT) != 0) flush();
}

}  // namespace line
