// What vexbridge publishes, as text: topics under vexmon/SITE/, the JSON of
// the activity and line topics, and Home Assistant's discovery configs.
//
// activity/PATH (retained):
//   {"state":"receiving","rx_since":"2026-12-24T14:02:11.123Z","tx_since":null,
//    "today":{"keyups":12,"kerchunks":3,"timeouts":0,"receive_seconds":754.2,"transmit_seconds":1201.0},
//    "total":{...the same, since the start...},
//    "last_heard":{"t":"2026-12-24T14:01:50.000Z","seconds":7.1},"day":"2026-12-24",
//    "hours":{"receive_seconds":[0,...24 whole seconds by local hour],"transmit_seconds":[...]}}
//   state is "idle", "receiving", "transmitting" or "receiving+transmitting".
// line (retained):
//   {"state":"up","path":"/dev/ttyUSB0","bytes":123456,"framing":0,"parity":0,
//    "overrun":0,"break":0,"reconnects":1,"last_byte":"…","lost_since":null,"reason":null}
//   state is "up", "lost" (since lost_since, reason why), "connecting" (a network port's first
//   connect not made yet; reason why, once one failed) or "absent" (never opened yet).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "line/link_status.h"
#include "line/site_topics.h"
#include "status/activity.h"
#include "status/lamps.h"

namespace vexbridge {

// A discovery prefix with its empty levels dropped: "homeassistant/" and
// "/homeassistant" are "homeassistant".
std::string normal_prefix(std::string_view given);

// The bridge's own topics beside those it shares with the viewers.
struct topics : line::site_topics {
    explicit topics(std::string site, std::string discovery_prefix = "homeassistant");
    std::string discovery;
    std::string lamp(int index) const;
    std::string dtmf() const { return prefix + "/dtmf"; }
    std::string activity(int path) const;
    std::string line() const { return prefix + "/line"; }
    std::string discovery_status() const { return discovery + "/status"; }
    // Retained: the JSON list of the retained topics the last run published,
    // so the next one clears those it no longer does (publisher.h).
    std::string record() const { return prefix + "/published"; }
    // Beside the record, private to one connection: see publisher::on_connected.
    std::string record_marker(std::string_view nonce) const { return record() + "/" + std::string(nonce); }
    // A topic only this site publishes: under its prefix, or a discovery
    // config of its node under any prefix. What a record names is cleared
    // only if this says so, so a record that was tampered with or belongs to
    // another site touches nothing else.
    bool owns(std::string_view topic) const;
};

// Renders "online" only for a line that is up: lost, absent and anything
// unforeseen count as down.
inline constexpr const char* line_availability_template =
    "{{ 'online' if value_json.state == 'up' else 'offline' }}";

std::string activity_json(const status::path_figures& f, const status::day_span& day);

struct line_health {
    std::string path;
    bool opened = false;  // at least once
    const line::link_status* link = nullptr;
    std::uint64_t bytes = 0;
    std::uint64_t reconnects = 0;
};
std::string line_json(const line_health& h);

std::string dtmf_json(char shown, std::chrono::system_clock::time_point at);

struct discovery_message {
    std::string topic;
    std::string payload;
};
// The entity id asked of Home Assistant for an entity when it is first
// registered (default_entity_id): "binary_sensor.vexmon_SITE_cor_main".
std::string entity_id(const topics& t, std::string_view component, std::string_view object);

// Every config: a binary_sensor per lamp not skipped, the counters' sensors,
// the line's state, and the DTMF event entity when digits are published.
// All but the line's own sensor are available only while the bridge is
// online and the line up.
std::vector<discovery_message> discovery_messages(const topics& t, const status::lamp_set& skip, bool dtmf);

}  // namespace vexbridge
