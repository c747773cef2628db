// A broker connection made off the loop's thread. libmosquitto's connect
// resolves the name, connects the socket and starts TLS in one blocking call,
// so that call runs on a short-lived thread of its own, which hands the
// session back to the loop through post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mqtt/loop_hooks.h"

struct mosquitto;

namespace mqtt {

struct mosquitto_deleter {
    void operator()(mosquitto* m) const;
};
using mosquitto_ptr = std::unique_ptr<mosquitto, mosquitto_deleter>;

class connect_attempt {
  public:
    struct outcome {
        mosquitto_ptr session;  // connected, CONNECT sent or queued; null on failure
        std::string error;
    };
    using done_fn = std::function<void(outcome)>;

    // done runs on the loop's thread, unless the attempt is abandoned first.
    // Null when no thread could be started.
    static std::shared_ptr<connect_attempt> launch(mosquitto_ptr session, std::string host, std::uint16_t port,
                                                   int keep_alive, std::function<void(task)> post, done_fn done);

    // From the loop's thread: done will not run. The thread, which cannot be
    // interrupted in its connect, finishes on its own and frees the session.
    void abandon();

    // Helper threads of every attempt still running, abandoned ones included.
    static int running();

  private:
    static void start_thread(const std::shared_ptr<connect_attempt>& a, mosquitto_ptr session, std::string host,
                             std::uint16_t port, int keep_alive);
    static void finish(const std::shared_ptr<connect_attempt>& self, outcome o);

    std::mutex m_;
    bool over_ = false;  // abandoned, or done already called
    done_fn done_;
    std::function<void(task)> post_;
};

}  // namespace mqtt
