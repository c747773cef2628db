/*
 * Wraps a libmosquitto client whose network thread fills the lists that the test thread waits on.
 * The constructor connects, on_connect then asks for the subscription, and on_subscribe releases
 * the constructor. From there the callbacks append messages and acknowledged ids under mu_ and
 * notify cv_, and the waiting methods recheck their condition when woken. Messages are kept for
 * the object's whole life, so a wait also succeeds on one that came before it.
 */
#include "tests/support/mqtt_subscriber.h"

#include <mosquitto.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace mqtt::test {

using namespace std::chrono_literals;

mqtt_subscriber::mqtt_subscriber(std::uint16_t port, const std::string& filter, const std::string& user,
                                 const std::string& password)
    : filter_(filter) {
    mosquitto_lib_init();
    // A null id makes the library generate one, which requires the clean session asked for by
    // true. The this pointer comes back as the callbacks' self argument.
    m_ = mosquitto_new(nullptr, true, this);
    if (!m_) throw std::runtime_error("mosquitto_new failed");
    mosquitto_connect_callback_set(m_, on_connect);
    mosquitto_subscribe_callback_set(m_, on_subscribe);
    mosquitto_publish_callback_set(m_, [](mosquitto*, void* self, int mid) {
        auto* s = static_cast<mqtt_subscriber*>(self);
        std::lock_guard lock(s->mu_);
        s->acknowledged_.push_back(mid);
        s->cv_.notify_all();
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
        auto* s = static_cast<mqtt_subscriber*>(self);
        // Copied because the library frees msg after the callback returns. A message without
        // payload leaves an empty string.
        received r{msg->topic, {}, msg->retain};
        if (msg->payloadlen > 0) r.payload.assign(static_cast<const char*>(msg->payload), msg->payloadlen);
        std::lock_guard lock(s->mu_);
        s->got_.push_back(std::move(r));
        s->cv_.notify_all();
    });
    if (!user.empty()) mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
    if (mosquitto_connect(m_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(m_);
        throw std::runtime_error("the subscriber cannot connect to port " + std::to_string(port));
    }
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [this] { return subscribed_ || refused_; }) || refused_) {
        // Stopping the network thread with mu_ held could deadlock, as a callback may be waiting
        // for the lock.
        lock.unlock();
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
        throw std::runtime_error("the subscriber got no SUBACK on " + filter);
    }
}

mqtt_subscriber::~mqtt_subscriber() {
    // Disconnecting first lets the network thread finish, since loop_stop without force waits for
    // it; only then can the client be freed.
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
}

void mqtt_subscriber::on_connect(mosquitto* m, void* self, int rc) {
    auto* s = static_cast<mqtt_subscriber*>(self);
    if (rc != 0) {
        std::lock_guard lock(s->mu_);
        s->refused_ = rc;
        s->cv_.notify_all();
        return;
    }
    // Subscribing here rather than in the constructor also renews the subscription when the
    // library reconnects, as a clean session keeps none.
    mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 1);
}

void mqtt_subscriber::on_subscribe(mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<mqtt_subscriber*>(self);
    std::lock_guard lock(s->mu_);
    s->subscribed_ = true;
    s->cv_.notify_all();
}

std::vector<received> mqtt_subscriber::messages() const {
    // Returns a copy, so the caller can walk it while the network thread goes on adding.
    std::lock_guard lock(mu_);
    return got_;
}

std::vector<received> mqtt_subscriber::on(const std::string& topic) const {
    std::vector<received> out;
    for (auto& r : messages()) {
        if (r.topic == topic) out.push_back(r);
    }
    return out;
}

bool mqtt_subscriber::wait_for(const std::function<bool(const received&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // pred runs with mu_ held, so it must not call methods of this subscriber that lock it, such
    // as messages().
    return cv_.wait_for(lock, timeout, [&] {
        for (const auto& r : got_) {
            if (pred(r)) return true;
        }
        return false;
    });
}

bool mqtt_subscriber::wait_for(const std::string& topic, const std::string& payload,
                               std::chrono::milliseconds timeout) const {
    return wait_for([&](const received& r) { return r.topic == topic && r.payload == payload; }, timeout);
}

bool mqtt_subscriber::wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Counts from construction: with two messages in and n at 3, one more ends the wait.
    return cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
}

bool mqtt_subscriber::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    // True means the library took the message, not that the broker has it.
    return mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                             retain) == MOSQ_ERR_SUCCESS;
}

bool mqtt_subscriber::publish_acknowledged(const std::string& topic, const std::string& payload, bool retain) {
    int mid = 0;
    // Under the lock, so that the acknowledgement cannot come before mid is known.
    std::unique_lock lock(mu_);
    if (mosquitto_publish(m_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain) !=
        MOSQ_ERR_SUCCESS)
        return false;
    // The wait releases mu_ so the publish callback can record ids. Other publishes add theirs as
    // well, hence the search for mid.
    return cv_.wait_for(lock, 5s, [&] {
        return std::find(acknowledged_.begin(), acknowledged_.end(), mid) != acknowledged_.end();
    });
}

std::optional<received> retained_on(std::uint16_t port, const std::string& topic, const std::string& user,
                                    const std::string& password) {
    mqtt_subscriber s(port, topic, user, password);
    // The broker sends what it retains right after the SUBACK.
    if (!s.wait_for([&](const received& r) { return r.topic == topic; }, 300ms)) return std::nullopt;
    // front() has an element, because the wait just saw a match and messages are never removed.
    return s.on(topic).front();
}

}  // namespace mqtt::test
