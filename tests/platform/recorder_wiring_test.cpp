// VEXMON_RECORD at the port: what the driver reads is what the file holds,
// and a recording that cannot be had is a port that does not open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pc/cpu.h"
#include "platform/com_lines.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "host/reasons.h"
#include "line/recorder.h"
#include "pc/test_seams.h"
#include "serial/comm.h"
#include "tests/support/e2e_program.h"
#include "tests/support/fake_serial.h"

namespace {

// Opens a COM port over a fake serial host and checks that a recording holds what the driver read,
// or that the port stays closed. SetUp puts in an opener that counts its calls and hands out the
// fake's connection, so the count shows whether a device was reached. TearDown unsets the variable
// and resets the machine before it removes the directory that held the recording.
class recorder_wiring : public ::testing::Test {
protected:
    void SetUp() override {
        pc::test::reset();
        // Drops reasons left by earlier tests, which would upset the count of one below.
        host::take_reasons();
        platform::wire_com_ports([this](int, std::string&) {
            ++opened;
            return host.connect();
        });
    }
    void TearDown() override {
        ::unsetenv("VEXMON_RECORD");
        pc::test::reset();
        std::filesystem::remove_all(dir);
    }

    pc::test::fake_serial host;
    int opened = 0;
    std::string dir = e2e::make_temp_dir();
};

std::string drain(int port) {
    std::string taken;
    // Only three empty passes in a row end the loop, as one may just mean that bytes are still on
    // their way.
    for (int idle = 0; idle < 3;) {
        pc::interrupt_point();
        std::int16_t c;
        bool any = false;
        // The 16-bit result keeps the byte 0xFF, read as 255, apart from the -1 for nothing
        // waiting.
        while ((c = dos::ux_get(port)) != -1) {
            taken += static_cast<char>(c);
            any = true;
        }
        idle = any ? 0 : idle + 1;
    }
    return taken;
}

TEST_F(recorder_wiring, the_file_holds_what_the_driver_read) {
    const std::string path = dir + "/line.rec";
    ::setenv("VEXMON_RECORD", path.c_str(), 1);
    ASSERT_EQ(dos::comm_opn(1, 9600, 0, 3, 0, 256, 256, 1), 1);
    std::string stream = "[0123456789ABCD]\r\n{05}";
    // Covers all 256 byte values, then 0 to 43 again.
    for (int i = 0; i < 300; ++i) stream += static_cast<char>(i % 256);
    host.queue(stream);
    EXPECT_EQ(drain(1), stream);
    ASSERT_EQ(dos::comm_close(1, 1), 0);

    std::ifstream f(path, std::ios::binary);
    std::string line, recorded;
    ASSERT_TRUE(std::getline(f, line));
    // The local string does not hide the namespace of the same name, because a lookup before ::
    // passes over variables.
    EXPECT_EQ(line, line::recording::header);
    while (std::getline(f, line)) {
        // getline returns text with eof set only when the last line lacks its newline.
        ASSERT_FALSE(f.eof()) << "a line without its newline: " << line;
        line::recording::chunk c;
        if (line::recording::parse_line(line, c) != line::recording::line_kind::chunk) continue;
        for (const auto& b : c.bytes) recorded += static_cast<char>(b.value);
    }
    EXPECT_TRUE(recorded == stream) << recorded.size() << " bytes recorded of " << stream.size();
}

TEST_F(recorder_wiring, a_recording_that_cannot_be_had_keeps_the_port_closed) {
    ::setenv("VEXMON_RECORD", dir.c_str(), 1);
    EXPECT_EQ(dos::com_device_open(1), -1);
    EXPECT_EQ(opened, 0);  // the device is not even touched
    EXPECT_EQ(pc::attached_line(1), nullptr);
    const auto reasons = host::take_reasons();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_NE(reasons[0].find("'" + dir + "'"), std::string::npos) << reasons[0];
    EXPECT_NE(reasons[0].find("directory"), std::string::npos) << reasons[0];

    ::unsetenv("VEXMON_RECORD");
    // The same port opens once the variable is gone, so the refusal left nothing behind.
    EXPECT_EQ(dos::com_device_open(1), 1);
    EXPECT_EQ(opened, 1);
    dos::com_device_close(1);
}

}  // namespace
