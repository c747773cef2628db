// What the user is told about COM n's device, and where that device comes from.
#include "line/host_serial_reason.h"
#include "platform/com_lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using line::open_step;

// Checks which device path stands for a COM number, and what the user is told when opening a
// device fails. Each case gives a path, the step that failed and its errno, with fragments the
// sentence must contain, which leaves the rest of the wording free. The environment outlives a
// test, so each test unsets the variables it has set.
struct reason_case {
    const char* path;
    open_step step;
    int err;
    std::vector<std::string> says;
};

TEST(open_failure_reason, names_the_device_and_what_to_do) {
    platform::wire_com_ports();
    ::unsetenv("VEXMON_COM2");
    ::setenv("VEXMON_COM3", "/dev/ttyUSB7", 1);
    // The path decides the advice. /dev/ttyS1 is the default of COM2, whose variable is unset, so
    // the user is told to set it; /dev/ttyUSB7 came from VEXMON_COM3, so that one is to be
    // checked; a path of no port gets the general VEXMON_COMn. The step matters too: EIO on open
    // points to missing hardware, on settings to a refusal.
    const reason_case cases[] = {
        {"/dev/ttyS1", open_step::open, ENOENT, {"does not exist", "set VEXMON_COM2 to the device", "/dev/ttyUSB0"}},
        {"/dev/ttyUSB7", open_step::open, ENOENT, {"does not exist", "check VEXMON_COM3"}},
        {"/dev/other", open_step::open, ENODEV, {"does not exist", "VEXMON_COMn"}},
        {"/dev/vexmon-missing", open_step::open, EACCES, {"permission denied", "dialout", "log in again"}},
        {"/dev/ttyS0", open_step::open, EBUSY, {"in use"}},
        {"/dev/ttyS0", open_step::open, EIO, {"Input/output error", "no port hardware", "VEXMON_COM1"}},
        {"/dev/ttyS0", open_step::open, EMFILE, {"cannot be opened", "Too many open files"}},
        {"/dev/ttyS0", open_step::lock, EWOULDBLOCK, {"in use"}},
        {"/dev/ttyS0", open_step::lock, ENOLCK, {"cannot be locked"}},
        {"/dev/null", open_step::settings, ENOTTY, {"is not a terminal device", "VEXMON_COMn"}},
        {"/dev/ttyS0", open_step::settings, EIO, {"does not take serial settings", "Input/output error"}},
        {"/dev/pts/9", open_step::hang_up, 0, {"hang-up"}},
    };
    for (const auto& c : cases) {
        std::string reason = line::open_failure_reason(c.path, c.step, c.err);
        SCOPED_TRACE(reason);
        EXPECT_NE(reason.find(c.path), std::string::npos);
        for (const auto& s : c.says) EXPECT_NE(reason.find(s), std::string::npos) << s;
    }
    ::unsetenv("VEXMON_COM3");
}

TEST(com_device_path, environment_names_the_device_else_the_linux_port) {
    ::unsetenv("VEXMON_COM1");
    ::unsetenv("VEXMON_COM4");
    // COM numbers count from 1 and the Linux ports from 0.
    EXPECT_EQ(platform::com_device_path(1), "/dev/ttyS0");
    EXPECT_EQ(platform::com_device_path(4), "/dev/ttyS3");
    ::setenv("VEXMON_COM4", "/dev/ttyUSB0", 1);
    EXPECT_EQ(platform::com_device_path(4), "/dev/ttyUSB0");
    EXPECT_EQ(platform::com_device_path(1), "/dev/ttyS0");
    ::setenv("VEXMON_COM4", "", 1);
    EXPECT_EQ(platform::com_device_path(4), "/dev/ttyS3");
    ::unsetenv("VEXMON_COM4");
}

}  // namespace
