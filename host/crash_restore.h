// What a crash puts back before the process dies: the settings of every
// device the program changed, and the terminal out of full-screen mode. The
// registry is fixed-size and lock-free so that a handler of a fatal signal
// may walk it at any moment, even while the main flow is changing it.
#pragma once

#include <string_view>

struct termios;

namespace host {

// Up to this many devices at once (four COM ports and the terminal, spare).
inline constexpr int restore_slots = 8;
// The longest sequence that takes the terminal out of full-screen mode.
inline constexpr int restore_bytes_max = 96;

// fd's settings are put back on a crash until unregister_restore(fd); a
// second registration of fd replaces the first. False when the registry is full.
bool register_restore(int fd, const termios& settings);
void unregister_restore(int fd);

// The terminal: its settings, the bytes that end the alternate screen, the
// colours and the hidden cursor (cut at restore_bytes_max), and the flags its
// descriptor is to be left with (-1: as the crash finds them).
bool register_terminal_restore(int fd, const termios& settings, std::string_view leave, int flags = -1);
void unregister_terminal_restore();

// Async-signal-safe: every registered device's settings back, the terminal's
// bytes written to it, waiting up to half a second (monotonic) for a terminal
// that is behind. Takes nothing out of the registry.
void restore_for_crash();

}  // namespace host
