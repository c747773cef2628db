// What a client subscribing now to everything gets as retained: the broker
// sends a subscription's retained messages before anything published after
// its SUBACK, so a marker published once subscribed ends them.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "tests/support/mqtt_subscriber.h"

namespace e2e {

inline std::map<std::string, std::string> retained_snapshot(std::uint16_t port, const std::string& user = {},
                                                            const std::string& password = {}) {
    static std::atomic<int> markers{0};
    mqtt::test::mqtt_subscriber s(port, "#", user, password);
    const std::string marker = "vexmon-test/marker/" + std::to_string(::getpid()) + "/" + std::to_string(++markers);
    if (!s.publish(marker, "end", 1, false) ||
        !s.wait_for([&](const mqtt::test::received& r) { return r.topic == marker; }, std::chrono::seconds(10)))
        throw std::runtime_error("the snapshot's marker never came back");
    std::map<std::string, std::string> out;
    for (const auto& r : s.messages()) {
        if (r.topic == marker) break;
        if (r.retained) out[r.topic] = r.payload;
    }
    return out;
}

// The retained payload on topic, or "" when there is none.
inline std::string retained_value(std::uint16_t port, const std::string& topic, const std::string& user = {},
                                  const std::string& password = {}) {
    const auto all = retained_snapshot(port, user, password);
    const auto it = all.find(topic);
    return it == all.end() ? "" : it->second;
}

}  // namespace e2e
