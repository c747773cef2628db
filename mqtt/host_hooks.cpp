#include "mqtt/host_hooks.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "mqtt/mqtt_client.h"

namespace mqtt {

host_hooks::~host_hooks() {
    host::cancel_timer(timer_);
    timer_ = 0;
}

loop_hooks host_hooks::hooks() {
    loop_hooks h;
    h.post = [](task t) { host::post(std::move(t)); };
    h.watch = [this](int fd, bool want_write) {
        // Small messages are wanted at once, not gathered by Nagle.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        host::watch_fd(fd, EPOLLIN | (want_write ? EPOLLOUT : 0u), [this, fd](std::uint32_t ev) {
            if (client_ == nullptr) return;
            if ((ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
                // The kernel turns quick acknowledgement off again by itself.
                const int on = 1;
                if (quick_ack_) ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
                client_->on_readable();
            }
            if ((ev & EPOLLOUT) != 0 && client_->socket() >= 0) client_->on_writable();
        });
    };
    h.unwatch = [](int fd) { host::unwatch_fd(fd); };
    h.deadline = [this](clock::time_point due) { schedule(due); };
    return h;
}

void host_hooks::schedule(clock::time_point due) {
    // One sooner stands: at it the client finds nothing due and says again.
    // Every publish moves the keep-alive's moment later.
    if (timer_ != 0 && due >= due_ && due != clock::time_point::max()) return;
    host::cancel_timer(timer_);
    timer_ = 0;
    if (due == clock::time_point::max()) return;
    due_ = due;
    timer_ = host::add_timer(due, [this] {
        timer_ = 0;
        if (client_ != nullptr) client_->tick();
    });
}

std::optional<host_hooks::clock::time_point> host_hooks::armed() const {
    if (timer_ == 0) return std::nullopt;
    return due_;
}

}  // namespace mqtt
