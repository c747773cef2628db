// An MQTT client driven from the loop of host/: its socket watched there,
// its moments on one host timer, its posts through host::post. The one
// adapter for every owner of a client, so they cannot drift apart.
#pragma once

#include <chrono>
#include <optional>

#include "host/loop.h"
#include "mqtt/loop_hooks.h"

namespace mqtt {

class mqtt_client;

class host_hooks {
public:
    using clock = std::chrono::steady_clock;

    // quick_ack: acknowledge what comes in at once, for a client that mostly
    // receives and whose broker gathers small messages behind its last one.
    explicit host_hooks(bool quick_ack = false) : quick_ack_(quick_ack) {}
    // Cancels the timer: declared before the client it drives, it outlives it.
    ~host_hooks();
    host_hooks(const host_hooks&) = delete;
    host_hooks& operator=(const host_hooks&) = delete;

    // For the client's constructor; they call into the client given to drive.
    loop_hooks hooks();
    void drive(mqtt_client& client) { client_ = &client; }

    // When the timer is armed for; nullopt while none is.
    std::optional<clock::time_point> armed() const;

private:
    void schedule(clock::time_point due);

    bool quick_ack_;
    mqtt_client* client_ = nullptr;
    host::timer_id timer_ = 0;
    clock::time_point due_{};
};

}  // namespace mqtt
