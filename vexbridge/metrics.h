// The site's figures in the Prometheus text format, and the HTTP endpoint
// that serves them at /metrics from the one loop of the process.
//
// Every metric carries site="SITE"; lamp="COR Main" is the panel's label,
// path is main, link_1 or link_2:
//   vexmon_lamp_on{lamp}                      1 lit, 0 dark; only lamps received
//   vexmon_lamp_transitions_total{lamp}       changes since the start
//   vexmon_lamp_on_seconds_total{lamp}        time lit since the start
//   vexmon_keyups_total{path}, vexmon_kerchunks_total{path},
//   vexmon_timeouts_total{path}, vexmon_receive_seconds_total{path},
//   vexmon_transmit_seconds_total{path}       since the start
//   vexmon_dtmf_digits_total
//   vexmon_frame_errors_total{kind}           missing_bracket, missing_brace
//   vexmon_line_up                            1 while the line delivers
//   vexmon_line_received_bytes_total
//   vexmon_line_errors_total{kind}            framing, parity, overrun, break;
//                                             only for a device that counts them
//   vexmon_line_reconnects_total
//   vexmon_status_frames_total                status frames since the start; 0 from
//                                             the start, so silence has a series
//   vexmon_last_status_frame_timestamp_seconds  Unix time; absent before the first
//   vexmon_mqtt_connected                     1 while connected; only with a broker
//   vexmon_event_log_up                       with --events: 0 once a write failed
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

#include "line/link_status.h"
#include "status/activity.h"
#include "status/model.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace vexbridge {

struct metrics_source {
    std::string site;
    const status::model* model = nullptr;
    status::activity* activity = nullptr;
    const line::link_status* link = nullptr;  // nullptr: the line not open yet
    std::uint64_t bytes = 0;
    std::uint64_t reconnects = 0;
    std::optional<bool> mqtt_connected;  // nullopt: no broker asked for
    std::optional<bool> event_log_up;    // nullopt: no event log
};

std::string metrics_text(const metrics_source& src, status::stamp now);

// ADDR:PORT or [ADDR6]:PORT; nullopt with the reason for anything else.
struct listen_address {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<listen_address> parse_listen_address(const std::string& text, std::string& reason);

class metrics_server {
public:
    using source_fn = std::function<metrics_source()>;
    // Connections at once; far above what a local user can hold open to shut
    // the figures out (see start).
    static constexpr unsigned connection_limit = 4096;
    // From its accept or its previous answer, a connection has this long to
    // complete a request before it is closed.
    static constexpr std::chrono::seconds request_deadline{2};

    // Listening once this returns; nullptr with the reason (address in use...).
    static std::unique_ptr<metrics_server> start(const listen_address& at, source_fn source, std::string& reason);
    ~metrics_server();
    metrics_server(const metrics_server&) = delete;
    metrics_server& operator=(const metrics_server&) = delete;

    std::uint16_t port() const { return port_; }
    // When the server's own timeouts need a turn of the loop; nullopt for none.
    std::optional<std::chrono::steady_clock::time_point> next_deadline() const;
    // Runs what is due without waiting.
    void run();
    // Connections open now.
    std::size_t connections() const { return due_.size(); }

private:
    using clock = std::chrono::steady_clock;
    metrics_server() = default;
    friend struct metrics_callbacks;
    void set_due(MHD_Connection* c, std::optional<clock::time_point> at);
    void close_overdue();

    MHD_Daemon* daemon_ = nullptr;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    source_fn source_;
    // Each open connection's deadline, and the deadlines in order; a
    // connection already shut down has none.
    std::map<MHD_Connection*, std::optional<clock::time_point>> due_;
    std::set<std::pair<clock::time_point, MHD_Connection*>> deadlines_;
};

}  // namespace vexbridge
