// The terminal's output, which never blocks the loop. curses writes into a
// memory file that cannot fill (ncurses retries a write that would block in
// a tight loop); after every update the bytes are moved into a pending buffer
// and go to the terminal as fast as it reads them, through a descriptor of the
// program's own that is non-blocking. The shell's descriptor is never touched:
// a dup of it would share its O_NONBLOCK.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace terminal {

class tty_output {
public:
    // About one full redraw.
    static constexpr std::size_t default_bound = 16 * 1024;

    // Opens the terminal behind terminal_fd again by its name (or /dev/tty
    // when that is it and it has no name). nullptr with reason on failure.
    static std::unique_ptr<tty_output> open(int terminal_fd, std::string& reason,
                                            std::size_t bound = default_bound);
    ~tty_output();
    tty_output(const tty_output&) = delete;
    tty_output& operator=(const tty_output&) = delete;

    // For newterm; unbuffered, so stdio keeps nothing back either.
    FILE* curses_stream() { return stream_; }

    // After every doupdate: what curses wrote moves to pending and the memory
    // file starts empty again; as much as the terminal takes goes at once.
    void collect();
    // At the bound the program draws no new frame.
    bool congested() const { return pending() > 0 && pending() >= bound_; }
    std::size_t pending() const { return buffer_.size() - head_; }
    // Writes what the terminal takes without waiting; waits for writability
    // through host:: only while something is left.
    void on_writable();
    // The final screen at exit: collects, then waits up to limit for the
    // terminal to take everything. False if some was left.
    bool flush_blocking(std::chrono::milliseconds limit);
    // The terminal failed a write (hung up): pending output is dropped and
    // nothing more is written.
    bool gone() const { return gone_; }
    // The program's own descriptor of the terminal, for its modes and size.
    int fd() const { return fd_; }

private:
    tty_output(int fd, int saved_flags, int memfd, FILE* stream, std::size_t bound);
    // False when writing must wait for the terminal.
    bool write_some();
    void want_writable(bool yes);

    int fd_;
    int saved_flags_;
    int memfd_;
    FILE* stream_;
    std::size_t bound_;
    std::vector<std::uint8_t> buffer_;
    std::size_t head_ = 0;  // what of buffer_ the terminal has taken
    bool armed_ = false;
    bool gone_ = false;
};

}  // namespace terminal
