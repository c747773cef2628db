// The 8250 and 8259 registers and bits the driver uses.
#pragma once

#include <cstdint>

namespace dos {

// 8250, offsets from the port's base address
inline constexpr std::uint16_t uart_rbr = 0;  // THR on write
inline constexpr std::uint16_t uart_dll = 0;  // while DLAB is set
inline constexpr std::uint16_t uart_ier = 1;
inline constexpr std::uint16_t uart_dlm = 1;  // while DLAB is set
inline constexpr std::uint16_t uart_iir = 2;
inline constexpr std::uint16_t uart_lcr = 3;
inline constexpr std::uint16_t uart_mcr = 4;
inline constexpr std::uint16_t uart_lsr = 5;
inline constexpr std::uint16_t uart_msr = 6;

inline constexpr std::uint8_t lcr_dlab = 0x80;
inline constexpr std::uint8_t mcr_dtr = 0x01;
inline constexpr std::uint8_t mcr_rts = 0x02;
inline constexpr std::uint8_t mcr_out2 = 0x08;  // connects the UART's interrupt line
inline constexpr std::uint8_t ier_all = 0x0F;   // data, THR empty, line and modem status

inline constexpr std::uint8_t iir_none = 0x01;  // no interrupt pending
inline constexpr std::uint8_t iir_id = 0x06;
inline constexpr std::uint8_t iir_line = 0x06;
inline constexpr std::uint8_t iir_data = 0x04;
inline constexpr std::uint8_t iir_thre = 0x02;
inline constexpr std::uint8_t iir_modem = 0x00;

inline constexpr std::uint8_t lsr_break = 0x10;
inline constexpr std::uint8_t lsr_errors = 0x0E;  // overrun, parity, framing

// 8259
inline constexpr std::uint16_t pic_cmd = 0x20;
inline constexpr std::uint16_t pic_imr = 0x21;
inline constexpr std::uint8_t pic_eoi = 0x20;  // non-specific end of interrupt

}  // namespace dos
