// A second MQTT connection for tests, on libmosquitto's own thread: it
// collects what arrives under a topic filter, with the retain flag each
// message came with, and can publish as another client would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;

namespace mqtt::test {

struct received {
    std::string topic;
    std::string payload;
    bool retained;
};

class mqtt_subscriber {
  public:
    // Connects to 127.0.0.1:port and returns once the subscription holds, so
    // anything published after this is seen.
    mqtt_subscriber(std::uint16_t port, const std::string& filter, const std::string& user = {},
                    const std::string& password = {});
    ~mqtt_subscriber();
    mqtt_subscriber(const mqtt_subscriber&) = delete;
    mqtt_subscriber& operator=(const mqtt_subscriber&) = delete;

    std::vector<received> messages() const;
    std::vector<received> on(const std::string& topic) const;
    // Waits until a message that pred accepts has arrived.
    bool wait_for(const std::function<bool(const received&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_for(const std::string& topic, const std::string& payload,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until at least n messages have arrived.
    bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    // At QoS 1, and returns once the broker acknowledged it: whatever the
    // broker did with it (passed it on, or dropped it by its ACL) is done.
    bool publish_acknowledged(const std::string& topic, const std::string& payload, bool retain = false);

  private:
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);

    mosquitto* m_ = nullptr;
    std::string filter_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<received> got_;
    bool subscribed_ = false;
    std::vector<int> acknowledged_;
    int refused_ = 0;
};

// What a subscriber arriving now gets as retained on topic, if anything.
std::optional<received> retained_on(std::uint16_t port, const std::string& topic, const std::string& user = {},
                                    const std::string& password = {});

}  // namespace mqtt::test
