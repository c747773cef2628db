// The interrupt service and the receive queue, on the 8250 and 8259 models
// with bytes handed over by fake host devices.
#include <string>
#include <vector>

#include "tests/serial/serial_machine.h"

namespace serial_test {
namespace {

using dos::ports;
using dos::ux_get;

std::vector<std::int16_t> take_all(std::int16_t n) {
    std::vector<std::int16_t> got;
    for (std::int16_t c = ux_get(n); c != -1; c = ux_get(n)) got.push_back(c);
    return got;
}

std::vector<std::int16_t> values(const std::string& bytes) {
    std::vector<std::int16_t> v;
    for (char c : bytes) v.push_back(static_cast<std::uint8_t>(c));
    return v;
}

using Service = serial_machine;

TEST_F(Service, BytesComeOutInOrderAsZeroToFF) {
    ASSERT_EQ(open_app(1), 1);
    EXPECT_EQ(ux_get(1), -1);
    // XON and XOFF are data; 0xFF comes out as 255, never as -1.
    const std::string bytes("A\x11\x13\xFF\x00z", 6);
    host[0].queue(bytes);
    run(static_cast<int>(bytes.size()));
    EXPECT_EQ(ports[0]->rxcnt, 6);
    EXPECT_EQ(take_all(1), values(bytes));
    EXPECT_EQ(ports[0]->rxchar, 'z');
}

TEST_F(Service, WhatArrivesWhileTheOpenProgramsThePortIsDiscarded) {
    // Taken by the service as soon as setup unmasks the IRQ, before the open
    // has cleared the UART and reset the queue.
    host[0].queue("o");
    ASSERT_EQ(open_app(1), 1);
    ASSERT_EQ(host[0].bytes_taken, 1);
    EXPECT_EQ(ports[0]->rxcnt, 0);
    EXPECT_EQ(ports[0]->rxin, ports[0]->rxbuf);
    EXPECT_EQ(ux_get(1), -1);
    host[0].queue("n");
    run(1);
    EXPECT_EQ(take_all(1), values("n"));
}

TEST_F(Service, FullRingDropsWhatArrivesAfterIt) {
    ASSERT_EQ(open_app(1), 1);
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 7);
    host[0].queue(bytes);
    run(300);
    ASSERT_TRUE(host[0].incoming.empty());
    EXPECT_EQ(ports[0]->rxcnt, 256);
    EXPECT_EQ(ports[0]->rxin, ports[0]->rxout);
    EXPECT_EQ(take_all(1), values(bytes.substr(0, 256)));
}

TEST_F(Service, RingWrapsToTheStartOfItsStorage) {
    ASSERT_EQ(open_app(1), 1);
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    host[0].queue(bytes);
    run(256);
    EXPECT_EQ(ux_get(1), 0);
    host[0].queue("!");
    run(1);
    EXPECT_EQ(ports[0]->rxbuf[0], '!');
    EXPECT_EQ(ports[0]->rxin, ports[0]->rxbuf + 1);
    EXPECT_EQ(take_all(1), values(bytes.substr(1) + "!"));
    EXPECT_EQ(ports[0]->rxout, ports[0]->rxbuf + 1);
}

TEST_F(Service, MainLoopDrainingLosesNothingOfABacklog) {
    ASSERT_EQ(open_app(1), 1);
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i ^ (i >> 8));
    host[0].queue(bytes);  // all waiting in the host at once
    std::vector<std::int16_t> got;
    for (int pass = 0; pass < 20000 && got.size() < bytes.size(); ++pass) {
        for (std::int16_t c = ux_get(1); c != -1; c = ux_get(1)) got.push_back(c);
        pc::interrupt_point();  // the keyboard poll
    }
    EXPECT_EQ(got, values(bytes));
}

TEST_F(Service, LineStatusRecordsBreakAndTheLatestErrors) {
    ASSERT_EQ(open_app(1), 1);
    trace();
    host[0].queue(line::received_byte{.value = 0, .framing_error = true, .break_received = true});
    run(1);
    auto t = pc::take_bus_trace();
    ASSERT_NE(std::find(t.begin(), t.end(), pc::bus_access{false, 0x3FD, 0x79}), t.end());
    EXPECT_EQ(ports[0]->brk, 1);
    EXPECT_EQ(ports[0]->linerr, 0x08);

    host[0].queue(line::received_byte{.value = 'x', .overrun = true});
    run(1);
    t = pc::take_bus_trace();
    ASSERT_NE(std::find(t.begin(), t.end(), pc::bus_access{false, 0x3FD, 0x63}), t.end());
    EXPECT_EQ(ports[0]->brk, 1);
    EXPECT_EQ(ports[0]->linerr, 0x02);
    // Bytes with errors are queued like any other.
    EXPECT_EQ(take_all(1), (std::vector<std::int16_t>{0x00, 'x'}));
}

TEST_F(Service, ThrEmptySetsTxidleAndNothingElse) {
    ASSERT_EQ(open_app(1), 1);
    dos::comm_port* p = ports[0];
    dos::disable();
    dos::outp(0x3F8, 'z');  // the transmitter busy until the next interrupt point
    p->txidle = 0;
    const dos::comm_port before = *p;
    trace();
    dos::enable();
    run(1);
    const auto t = pc::take_bus_trace();
    EXPECT_EQ(p->txidle, 1);
    EXPECT_EQ(p->rxcnt, before.rxcnt);
    EXPECT_EQ(p->rxin, before.rxin);
    EXPECT_EQ(p->txcnt, before.txcnt);
    EXPECT_EQ(p->msr, before.msr);
    EXPECT_EQ(p->linerr, before.linerr);
    EXPECT_EQ(p->brk, before.brk);
    EXPECT_EQ(eois(t), 1);
    EXPECT_EQ(writes(t), (std::vector<pc::bus_access>{W(0x20, 0x20)}));
    EXPECT_EQ(host[0].written, std::vector<std::uint8_t>{'z'});
}

TEST_F(Service, NothingPendingChangesNothingAndSendsNoEoi) {
    ASSERT_EQ(open_app(1), 1);
    const dos::comm_port before = *ports[0];
    dos::disable();
    trace();
    dos::_comm_int1();
    const auto t = pc::take_bus_trace();
    EXPECT_EQ(t, (std::vector<pc::bus_access>{{false, 0x3FA, 0x01}}));
    EXPECT_FALSE(pc::interrupt_flag());  // left for the interrupt return
    EXPECT_EQ(ports[0]->rxcnt, before.rxcnt);
    EXPECT_EQ(ports[0]->txidle, before.txidle);
    EXPECT_EQ(ports[0]->msr, before.msr);
    dos::enable();
}

TEST_F(Service, DataAndModemStatusInOneInterruptWithOneEoi) {
    ASSERT_EQ(open_app(1), 1);
    dos::disable();
    host[0].queue("q");
    run(1);  // the byte into RBR
    host[0].inputs->cts = false;
    run(1);  // the receiver is full: the host's modem lines are looked at
    trace();
    dos::enable();
    const auto t = pc::take_bus_trace();
    const auto r = read_ports(t);
    const auto rbr = std::find(r.begin(), r.end(), 0x3F8);
    const auto msr = std::find(r.begin(), r.end(), 0x3FE);
    ASSERT_NE(rbr, r.end());
    ASSERT_NE(msr, r.end());
    EXPECT_LT(rbr, msr);
    EXPECT_EQ(eois(t), 1);
    EXPECT_EQ(ports[0]->msr, 0xA1);  // DSR, DCD, and CTS changed
    EXPECT_EQ(take_all(1), values("q"));
}

TEST_F(Service, ServiceRunsOnThePortsOwnStack) {
    void* program_sp = dos::stack_pointer();
    ASSERT_EQ(open_app(1), 1);
    host[0].queue("s");
    run(1);
    EXPECT_EQ(ports[0]->savesp, program_sp);
    EXPECT_EQ(dos::stack_pointer(), program_sp);
}

TEST_F(Service, PortNumbersSelectSlotsModulo16) {
    ASSERT_EQ(open_app(1), 1);
    host[0].queue("ab");
    run(2);
    EXPECT_EQ(ux_get(0), -1);  // slot 15, never filled
    EXPECT_EQ(ux_get(2), -1);  // not open
    EXPECT_EQ(ux_get(17), 'a');
    EXPECT_EQ(ux_get(1), 'b');
}

// COM1 and COM3 share IRQ 4 and vector 0x0C.
using SharedVector = serial_machine;

TEST_F(SharedVector, Com3OpenedAfterCom1ServicesBothWithAnEoiEach) {
    ASSERT_EQ(open_app(1), 1);
    ASSERT_EQ(open_app(3), 3);
    dos::disable();
    host[0].queue("1");
    host[2].queue("3");
    run(1);
    trace();
    dos::enable();
    const auto t = pc::take_bus_trace();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front().port, 0x3EA);  // COM3's IIR first
    EXPECT_EQ(eois(t), 2);
    EXPECT_EQ(take_all(3), values("3"));
    EXPECT_EQ(take_all(1), values("1"));
}

TEST_F(SharedVector, Com3OpenedBeforeCom1IsNoLongerServiced) {
    ASSERT_EQ(open_app(3), 3);
    ASSERT_EQ(open_app(1), 1);
    EXPECT_EQ(dos::getvect(0x0C).offset, dos::_comm_int1);
    dos::disable();
    host[0].queue("1");
    host[2].queue("3");
    run(1);
    trace();
    dos::enable();
    const auto t = pc::take_bus_trace();
    for (const auto& a : t) EXPECT_FALSE(a.port >= 0x3E8 && a.port <= 0x3EF) << a.port;
    EXPECT_EQ(take_all(1), values("1"));
    EXPECT_EQ(take_all(3), std::vector<std::int16_t>{});
}

struct close_order {
    std::int16_t first_open, second_open, first_close;
};

class SharedVectorClose : public serial_machine, public ::testing::WithParamInterface<close_order> {};

// Whichever closes first, the other port keeps being serviced through the
// vector, and the machine's handler is back once both are closed.
TEST_P(SharedVectorClose, RemainingPortStaysServicedAndTheVectorComesBack) {
    const auto [a, b, first] = GetParam();
    const std::int16_t rest = first == a ? b : a;
    const auto bios = dos::getvect(0x0C);
    ASSERT_EQ(open_app(a), a);
    ASSERT_EQ(open_app(b), b);
    ASSERT_EQ(dos::comm_close(first, 1), 0);

    EXPECT_EQ(dos::getvect(0x0C).offset, rest == 1 ? dos::_comm_int1 : dos::_comm_int3);
    // The close masked the shared IRQ; programming the other port again unmasks it.
    ASSERT_EQ(dos::comm_setup(rest, 9600, 0, 3, 0), 0);
    host[rest - 1].queue("r");
    host[first - 1].queue("x");  // no longer behind an open port
    trace();
    run(2);
    EXPECT_EQ(eois(pc::take_bus_trace()), 1);
    EXPECT_EQ(take_all(rest), values("r"));

    ASSERT_EQ(dos::comm_close(rest, 1), 0);
    EXPECT_EQ(dos::getvect(0x0C), bios);
}

INSTANTIATE_TEST_SUITE_P(Orders, SharedVectorClose,
                         ::testing::Values(close_order{1, 3, 1}, close_order{1, 3, 3}, close_order{3, 1, 3},
                                           close_order{3, 1, 1}),
                         [](const auto& info) {
                             const close_order& o = info.param;
                             return "open" + std::to_string(o.first_open) + std::to_string(o.second_open) +
                                    "close" + std::to_string(o.first_close) + "first";
                         });

}  // namespace
}  // namespace serial_test
