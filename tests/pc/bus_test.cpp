// The I/O-port bus: decoding to the device that claims a port, and the PC's
// answer where nothing does.
#include <gtest/gtest.h>

#include <vector>

#include "pc/bus.h"
#include "pc/dos.h"
#include "pc/test_seams.h"

namespace {

TEST(bus, nothing_behind_a_port_reads_ff_and_takes_writes_without_effect) {
    pc::io_bus bus;
    EXPECT_EQ(bus.read(0x3F8), 0xFF);
    bus.write(0x3F8, 0x12);
    EXPECT_EQ(bus.read(0x3F8), 0xFF);
}

TEST(bus, a_device_sees_offsets_within_its_range_only) {
    pc::io_bus bus;
    std::vector<std::pair<int, int>> writes;
    bus.map(0x100, 4, [](std::uint16_t off) { return static_cast<std::uint8_t>(0xA0 + off); },
            [&](std::uint16_t off, std::uint8_t v) { writes.emplace_back(off, v); });
    bus.map(0x102, 8, [](std::uint16_t) { return std::uint8_t{0x55}; }, nullptr);  // overlaps: first claim wins
    EXPECT_EQ(bus.read(0x0FF), 0xFF);
    EXPECT_EQ(bus.read(0x100), 0xA0);
    EXPECT_EQ(bus.read(0x103), 0xA3);
    EXPECT_EQ(bus.read(0x104), 0x55);
    EXPECT_EQ(bus.read(0x10A), 0xFF);
    bus.write(0x102, 7);
    bus.write(0x104, 8);  // a device without a writer ignores it
    EXPECT_EQ(writes, (std::vector<std::pair<int, int>>{{2, 7}}));
}

class board : public ::testing::Test {
protected:
    void SetUp() override { pc::test::reset(); }
    void TearDown() override { pc::test::reset(); }
};

TEST_F(board, inp_and_outp_reach_the_machines_devices) {
    EXPECT_EQ(dos::inp(0x21), 0xB8);       // 8259 mask at power-on
    EXPECT_EQ(dos::inp(0x3F8 + 5), 0x60);  // COM1 LSR: transmitter empty
    EXPECT_EQ(dos::inp(0x2E8 + 2), 0x01);  // COM4 IIR: nothing pending
    EXPECT_EQ(dos::inp(0x378), 0xFF);      // no printer port
    EXPECT_EQ(dos::inp(0x3F8 + 8), 0xFF);  // just past COM1
    dos::outp(0x21, 0x5A);
    EXPECT_EQ(dos::inp(0x21), 0x5A);
    dos::outp(0x378, 0x00);
    EXPECT_EQ(dos::inp(0x378), 0xFF);
}

}  // namespace
