// Signals to the running display: ending ones inside a message box's key
// wait, a suspension and its resumption, a storm of window resizes, and the
// hang-up of a terminal that closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/vexmon_session.h"

namespace {

using e2e::vexmon_session;

const char* const text_warning = "Set_text_colors has not been called - using default colors";
const char* const prompt = "Press any key to continue...";

struct ending_case {
    const char* name;
    int signal;
};

void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

class ending_in_key_wait : public ::testing::TestWithParam<ending_case> {};

TEST_P(ending_in_key_wait, ends_with_128_plus_the_signal_and_the_terminal_restored) {
    e2e::vexmon_setup setup;
    setup.color_def_directory = true;  // the first warning box waits for a key
    vexmon_session s(setup);
    ASSERT_TRUE(s.wait_text(prompt)) << s.dump();
    s.settle();
    ASSERT_TRUE(s.prog().running());

    s.prog().signal(GetParam().signal);
    ASSERT_EQ(s.finish(), 128 + GetParam().signal) << s.dump();
    EXPECT_EQ(s.prog().terminal_changes(), "");
    EXPECT_FALSE(s.screen().alt_screen());
    EXPECT_TRUE(s.screen().cursor_visible());
    EXPECT_TRUE(s.shows(text_warning)) << s.dump();  // the box stays readable
    // The port was never opened, so never changed.
    EXPECT_EQ(e2e::termios_differences(s.com_before(1), s.com(1).settings()), "");
}

INSTANTIATE_TEST_SUITE_P(signals, ending_in_key_wait,
                         ::testing::Values(ending_case{"sigint", SIGINT}, ending_case{"sigterm", SIGTERM},
                                           ending_case{"sighup", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// The 56 lamps, 'X' or '.', in the panel's order of rows.
std::string lamps_of(const e2e::vterm_screen& vt) {
    std::string out;
    for (int r = 4; r <= 11; ++r)
        for (int c : {5, 22, 39, 56}) out += e2e::text_at(vt, r, c, 1);
    for (int r = 13; r <= 20; ++r)
        for (int c : {22, 39, 56}) out += e2e::text_at(vt, r, c, 1);
    return out;
}

// Reads the terminal until the program stops; false if it never does.
bool wait_stopped(vexmon_session& s) {
    for (int i = 0; i < 1500; ++i) {  // a hang detector, not a time limit
        int st = 0;
        if (waitpid(s.prog().pid(), &st, WUNTRACED | WNOHANG) == s.prog().pid() && WIFSTOPPED(st)) {
            s.pump(0);
            return true;
        }
        s.pump(20);
    }
    return false;
}

TEST(suspension, sigtstp_gives_the_terminal_back_and_sigcont_redraws_the_latest_state) {
    vexmon_session s;
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    s.com(1).write("[0F0F0000000000]");
    ASSERT_TRUE(s.wait_text("X COR Link 1")) << s.dump();
    s.settle();

    s.prog().signal(SIGTSTP);
    ASSERT_TRUE(wait_stopped(s)) << s.dump();
    EXPECT_EQ(s.prog().terminal_changes(), "");
    EXPECT_FALSE(s.screen().alt_screen());
    EXPECT_TRUE(s.screen().cursor_visible());
    // The line keeps its settings and its data waits for the program.
    EXPECT_NE(e2e::termios_differences(s.com_before(1), s.com(1).settings()), "");
    s.com(1).write("[FFFFFFFFFFFFFF]");

    s.prog().signal(SIGCONT);
    ASSERT_TRUE(s.wait_for([&] { return s.screen().alt_screen() && s.shows("X Link 2 Access") && s.title_shown(); }))
        << s.dump();
    s.settle();
    EXPECT_TRUE(s.shows("X PTT Main")) << s.dump();
    EXPECT_EQ(lamps_of(s.screen()), std::string(56, 'X')) << s.dump();  // none left from before
    EXPECT_NE(s.prog().terminal_changes(), "") << "raw mode not taken again";

    s.prog().send("q");
    ASSERT_EQ(s.finish(), 0);
    EXPECT_EQ(s.prog().terminal_changes(), "");
    EXPECT_EQ(e2e::termios_differences(s.com_before(1), s.com(1).settings()), "");
}

// Cells' characters and colours, row by row, for comparing whole screens.
std::string screen_picture(const e2e::vterm_screen& vt) {
    std::string out;
    for (int r = 1; r <= vt.rows(); ++r) {
        out += e2e::row_of(vt, r) + "|";
        for (int c = 1; c <= vt.cols(); ++c) out += std::to_string(e2e::attr_at(vt, r, c)) + ",";
        out += "\n";
    }
    return out;
}

TEST(resize, a_storm_of_window_changes_leaves_the_display_exactly_as_it_was) {
    vexmon_session s;
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    const std::string lamps = "[1A2B3C4D5E6F70]";
    s.com(1).write(lamps);
    ASSERT_TRUE(s.wait_text("X DTMF Main")) << s.dump();
    s.settle();
    // A terminal of our own that follows the window's size, as the window does.
    e2e::vterm_screen vt;
    vt.feed(s.prog().output());
    const std::string before = screen_picture(vt);
    std::size_t fed = s.prog().output().size();
    auto feed = [&] {
        s.pump(2);
        vt.feed(std::string_view(s.prog().output()).substr(fed));
        fed = s.prog().output().size();
    };

    std::mt19937 rng(4);
    const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 60; ++i) {
        const int rows = 3 + static_cast<int>(rng() % 50);
        const int cols = 10 + static_cast<int>(rng() % 150);
        ASSERT_TRUE(e2e::resize_terminal_of(s.prog().pid(), rows, cols));
        vt.resize(rows, cols);
        if (i % 4 == 0) {
            std::string frame = "[";
            for (int d = 0; d < 14; ++d) frame += hex[rng() % 16];
            s.com(1).write(frame + "]");
        }
        if (i % 3 == 0) feed();
    }
    s.com(1).write(lamps);  // the lamps as they were
    ASSERT_TRUE(e2e::resize_terminal_of(s.prog().pid(), 25, 80));
    vt.resize(25, 80);
    for (int i = 0; i < 1500 && screen_picture(vt) != before; ++i) feed();  // a hang detector
    EXPECT_EQ(screen_picture(vt), before);
    EXPECT_TRUE(s.prog().running());
}

// A terminal window that closes: the kernel hangs up the display's terminal
// and sends it SIGHUP. Its own launcher, so that the terminal's master side
// can be closed.
TEST(hang_up, a_closed_terminal_ends_the_display_with_129_and_its_port_given_back) {
    e2e::serial_line line;
    const termios line_before = line.settings();
    std::vector<std::string> env_strings = {"TERM=xterm-256color", "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                                            "VEXMON_COM1=" + line.path()};
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = VEXMON_BIN;
    char* argv[] = {binary.data(), nullptr};
    const std::string dir = e2e::make_temp_dir();
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    e2e::vterm_screen vt;
    unsigned baud = 0;
    int bits = 0;
    bool parity = false, two_stop = false;
    for (int i = 0; i < 1500; ++i) {  // a hang detector, not a time limit
        e2e::drain_into(master, vt, 20, 100);
        if (e2e::text_at(vt, 2, 29, 26) == e2e::title && line.slave_settings(baud, bits, parity, two_stop) &&
            baud == 9600)
            break;
    }
    ASSERT_EQ(e2e::text_at(vt, 2, 29, 26), e2e::title);
    close(master);

    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 600 && done == 0; ++i) {  // a hang detector, not a time limit
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::filesystem::remove_all(dir);
    ASSERT_NE(done, 0) << "a vanished terminal kept the display running";
    EXPECT_EQ(e2e::exit_code(status), 128 + SIGHUP);
    EXPECT_EQ(e2e::termios_differences(line_before, line.settings()), "");
}

}  // namespace
