// The link-health line under the PC's screen: on a terminal of 26 rows it
// follows the line (connected, bytes, lost, retrying) and stays still while
// nothing happens; on 25 rows nothing of it is drawn.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "tests/e2e/vexmon_session.h"

namespace {

// vexmon with COM1 on a pseudo-terminal, in a terminal of the given rows;
// through a link of the test's own, which goes with the line, or by the
// pseudo-terminal's number.
class tall_session {
public:
    explicit tall_session(int rows, bool through_link = false)
        : line_(std::make_unique<e2e::serial_line>()), path_(line_->path()), vt_(rows, 80) {
        // Else the program would hold the line's other side open itself.
        ::fcntl(line_->master(), F_SETFD, FD_CLOEXEC);
        if (through_link) {
            // Relative to the program's directory: short enough for the row.
            dir_ = e2e::make_temp_dir();
            path_ = "line";
            std::filesystem::create_symlink(line_->path(), dir_ + "/" + path_);
        }
        e2e::program_options options;
        options.binary = VEXMON_BIN;
        options.rows = rows;
        options.keep_terminal = true;
        options.cwd = dir_;
        options.env["VEXMON_COM1"] = path_;
        prog_ = std::make_unique<e2e::program>(options);
    }

    e2e::program& prog() { return *prog_; }
    e2e::vterm_screen& vt() { return vt_; }
    e2e::serial_line& line() { return *line_; }
    const std::string& path() const { return path_; }
    ~tall_session() {
        prog_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // The link goes with the line: its number is free for anyone's next one.
    void hang_up_line() {
        line_.reset();
        if (!dir_.empty()) std::filesystem::remove(dir_ + "/" + path_);
    }

    // Takes what the program wrote meanwhile; what it wrote, this time.
    std::string pump(int ms = 20) {
        const std::string got = prog_->read_some(ms);
        vt_.feed(got);
        return got;
    }
    bool wait_for(const std::function<bool()>& pred) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::wait_ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > give_up || !prog_->running()) return false;
            pump();
        }
        return true;
    }
    bool running() {
        return wait_for([&] { return e2e::text_at(vt_, 2, 29, 26) == e2e::title; });
    }
    std::string row(int r) const { return e2e::row_of(vt_, r); }
    void resize(int rows) {
        ASSERT_TRUE(e2e::resize_terminal_of(prog_->pid(), rows, 80));
        vt_.resize(rows, 80);
    }

private:
    std::unique_ptr<e2e::serial_line> line_;
    std::string dir_;
    std::string path_;
    e2e::vterm_screen vt_;
    std::unique_ptr<e2e::program> prog_;
};

bool matches(const std::string& text, const std::string& pattern) { return std::regex_match(text, std::regex(pattern)); }

// A device path as a pattern of itself.
std::string literal(const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)"); }

const std::string clock = R"(\d\d:\d\d:\d\d)";

TEST(status_line, follows_the_line_on_a_terminal_of_26_rows_and_stays_still_while_nothing_happens) {
    tall_session s(26, true);
    ASSERT_TRUE(s.running()) << e2e::screen_dump(s.vt());
    const std::string head = "COM1 " + s.path() + "  9600 8N1  ";
    ASSERT_TRUE(s.wait_for([&] { return s.row(26) == head + "connected  last byte none  rx 0  errors 0"; }))
        << s.row(26);

    s.line().write("[0F0F0000000000]");
    const std::string after_frame = literal(head) + "connected  last byte " + clock + "  rx 16  errors 0";
    ASSERT_TRUE(s.wait_for([&] { return matches(s.row(26), after_frame); })) << s.row(26);
    EXPECT_TRUE(e2e::screen_has(s.vt(), "X COR Link 1")) << e2e::screen_dump(s.vt());
    EXPECT_EQ(s.row(25), "");  // the PC's last row is its own
    // Nothing happens, so nothing is written: no running clock.
    while (!s.pump(300).empty()) {
    }
    EXPECT_EQ(s.pump(1500), "");

    // The device hangs up, then cannot be opened again.
    s.hang_up_line();
    // Whole lines only: a row read while the terminal is still receiving its
    // update is half old, half new.
    const std::string lost = literal(head) + "LOST since " + clock;
    ASSERT_TRUE(s.wait_for([&] {
        return matches(s.row(26), lost + "  rx 16  errors 0") || matches(s.row(26), lost + ", retrying: .+");
    })) << s.row(26);
    ASSERT_TRUE(s.wait_for([&] { return matches(s.row(26), lost + ", retrying: .+"); })) << s.row(26);
    EXPECT_TRUE(s.prog().running());
    s.prog().send("q");
    const auto status = s.prog().wait_exit(e2e::wait_ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(e2e::exit_code(*status), 0);
}

// The pseudo-terminal's number goes to the next one made, another
// program's: the line is not opened again, and the row says why.
TEST(status_line, a_pseudo_terminal_named_by_its_number_is_lost_for_good_and_not_reopened) {
    tall_session s(26);
    ASSERT_TRUE(s.running()) << e2e::screen_dump(s.vt());
    ASSERT_EQ(s.path().rfind("/dev/pts/", 0), 0u) << s.path();
    const std::string head = "COM1 " + s.path() + "  9600 8N1  ";
    s.line().write("[0F0F0000000000]");
    ASSERT_TRUE(s.wait_for([&] { return matches(s.row(26), literal(head) + "connected  last byte .*rx 16  errors 0"); }))
        << s.row(26);
    s.hang_up_line();
    const std::string given_up = literal(head) + "LOST since " + clock + ", not reopened: " + literal(s.path()) + " is.*";
    ASSERT_TRUE(s.wait_for([&] { return matches(s.row(26), given_up); })) << s.row(26);
    // Whoever gets the number next: the program stays off it.
    e2e::serial_line next;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < until) s.pump(100);
    EXPECT_TRUE(matches(s.row(26), given_up)) << s.row(26);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(s.prog().pid()) + "/fd")) {
        std::error_code ec;
        EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec).string(), s.path()) << fd.path();
    }
    s.prog().send("q");
    const auto status = s.prog().wait_exit(e2e::wait_ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(e2e::exit_code(*status), 0);
}

TEST(status_line, nothing_of_it_on_25_rows_and_it_comes_and_goes_with_the_26th) {
    tall_session s(25);
    ASSERT_TRUE(s.running()) << e2e::screen_dump(s.vt());
    s.line().write("[FFFFFFFFFFFFFF]");
    ASSERT_TRUE(s.wait_for([&] { return s.row(4).find("X Input 1") != std::string::npos; }));
    while (!s.pump(300).empty()) {
    }
    std::vector<std::string> pc_rows;
    for (int r = 1; r <= 25; ++r) pc_rows.push_back(s.row(r));
    EXPECT_EQ(s.prog().output().find(s.path()), std::string::npos) << "the status line was drawn";

    s.resize(26);
    ASSERT_TRUE(s.wait_for([&] { return s.row(26).rfind("COM1 " + s.path() + "  9600 8N1  connected", 0) == 0; }))
        << s.row(26);
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(s.row(r), pc_rows[r - 1]) << "row " << r;

    s.resize(25);
    const std::size_t from = s.prog().output().size();
    s.line().write("[0000000000000F]");  // the status moves while there is no row for it
    ASSERT_TRUE(s.wait_for([&] { return s.row(4).find(". Input 1") != std::string::npos; }));
    while (!s.pump(300).empty()) {
    }
    EXPECT_EQ(s.prog().output().find("rx 32", from), std::string::npos) << "the status line was drawn";
    for (int r : {1, 2, 3, 21, 22, 23, 24, 25}) EXPECT_EQ(s.row(r), pc_rows[r - 1]) << "row " << r;
}

}  // namespace
