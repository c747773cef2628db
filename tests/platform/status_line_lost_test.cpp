// The link-health line of a line that can tell bytes it never got (a site's
// line through a broker): the count after the errors, and a long path giving
// up its beginning so that the line keeps within 80 columns.
#include "platform/status_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace {

TEST(status_line_text, counts_lost_bytes_and_keeps_within_80_columns) {
    setenv("TZ", "UTC", 1);
    tzset();
    using namespace std::chrono;
    line::link_status up;
    up.path = "mqtt://127.0.0.1:41234/hilltop";
    up.last_byte = system_clock::time_point(hours(13) + minutes(5) + seconds(22));
    up.bytes_received = 123456;
    line::link_status lost = up;
    lost.lost_bytes = 57;
    line::link_status far = lost;
    far.path = "mqtts://broker.example.net:8883/hilltop";
    far.bytes_received = 123456789;
    far.lost_bytes = 1234567;
    line::link_status gone = far;
    gone.state = line::link_state::retrying;
    gone.lost_since = system_clock::time_point(hours(14));
    gone.last_failure = "bridge offline";
    line::link_status starting;
    starting.path = "tcp:ser2net.example.net:7001";
    starting.line = "9600 8N1";
    starting.state = line::link_state::connecting;
    line::link_status refused = starting;
    refused.last_failure = "connection refused";
    line::link_status ended;
    ended.path = "/dev/pts/7";
    ended.line = "9600 8N1";
    ended.state = line::link_state::given_up;
    ended.lost_since = gone.lost_since;
    ended.last_failure = "/dev/pts/7 is a pseudo-terminal";

    const struct {
        const line::link_status& status;
        const char* want;
    } table[] = {
        {up, "COM1 ....0.0.1:41234/hilltop  connected  last byte 13:05:22  rx 123456  errors 0"},
        {lost, "COM1 ...234/hilltop  connected  last byte 13:05:22  rx 123456  errors 0  lost 57"},
        {far, "COM1 ...top  connected  last byte 13:05:22  rx 123456789  errors 0  lost 1234567"},
        // The reason may run past the edge; the state and the time may not.
        {gone,
         "COM1 mqtts://broker.example.net:8883/hilltop  LOST since 14:00:00, retrying: bridge offline"},
        // Not had yet is not lost: no time of a loss.
        {starting, "COM1 tcp:ser2net.example.net:7001  9600 8N1  connecting"},
        {refused, "COM1 tcp:ser2net.example.net:7001  9600 8N1  connecting: connection refused"},
        {ended, "COM1 /dev/pts/7  9600 8N1  LOST since 14:00:00, not reopened: /dev/pts/7 is a pseudo-terminal"},
    };
    for (const auto& c : table) EXPECT_EQ(platform::status_line_text(1, c.status), c.want);
    for (const auto* s : {&up, &lost, &far}) EXPECT_EQ(platform::status_line_text(1, *s).size(), 80u);
}

}  // namespace
