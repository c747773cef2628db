// Bytes off the line at full speed, some with error marks, through the whole
// receive path: the 8250 model, the driver's interrupt service and receive
// queue, ux_get and the decoder on the display's window. The program decides
// when bytes arrive, how many interrupt points pass and when the queue is
// drained, so the queue fills, wraps and overflows. What comes out of ux_get
// is what went in, in order, less what a full queue dropped; closing the port
// gives everything back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "pc/test_seams.h"
#include "fuzz/console_check.h"
#include "fuzz/input.h"
#include "serial/comm.h"
#include "tests/support/fake_serial.h"
#include "vexmon/decoder.h"

namespace {

using fuzz::require;

constexpr std::int16_t com = 1;
constexpr int com1_vector = 0x0C;
constexpr std::uint8_t com1_irq_bit = 0x10;
constexpr std::uint16_t queue_size = 256;

using program = fuzz::input;

struct line_under_test {
    pc::test::fake_serial host;
    std::vector<std::uint8_t> sent;  // as the receiver sees each byte
    std::size_t matched = 0;         // how far the bytes taken so far reach into sent

    void send(const line::received_byte& b) {
        host.queue(b);
        sent.push_back(b.break_received ? 0 : b.value);
    }

    // A byte taken must be a later byte of the line than the one before.
    void taken(std::uint8_t c) {
        while (matched < sent.size() && sent[matched] != c) ++matched;
        require(matched < sent.size(), "ux_get gives only bytes from the line, in their order");
        ++matched;
    }
};

void check_queue() {
    const dos::comm_port* block = dos::ports[com - 1];
    require(block != nullptr, "the port stays open");
    require(block->rxcnt >= 0 && block->rxcnt <= static_cast<std::int16_t>(block->rxsize),
            "the receive count within the queue");
    require(block->rxin >= block->rxbuf && block->rxin < block->rxend && block->rxout >= block->rxbuf &&
                block->rxout < block->rxend,
            "the queue pointers inside the queue");
}

void drain(line_under_test& l, int limit) {
    for (int i = 0; i < limit; ++i) {
        const std::int16_t got = dos::ux_get(com);
        if (got == -1) return;
        require(got >= 0 && got <= 255, "ux_get gives a byte or -1");
        l.taken(static_cast<std::uint8_t>(got));
        // As the main loop does: a 0xFF reads as the empty queue.
        if (got != 0xFF) dos::process_sci_in(static_cast<char>(got));
    }
}

void step(program& p, line_under_test& l) {
    switch (p.byte() % 4) {
    case 0:
        for (int n = p.byte() % 64; n > 0 && !p.done(); --n) l.send({.value = p.byte()});
        break;
    case 1: {
        const std::uint8_t value = p.byte();
        const std::uint8_t flags = p.byte();
        l.send({.value = value,
                .parity_error = (flags & 1) != 0,
                .framing_error = (flags & 2) != 0,
                .break_received = (flags & 4) != 0,
                .overrun = (flags & 8) != 0});
        break;
    }
    case 2:
        // Up to past a whole queue's worth, so that it overflows.
        for (int n = p.byte() * 2; n > 0; --n) pc::interrupt_point();
        break;
    default: drain(l, p.byte() * 2); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pc::test::reset();
    dos::closeall_set = 0;
    line_under_test l;
    pc::set_com_opener([&l](int n, std::string& reason) -> std::unique_ptr<line::host_line> {
        if (n != com) {
            reason = "only COM1 here";
            return nullptr;
        }
        return l.host.connect();
    });
    const dos::interrupt_vector before = dos::getvect(com1_vector);
    dos::window(2, 2, 80, 24);
    require(dos::comm_opn(com, 9600, 0, 3, 0, queue_size, queue_size, 1) == com, "COM1 opens");

    program p(data, size);
    while (!p.done()) {
        step(p, l);
        check_queue();
        fuzz::check_console();
    }
    // Whatever is still queued comes out too.
    pc::interrupt_point();
    drain(l, queue_size + 1);

    require(dos::comm_close(com, 1) == 0, "COM1 closes");
    require(dos::ports[com - 1] == nullptr, "the port's block is gone");
    require(dos::getvect(com1_vector) == before, "the vector is put back");
    require((dos::inp(0x21) & com1_irq_bit) != 0, "the port's IRQ is masked again");
    require(pc::test::live_blocks() == 0, "the port's memory is freed");
    require(l.host.written.empty(), "nothing is ever sent to the controller");
    dos::_ux_closeall();
    pc::set_com_opener(nullptr);
    return 0;
}
