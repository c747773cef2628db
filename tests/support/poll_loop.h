// The bridge's host loop in miniature, for tests: one thread around poll(2),
// tasks posted from any thread through an eventfd, and the MQTT clients it
// serves driven by their sockets and deadlines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "mqtt/loop_hooks.h"
#include "mqtt/mqtt_client.h"

namespace mqtt::test {

class poll_loop {
  public:
    poll_loop();
    ~poll_loop();
    poll_loop(const poll_loop&) = delete;
    poll_loop& operator=(const poll_loop&) = delete;

    loop_hooks hooks();
    // The loop calls c's readiness handlers and its tick when due.
    void serve(mqtt_client& c);

    // Turns until done() holds or timeout passes; true when done() held.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    void run_for(std::chrono::milliseconds d);

    std::uint64_t turns() const { return turns_; }
    // The longest one turn spent outside poll, in the tasks and the handlers.
    std::chrono::nanoseconds longest_turn() const { return longest_; }
    bool watching(int fd) const { return fds_.count(fd) != 0; }
    bool watching_write(int fd) const;
    std::size_t watched() const { return fds_.size(); }
    // Turns that found a watched descriptor already closed: an unwatch missed.
    std::uint64_t stale_descriptors() const { return stale_; }

  private:
    void turn(std::chrono::milliseconds max_wait);

    int wake_ = -1;
    std::mutex m_;
    std::vector<task> tasks_;
    std::map<int, bool> fds_;  // fd, want_write
    std::vector<mqtt_client*> clients_;
    std::uint64_t turns_ = 0;
    std::uint64_t stale_ = 0;
    std::chrono::nanoseconds longest_{0};
};

}  // namespace mqtt::test
