// A fresh PC with a fake host device behind each COM port, the driver's state
// as at program start, and the bus record to check register sequences with.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pc/bus.h"
#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "pc/test_seams.h"
#include "serial/comm.h"
#include "tests/support/fake_serial.h"

namespace serial_test {

class serial_machine : public ::testing::Test {
protected:
    void SetUp() override {
        pc::test::reset();
        dos::closeall_set = 0;
        for (auto* p : dos::ports) ASSERT_EQ(p, nullptr) << "a port left open by an earlier test";
        pc::set_com_opener([this](int com, std::string& reason) -> std::unique_ptr<line::host_line> {
            if (!present[com - 1]) {
                reason = "COM" + std::to_string(com) + ": no such device";
                return nullptr;
            }
            return host[com - 1].connect();
        });
    }

    void TearDown() override {
        pc::trace_bus(false);
        dos::_ux_closeall();
    }

    static std::int16_t open_app(std::int16_t n) { return dos::comm_opn(n, 9600, 0, 3, 0, 256, 256, 1); }

    static void trace() {
        pc::trace_bus(false);
        pc::trace_bus(true);
    }

    // n interrupt points on the main flow: each lets every host hand over one
    // byte and delivers what is pending.
    static void run(int n) {
        for (int i = 0; i < n; ++i) pc::interrupt_point();
    }

    static std::vector<pc::bus_access> writes(const std::vector<pc::bus_access>& t) {
        std::vector<pc::bus_access> w;
        for (const auto& a : t)
            if (a.write) w.push_back(a);
        return w;
    }

    static std::vector<std::uint16_t> read_ports(const std::vector<pc::bus_access>& t) {
        std::vector<std::uint16_t> r;
        for (const auto& a : t)
            if (!a.write) r.push_back(a.port);
        return r;
    }

    static int eois(const std::vector<pc::bus_access>& t) {
        int n = 0;
        for (const auto& a : t) n += a.write && a.port == 0x20 && a.value == 0x20;
        return n;
    }

    pc::test::fake_serial host[4];
    bool present[4] = {true, true, true, true};
};

inline pc::bus_access W(std::uint16_t port, std::uint8_t value) { return {true, port, value}; }

}  // namespace serial_test
