// A display recording its line (VEXMON_RECORD) while vexsim plays the
// controller, then the recording replayed by vexsim into a second display:
// the same bytes arrive and the same screen results. How closely the replay
// keeps the recorded timing is printed as a figure, not asserted.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "line/recorder.h"
#include "controller.h"
#include "tests/e2e/vexmon_session.h"
#include "tests/support/simulator.h"

namespace {

namespace rec = line::recording;

// One display fed by one vexsim run until vexsim ends; the last screen shown.
std::string show(const std::vector<std::string>& sim_args, const std::string& recording) {
    e2e::simulator sim(sim_args);
    EXPECT_EQ(sim.path().rfind("/dev/pts/", 0), 0u) << sim.path();
    e2e::vexmon_setup setup;
    setup.env = {{"VEXMON_COM1", sim.path()}, {"VEXMON_RECORD", recording}};
    e2e::vexmon_session display(setup);
    EXPECT_TRUE(display.wait_for([&] { return display.title_shown(); })) << display.dump();
    // vexsim ends once the display has read all it sent.
    EXPECT_TRUE(display.wait_for([&] { return sim.ended().has_value(); }));
    EXPECT_EQ(sim.ended(), 0);
    display.settle();
    const std::string screen = display.dump();
    display.prog().send("q");
    EXPECT_EQ(display.finish(), 0);
    return screen;
}

// What one run of the display recorded.
struct recorded_line {
    std::string bytes;
    std::vector<rec::chunk> chunks;
};

// The runs in a recording, each starting at its "opened" note.
std::vector<recorded_line> read_recording(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<recorded_line> runs;
    std::string line;
    EXPECT_TRUE(std::getline(f, line));
    EXPECT_EQ(line, rec::header);
    while (std::getline(f, line)) {
        EXPECT_FALSE(f.eof()) << "a line without its newline: " << line;
        rec::chunk c;
        const auto kind = rec::parse_line(line, c);
        EXPECT_NE(kind, rec::line_kind::malformed) << line;
        if (kind == rec::line_kind::note && line.find(" COM1 opened") != std::string::npos) runs.emplace_back();
        if (kind != rec::line_kind::chunk) continue;
        if (runs.empty()) {
            ADD_FAILURE() << "a chunk before the port was opened: " << line;
            runs.emplace_back();
        }
        for (const auto& b : c.bytes) runs.back().bytes += static_cast<char>(b.value);
        runs.back().chunks.push_back(std::move(c));
    }
    return runs;
}

// The replay's timing against the recording's: for each replayed chunk, how
// far its offset from the start lies from the recorded offset of its first
// byte (a byte inside a recorded chunk counted a byte time after the one
// before it).
void print_timing(const recorded_line& original, const recorded_line& replayed) {
    using namespace std::chrono;
    constexpr double byte_us = 1e6 / 960;
    std::vector<double> recorded_us;
    for (const auto& c : original.chunks) {
        for (std::size_t i = 0; i < c.bytes.size(); ++i) {
            recorded_us.push_back(static_cast<double>((c.time - original.chunks[0].time).count()) + i * byte_us);
        }
    }
    std::vector<double> dev_ms;
    std::size_t at = 0;
    for (const auto& c : replayed.chunks) {
        if (at >= recorded_us.size()) break;
        const double replayed_us = static_cast<double>((c.time - replayed.chunks[0].time).count());
        dev_ms.push_back((replayed_us - recorded_us[at]) / 1000);
        at += c.bytes.size();
    }
    if (dev_ms.empty()) return;
    std::vector<double> abs_ms(dev_ms.size());
    std::transform(dev_ms.begin(), dev_ms.end(), abs_ms.begin(), [](double d) { return std::fabs(d); });
    std::sort(abs_ms.begin(), abs_ms.end());
    double mean = 0;
    for (double d : dev_ms) mean += d;
    mean /= static_cast<double>(dev_ms.size());
    std::printf(
        "replay timing: %zu bytes, %zu chunks over %.1f s; offset deviation mean %+.2f ms, median |%.2f| ms, "
        "95th |%.2f| ms, max |%.2f| ms\n",
        replayed.bytes.size(), dev_ms.size(), recorded_us.back() / 1e6, mean, abs_ms[abs_ms.size() / 2],
        abs_ms[std::min(abs_ms.size() - 1, abs_ms.size() * 95 / 100)], abs_ms.back());
}

TEST(record_replay, a_replayed_recording_gives_the_same_bytes_and_the_same_screen) {
    const std::string dir = e2e::make_temp_dir();
    const std::string first = dir + "/first.rec", both = dir + "/both.rec";

    const std::string screen = show({"--seed", "37", "--errors", "--duration", "5"}, first);
    const std::vector<recorded_line> one = read_recording(first);
    ASSERT_EQ(one.size(), 1u);
    const recorded_line& original = one[0];
    ASSERT_GT(original.chunks.size(), 5u);
    ASSERT_NE(original.bytes.find(']'), std::string::npos);
    // Everything vexsim sent, in order, nothing lost while the display set up.
    vexsim::controller ctl({37, true});
    std::string sent;
    while (sent.size() < original.bytes.size()) ctl.tick(sent);
    EXPECT_TRUE(original.bytes == sent.substr(0, original.bytes.size())) << original.bytes.size() << " bytes";

    // Recorded onto a copy of the first recording: appended as a second run.
    std::filesystem::copy_file(first, both);
    const std::string replayed_screen = show({"--replay", first}, both);
    const std::vector<recorded_line> two = read_recording(both);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_TRUE(two[0].bytes == original.bytes);
    const recorded_line& replayed = two[1];
    EXPECT_TRUE(replayed.bytes == original.bytes) << replayed.bytes.size() << " of " << original.bytes.size();
    EXPECT_EQ(replayed_screen, screen);
    EXPECT_NE(screen.find(e2e::title), std::string::npos) << screen;
    // The ticker (row 22 inside the frame) shows the digits keyed.
    std::vector<std::string> rows;
    for (std::size_t at = 0, nl; (nl = screen.find('\n', at)) != std::string::npos; at = nl + 1)
        rows.push_back(screen.substr(at, nl - at));
    ASSERT_GE(rows.size(), 22u);
    EXPECT_NE(rows[21].find_first_of("0123456789ABCD*#"), std::string::npos) << screen;
    print_timing(original, replayed);

    // vexsim writes each status frame at once (paced at the line rate): each
    // stays whole on one line, whatever the refresh made of the reading.
    std::size_t frames = 0, whole = 0;
    for (const auto& c : original.chunks) {
        std::string text;
        for (const auto& b : c.bytes) text += static_cast<char>(b.value);
        for (std::size_t at = 0; (at = text.find('[', at)) != std::string::npos; ++at) {
            ++frames;
            if (text.size() >= at + 16 && text[at + 15] == ']') ++whole;
        }
    }
    std::printf("status frames: %zu, %zu of them whole on one recorded line\n", frames, whole);
    EXPECT_GE(whole * 10, frames * 9) << whole << " of " << frames;
    std::filesystem::remove_all(dir);
}

// A busy line is read once a refresh, yet each chunk is dated when its first
// byte came: on a steady stream at the line's rate, and after a quiet spell.
TEST(record_replay, each_chunk_is_dated_when_its_first_byte_arrived_not_when_it_was_read) {
    using namespace std::chrono;
    const std::string dir = e2e::make_temp_dir();
    const std::string recording = dir + "/line.rec";
    e2e::vexmon_setup setup;
    setup.env = {{"VEXMON_RECORD", recording}};
    e2e::vexmon_session s(setup);
    ASSERT_TRUE(s.wait_running(1)) << s.dump();

    // Lamps that change with every frame keep the display refreshing.
    std::string stream;
    for (int i = 0; i < 120; ++i) stream += i % 2 == 0 ? "[0F0F0000000000]" : "[F0F00000000000]";
    const std::string lone = "[00FF0000000000]";
    std::vector<steady_clock::time_point> sent;  // one per byte
    std::thread writer([&] {
        const nanoseconds byte_time(1'000'000'000 / 960);
        const auto begin = steady_clock::now();
        std::size_t done = 0;
        while (done < stream.size()) {
            std::this_thread::sleep_until(begin + byte_time * done);
            // Bytes due by now go together, as a UART's would have come by then.
            const auto now = steady_clock::now();
            const std::size_t due = std::min<std::size_t>(stream.size(), (now - begin) / byte_time + 1);
            s.com(1).write(std::string_view(stream).substr(done, due - done));
            sent.insert(sent.end(), due - done, now);
            done = due;
        }
        std::this_thread::sleep_for(300ms);
        const auto now = steady_clock::now();
        s.com(1).write(lone);
        sent.insert(sent.end(), lone.size(), now);
    });
    const auto until = steady_clock::now() + 4s;
    while (steady_clock::now() < until) s.pump(20);
    writer.join();
    ASSERT_TRUE(s.wait_for([&] { return e2e::text_at(s.screen(), 5, 41, 8) != ""; })) << s.dump();
    s.settle();
    s.prog().send("q");
    ASSERT_EQ(s.finish(), 0);

    const std::vector<recorded_line> runs = read_recording(recording);
    ASSERT_EQ(runs.size(), 1u);
    const recorded_line& got = runs[0];
    ASSERT_EQ(got.bytes, stream + lone);
    ASSERT_FALSE(got.chunks.empty());
    std::vector<double> off_ms;
    std::size_t at = 0;
    for (const auto& c : got.chunks) {
        const double recorded = duration<double, std::milli>(c.time - got.chunks[0].time).count();
        const double arrived = duration<double, std::milli>(sent[at] - sent[0]).count();
        off_ms.push_back(recorded - arrived);
        at += c.bytes.size();
    }
    std::vector<double> sorted(off_ms.size());
    std::transform(off_ms.begin(), off_ms.end(), sorted.begin(), [](double d) { return std::fabs(d); });
    std::sort(sorted.begin(), sorted.end());
    std::printf("chunk dates against arrival: %zu chunks, median |%.2f| ms, 90th |%.2f| ms, max |%.2f| ms\n",
                sorted.size(), sorted[sorted.size() / 2], sorted[sorted.size() * 9 / 10], sorted.back());
    EXPECT_LE(sorted[sorted.size() * 9 / 10], 2.0);
    // The frame after the quiet spell: a line of its own, dated as it came.
    const rec::chunk& last = got.chunks.back();
    EXPECT_EQ(rec::escape(last.bytes), lone);
    EXPECT_LE(std::fabs(off_ms.back()), 2.0) << off_ms.back();
    std::filesystem::remove_all(dir);
}

}  // namespace
