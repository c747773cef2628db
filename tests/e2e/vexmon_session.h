// One run of the built vexmon in an 80x25 pseudo-terminal shown by a terminal
// emulator, with a pseudo-terminal as the device behind each of COM1 to COM4.
// Screen places are counted as the PC does: row 1 to 25, column 1 to 80.
#pragma once

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/e2e_program.h"
#include "tests/support/vterm_screen.h"

namespace e2e {

// Generous: a sanitizer build under a parallel test run starts slowly.
inline constexpr int wait_ms = 30000;

inline const std::string title = "VXT-9 Status Display V4.17";

struct vexmon_setup {
    std::vector<std::string> args;
    std::optional<std::string> color_def;  // the bytes of COLOR.DEF
    bool color_def_directory = false;
    std::map<std::string, std::string> env;  // over the VEXMON_COMn of the four lines
    std::string type_ahead;
    // Runs vexmon through this command (its path and args follow), e.g. a
    // shell that sets a limit first.
    std::vector<std::string> launcher;
    int rows = 25;
    int cols = 80;
};

inline std::string utf8(char32_t cp) {
    std::string s;
    put_utf8(s, cp);
    return s;
}

// len cells from (row, col) as UTF-8.
inline std::string text_at(const vterm_screen& vt, int row, int col, int len) {
    std::string s;
    for (int c = col; c < col + len && c <= vt.cols(); ++c) put_utf8(s, vt.cell(row - 1, c - 1).ch);
    return s;
}

inline std::string row_of(const vterm_screen& vt, int row) { return vt.row_text(row - 1); }

inline bool screen_has(const vterm_screen& vt, std::string_view text) {
    for (int r = 1; r <= vt.rows(); ++r) {
        if (row_of(vt, r).find(text) != std::string::npos) return true;
    }
    return false;
}

// The first row from `from` on which text stands, 0 when it is nowhere.
inline int row_with(const vterm_screen& vt, std::string_view text, int from = 1) {
    for (int r = from; r <= vt.rows(); ++r) {
        if (row_of(vt, r).find(text) != std::string::npos) return r;
    }
    return 0;
}

inline std::string screen_dump(const vterm_screen& vt) {
    std::string s;
    for (int r = 1; r <= vt.rows(); ++r) s += "|" + row_of(vt, r) + "\n";
    return s;
}

// attr_at for a cell in the terminal's default colours.
inline constexpr int attr_at_default = -1;

// The cell's colours as a PC attribute; attr_at_default, or -2 for other
// colours the PC cannot show.
inline int attr_at(const vterm_screen& vt, int row, int col) {
    const vt_cell c = vt.cell(row - 1, col - 1);
    if (c.fg == default_color && c.bg == default_color && !c.reverse) return attr_at_default;
    if (c.fg < 0 || c.fg > 15 || c.bg < 0 || c.bg > 7 || c.reverse) return -2;
    auto pc_of_ansi = [](int a) { return ((a & 1) << 2) | (a & 2) | ((a & 4) >> 2) | (a & 8); };
    return pc_of_ansi(c.fg) | (pc_of_ansi(c.bg) << 4) | (c.blink ? 0x80 : 0);
}

// Cells of the whole screen whose attribute is not what want(row, col) says,
// described (the first few); empty when all agree.
inline std::string attr_mismatches(const vterm_screen& vt, const std::function<int(int, int)>& want) {
    std::string out;
    int bad = 0;
    for (int r = 1; r <= vt.rows(); ++r) {
        for (int c = 1; c <= vt.cols(); ++c) {
            const int got = attr_at(vt, r, c);
            if (got != want(r, c) && ++bad <= 5) {
                out += "(" + std::to_string(r) + "," + std::to_string(c) + ") attr " + std::to_string(got) +
                       ", want " + std::to_string(want(r, c)) + "\n";
            }
        }
    }
    if (bad > 5) out += std::to_string(bad) + " cells differ\n";
    return out;
}

// The frame of box(1, 1, 80, 24).
inline bool on_frame(int row, int col) { return row == 1 || row == 24 || ((col == 1 || col == 80) && row <= 24); }

// Rows that differ from the golden screen, described; empty when all agree.
inline std::string golden_mismatches(const vterm_screen& vt, const std::vector<std::string>& golden) {
    auto trimmed = [](std::string s) {
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    };
    std::string out;
    for (int r = 1; r <= vt.rows(); ++r) {
        const std::string want = r <= static_cast<int>(golden.size()) ? trimmed(golden[r - 1]) : "";
        const std::string got = row_of(vt, r);
        if (got != want) out += "row " + std::to_string(r) + ":\n  got  |" + got + "\n  want |" + want + "\n";
    }
    return out;
}

// WEXITSTATUS of a normal end, 1000 + the signal of a killed one.
inline int exit_code(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 1000 + WTERMSIG(wait_status);
    return -1;
}

class vexmon_session {
public:
    explicit vexmon_session(const vexmon_setup& setup = {})
        : dir_(make_temp_dir()), vt_(setup.rows, setup.cols) {
        for (auto& line : lines_) line = std::make_unique<serial_line>();
        for (int n = 1; n <= 4; ++n) line_before_[n - 1] = lines_[n - 1]->settings();
        const std::string color_path = dir_ + "/COLOR.DEF";
        if (setup.color_def) std::ofstream(color_path, std::ios::binary) << *setup.color_def;
        if (setup.color_def_directory) std::filesystem::create_directory(color_path);

        program_options options;
        options.binary = VEXMON_BIN;
        options.args = setup.args;
        if (!setup.launcher.empty()) {
            options.binary = setup.launcher.front();
            options.args.assign(setup.launcher.begin() + 1, setup.launcher.end());
            options.args.push_back(VEXMON_BIN);
            options.args.insert(options.args.end(), setup.args.begin(), setup.args.end());
        }
        options.cwd = dir_;
        options.type_ahead = setup.type_ahead;
        options.keep_terminal = true;
        options.rows = setup.rows;
        options.cols = setup.cols;
        for (int n = 1; n <= 4; ++n) options.env["VEXMON_COM" + std::to_string(n)] = lines_[n - 1]->path();
        for (const auto& [k, v] : setup.env) options.env[k] = v;
        prog_ = std::make_unique<program>(options);
    }

    ~vexmon_session() {
        prog_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    vexmon_session(const vexmon_session&) = delete;
    vexmon_session& operator=(const vexmon_session&) = delete;

    program& prog() { return *prog_; }
    const vterm_screen& screen() const { return vt_; }
    serial_line& com(int n) { return *lines_[n - 1]; }
    // What COM n's device settings were before the program started.
    const termios& com_before(int n) const { return line_before_[n - 1]; }

    // Takes what the program wrote meanwhile onto the screen.
    void pump(int ms = 20) {
        prog_->read_some(ms);
        feed_new();
    }

    bool wait_for(const std::function<bool()>& pred, int timeout_ms = wait_ms) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            pump();
            if (pred()) return true;
            // An ended program has said all it will.
            if (!prog_->running()) {
                pump(0);
                return pred();
            }
            if (std::chrono::steady_clock::now() > give_up) return false;
        }
    }

    // Takes output until the terminal has been quiet for quiet_ms: an update
    // may reach the terminal in several writes.
    void settle(int quiet_ms = 300) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (!prog_->read_some(quiet_ms).empty() && std::chrono::steady_clock::now() < give_up) {
        }
        feed_new();
    }

    bool wait_text(std::string_view text) {
        return wait_for([&] { return screen_has(vt_, text); });
    }

    std::string text(int row, int col, int len) const { return text_at(vt_, row, col, len); }
    std::string row(int r) const { return row_of(vt_, r); }
    int attr(int row, int col) const { return attr_at(vt_, row, col); }
    bool shows(std::string_view s) const { return screen_has(vt_, s); }
    std::string dump() const { return screen_dump(vt_); }

    bool title_shown() const { return text(2, 29, 26) == title; }

    // The program has the device open: its line is set to 9600 baud.
    bool port_open(int n) const {
        unsigned baud = 0;
        int bits = 0;
        bool parity = false, two_stop = false;
        return lines_[n - 1]->slave_settings(baud, bits, parity, two_stop) && baud == 9600;
    }

    // The display is up and reading COM n.
    bool wait_running(int n) {
        return wait_for([&] { return title_shown() && port_open(n); });
    }

    // Waits for the end; the exit code as exit_code gives it, or nullopt.
    std::optional<int> finish(int timeout_ms = wait_ms) {
        auto st = prog_->wait_exit(timeout_ms);
        feed_new();
        if (!st) return std::nullopt;
        return exit_code(*st);
    }

    // The last screen the program showed before it gave the terminal back.
    std::unique_ptr<vterm_screen> screen_before_restore() const {
        auto vt = std::make_unique<vterm_screen>();
        const std::string& out = prog_->output();
        const std::size_t leave = out.rfind("\x1b[?1049l");
        vt->feed(std::string_view(out).substr(0, leave == std::string::npos ? out.size() : leave));
        return vt;
    }

private:
    void feed_new() {
        const std::string& out = prog_->output();
        if (out.size() > fed_) vt_.feed(std::string_view(out).substr(fed_));
        fed_ = out.size();
    }

    std::string dir_;
    std::array<std::unique_ptr<serial_line>, 4> lines_;
    std::array<termios, 4> line_before_{};
    std::unique_ptr<program> prog_;
    vterm_screen vt_;
    std::size_t fed_ = 0;
};

}  // namespace e2e
