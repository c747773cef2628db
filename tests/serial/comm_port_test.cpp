// Opening, programming and closing ports, on the 8250 and 8259 models.
#include <string>
#include <vector>

#include "host/reasons.h"
#include "tests/serial/serial_machine.h"

namespace serial_test {
namespace {

using dos::comm_close;
using dos::comm_opn;
using dos::comm_setup;
using dos::getvect;
using dos::inp;
using dos::ports;

// What an open or close must leave as it was when it fails.
struct untouched {
    // The members take their values when the object is declared, so it must stand after any
    // preparation of the mask and before the call under test.
    dos::interrupt_vector vec0b = getvect(0x0B);
    dos::interrupt_vector vec0c = getvect(0x0C);
    int imr = inp(0x21);

    void check() const {
        EXPECT_EQ(getvect(0x0B), vec0b);
        EXPECT_EQ(getvect(0x0C), vec0c);
        EXPECT_EQ(inp(0x21), imr);
        // Expects no port open at all, not just none added, so this check suits only tests that
        // hold no other port.
        for (auto* p : ports) EXPECT_EQ(p, nullptr);
        EXPECT_EQ(pc::test::live_blocks(), 0);
    }
};

using PortOpen = serial_machine;

// Records the port accesses of one open and compares them in order, then looks at the port block,
// the vector and the allocations that the open leaves behind.
TEST_F(PortOpen, ApplicationOpenProgramsTheUartAndUnmasksIrq4) {
    trace();
    ASSERT_EQ(open_app(1), 1);
    const auto t = pc::take_bus_trace();

    std::vector<pc::bus_access> setup;
    // Port 0x20 is the 8259's command register, where ends of interrupt go. Leaving it out keeps
    // the comparison to the mask and the UART's registers.
    for (const auto& a : writes(t))
        if (a.port != 0x20) setup.push_back(a);
    const std::vector<pc::bus_access> expected = {
        W(0x21, 0xB8),                  // IRQ 4 masked (it already was at power-on)
        W(0x3F9, 0x00), W(0x3F9, 0x00), // IER off, twice
        W(0x3FB, 0x80),                 // DLAB
        W(0x3F8, 0x0C), W(0x3F9, 0x00), // divisor 12: 9600 baud
        W(0x3FB, 0x03),                 // 8 data bits, no parity, 1 stop bit
        W(0x3FC, 0x0B),                 // DTR, RTS, OUT2
        W(0x3F9, 0x0F), W(0x3F9, 0x0F), // every interrupt, twice
        W(0x21, 0xA8),                  // IRQ 4 unmasked
    };
    EXPECT_EQ(setup, expected);

    // The pending conditions are cleared last, in this order.
    std::vector<std::uint16_t> uart_reads;
    for (auto p : read_ports(t))
        if (p >= 0x3F8 && p <= 0x3FF) uart_reads.push_back(p);
    // Must stop the test here: with fewer than four reads, end() - 4 below would point before the
    // start of the vector.
    ASSERT_GE(uart_reads.size(), 4u);
    // Line status, modem status, received data, interrupt identification: on an 8250 these reads
    // clear the four interrupt causes that the open has just enabled.
    EXPECT_EQ(std::vector<std::uint16_t>(uart_reads.end() - 4, uart_reads.end()),
              (std::vector<std::uint16_t>{0x3FD, 0x3FE, 0x3F8, 0x3FA}));

    const dos::comm_port* p = ports[0];
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->base, 0x3F8);
    EXPECT_EQ(p->vec, 0x0C);
    EXPECT_EQ(p->irqmask, 0x10);
    // The value with IRQ 4 masked, the same as the first write to 0x21, not the 0xA8 in force once
    // the port is open.
    EXPECT_EQ(p->picmask, 0xB8);
    EXPECT_EQ(p->mcr, 0x0B);
    EXPECT_EQ(p->ier, 0x0F);
    // Two thirds of the queue, rounded down: 256 * 2 / 3 = 170.
    EXPECT_EQ(p->rxhigh, 170);
    EXPECT_EQ(p->rxcnt, 0);
    EXPECT_EQ(p->rxin, p->rxbuf);
    EXPECT_EQ(p->rxout, p->rxbuf);
    // The end pointers stand one past the last byte of their queue.
    EXPECT_EQ(p->rxend, p->rxbuf + 256);
    EXPECT_EQ(p->txend, p->txbuf + 256);
    EXPECT_EQ(p->txcnt, 0);
    EXPECT_EQ(p->txidle, 1);
    EXPECT_EQ(p->linerr, 0);
    EXPECT_EQ(p->brk, 0);
    EXPECT_EQ(p->xonxoff, 0);
    EXPECT_EQ(static_cast<std::uint8_t*>(p->stktop), static_cast<std::uint8_t*>(p->stkblk) + 514);
    // The vector holds this port's own entry point together with the program's code segment.
    EXPECT_EQ(getvect(0x0C), (dos::interrupt_vector{dos::_comm_int1, dos::program_code_segment()}));
    // Port block, receive queue, transmit queue and interrupt stack.
    EXPECT_EQ(pc::test::live_blocks(), 4);
    EXPECT_EQ(dos::closeall_set, 1);
    EXPECT_TRUE(host[0].connected());
}

// COM1 and COM3 share IRQ 4, COM2 and COM4 share IRQ 3. The vector is 8 plus the IRQ and the mask
// bit is 1 shifted by it: IRQ 3 gives 0x0B and 0x08. The entry points differ even where the vector
// is shared.
TEST_F(PortOpen, EachPortGetsItsAddressIrqAndVector) {
    struct wiring {
        std::int16_t n;
        std::uint16_t base, vec, irqmask;
        dos::isr entry;
    };
    const wiring table[] = {
        {1, 0x3F8, 0x0C, 0x10, dos::_comm_int1},
        {2, 0x2F8, 0x0B, 0x08, dos::_comm_int2},
        {3, 0x3E8, 0x0C, 0x10, dos::_comm_int3},
        {4, 0x2E8, 0x0B, 0x08, dos::_comm_int4},
    };
    for (const auto& w : table) {
        SCOPED_TRACE(w.n);
        ASSERT_EQ(open_app(w.n), w.n);
        const dos::comm_port* p = ports[w.n - 1];
        EXPECT_EQ(p->base, w.base);
        EXPECT_EQ(p->vec, w.vec);
        EXPECT_EQ(p->irqmask, w.irqmask);
        EXPECT_EQ(getvect(w.vec).offset, w.entry);
        // A clear bit in the 8259's mask lets the IRQ through.
        EXPECT_EQ(inp(0x21) & w.irqmask, 0);
        // Closed before the next round, so that no two ports on one vector are open together here.
        ASSERT_EQ(comm_close(w.n, 1), 0);
    }
}

TEST_F(PortOpen, Com3SettingsAreReadAtEachOpen) {
    // Puts the three globals back from its destructor, so they are restored even when a failed
    // ASSERT leaves the test early.
    struct restore {
        std::uint16_t base = dos::com3base, vec = dos::com3vec;
        std::uint8_t irq = dos::irq3;
        ~restore() { dos::com3base = base, dos::com3vec = vec, dos::irq3 = irq; }
    } saved;
    dos::com3base = 0x2F8;  // COM2's UART, on IRQ 3
    dos::com3vec = 0x0B;
    dos::irq3 = 0x08;
    trace();
    ASSERT_EQ(open_app(3), 3);
    // Still slot 2 with COM3's entry point, although address, IRQ and vector are now those of
    // COM2.
    const dos::comm_port* p = ports[2];
    EXPECT_EQ(p->base, 0x2F8);
    EXPECT_EQ(p->vec, 0x0B);
    EXPECT_EQ(p->irqmask, 0x08);
    EXPECT_EQ(getvect(0x0B).offset, dos::_comm_int3);
    // Write 0 goes to the interrupt mask; write 1 is the first to the UART, interrupt enable at
    // base + 1.
    EXPECT_EQ(writes(pc::take_bus_trace())[1], W(0x2F9, 0x00));
    ASSERT_EQ(comm_close(3, 1), 0);
}

// The divisor is 115200 / baud, split into low byte dll and high byte dlm. The line value is the
// three arguments ORed together: 24, 2 and 4 give 0x18 | 0x02 | 0x04 = 0x1E.
struct line_case {
    std::uint32_t baud;
    std::int16_t parity, databits, stopbits;
    std::uint8_t dll, dlm, lcr;
};

TEST_F(PortOpen, DivisorAndLineValue) {
    const line_case cases[] = {
        {9600, 0, 3, 0, 0x0C, 0x00, 0x03},
        {300, 0, 3, 0, 0x80, 0x01, 0x03},     // 384
        {115200, 0, 3, 0, 0x01, 0x00, 0x03},
        {2, 24, 2, 4, 0x00, 0xE1, 0x1E},      // 57600; even, 7 bits, 2 stop
        {1200, 8, 0, 0, 0x60, 0x00, 0x08},    // odd, 5 bits
        {19200, 40, 1, 0, 0x06, 0x00, 0x29},  // mark, 6 bits
        {2400, 56, 3, 4, 0x30, 0x00, 0x3F},   // space, 8 bits, 2 stop
        {1, 0, 3, 0, 0x00, 0xC2, 0x03},       // 115200: only the low 16 bits
        {230400, 0, 3, 0, 0x00, 0x00, 0x03},  // 0: the chip's slowest rate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        trace();
        ASSERT_EQ(comm_opn(1, c.baud, c.parity, c.databits, c.stopbits, 256, 256, 1), 1);
        const auto w = writes(pc::take_bus_trace());
        ASSERT_GE(w.size(), 7u);
        // Indexes 0 to 2 are the mask and the two interrupt enable writes. From here the DLAB bit
        // turns 0x3F8 and 0x3F9 into the divisor registers, until the line value at index 6, which
        // has that bit clear, turns them back.
        EXPECT_EQ(w[3], W(0x3FB, 0x80));
        EXPECT_EQ(w[4], W(0x3F8, c.dll));
        EXPECT_EQ(w[5], W(0x3F9, c.dlm));
        EXPECT_EQ(w[6], W(0x3FB, c.lcr));
        ASSERT_EQ(comm_close(1, 1), 0);
    }
}

TEST_F(PortOpen, WithoutDtrRtsOnlyOut2IsSet) {
    trace();
    ASSERT_EQ(comm_opn(2, 9600, 0, 3, 0, 256, 256, 0), 2);
    // Index 7 is the modem control write, right after the line value. OUT2 stays set because on a
    // PC it gates the UART's interrupt line: without it the port would be silent.
    EXPECT_EQ(writes(pc::take_bus_trace())[7], W(0x2FC, 0x08));
    EXPECT_EQ(ports[1]->mcr, 0x08);
}

// The mark is (size * 2) / 3 with the doubling kept to 16 bits. For 40000, 80000 - 65536 = 14464,
// and a third of that is 4821, far below two thirds of the queue.
TEST_F(PortOpen, HighWaterMarkDoublesModulo65536) {
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {{256, 170}, {128, 85}, {40000, 4821}};
    for (auto [size, high] : cases) {
        ASSERT_EQ(comm_opn(1, 9600, 0, 3, 0, size, 64, 1), 1);
        EXPECT_EQ(ports[0]->rxhigh, high) << size;
        ASSERT_EQ(comm_close(1, 1), 0);
    }
}

TEST_F(PortOpen, QueueSizesBelowTheirMinimumFailWithNothingLeft) {
    struct size_case {
        std::uint16_t rx, tx;
        std::int16_t result;
    };
    // The minimum is 128 bytes to receive and 64 to send. The first two rows miss one limit by a
    // single byte, the last meets both exactly and must open.
    const size_case cases[] = {{127, 256, -1}, {256, 63, -1}, {0, 0, -1}, {128, 64, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rx) + "/" + std::to_string(c.tx));
        untouched before;
        trace();
        EXPECT_EQ(comm_opn(1, 9600, 0, 3, 0, c.rx, c.tx, 1), c.result);
        if (c.result == -1) {
            // An empty trace shows that the sizes are refused before any port is touched, reads
            // included.
            EXPECT_TRUE(pc::take_bus_trace().empty());
            EXPECT_FALSE(host[0].connected());
            before.check();
        } else {
            EXPECT_EQ(ports[0]->rxsize, c.rx);
            EXPECT_EQ(ports[0]->txsize, c.tx);
            ASSERT_EQ(comm_close(1, 1), 0);
        }
    }
}

// The second open fails on a size or on an allocation while the first still uses the device, so
// its clean-up must not detach what it did not attach.
TEST_F(PortOpen, AFailedSecondOpenOfAnOpenPortLeavesItsDeviceAttached) {
    ASSERT_EQ(open_app(1), 1);
    const struct {
        std::uint16_t rx, tx;
        int fail_allocation;  // -1: none
    } cases[] = {{127, 256, -1}, {256, 63, -1}, {256, 256, 0}, {256, 256, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rx) + "/" + std::to_string(c.tx) + " alloc " + std::to_string(c.fail_allocation));
        pc::test::fail_allocations_after(c.fail_allocation);
        EXPECT_EQ(comm_opn(1, 9600, 0, 3, 0, c.rx, c.tx, 1), -1);
        // Switched off again at once, so that nothing later in the test runs out of memory.
        pc::test::fail_allocations_after(-1);
        EXPECT_TRUE(host[0].connected());
        ASSERT_NE(pc::attached_line(1), nullptr);
    }
    // The port that stayed open still receives.
    host[0].queue({.value = 'k'});
    run(4);
    EXPECT_EQ(dos::ux_get(1), 'k');
    ASSERT_EQ(comm_close(1, 1), 0);
    EXPECT_FALSE(host[0].connected());
}

TEST_F(PortOpen, RefusedLineParametersLeaveVectorMaskAndSlotAsBefore) {
    struct bad {
        std::uint32_t baud;
        std::int16_t parity, databits, stopbits;
    };
    // The values are line control bits. Parity 16 selects even without the enable bit 8, and 4
    // would fall on the stop bit; a stop value of 1 would fall on the word length. Unsigned, -1 is
    // 65535, well above the largest length code, 3.
    const bad cases[] = {
        {9600, 16, 3, 0}, {9600, 4, 3, 0}, {9600, -8, 3, 0},  // parity
        {9600, 0, 4, 0}, {9600, 0, -1, 0},                     // word length, compared unsigned
        {9600, 0, 3, 1}, {9600, 0, 3, 8},                      // stop bits
        {0, 0, 3, 0},                                          // no rate: would divide by zero
    };
    dos::outp(0x21, 0x00);  // the mask as before the call must come back, not the power-on one
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.parity) + " " + std::to_string(c.databits) + " " +
                     std::to_string(c.stopbits) + " @" + std::to_string(c.baud));
        // Taken after the mask was set to 0, so check() expects 0 back.
        untouched before;
        trace();
        EXPECT_EQ(comm_opn(1, c.baud, c.parity, c.databits, c.stopbits, 256, 256, 1), -1);
        EXPECT_TRUE(pc::take_bus_trace().empty());
        EXPECT_FALSE(host[0].connected());
        // A refused open must not register the exit function either.
        EXPECT_EQ(dos::closeall_set, 0);
        before.check();
    }
}

TEST_F(PortOpen, EveryAllocationFailureLeavesNothingAllocated) {
    // block, receive queue, transmit queue, interrupt stack
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        untouched before;
        trace();
        // The first n allocations succeed and the next fails: n = 0 refuses the port block, n = 3
        // the interrupt stack, with three blocks to be freed.
        pc::test::fail_allocations_after(n);
        EXPECT_EQ(open_app(1), -1);
        pc::test::fail_allocations_after(-1);
        EXPECT_TRUE(pc::take_bus_trace().empty());
        EXPECT_FALSE(host[0].connected());
        before.check();
    }
    // Four are enough for a full open, so the loop above has refused each allocation that an open
    // makes.
    pc::test::fail_allocations_after(4);
    EXPECT_EQ(open_app(1), 1);
    pc::test::fail_allocations_after(-1);
}

TEST_F(PortOpen, PortNumbersOutsideOneToFourAllocateNothing) {
    // Opening does not wrap the number as setup and close do: 17 is refused here, while those two
    // take it for COM1.
    for (std::int16_t n : {0, 5, -1, 17}) {
        SCOPED_TRACE(n);
        untouched before;
        trace();
        EXPECT_EQ(open_app(n), -1);
        EXPECT_TRUE(pc::take_bus_trace().empty());
        before.check();
    }
    for (const auto& h : host) EXPECT_FALSE(h.connected());
}

TEST_F(PortOpen, DeviceThatCannotBeHadFailsBeforeAnythingIsAllocated) {
    // Index 1 is COM2.
    present[1] = false;
    // Throws away reasons kept from before, since the last line compares the whole list.
    host::take_reasons();
    untouched before;
    trace();
    EXPECT_EQ(open_app(2), -1);
    EXPECT_TRUE(pc::take_bus_trace().empty());
    before.check();
    EXPECT_EQ(host::take_reasons(), std::vector<std::string>{"COM2: no such device"});
}

// Both opens succeed but take one place between them; a second registration would leave room for
// 30.
TEST_F(PortOpen, ExitFunctionIsRegisteredOnceAndOnlyWhenTaken) {
    ASSERT_EQ(open_app(1), 1);
    ASSERT_EQ(open_app(2), 2);
    // 32 places: one holds _ux_closeall, so exactly 31 more fit.
    int more = 0;
    while (dos::atexit([] {}) == 0) ++more;
    EXPECT_EQ(more, 31);
}

// A full table does not fail the open. The flag stays 0, so a later open tries to register again.
TEST_F(PortOpen, FullExitTableLeavesTheFlagClearForTheNextOpen) {
    while (dos::atexit([] {}) == 0) {
    }
    ASSERT_EQ(open_app(1), 1);
    EXPECT_EQ(dos::closeall_set, 0);
}

TEST_F(PortOpen, SetupOfAnOpenPortReprogramsIt) {
    ASSERT_EQ(open_app(1), 1);
    trace();
    // 17 is COM1 again: slot (17 - 1) AND 15
    ASSERT_EQ(comm_setup(17, 300, 24, 2, 4), 0);
    const auto w = writes(pc::take_bus_trace());
    // Same order of writes as at opening. 300 baud gives 384 = 0x180, hence 0x80 and 0x01. Modem
    // control is written again as 0x0B, the value from the open, since comm_setup takes no
    // argument for it.
    const std::vector<pc::bus_access> expected = {
        W(0x21, 0xB8), W(0x3F9, 0), W(0x3F9, 0), W(0x3FB, 0x80), W(0x3F8, 0x80), W(0x3F9, 0x01),
        W(0x3FB, 0x1E), W(0x3FC, 0x0B), W(0x3F9, 0x0F), W(0x3F9, 0x0F), W(0x21, 0xA8),
    };
    std::vector<pc::bus_access> setup;
    for (const auto& a : w)
        if (a.port != 0x20) setup.push_back(a);
    EXPECT_EQ(setup, expected);
}

TEST_F(PortOpen, SetupOfAPortNotOpenTouchesNothing) {
    ASSERT_EQ(open_app(1), 1);
    // 2 is a valid number whose port is closed. 0 and 16 both wrap to slot 15, since -1 AND 15 =
    // 15, where no COM port lives.
    for (std::int16_t n : {2, 0, 16}) {
        trace();
        EXPECT_EQ(comm_setup(n, 9600, 0, 3, 0), -1) << n;
        EXPECT_TRUE(pc::take_bus_trace().empty()) << n;
    }
}

using PortClose = serial_machine;

TEST_F(PortClose, ModemControlWrittenAtClose) {
    struct close_case {
        std::int16_t dtr_rts, hangup;
        std::uint8_t mcr;
    };
    // OUT2 goes off in each case. DTR and RTS stay up only if the open raised them and no hangup
    // is asked: 0x0B without 0x08 is 0x03. A port opened without them ends at 0 either way.
    const close_case cases[] = {{1, 1, 0x00}, {1, 0, 0x03}, {0, 0, 0x00}, {0, 1, 0x00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dtr_rts) + "/" + std::to_string(c.hangup));
        ASSERT_EQ(comm_opn(1, 9600, 0, 3, 0, 256, 256, c.dtr_rts), 1);
        trace();
        ASSERT_EQ(comm_close(1, c.hangup), 0);
        const auto w = writes(pc::take_bus_trace());
        // Just these two writes, in this order: the UART loses OUT2 before the IRQ is masked.
        EXPECT_EQ(w, (std::vector<pc::bus_access>{W(0x3FC, c.mcr), W(0x21, 0xB8)}));
    }
}

TEST_F(PortClose, GivesEverythingBackAndMasksTheIrqEvenIfItWasOpen) {
    dos::outp(0x21, 0x00);
    const auto vec = getvect(0x0C);
    ASSERT_EQ(open_app(1), 1);
    ASSERT_EQ(comm_close(1, 1), 0);
    // Only IRQ 4's bit is added to the mask of 0. The close does not bring back the mask from
    // before the open, where that IRQ was let through.
    EXPECT_EQ(inp(0x21), 0x10);
    EXPECT_EQ(getvect(0x0C), vec);
    EXPECT_EQ(ports[0], nullptr);
    EXPECT_EQ(pc::test::live_blocks(), 0);
    EXPECT_FALSE(host[0].connected());
    // Modem lines dropped on the device; the line's other settings kept.
    ASSERT_FALSE(host[0].modem_outputs.empty());
    EXPECT_EQ(host[0].modem_outputs.back(), std::make_pair(false, false));
    // Close writes neither register, so the UART keeps what the open programmed, interrupt enables
    // included.
    EXPECT_EQ(pc::com_uart(1).lcr, 0x03);
    EXPECT_EQ(pc::com_uart(1).ier, 0x0F);
}

TEST_F(PortClose, PortNotOpenTouchesNothing) {
    ASSERT_EQ(open_app(1), 1);
    // 3 shares COM1's IRQ and vector but has no port block of its own, so closing it must not
    // disturb COM1.
    for (std::int16_t n : {2, 3, 0, 16}) {
        trace();
        EXPECT_EQ(comm_close(n, 1), -1) << n;
        EXPECT_TRUE(pc::take_bus_trace().empty()) << n;
    }
    EXPECT_NE(ports[0], nullptr);
    // 17 is COM1.
    EXPECT_EQ(comm_close(17, 1), 0);
    EXPECT_EQ(ports[0], nullptr);
    EXPECT_FALSE(host[0].connected());
}

TEST_F(PortClose, CloseAllClosesInPortOrderAndPutsEveryVectorBack) {
    const auto vec0b = getvect(0x0B);
    const auto vec0c = getvect(0x0C);
    for (std::int16_t n = 1; n <= 4; ++n) ASSERT_EQ(open_app(n), n);
    trace();
    dos::_ux_closeall();
    std::vector<pc::bus_access> mcr_writes;
    for (const auto& a : writes(pc::take_bus_trace()))
        if ((a.port & 7) == 4) mcr_writes.push_back(a);
    // Zero in each shows that closing all hangs up, dropping DTR and RTS too.
    EXPECT_EQ(mcr_writes, (std::vector<pc::bus_access>{W(0x3FC, 0), W(0x2FC, 0), W(0x3EC, 0), W(0x2EC, 0)}));
    // Closed in opening order, ports sharing a vector must still leave the
    // machine's own handler there, not an entry point of a closed port.
    EXPECT_EQ(getvect(0x0B), vec0b);
    EXPECT_EQ(getvect(0x0C), vec0c);
    for (auto* p : ports) EXPECT_EQ(p, nullptr);
    EXPECT_EQ(pc::test::live_blocks(), 0);
}

TEST_F(PortClose, CloseAllWithNothingOpenDoesNothing) {
    trace();
    dos::_ux_closeall();
    EXPECT_TRUE(pc::take_bus_trace().empty());
}

// exit() runs the registered function, which closes COM2, and then leaves by throwing exit_request
// instead of ending the process, so the test can look at the state afterwards.
TEST_F(PortClose, ExitClosesWhatIsStillOpen) {
    const auto vec = getvect(0x0B);
    ASSERT_EQ(open_app(2), 2);
    // Differs from the 3 passed to exit(), so a return without the exception is noticed.
    int status = -1;
    try {
        dos::exit(3);
    } catch (const pc::exit_request& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 3);
    EXPECT_EQ(ports[1], nullptr);
    EXPECT_EQ(getvect(0x0B), vec);
    // IRQ 3 is masked again.
    EXPECT_NE(inp(0x21) & 0x08, 0);
    EXPECT_FALSE(host[1].connected());
}

}  // namespace
}  // namespace serial_test
