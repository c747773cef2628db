// The site's figures in the Prometheus text format, served at /metrics by
// the bridge's HTTP listener (http_server.h).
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
#include <optional>
#include <string>

#include "line/link_status.h"
#include "status/activity.h"
#include "status/model.h"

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

}  // namespace vexbridge
