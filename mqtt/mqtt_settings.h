// How the site bridge reaches its MQTT broker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mqtt {

struct mqtt_will {
    std::string topic;
    std::string payload = "offline";
    int qos = 1;
    bool retain = true;
};

struct mqtt_settings {
    std::string host = "localhost";
    std::uint16_t port = 1883;
    bool tls = false;
    std::string ca_file;  // empty: the system's CA store
    std::string user;     // empty: no user name nor password sent
    std::string password;
    std::string client_id;  // empty: the library makes one up
    std::chrono::seconds keep_alive{30};
    // Said by the broker when the connection dies, and by a clean stop.
    std::optional<mqtt_will> will;

    // From the start of an attempt to its CONNACK.
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds retry_first{1000};
    std::chrono::milliseconds retry_max{30000};

    // QoS 1 messages on the wire awaiting their PUBACK.
    std::uint16_t max_inflight = 20;
    // Messages handed to the library and not yet sent (QoS 0) or acknowledged
    // (QoS 1); beyond this publish drops.
    std::size_t max_held = 256;
};

}  // namespace mqtt
