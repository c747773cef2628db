// The controller's side of the serial line: a pseudo-terminal of our own, a
// host serial device, or standard output, written at the line's pace.
#pragma once

#include <termios.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace vexsim {

using clock = std::chrono::steady_clock;

// SIGINT, SIGTERM and SIGHUP only set a flag. They stay blocked except inside
// the line's waits, so a signal can never slip in between a check and a sleep.
void catch_stop_signals();
int stop_signal();  // the signal that arrived, 0 while none has

enum class outcome { ok, deadline, signalled, reader_gone, failed };

class line {
public:
    // A new pseudo-terminal; path() is the device a reader opens.
    static std::unique_ptr<line> open_pty(std::string& error);
    // Raw, 8N1, at baud (a standard rate); its settings come back at finish().
    static std::unique_ptr<line> open_device(const std::string& path, unsigned baud,
                                             std::string& error);
    static std::unique_ptr<line> open_stdout();
    ~line();
    line(const line&) = delete;
    line& operator=(const line&) = delete;

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }  // after outcome::failed

    void set_pace(double bytes_per_second);  // 0: as fast as the other side takes them
    void set_deadline(clock::time_point t) { deadline_ = t; has_deadline_ = true; }

    // On our own pseudo-terminal: until someone opens its device.
    outcome wait_for_reader();
    outcome send(std::string_view bytes);
    outcome sleep_until(clock::time_point t);
    // Lets what was sent reach the reader (or, interrupted, discards it) and
    // puts a device's settings back.
    void finish(bool interrupted);

private:
    enum class kind { pty, device, out };
    line(kind k, int fd, std::string path);
    bool no_reader() const;
    // Waits for the descriptor (fd < 0: only for time) until t at the latest.
    outcome wait(int fd, short events, clock::time_point t);
    void linger_for_reader();

    kind kind_;
    int fd_;
    std::string path_;
    std::string error_;
    termios saved_{};
    bool restore_ = false;
    clock::duration byte_time_{};
    clock::time_point next_slot_{};
    clock::time_point deadline_{};
    bool has_deadline_ = false;
};

}  // namespace vexsim
