// The site bridge's MQTT connection, driven from its owner's loop.
//
// The owner waits on socket() (readable always, writable while want_write();
// the hooks say when either changes), calls on_readable() and on_writable()
// when it is, and tick() whenever next_deadline() has come (the deadline hook
// says when it moves). While connected that is the keep-alive's moment: a
// quiet connection wakes its owner once a keep-alive period. Nothing here
// blocks that loop: the connect runs on a helper thread and the session comes
// back through post.
//
// Callbacks run on the loop's thread, from inside the client's own calls but
// never from inside the library's, so what they publish is written at once.
// They may publish and subscribe but must not stop or destroy the client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/connect_attempt.h"
#include "mqtt/loop_hooks.h"
#include "mqtt/mqtt_settings.h"

struct mosquitto_message;

namespace mqtt {

enum class mqtt_state {
    stopped,     // not started, or stopped
    waiting,     // for the next attempt, after a failure
    connecting,  // from the attempt's start to its CONNACK
    connected,
};
const char* to_string(mqtt_state s);

struct mqtt_events {
    // After every accepted CONNACK: the time to say "online" and the state.
    std::function<void()> on_connected;
    // Every change of state; reason says why a connection failed or ended.
    std::function<void(mqtt_state, const std::string& reason)> on_state;
    std::function<void(const std::string& topic, const std::string& payload, bool retained)> on_message;
};

struct mqtt_counters {
    std::uint64_t connects = 0;         // accepted CONNACKs
    std::uint64_t published = 0;        // handed to the library
    std::uint64_t refused_offline = 0;  // publish while not connected
    std::uint64_t dropped_full = 0;     // publish while max_held were held
    std::uint64_t lost = 0;             // held when a connection ended
};

class mqtt_client {
  public:
    using clock = std::chrono::steady_clock;
    using now_fn = std::function<clock::time_point()>;

    mqtt_client(mqtt_settings settings, loop_hooks hooks, mqtt_events events, now_fn now = clock::now);
    // Drops the connection without a word: the broker says the will.
    ~mqtt_client();
    mqtt_client(const mqtt_client&) = delete;
    mqtt_client& operator=(const mqtt_client&) = delete;

    // The first attempt starts at once; later ones follow the backoff.
    void start();
    // Says the will on purpose (retained "offline"), then disconnects, driving
    // the socket itself for at most timeout. True when both went out in time;
    // false as well when it was not connected.
    // Any attempt under way is abandoned; the client can be started again.
    bool stop(std::chrono::milliseconds timeout);

    // False, and nothing handed to the library, unless connected and fewer
    // than max_held messages are held.
    bool publish(std::string_view topic, std::string_view payload, int qos, bool retain);
    // A pass of the owner's loop that may publish several messages: what is
    // published until send_gathered() leaves in as few TCP segments as it
    // fills (TCP_CORK), rather than one each. The library still makes one
    // write per message. send_gathered() before the owner waits.
    void gather_writes();
    void send_gathered();
    // Kept, and made again after every connect. False for a malformed filter.
    bool subscribe(const std::string& topic_filter, int qos);

    int socket() const { return watched_fd_; }
    bool want_write() const;
    void on_readable();
    void on_writable();
    void tick();
    // When tick must run next; time_point::max() when there is nothing to do.
    clock::time_point next_deadline() const;

    mqtt_state state() const { return state_; }
    // Why the latest attempt or connection failed; kept after a reconnect.
    const std::string& last_error() const { return last_error_; }
    const mqtt_counters& counters() const { return counters_; }
    // Messages the library holds for the current connection.
    std::size_t held() const { return held_; }
    // The delay before the next attempt, if the current one fails.
    std::chrono::milliseconds next_retry_delay() const;

  private:
    struct subscription {
        std::string filter;
        int qos;
    };
    struct message {
        std::string topic;
        std::string payload;
        bool retained;
    };
    struct call;

    void launch();
    void attempt_done(connect_attempt::outcome o);
    void abandon_attempt();
    void retry_later(const std::string& reason);
    void end_session(const std::string& reason);
    void drop_session();
    bool farewell(std::chrono::milliseconds timeout);
    bool pump_until(const std::function<bool()>& done, clock::time_point until);
    void after_call(int rc);
    void settle();
    void report();
    void sync_watch();
    void announce();
    clock::time_point alive_deadline() const;
    void set_state(mqtt_state s, const std::string& reason);
    std::string describe(int rc) const;
    std::string where() const;

    static void on_connect_cb(mosquitto*, void* self, int rc);
    static void on_publish_cb(mosquitto*, void* self, int mid);
    static void on_message_cb(mosquitto*, void* self, const ::mosquitto_message* msg);

    mqtt_settings settings_;
    loop_hooks hooks_;
    mqtt_events events_;
    now_fn now_;

    mqtt_state state_ = mqtt_state::stopped;
    std::string last_error_;
    mqtt_counters counters_;
    std::vector<subscription> subscriptions_;

    std::shared_ptr<connect_attempt> attempt_;
    mosquitto_ptr session_;
    int watched_fd_ = -1;
    bool watched_write_ = false;

    clock::time_point attempt_deadline_{};
    clock::time_point retry_at_{};
    // The last packet in and out, as far as the calls into the library tell:
    // never earlier than the library's own, so at alive_deadline() its
    // keep-alive check is due.
    clock::time_point last_in_{};
    clock::time_point last_out_{};
    bool wrote_in_read_ = false;  // a read that may have answered, or sent what was queued
    clock::time_point connected_at_{};
    unsigned failures_ = 0;  // attempts failed in a row, for the backoff

    std::size_t held_ = 0;
    int depth_ = 0;          // nesting of calls into the client
    std::string broken_;     // why the session must end, once the calls unwind
    int refused_ = 0;        // the CONNACK's refusal code
    bool accepted_ = false;  // a CONNACK let us in, not yet acted on
    std::vector<message> arrived_;  // not yet handed to on_message
    bool gathering_ = false;
    int corked_fd_ = -1;     // the socket held corked, until send_gathered
    int stop_mid_ = -1;      // the will said by stop, until it is out
    bool stop_said_ = false;
};

}  // namespace mqtt
