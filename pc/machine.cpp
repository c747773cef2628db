#include "pc/machine.h"

#include "pc/bus.h"
#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/signals.h"
#include "host/loop.h"
#include "host/reasons.h"
#include "host/signals.h"
#include "pc/vectors.h"

namespace pc {
namespace {

// Asking a host for its modem lines is a system call: done once per keyboard
// poll when the receiver found nothing to take (not at every enable of the
// drain as well), and once in this many bytes while a backlog is being
// caught up.
constexpr int modem_poll_bytes = 64;

struct com_port {
    uart8250 uart;
    std::unique_ptr<line::host_line> host;
    bool host_reports_modem = false;
    int bytes_since_modem_poll = 0;
    int budget_left = receive_budget;
    bool modem_due = true;  // not yet looked at since the last keyboard poll
    bool irq_driven = false;  // what this UART drives its IRQ line with
};

struct machine {
    pic8259 pic;
    com_port com[4];
    com_opener opener;
    io_bus bus;
};

void wire(io_bus& bus);

// Never destroyed: host devices are closed by com_device_close, and a
// destructor at process exit would run after the event loop they unwatch.
machine& m() {
    static machine& it = []() -> machine& {
        auto* mc = new machine;
        pic_reset(mc->pic, power_on_imr);
        wire(mc->bus);
        return *mc;
    }();
    return it;
}

// UARTs on one IRQ line drive it together: any one of them raises it. A
// register access looks at its own UART only; the line is driven again only
// when that UART's output moved.
void sync_irq_line(int i) {
    auto& mc = m();
    com_port& p = mc.com[i];
    if (p.uart.irq == p.irq_driven) return;
    p.irq_driven = p.uart.irq;
    const int irq = com_wiring_of[i].irq;
    bool level = false;
    for (int j = 0; j < 4; ++j) level |= com_wiring_of[j].irq == irq && mc.com[j].irq_driven;
    pic_set_line(mc.pic, irq, level);
}

void sync_irq_lines() {
    for (int i = 0; i < 4; ++i) sync_irq_line(i);
}

// The 8259 at power-on has every input low.
void reset_irq_lines() {
    auto& mc = m();
    pic_reset(mc.pic, power_on_imr);
    for (com_port& p : mc.com) p.irq_driven = false;
    sync_irq_lines();
}

void wire(io_bus& bus) {
    bus.map(pic_ports, 2, [](std::uint16_t off) { return pic_read(m().pic, static_cast<std::uint8_t>(off)); },
            [](std::uint16_t off, std::uint8_t v) { pic_write(m().pic, static_cast<std::uint8_t>(off), v); });
    for (int i = 0; i < 4; ++i) {
        bus.map(
            com_wiring_of[i].base, 8,
            [i](std::uint16_t off) {
                const std::uint8_t v = uart_read(m().com[i].uart, static_cast<std::uint8_t>(off));
                sync_irq_line(i);
                return v;
            },
            [i](std::uint16_t off, std::uint8_t v) {
                uart_write(m().com[i].uart, static_cast<std::uint8_t>(off), v);
                sync_irq_line(i);
            });
    }
}

// A device that cannot report its lines (a pseudo-terminal) is taken as a
// modem that is ready and has carrier for as long as the port is open.
constexpr line::modem_inputs stand_in_lines{.cts = true, .dsr = true, .ri = false, .dcd = true};

void look_at_modem_lines(com_port& p) {
    std::optional<line::modem_inputs> in = p.host->modem_status();
    if (!in) {
        p.host_reports_modem = false;  // asked once, never again
        in = stand_in_lines;
    }
    if (*in == p.uart.pins) return;
    uart_set_pins(p.uart, *in);
    host::note_activity();
}

com_port* port_of(int com) { return com >= 1 && com <= 4 ? &m().com[com - 1] : nullptr; }

}  // namespace

pic8259& pic() { return m().pic; }

uart8250& com_uart(int com) { return m().com[(com - 1) & 3].uart; }

io_bus& board_bus() { return m().bus; }

void attach_line(int com, std::unique_ptr<line::host_line> backend) {
    com_port* p = port_of(com);
    if (!p) return;
    uart_attach(p->uart, nullptr);
    p->host.reset();
    p->host = std::move(backend);
    p->host_reports_modem = p->host != nullptr;
    p->bytes_since_modem_poll = 0;
    p->budget_left = receive_budget;
    p->modem_due = false;  // looked at below
    uart_attach(p->uart, p->host.get());
    if (p->host)
        look_at_modem_lines(*p);
    else
        uart_set_pins(p->uart, line::modem_inputs{});  // nothing drives the inputs
    sync_irq_line(com - 1);
}

line::host_line* attached_line(int com) {
    com_port* p = port_of(com);
    return p ? p->host.get() : nullptr;
}

const line::link_status* first_link_status(int& com) {
    for (int n = 1; n <= 4; ++n) {
        line::host_line* host = attached_line(n);
        if (const line::link_status* status = host != nullptr ? host->link() : nullptr) {
            com = n;
            return status;
        }
    }
    return nullptr;
}

void set_com_opener(com_opener opener) { m().opener = std::move(opener); }

void renew_receive_budgets() {
    for (com_port& p : m().com) {
        p.budget_left = receive_budget;
        p.modem_due = true;
    }
}

void service_hosts() {
    for (com_port& p : m().com) {
        if (p.uart.thr_full) {
            uart_transmit(p.uart);
            host::note_activity();
        }
        if (!p.host) continue;
        // One byte at a time, and only into an empty receiver: what the
        // program has not taken yet waits in the host, never in a burst that
        // would overrun the chip or the driver's queue.
        bool took = false;
        if (p.budget_left > 0 && uart_ready_for_byte(p.uart)) {
            line::received_byte byte;
            took = p.host->take_byte(byte);
            if (took) {
                --p.budget_left;
                uart_receive(p.uart, byte);
                host::note_activity();
            }
        }
        if (p.host_reports_modem && ((!took && p.modem_due) || ++p.bytes_since_modem_poll >= modem_poll_bytes)) {
            p.bytes_since_modem_poll = 0;
            p.modem_due = false;
            look_at_modem_lines(p);
        }
    }
    sync_irq_lines();
}

void reset_hardware() {
    auto& mc = m();
    for (int com = 1; com <= 4; ++com) attach_line(com, nullptr);
    mc.opener = nullptr;
    for (com_port& p : mc.com) uart_reset(p.uart);
    reset_irq_lines();
    reset_vectors();
    reset_cpu();
    trace_bus(false);
}

}  // namespace pc

int dos::com_device_open(int portnum) {
    if (portnum < 1 || portnum > 4) {
        host::keep_reason("COM" + std::to_string(portnum) + " does not exist: the ports are COM1 to COM4");
        return -1;
    }
    // Already open (a port opened twice): the device stays as it is, since a
    // second open of it would only find it in use by ourselves.
    if (pc::attached_line(portnum)) return 0;
    std::string reason;
    const pc::com_opener& opener = pc::m().opener;
    std::unique_ptr<line::host_line> host = opener ? opener(portnum, reason) : nullptr;
    // An open that waits (a network port, a broker) gives up at an ending
    // signal: the program ends by it here, not with the open's failure.
    if (!host && host::pending_ending_signal() != 0) pc::act_on_signals();
    if (!host) {
        if (!opener) reason = "COM" + std::to_string(portnum) + " has nothing connected to it";
        host::keep_reason(reason.empty() ? "COM" + std::to_string(portnum) + " cannot be opened" : reason);
        return -1;
    }
    pc::attach_line(portnum, std::move(host));
    return 1;
}

void dos::com_device_close(int portnum) { pc::attach_line(portnum, nullptr); }
