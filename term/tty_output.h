// The terminal's output, which never blocks the loop. curses writes into a
// memory file that cannot fill (ncurses retries a write that would block in
// a tight loop); after every update the bytes are moved into a pending buffer
// and go to the terminal as fast as it reads them, through a descriptor of the
// program's own that is non-blocking. The shell's descriptor is touched only
// where the terminal cannot be opened again: a dup of it shares its
// O_NONBLOCK, which is then given back whenever the program lets go.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace terminal {

class tty_output {
public:
    // About one full redraw.
    static constexpr std::size_t default_bound = 16 * 1024;

    // Opens the terminal behind terminal_fd again: by its name, by the
    // descriptor's own file, or /dev/tty when that is it; where all are
    // refused, a dup of terminal_fd. nullptr with reason on failure.
    static std::unique_ptr<tty_output> open(int terminal_fd, std::string& reason,
                                            std::size_t bound = default_bound);
    ~tty_output();
    tty_output(const tty_output&) = delete;
    tty_output& operator=(const tty_output&) = delete;

    // For newterm; unbuffered, so stdio keeps nothing back either. Its
    // position is the program's: nothing but curses and its caller may move it.
    FILE* curses_stream() { return stream_; }

    // After every doupdate: what curses wrote moves to pending; as much as
    // the terminal takes goes at once. Nothing written, no system call.
    void collect();
    // The memory file is read through its mapping, where every byte not yet
    // written is 0xFF, a byte that UTF-8 never has: a terminal whose strings
    // could hold one is read with pread instead.
    static constexpr std::uint8_t unwritten = 0xFF;
    void read_exactly();
    // At the bound the program draws no new frame.
    bool congested() const { return pending() > 0 && pending() >= bound_; }
    std::size_t pending() const { return buffer_.size() - head_; }
    // Writes what the terminal takes without waiting; waits for writability
    // through host:: only while something is left.
    void on_writable();
    // The final screen at exit, or before a suspension: collects, then waits
    // up to limit for the terminal to take everything. False if some was left
    // (or the descriptor is handed back).
    bool flush_blocking(std::chrono::milliseconds limit);
    // The terminal failed a write (hung up): pending output is dropped and
    // nothing more is written.
    bool gone() const { return gone_; }
    // Runs on the loop's thread when the terminal has taken everything that
    // had to wait for it: the moment to draw what was held back.
    void on_drained(std::function<void()> fn) { drained_ = std::move(fn); }
    // For a suspension: the descriptor's flags as they were, nothing watched,
    // nothing written until take_again.
    void hand_back();
    void take_again();
    // The program's own descriptor of the terminal, for its modes and size,
    // and the flags it had before it was made non-blocking.
    int fd() const { return fd_; }
    int saved_flags() const { return saved_flags_; }

private:
    tty_output(int fd, int saved_flags, int memfd, FILE* stream, std::uint8_t* map, std::size_t bound);
    // Appends what curses wrote since the last collect to buffer_ (or, for a
    // terminal that is gone, drops it).
    void take_written(bool keep);
    void take_tail(bool keep);
    // False when writing must wait for the terminal.
    bool write_some();
    void want_writable(bool yes);

    int fd_;
    int saved_flags_;
    int memfd_;
    FILE* stream_;
    std::size_t bound_;
    std::vector<std::uint8_t> buffer_;
    std::size_t head_ = 0;      // what of buffer_ the terminal has taken
    std::uint8_t* map_;          // the memory file's first map_size bytes
    std::size_t collected_ = 0;  // what of the memory file is in buffer_
    bool exact_ = false;
    bool armed_ = false;
    bool gone_ = false;
    bool handed_back_ = false;
    std::function<void()> drained_;
};

}  // namespace terminal
