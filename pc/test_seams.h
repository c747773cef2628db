// What tests may do to the machine that a program cannot: look at the screen,
// type keys, make the heap or a file fail, and start over from power-on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pc {

// dos::exit throws this once the exit functions have run; the program's
// start-up code catches it and ends the process.
struct exit_request {
    int status;
};

}  // namespace pc

namespace pc::test {

// Power-on state: blank screen in 0x07, empty keyboard, no exit functions,
// default vectors, 8259 masked, UARTs reset, interrupt flag set, heap and
// file seams off, no display (the presenter never starts in tests).
void reset();

// Screen cells, 1-based screen coordinates.
std::uint8_t char_at(int col, int row);
std::uint8_t attr_at(int col, int row);
std::string row_text(int row);  // the 80 characters of a row as raw bytes

// Every cell written by console output, in order, while tracing is on.
struct cell_write {
    int col;
    int row;
    std::uint8_t ch;
    std::uint8_t attr;
};
void trace_writes(bool on);
std::vector<cell_write> take_writes();

// Keyboard: one key; ascii 0 makes it an extended key with that scan code.
void push_key(std::uint8_t ascii, std::uint8_t scan = 0);
int codes_waiting();  // codes getch would still return

// Standard output written with dos::printf/puts while capturing is on.
void capture_stdout(bool on);
std::string take_stdout();

// The n-th allocation from now on (0: the next one) and all after it fail,
// near and far alike; -1 turns failing off.
void fail_allocations_after(int n);
int live_blocks();  // blocks allocated and not yet freed

// Every dos::read fails with -1 while on.
void fail_reads(bool on);

}  // namespace pc::test
