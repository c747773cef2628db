// The event log a running display keeps: VEXMON_EVENTS, its lines, its file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/vexmon_session.h"

namespace {

using e2e::vexmon_session;
using json = nlohmann::json;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The log's lines without their times, each as compact JSON.
std::vector<std::string> untimed(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : lines_of(text)) {
        json j = json::parse(l, nullptr, false);
        if (j.is_discarded() || !j.contains("t")) {
            out.push_back("unparsed: " + l);
            continue;
        }
        j.erase("t");
        out.push_back(j.dump());
    }
    return out;
}

class event_log_run : public ::testing::Test {
protected:
    void SetUp() override { dir = e2e::make_temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // One run that sees a frame, a change, a DTMF digit and both framing
    // errors, ended by a key.
    void run_once(const std::string& path) {
        e2e::vexmon_setup setup;
        setup.env["VEXMON_EVENTS"] = path;
        vexmon_session s(setup);
        ASSERT_TRUE(s.wait_running(1)) << s.dump();
        s.com(1).write("[00000000000000]");
        ASSERT_TRUE(s.wait_for([&] { return s.text(5, 39, 10) == ". COR Main"; })) << s.dump();
        s.com(1).write("[00020000000000]{x5}[000200000000000{x7q");
        ASSERT_TRUE(s.wait_text("Error:  expected '}'")) << s.dump();
        s.prog().send("q");
        ASSERT_EQ(s.finish(), 0);
    }

    std::string dir;
};

TEST_F(event_log_run, holds_the_start_every_change_and_the_stop_in_order) {
    const std::string path = dir + "/events.log";
    run_once(path);
    const auto got = untimed(slurp(path));
    ASSERT_GE(got.size(), 2u);
    const std::string start = json::parse(lines_of(slurp(path)).front()).value("start", "");
    EXPECT_EQ(start, "vexmon 4.17");
    EXPECT_NE(got.front().find("\"port\":\"COM1 /dev/pts/"), std::string::npos) << got.front();
    EXPECT_EQ(got.back(), R"({"stop":0})");
    // The first frame: each of 55 lamps once, initial; "1 Second" left out.
    int initial = 0;
    for (const auto& l : got) initial += l.find("\"initial\":true") != std::string::npos;
    EXPECT_EQ(initial, 55);
    for (const auto& l : got) EXPECT_EQ(l.find("1 Second"), std::string::npos) << l;
    const std::vector<std::string> tail(got.end() - 6, got.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        R"({"lamp":"COR Main","on":true})",
                        R"({"dtmf":"5"})",
                        R"({"error":"expected ']'"})",
                        R"({"dtmf":"7"})",
                        R"({"error":"expected '}'"})",
                        R"({"stop":0})",
                    }));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(event_log_run, a_second_run_appends_after_a_torn_last_line) {
    const std::string path = dir + "/events.log";
    run_once(path);
    const std::string first = slurp(path);
    std::ofstream(path, std::ios::app) << R"({"t":"2026-12-24T14:02:11.1)";  // a crash mid-write
    run_once(path);
    const std::string both = slurp(path);
    ASSERT_EQ(both.rfind(first, 0), 0u) << "the first run's lines were changed";
    const auto rest = lines_of(both.substr(first.size()));
    ASSERT_GE(rest.size(), 2u);
    EXPECT_EQ(rest[0], R"({"t":"2026-12-24T14:02:11.1)");
    EXPECT_NE(rest[1].find("\"start\":\"vexmon 4.17\""), std::string::npos) << rest[1];
}

TEST_F(event_log_run, a_file_it_must_not_write_ends_the_run_before_the_screen_with_the_reason) {
    std::ofstream(dir + "/real") << "someone's notes\n";
    std::filesystem::create_symlink(dir + "/real", dir + "/link");
    std::filesystem::create_directory(dir + "/folder");
    std::ofstream(dir + "/recording") << "vexmon-recording 1\n";
    std::filesystem::create_hard_link(dir + "/recording", dir + "/hard");
    const std::string same = "VEXMON_EVENTS and VEXMON_RECORD name the same file";
    const struct {
        std::string path;
        std::map<std::string, std::string> env;
        const char* says;
    } cases[] = {
        {dir + "/link", {}, "symbolic link"},
        {dir + "/folder", {}, "directory"},
        {dir + "/ok.log", {{"VEXMON_EVENTS_SKIP", "1 Second,No Such Lamp"}}, "No Such Lamp"},
        {dir + "/ok.log", {{"VEXMON_RECORD", dir + "/ok.log"}}, same.c_str()},
        {dir + "/ok.log", {{"VEXMON_RECORD", dir + "/folder/../ok.log"}}, same.c_str()},
        {dir + "/hard", {{"VEXMON_RECORD", dir + "/recording"}}, same.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        e2e::vexmon_setup setup;
        setup.env = c.env;
        setup.env["VEXMON_EVENTS"] = c.path;
        vexmon_session s(setup);
        ASSERT_EQ(s.finish(), 1);
        const std::string& out = s.prog().output();
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("\x1b[?1049h"), std::string::npos) << "the screen was drawn";
        EXPECT_FALSE(s.port_open(1));
    }
    EXPECT_EQ(slurp(dir + "/real"), "someone's notes\n");
    EXPECT_EQ(slurp(dir + "/recording"), "vexmon-recording 1\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/ok.log"));
}

TEST_F(event_log_run, a_full_disk_stops_the_log_while_the_display_and_the_line_go_on) {
    const std::string path = dir + "/events.log";
    e2e::vexmon_setup setup;
    setup.env["VEXMON_EVENTS"] = path;
    // A file size limit stands in for a full disk (sh counts it in 512-byte
    // blocks: 32 KiB): the log, which only grows, reaches it long before a
    // frame of the display's own output does. No trap in the shell: vexmon
    // itself must take the limit as a write error, not die of SIGXFSZ.
    setup.launcher = {"/bin/sh", "-c", "ulimit -f 64; exec \"$0\" \"$@\""};
    vexmon_session s(setup);
    ASSERT_TRUE(s.wait_running(1)) << s.dump();
    // Every lamp on and off again: 55 lines a frame, past the limit in 10.
    for (int i = 0; i < 40; ++i) s.com(1).write(i % 2 == 0 ? "[00000000000000]" : "[FFFFFFFFFFFFFF]");
    ASSERT_TRUE(s.wait_for([&] { return s.text(5, 39, 10) == "X COR Main"; })) << s.dump();
    s.com(1).write("[00000000000000]");
    ASSERT_TRUE(s.wait_for([&] { return s.text(5, 39, 10) == ". COR Main"; })) << s.dump();
    s.prog().send("q");
    ASSERT_EQ(s.finish(), 0);
    const std::string& out = s.prog().output();
    EXPECT_NE(out.find("the event log to '" + path + "' stopped: File too large"), std::string::npos) << out;
    const std::string text = slurp(path);
    EXPECT_EQ(text.size(), 32u * 1024);
    // Nothing is written after the failure.
    EXPECT_EQ(text.find("stop"), std::string::npos);
}

}  // namespace
