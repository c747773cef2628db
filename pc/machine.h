// The PC's hardware wiring: COM1 to COM4 on the bus and on the 8259, and the
// lines connected to the COM ports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pc/pic8259.h"
#include "line/host_line.h"
#include "pc/uart8250.h"

namespace pc {

inline constexpr std::uint16_t pic_ports = 0x20;  // 0x20 and 0x21
// As the PC/AT BIOS leaves the master 8259: timer, keyboard, cascade and
// floppy unmasked, the serial and printer IRQs masked.
inline constexpr std::uint8_t power_on_imr = 0xB8;

struct com_wiring {
    std::uint16_t base;
    int irq;
};
// COM n is com_wiring_of[n - 1]
inline constexpr com_wiring com_wiring_of[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

// Power-on state of the hardware: UARTs, 8259, vectors, processor; lines
// closed, and none connected to the ports any more.
void reset_hardware();

pic8259& pic();
uart8250& com_uart(int com);  // 1 to 4

// Puts a host behind COM n (nullptr: none), closing the one there before.
void attach_line(int com, std::unique_ptr<line::host_line> backend);
line::host_line* attached_line(int com);
// How the line of the first COM port whose host can tell is doing, its
// number in com; nullptr when no attached host can. Valid until the port's
// host changes.
const line::link_status* first_link_status(int& com);

// What com_device_open uses to get COM n's line: nullptr with a reason when
// it cannot be had. The platform sets it at start-up; with none set, nothing
// is connected to any port.
using com_opener = std::function<std::unique_ptr<line::host_line>(int com, std::string& reason)>;
void set_com_opener(com_opener opener);

// Bytes a port takes from its host between two keyboard polls. A flood
// faster than the program takes it would otherwise keep the main loop's
// drain from ever finding the queue empty, and so from ever looking at the
// keyboard or showing the screen. No more than a receive queue holds: a
// program that drains only between polls cannot overflow it either.
inline constexpr int receive_budget = 256;

// A keyboard poll or a wait for a key: every port may take its budget again.
void renew_receive_budgets();

// At an interrupt point outside any handler: each port finishes sending,
// takes its host's next byte when its receiver is empty and its budget not
// spent, and looks at the modem lines.
void service_hosts();

}  // namespace pc
