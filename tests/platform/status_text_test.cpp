// The text of the link-health line under the PC's screen.
#include "platform/status_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace {

// Builds each state by copying an earlier one and changing a few fields, so a row differs from its
// parent just in what it is there to show. The rows pin which parts give way to others, and which
// fall out when empty.
TEST(status_line_text, says_the_state_its_times_and_the_counts) {
    // The expected clock times are written for UTC; in the host's own zone 13:05:22 could print as
    // another hour.
    setenv("TZ", "UTC", 1);
    tzset();
    using namespace std::chrono;
    const auto at = [](int h, int m, int sec) { return system_clock::time_point(hours(h) + minutes(m) + seconds(sec)); };
    line::link_status fresh;
    fresh.path = "/dev/ttyUSB0";
    fresh.line = "9600 8N1";
    line::link_status busy = fresh;
    busy.last_byte = at(13, 5, 22);
    busy.bytes_received = 123456;
    // Four different counts, so that the total of 10 (1 + 2 + 3 + 4) comes out wrong if one is
    // left out or taken twice.
    busy.parity_errors = 1;
    busy.framing_errors = 2;
    busy.breaks = 3;
    busy.overruns = 4;
    line::link_status lost = busy;
    lost.state = line::link_state::lost;
    lost.lost_since = at(23, 59, 1);
    line::link_status retrying = lost;
    retrying.state = line::link_state::retrying;
    retrying.last_failure = "cannot open /dev/ttyUSB0: No such file or directory";
    line::link_status unprogrammed;
    unprogrammed.path = "tcp:controller:4001";
    line::link_status nobody;
    nobody.path = "mqtt://broker/Hilltop";
    // A note stands where "connected" would. With the full path this row would take 92 columns, so
    // 21 characters shrink to 9: three dots and the last six, which makes 80.
    nobody.note = "no bridge publishes site Hilltop";
    line::link_status quiet = busy;
    quiet.path = "mqtt://broker/hilltop";
    quiet.line.clear();
    quiet.note = "bridge online, sends nothing";

    const struct {
        int com;
        const line::link_status& status;
        const char* want;
    } table[] = {
        {1, fresh, "COM1 /dev/ttyUSB0  9600 8N1  connected  last byte none  rx 0  errors 0"},
        {2, busy, "COM2 /dev/ttyUSB0  9600 8N1  connected  last byte 13:05:22  rx 123456  errors 10"},
        {1, lost, "COM1 /dev/ttyUSB0  9600 8N1  LOST since 23:59:01  rx 123456  errors 10"},
        {1, retrying,
         "COM1 /dev/ttyUSB0  9600 8N1  LOST since 23:59:01, retrying: cannot open /dev/ttyUSB0: No such file or "
         "directory"},
        {4, unprogrammed, "COM4 tcp:controller:4001  connected  last byte none  rx 0  errors 0"},
        {1, nobody, "COM1 ...illtop  no bridge publishes site Hilltop  last byte none  rx 0  errors 0"},
        {1, quiet,
         "COM1 mqtt://broker/hilltop  bridge online, sends nothing  last byte 13:05:22  rx 123456  errors 10"},
    };
    for (const auto& c : table) EXPECT_EQ(platform::status_line_text(c.com, c.status), c.want);
    // This text is exactly 80 columns, the longest that needs no cut.
    EXPECT_LE(platform::status_line_text(1, busy).size(), 80u);
}

}  // namespace
