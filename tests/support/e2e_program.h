// Runs a built program in a pseudo-terminal of its own, as a user's terminal
// would, and gives pseudo-terminals to stand for its serial lines.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// A pseudo-terminal pair whose slave path the program opens as a COM port;
// the test talks to it through the master.
class serial_line {
public:
    serial_line();
    ~serial_line();
    serial_line(const serial_line&) = delete;
    serial_line& operator=(const serial_line&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }
    void write(std::string_view bytes);
    // The slave's line settings as the program left them.
    bool slave_settings(unsigned& baud, int& data_bits, bool& parity, bool& two_stop) const;
    termios settings() const;

private:
    int master_ = -1;
    std::string path_;
};

struct program_options {
    std::string binary;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to a clean environment
    std::string cwd;                          // empty: a fresh temporary directory
    int cols = 80;
    int rows = 25;
    std::string term = "xterm-256color";
    // Keys already in the terminal's input queue when the program starts.
    std::string type_ahead;
    // Holds the terminal open after the program ends, so that what it left
    // unread can be seen (unread_input).
    bool keep_terminal = false;
};

class program {
public:
    explicit program(const program_options& options);
    ~program();
    program(const program&) = delete;
    program& operator=(const program&) = delete;

    // Reads what the program wrote to its terminal for up to timeout_ms (less
    // when it has written something); appends it to output().
    std::string read_some(int timeout_ms);
    const std::string& output() const { return output_; }
    const std::string& cwd() const { return cwd_; }
    void send(std::string_view keys);
    void signal(int sig);
    // Waits for the exit, reading the terminal meanwhile; the wait status, or
    // nullopt if it has not ended in time.
    std::optional<int> wait_exit(int timeout_ms);
    bool running();
    pid_t pid() const { return pid_; }

    // How the terminal's settings differ from those it had before the program
    // started; empty when they are the same.
    std::string terminal_changes() const;
    // After the end (keep_terminal only): the bytes left in the terminal's
    // input queue.
    std::string unread_input();

private:
    pid_t pid_ = -1;
    int master_ = -1;
    int held_slave_ = -1;
    termios initial_{};
    std::string output_;
    std::string cwd_;
    bool owns_cwd_ = false;
    std::optional<int> status_;
};

// A fresh directory under the system's temporary directory.
std::string make_temp_dir();

// The fields in which b differs from a, named; empty when none does.
std::string termios_differences(const termios& a, const termios& b);
// The modes alone (flags and control characters), speeds aside.
bool same_modes(const termios& a, const termios& b);

}  // namespace e2e
