// The vexsim program: its command line, its own pseudo-terminal, a device
// given to it, replay, and its end on a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "line/recorder.h"
#include "controller.h"
#include "tests/support/e2e_program.h"

namespace {

// What a finished vexsim left behind. A death by SIGTERM (15) gives status 143, and so does a
// plain exit with 143: the two cannot be told apart here. The status stays -1 until finish() has
// reaped the process.
struct result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A running vexsim with its standard output and error on pipes.
class sim {
public:
    // Starts vexsim at once. The child puts the pipes' write ends in place of its standard output
    // and error and then becomes vexsim, or exits with 127 if that fails. The parent closes its
    // own copies of the write ends, since finish() would otherwise not see the end of the output.
    explicit sim(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::close(out[0]);
            ::close(err[0]);
            std::vector<std::string> a = {VEXSIM_BIN};
            a.insert(a.end(), args.begin(), args.end());
            // execv wants an array of char pointers ended by a null. They point into the strings
            // of a, which must not change from here on.
            std::vector<char*> argv;
            for (auto& s : a) argv.push_back(s.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // A test that stops early on a failed assertion leaves vexsim running, so it is killed and
    // reaped here. done_ keeps this from signalling a process number that finish() has already
    // reaped and the system may have given to another process.
    ~sim() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // The first line of standard output, without its line end.
    std::string first_line(int timeout_ms = 10000) {
        // Reads one byte at a time so that nothing after the line end is taken away from finish().
        // The timeout applies to each byte, not to the whole line. At a timeout or the end of the
        // output, what has come so far is returned.
        std::string line;
        char c;
        while (wait_readable(out_, timeout_ms) && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    // To be called before finish(): until the process is reaped its number stays its own, even if
    // it has already ended.
    void signal(int sig) { ::kill(pid_, sig); }

    // Everything left on both pipes, then the exit status.
    result finish() {
        result r;
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int open = 2;
        // Both pipes are watched together. Reading one to its end first could leave vexsim blocked
        // on the other once that is full, and neither side would go on.
        while (open > 0 && ::poll(p, 2, 20000) > 0) {
            for (auto& q : p) {
                // A pipe whose writer has gone may report POLLHUP without POLLIN. It has to be
                // read all the same, as the read of 0 bytes is what marks it as ended.
                if (q.fd < 0 || !(q.revents & (POLLIN | POLLHUP))) continue;
                char buf[65536];
                ssize_t n = ::read(q.fd, buf, sizeof buf);
                if (n <= 0) {
                    // poll() skips entries with a negative descriptor, so the ended pipe no longer
                    // wakes the loop. The descriptor itself stays in out_ or err_ for the
                    // destructor to close.
                    q.fd = -1;
                    --open;
                } else {
                    (q.fd == out_ ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
                }
            }
        }
        // The wait comes after the pipes are drained, because a process blocked on a full pipe
        // would not exit.
        int st = 0;
        ::waitpid(pid_, &st, 0);
        done_ = true;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return r;
    }

private:
    static bool wait_readable(int fd, int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) == 1;
    }
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool done_ = false;
};

// The temporary sim lives until the end of this statement, so the result is complete before its
// destructor closes the pipes.
result run(const std::vector<std::string>& args) { return sim(args).finish(); }

// Reads n bytes (or less at a hang-up or after the timeout).
std::string read_bytes(int fd, std::size_t n, int timeout_ms = 10000) {
    std::string got;
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) break;
        char buf[4096];
        // Asks for no more than is still missing, so bytes beyond n stay in the device for a later
        // read.
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

// Runs the simulator's own controller in the test with the same seed. tick() appends to the string
// and may go past n, hence the cut. A shorter n gives the beginning of the same stream, which lets
// a test compare output whose length it could not know beforehand.
std::string expected_stream(std::uint64_t seed, bool errors, std::size_t n) {
    vexsim::controller ctl({seed, errors});
    std::string s;
    while (s.size() < n) ctl.tick(s);
    return s.substr(0, n);
}

// Every byte that a tty layer could be tempted to translate or act on.
std::string awkward_bytes() {
    // Carriage returns and line feeds, alone and paired, then the 256 byte values, among them
    // those a cooked terminal takes as interrupt, end of file or flow control. That makes 281
    // bytes.
    std::string s = "[0123456789ABCD]\r\n\rx\n{05}";
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
}

// Each call makes a directory of its own, so several files in one test do not overwrite each
// other. The file is closed, and so complete, before its path is returned.
std::string write_temp(const std::string& bytes) {
    std::string path = e2e::make_temp_dir() + "/stream.bin";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(vexsim, help_describes_the_program_and_exits_0) {
    result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: vexsim [options] [DEVICE]\n", 0), 0u);
    EXPECT_NE(r.out.find("--replay FILE"), std::string::npos);
    EXPECT_NE(r.out.find("--version"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST(vexsim, version_answers_on_standard_output_before_anything_else) {
    // As vexbridge does: whatever else is wrong on the line, the question is
    // answered first; after "--" it is not an option.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                                 std::vector<std::string>{"--bogus", "--version", "a", "b"}}) {
        result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "vexsim " VEXMON_VERSION "\n");
        EXPECT_EQ(r.err, "");
    }
    // After "--" the word is a DEVICE, which --stdout does not allow, so this ends as a command
    // line error and prints no version.
    result r = run({"--stdout", "--", "--version"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

// The complaint is looked for within the error output, right after "vexsim: ", so the beginning of
// a message is enough.
struct bad_line {
    std::vector<std::string> args;
    std::string complaint;
};

class vexsim_bad_command_line : public ::testing::TestWithParam<bad_line> {};

TEST_P(vexsim_bad_command_line, exits_2_naming_the_problem) {
    result r = run(GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");  // nothing that a script could take for a device path
    EXPECT_NE(r.err.find("vexsim: " + GetParam().complaint), std::string::npos) << r.err;
}

// Command line errors give 2, while failures at run time give 1. The file "x" named with --replay
// need not exist, since the bad option has to be refused with 2 first. "-1" after --seed is taken
// as its value and not as an option.
INSTANTIATE_TEST_SUITE_P(
    cases, vexsim_bad_command_line,
    ::testing::Values(bad_line{{"--bogus"}, "unknown option '--bogus'"},
                      bad_line{{"-x"}, "unknown option '-x'"},
                      bad_line{{"--baud"}, "option '--baud' needs a value"},
                      bad_line{{"--baud", "12x"}, "--baud: '12x' is not a whole number"},
                      bad_line{{"--baud=10"}, "--baud: '10' is not a whole number from 50"},
                      bad_line{{"--count", "0"}, "--count: '0'"},
                      bad_line{{"--seed", "-1"}, "--seed: '-1'"},
                      bad_line{{"--duration", "0"}, "--duration: '0' is not a number of seconds"},
                      bad_line{{"--stdout", "/dev/null"}, "--stdout and a DEVICE exclude each other"},
                      bad_line{{"/dev/null", "/dev/zero"}, "one device only; '/dev/zero' is extra"},
                      bad_line{{"--speed", "0", "--replay", "x"}, "--speed: '0' is not a number above 0"},
                      bad_line{{"--from", "noon", "--replay", "x"}, "--from: 'noon' is neither a time"},
                      bad_line{{"--to", "+1:75", "--replay", "x"}, "--to: '+1:75' is neither"},
                      bad_line{{"--from", "+5s", "--stdout"}, "--speed, --from and --to need --replay"}));

TEST(vexsim, runtime_failures_exit_1_naming_the_file) {
    result r = run({"--replay", "/nonexistent/stream.bin", "--stdout"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'/nonexistent/stream.bin'"), std::string::npos) << r.err;
    r = run({"/nonexistent/ttyX"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/nonexistent/ttyX"), std::string::npos) << r.err;
}

// Unpaced, because 20,000 bytes at 960 a second would take about 21 s. The streams are compared
// inside EXPECT_TRUE so that a failure does not print them in full.
TEST(vexsim, the_stream_is_the_seeds_and_stops_at_the_count) {
    for (bool errors : {false, true}) {
        std::vector<std::string> args = {"--stdout", "--unpaced", "--count", "20000", "--seed", "9"};
        if (errors) args.push_back("--errors");
        result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), 20000u);
        EXPECT_TRUE(r.out == expected_stream(9, errors, 20000)) << "errors " << errors;
    }
}

TEST(vexsim, a_duration_ends_the_paced_stream_cleanly) {
    result r = run({"--stdout", "--duration", "0.3", "--seed", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    // How many bytes 0.3 s yields depends on timing, so the output is compared with the same
    // length of the expected stream. An empty output would match trivially and is ruled out first.
    ASSERT_FALSE(r.out.empty());
    EXPECT_TRUE(r.out == expected_stream(2, false, r.out.size()));
}

TEST(vexsim, its_pseudo_terminal_starts_the_stream_for_its_first_reader_raw) {
    sim s({"--unpaced", "--count", "3000", "--seed", "5"});
    const std::string path = s.first_line();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Read as it comes, with the device's settings untouched.
    EXPECT_TRUE(read_bytes(fd, 3000) == expected_stream(5, false, 3000));
    ::close(fd);
    result r = s.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    // first_line() has already taken the path and its line end, so this shows that vexsim printed
    // nothing more.
    EXPECT_EQ(r.out, "");
}

TEST(vexsim, replay_sends_the_files_bytes_exactly) {
    const std::string bytes = awkward_bytes();
    const std::string file = write_temp(bytes);
    sim s({"--replay", file, "--rate", "20000"});
    int fd = ::open(s.first_line().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // One byte more than the file holds is asked for, so that an extra byte would be seen. When
    // there is none, the read ends at a hang-up or after 3 s.
    const std::string got = read_bytes(fd, bytes.size() + 1, 3000);
    ::close(fd);
    EXPECT_TRUE(got == bytes) << got.size() << " bytes";
    EXPECT_EQ(s.finish().status, 0);
}

// A recording of chunks one second apart: chunk i holds "<i>" and, in the
// first one, every byte value, marks included.
std::string recording_text(int chunks, bool torn_end) {
    namespace rec = line::recording;
    // Midnight UTC, so chunk i is stamped 00:00:0i. The windows in the tests below are written
    // against these times.
    const rec::time_point t0 = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1};
    std::string text = std::string(rec::header) + "\n# a note\n";
    for (int i = 0; i < chunks; ++i) {
        rec::chunk c{t0 + std::chrono::seconds(i), {}};
        for (char ch : "<" + std::to_string(i) + ">") c.bytes.push_back({.value = static_cast<std::uint8_t>(ch)});
        if (i == 0) {
            // The byte 7 carries a parity error mark as well. It is still expected in the replay
            // with its value unchanged.
            for (int v = 0; v < 256; ++v) c.bytes.push_back({.value = static_cast<std::uint8_t>(v), .parity_error = v == 7});
            // A break has no value set here and is expected to be replayed as a zero byte.
            c.bytes.push_back({.framing_error = true, .break_received = true});
        }
        text += rec::chunk_line(c);
        if (i == 1) text += "not a chunk\n";
    }
    // Cut off inside its bytes and without a line end, as when the writing stopped in the middle
    // of a line.
    if (torn_end) text += "2025-03-01T10:00:09.000000Z <torn";
    return text;
}

// The bytes that chunk 0 holds after its "<0>": the 256 values, then the zero byte for the break.
std::string all_values() {
    std::string s;
    for (int v = 0; v < 256; ++v) s += static_cast<char>(v);
    return s + '\0';
}

TEST(vexsim, a_recording_replays_its_bytes_in_the_window_asked_for) {
    const std::string file = write_temp(recording_text(6, true));
    // Both ends of a window belong to it. From +1.5 to +0:04 leaves out chunk 1 at 1 s and takes
    // in chunk 4 at exactly 4 s, and "--to +1" still includes chunk 1.
    const struct {
        std::vector<std::string> window;
        std::string bytes;
    } cases[] = {
        {{}, "<0>" + all_values() + "<1><2><3><4><5>"},
        {{"--from", "+2s"}, "<2><3><4><5>"},
        {{"--from", "+1.5", "--to", "+0:04"}, "<2><3><4>"},
        {{"--from", "2025-03-01T00:00:03Z", "--to", "2025-03-01T00:00:03.000001Z"}, "<3>"},
        {{"--to", "+1"}, "<0>" + all_values() + "<1>"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--replay", file, "--stdout", "--unpaced"};
        args.insert(args.end(), c.window.begin(), c.window.end());
        result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == c.bytes) << "window " << ::testing::PrintToString(c.window) << ": got " << r.out.size()
                                      << " bytes";
        // The bad line and the torn end are named, nothing else.
        EXPECT_NE(r.err.find(file + ": line 5 is not a recording line"), std::string::npos) << r.err;
        const bool reaches_end = c.window.size() < 3 && (c.window.empty() || c.window[0] == "--from");
        EXPECT_EQ(r.err.find("line 10 is cut short") != std::string::npos, reaches_end) << r.err;
    }
}

// The three windows lie after the end, before the start, and between chunks 2 and 3. The message
// gives the range the recording does cover, which ends with chunk 5 at 00:00:05: the torn line's
// later time does not count.
TEST(vexsim, a_window_that_holds_no_chunk_is_said_before_anything_is_opened) {
    const std::string file = write_temp(recording_text(6, true));
    for (const std::vector<std::string>& window :
         {std::vector<std::string>{"--from", "+99:00"}, std::vector<std::string>{"--to", "2025-02-28T23:59:59Z"},
          std::vector<std::string>{"--from", "+2.5s", "--to", "+2.9s"}}) {
        std::vector<std::string> args = {"--replay", file, "--stdout", "--unpaced"};
        args.insert(args.end(), window.begin(), window.end());
        result r = run(args);
        SCOPED_TRACE(::testing::PrintToString(window));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("no chunk of '" + file + "' lies in the window asked for: it runs from "
                             "2025-03-01T00:00:00.000000Z to 2025-03-01T00:00:05.000000Z (+0:05)"),
                  std::string::npos)
            << r.err;
    }
    // A header and a note without a chunk have no range to name, so the message is a different
    // one.
    result r = run({"--replay", write_temp("vexmon-recording 1\n# 2025-03-01T10:00:00.000000Z COM1 opened\n"),
                    "--stdout"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("holds no chunk to replay"), std::string::npos) << r.err;
}

TEST(vexsim, windows_need_a_recording_and_an_unknown_version_is_refused) {
    // Without the header line the file is a raw stream. It has no times to place a window in,
    // which makes this a command line error with status 2.
    result r = run({"--replay", write_temp("[0123456789ABCD]"), "--stdout", "--from", "+1s"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--from and --to need a recording"), std::string::npos) << r.err;
    // A recording of an unknown version must not pass for a raw stream: status 1, and none of its
    // text is sent.
    r = run({"--replay", write_temp("vexmon-recording 9\n2025-03-01T10:00:00Z [01]\n"), "--stdout"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("a format this vexsim does not read"), std::string::npos) << r.err;
}

// The test holds both ends of the terminal while vexsim opens the slave by name. Its own slave
// descriptor stays open throughout, so the settings before and after are read from the same
// device.
TEST(vexsim, a_device_is_written_raw_and_given_back_as_it_was) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_oflag & OPOST);  // a cooked line: "\n" would go out as "\r\n"

    const std::string bytes = awkward_bytes();
    sim s({"--replay", write_temp(bytes), "--unpaced", name});
    EXPECT_TRUE(read_bytes(master, bytes.size(), 5000) == bytes);
    // The settings are read after vexsim has ended, because they are given back on its way out.
    result r = s.finish();
    EXPECT_EQ(r.status, 0) << r.err;

    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    ::close(slave);
    ::close(master);
}

TEST(vexsim, a_line_without_a_listener_loses_its_bytes) {
    sim s({"--busy"});
    const std::string path = s.first_line();
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Shows that the stream is running before the reader goes away.
    ASSERT_EQ(read_bytes(fd, 16).size(), 16u);
    ::close(fd);
    // At 960 bytes a second the device's queue would fill in seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Non-blocking, because an empty queue would otherwise hold the read until new bytes came.
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    char buf[8192];
    ssize_t waiting = ::read(fd, buf, sizeof buf);
    // Had the bytes been kept, 1.5 s at 960 a second would leave about 1,440 waiting. With nothing
    // waiting, read() returns -1, which passes too.
    EXPECT_LT(waiting, 200);
    ::close(fd);
    s.signal(SIGTERM);
    EXPECT_EQ(s.finish().status, 128 + SIGTERM);
}

class vexsim_stop : public ::testing::TestWithParam<int> {};

TEST_P(vexsim_stop, a_signal_ends_it_with_128_plus_its_number) {
    // Once waiting for a reader, once writing a device.
    sim waiting({});
    ASSERT_FALSE(waiting.first_line().empty());
    waiting.signal(GetParam());
    EXPECT_EQ(waiting.finish().status, 128 + GetParam());

    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios before{};
    ::tcgetattr(slave, &before);
    sim writing({"--busy", name});
    // These bytes show that vexsim is in the middle of writing to the device when the signal
    // comes.
    ASSERT_EQ(read_bytes(master, 32).size(), 32u);
    writing.signal(GetParam());
    EXPECT_EQ(writing.finish().status, 128 + GetParam());
    termios after{};
    ::tcgetattr(slave, &after);
    // The device must be given back on a signal as well, not just when the stream ends by itself.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    ::close(slave);
    ::close(master);
}

// The expected statuses are 130 for SIGINT (2) and 143 for SIGTERM (15).
INSTANTIATE_TEST_SUITE_P(signals, vexsim_stop, ::testing::Values(SIGINT, SIGTERM));

}  // namespace
