// vexbridge's HTTP listener, served from the one loop of the process:
// /metrics (metrics.h) and, with a web feed, the live page: / with its
// script and styles, /state, /events and the vendored MQTT client for the
// page's broker route.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "vexbridge/metrics.h"
#include "vexbridge/web_feed.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace vexbridge {

// ADDR:PORT or [ADDR6]:PORT; nullopt with the reason for anything else,
// naming the option as the user gave it.
struct listen_address {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<listen_address> parse_listen_address(const std::string& text, std::string& reason,
                                                   const std::string& option = "--http");

struct http_content {
    std::function<metrics_source()> metrics;
    web_feed* web = nullptr;  // nullptr: /metrics only
    unsigned max_streams = 32;
    std::string option = "--http";  // for messages
};

class http_server {
public:
    // Connections at once; far above what a local user can hold open to shut
    // the figures out (see start).
    static constexpr unsigned connection_limit = 4096;
    // From its accept or its previous answer, a connection has this long to
    // complete a request before it is closed; an /events stream is exempt
    // once its request is complete, but libmicrohttpd closes one that has
    // taken nothing of what is due to it for as long.
    static constexpr std::chrono::seconds request_deadline{2};
    // A stream with nothing to say says a comment this often, so that a page
    // notices a bridge that has gone.
    static constexpr std::chrono::seconds stream_keepalive{15};
    // Streams are woken for news at most this often.
    static constexpr std::chrono::milliseconds stream_pace{20};

    // Listening once this returns; nullptr with the reason (address in use...).
    static std::unique_ptr<http_server> start(const listen_address& at, http_content content, std::string& reason);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    std::uint16_t port() const { return port_; }
    // When the server's own timeouts need a turn of the loop; nullopt for none.
    std::optional<std::chrono::steady_clock::time_point> next_deadline() const;
    // Runs what is due without waiting.
    void run();
    // Connections open now, and /events streams among them.
    std::size_t connections() const { return due_.size(); }
    std::size_t streams() const { return streams_.size(); }

private:
    using clock = std::chrono::steady_clock;
    struct stream;
    http_server() = default;
    friend struct http_callbacks;
    void set_due(MHD_Connection* c, std::optional<clock::time_point> at);
    void close_overdue();
    void note_news();
    void wake_streams(bool all);

    MHD_Daemon* daemon_ = nullptr;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    http_content content_;
    std::string page_;  // the page with the panel's layout in it
    // Each open connection's deadline, and the deadlines in order; a
    // connection already shut down has none.
    std::map<MHD_Connection*, std::optional<clock::time_point>> due_;
    std::set<std::pair<clock::time_point, MHD_Connection*>> deadlines_;
    std::set<stream*> streams_;
    bool news_ = false;  // events the streams have not been woken for
    clock::time_point woken_{};
};

}  // namespace vexbridge
