// The recording: its text format, the file it goes to, and the chunks the
// recording backend makes of what the line delivers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "line/link_status.h"
#include "host/reasons.h"
#include "host/refresh.h"
#include "line/recorder.h"
#include "tests/support/e2e_program.h"
#include "tests/support/fake_serial.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using line::received_byte;
namespace rec = line::recording;

// The bytes carry no error marks. The cast goes through an unsigned type so that characters such
// as '\x80' and '\xFF' become 128 and 255 instead of negative values.
std::vector<received_byte> plain(std::string_view s) {
    std::vector<received_byte> out;
    for (char c : s) out.push_back({.value = static_cast<std::uint8_t>(c)});
    return out;
}

// Compares the value and all four marks one by one, so a mark lost on the way fails a check even
// when the byte value is right.
bool same(const received_byte& a, const received_byte& b) {
    return a.value == b.value && a.parity_error == b.parity_error && a.framing_error == b.framing_error &&
           a.break_received == b.break_received && a.overrun == b.overrun;
}

// Returns the file's bytes as they are. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The newline that ends the last line adds no empty element, so back() is the last line written. A
// last line without a newline is still returned.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Builds a UTC time: sys_days counts from the system clock's epoch and no time zone takes part.
rec::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// ---- the format -----------------------------------------------------------

TEST(recording_format, every_byte_value_with_every_mark_comes_back_as_it_went) {
    const received_byte marks[] = {
        {},
        {.overrun = true},
        {.parity_error = true},
        {.framing_error = true},
        {.parity_error = true, .framing_error = true, .overrun = true},
    };
    for (const received_byte& m : marks) {
        std::vector<received_byte> bytes;
        for (int v = 0; v < 256; ++v) {
            received_byte b = m;
            b.value = static_cast<std::uint8_t>(v);
            bytes.push_back(b);
        }
        // A break is written as marks alone, "\F\B", with no value after them. It can only come
        // back with value 0, so it is added once here and not combined with the 256 values.
        bytes.push_back({.framing_error = true, .break_received = true});
        const std::string text = rec::escape(bytes);
        // A raw CR or LF in the escaped text would split a chunk over two lines of the file, so
        // everything outside printable ASCII has to be gone.
        for (char c : text) ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << "raw byte " << int(c) << " in " << text;
        auto back = rec::unescape(text);
        ASSERT_TRUE(back.has_value()) << text;
        // The loop below indexes both vectors by the same i, so a difference in size has to end
        // the test here.
        ASSERT_EQ(back->size(), bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_TRUE(same((*back)[i], bytes[i])) << "byte " << i;
    }
}

struct escape_case {
    std::vector<received_byte> bytes;
    std::string text;
};

// Marks stand before their byte, in the order O, P, F. The byte then follows in its usual form:
// 'A' with a framing error is "\FA", while 0 with three marks is "\O\P\F\x00". The backslash
// itself goes out as \x5C, so a backslash in the text always starts an escape.
TEST(recording_format, frames_read_as_text_and_the_rest_as_hex) {
    const escape_case cases[] = {
        {plain("[0123456789ABCD]"), "[0123456789ABCD]"},
        {plain("{05}"), "{05}"},
        {plain("\r\n"), "\\x0D\\x0A"},
        {plain("a\\b"), "a\\x5Cb"},
        {plain(" ~\x7F\x80\xFF"), " ~\\x7F\\x80\\xFF"},
        {{{.value = 'A', .framing_error = true}}, "\\FA"},
        {{{.value = 0, .parity_error = true, .framing_error = true, .overrun = true}}, "\\O\\P\\F\\x00"},
        {{{.framing_error = true, .break_received = true}}, "\\F\\B"},
        {{{.value = 'x', .overrun = true}}, "\\Ox"},
    };
    for (const auto& c : cases) EXPECT_EQ(rec::escape(c.bytes), c.text);
    // Writing uses upper-case hex digits, but reading takes either case, even mixed within one
    // byte.
    auto lower = rec::unescape("\\x0d\\xfF");
    ASSERT_TRUE(lower);
    EXPECT_EQ((*lower)[0].value, 0x0D);
    EXPECT_EQ((*lower)[1].value, 0xFF);
}

// Reading is strict. A mark needs a byte after it, so "\P" and "a\O\F" fail at the end of the
// text. "\\" fails as a doubled backslash because a backslash is only written as \x5C, and raw
// control or high bytes fail because they are written as hex.
TEST(recording_format, text_it_never_writes_is_refused) {
    for (std::string_view bad : {"\\", "ab\\", "\\x", "\\x4", "\\xG0", "\\x-1", "\\q", "\\\\", "\\P", "a\\O\\F",
                                 "tab\there", "\x7F", "\x80", "\r"}) {
        EXPECT_FALSE(rec::unescape(bad).has_value()) << "'" << bad << "'";
    }
}

TEST(recording_format, times_are_utc_with_microseconds_both_ways) {
    // The fraction is padded to six digits: 12345 microseconds is .012345, not .12345.
    EXPECT_EQ(rec::format_time(at(2025, 3, 1, 10, 0, 0, 12345)), "2025-03-01T10:00:00.012345Z");
    // The epoch itself, a leap day one microsecond before midnight, a fraction of a single
    // microsecond, and a time past the range of a signed 32-bit count of seconds.
    for (rec::time_point t : {rec::time_point{}, at(2024, 2, 29, 23, 59, 59, 999999), at(1999, 12, 31, 0, 0, 0, 1),
                              at(2038, 1, 19, 3, 14, 8, 500000)}) {
        EXPECT_EQ(rec::parse_time(rec::format_time(t)), t) << rec::format_time(t);
    }
    EXPECT_EQ(rec::parse_time("2025-03-01T10:00:00Z"), at(2025, 3, 1, 10, 0, 0, 0));
    // A short fraction is read by its decimal place, so ".5" is 500000 microseconds and not 5.
    EXPECT_EQ(rec::parse_time("2025-03-01T10:00:00.5Z"), at(2025, 3, 1, 10, 0, 0, 500000));
    // The fraction may be left out, but a point needs one to six digits after it. The final Z is
    // required and nothing may follow it. The date must exist, so 29 February is refused in 2025
    // though it is accepted above for 2024.
    for (std::string_view bad :
         {"2025-03-01T10:00:00.012345", "2025-03-01T10:00:00.0123456Z", "2025-03-01T10:00:00.Z",
          "2025-13-01T10:00:00Z", "2025-02-29T10:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T10:60:00Z",
          "2025-03-01 10:00:00Z", "2025-03-01T10:00:00Zx", "2025-03-01T10:00Z", "", "+90s"}) {
        EXPECT_FALSE(rec::parse_time(bad).has_value()) << bad;
    }
}

TEST(recording_format, lines_are_chunks_notes_or_malformed) {
    const rec::chunk c{at(2025, 3, 1, 10, 0, 0, 12345), plain("[0 1]\r")};
    const std::string line = rec::chunk_line(c);
    EXPECT_EQ(line, "2025-03-01T10:00:00.012345Z [0 1]\\x0D\n");
    rec::chunk got;
    // chunk_line ends its text with a newline, while parse_line wants the line without it, as
    // std::getline delivers it. The substr drops that last character.
    ASSERT_EQ(rec::parse_line(std::string_view(line).substr(0, line.size() - 1), got), rec::line_kind::chunk);
    EXPECT_EQ(got.time, c.time);
    EXPECT_EQ(rec::escape(got.bytes), rec::escape(c.bytes));
    // A byte 0x20 may lead the data: only the first space separates.
    ASSERT_EQ(rec::parse_line("2025-03-01T10:00:00Z  x", got), rec::line_kind::chunk);
    EXPECT_EQ(rec::escape(got.bytes), " x");

    // An empty line, a line starting with '#' and the header are notes: they hold no data but are
    // no error either.
    for (std::string_view note : {"", "# 2025-03-01T10:00:00.000000Z COM1 opened", "vexmon-recording 1"})
        EXPECT_EQ(rec::parse_line(note, got), rec::line_kind::note) << note;
    // A time needs a space and at least one byte of data after it. A header with another version
    // number is malformed and not a note, and so is a line that kept a raw CR at its end.
    for (std::string_view bad : {"2025-03-01T10:00:00.012345Z", "2025-03-01T10:00:00.012345Z ",
                                 "2025-03-01T10:00:00.012345[01]", "yesterday [01]", "2025-03-01T10:00:00Z \\q",
                                 "2025-03-01T10:00:00Z [01]\r", "vexmon-recording 2"}) {
        EXPECT_EQ(rec::parse_line(bad, got), rec::line_kind::malformed) << bad;
    }
}

// ---- the file ---------------------------------------------------------------

class recording_file : public ::testing::Test {
protected:
    // Empties the list of reasons left by earlier tests, so that a test counting them sees only
    // its own.
    void SetUp() override { host::take_reasons(); }
    // Runs before the fixture's members are destroyed, so a recording may still be open at this
    // point. POSIX lets an open file be removed.
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Clears the reason first, so what it holds afterwards belongs to this call. The result is
    // null when the file is refused.
    std::shared_ptr<line::recording_file> open(const std::string& path) {
        reason.clear();
        return line::recording_file::open(path, reason);
    }
    // Has to stay above path, which is built from it: members are initialised in the order they
    // are declared.
    std::string dir = e2e::make_temp_dir();
    std::string path = dir + "/line.rec";
    std::string reason;
};

TEST_F(recording_file, a_new_file_is_private_and_starts_with_the_header) {
    const mode_t before = ::umask(0);  // the mode asked for is what the file gets
    {
        // The umask belongs to the whole process, so it is put back directly after the open and
        // before the ASSERT, which could leave the test early.
        auto f = open(path);
        ::umask(before);
        ASSERT_TRUE(f) << reason;
        EXPECT_TRUE(f->append("2025-03-01T10:00:00Z [01]\n"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_mode also holds the file type. The mask leaves the permission bits, which must be read
    // and write for the owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(path), "vexmon-recording 1\n2025-03-01T10:00:00Z [01]\n");
}

// Each open lives in its own block and is closed before the next one, like separate runs. The
// header is written only once. The second run ends without a newline, so the third has to add one
// first, or its line would be glued onto "[02".
TEST_F(recording_file, a_second_run_appends_after_the_first_and_a_torn_line_is_closed) {
    { ASSERT_TRUE(open(path)->append("2025-03-01T10:00:00Z [01]\n")); }
    { ASSERT_TRUE(open(path)->append("2025-03-01T10:00:01Z [02")); }  // as a crash leaves it
    { ASSERT_TRUE(open(path)->append("2025-03-01T10:00:02Z [03]\n")); }
    EXPECT_EQ(slurp(path),
              "vexmon-recording 1\n2025-03-01T10:00:00Z [01]\n2025-03-01T10:00:01Z [02\n2025-03-01T10:00:02Z [03]\n");
}

TEST_F(recording_file, what_is_not_a_recording_file_is_refused_and_left_alone) {
    // The link leads to a real recording, so its refusal can only come from its being a link and
    // not from what it points to.
    const std::string recording = dir + "/earlier.rec";
    { ASSERT_TRUE(open(recording)); }
    const std::string link = dir + "/link.rec";
    std::filesystem::create_symlink(recording, link);
    // Opening for writing through this link could create its target. The last check of this test
    // makes sure that no such file appears.
    const std::string dangling = dir + "/dangling.rec";
    std::filesystem::create_symlink(dir + "/nowhere.rec", dangling);
    const std::string folder = dir + "/folder";
    std::filesystem::create_directory(folder);
    // A plain write-only open of a FIFO waits for a reader, and there is none here. The refusal
    // therefore also has to come without blocking.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string notes = dir + "/notes.txt";
    // The temporary stream is destroyed at the end of the statement, so the text is in the file
    // before open looks at it.
    std::ofstream(notes) << "my notes\n";

    const struct {
        std::string path;
        std::string problem;
    } cases[] = {
        {link, "symbolic link"},       {dangling, "symbolic link"},   {folder, "directory"},
        {fifo, "not a regular file"},  {notes, "not a recording"},    {dir + "/no/such/dir.rec", "No such file"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(open(c.path)) << c.path;
        // The reason has to name the path as the caller gave it, in quotes, as well as the
        // problem.
        EXPECT_NE(reason.find("'" + c.path + "'"), std::string::npos) << reason;
        EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
    }
    EXPECT_EQ(slurp(notes), "my notes\n");
    // The refused link must not have led to anything being added to the file behind it, which
    // still holds its header alone.
    EXPECT_EQ(slurp(recording), "vexmon-recording 1\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere.rec"));
}

TEST_F(recording_file, a_failed_write_stops_the_recording_and_says_so) {
    { ASSERT_TRUE(open(path)); }
    // The descriptor is open for reading only, so the first write to it fails whatever user runs
    // the test.
    line::recording_file f(host::append_file::adopt(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path));
    EXPECT_FALSE(f.append("2025-03-01T10:00:00Z [01]\n"));
    EXPECT_TRUE(f.failed());
    // After a failure the recording stays failed. The second append is refused too, yet adds no
    // second reason: the list below holds exactly one.
    EXPECT_FALSE(f.append("2025-03-01T10:00:01Z [02]\n"));
    const auto reasons = host::take_reasons();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_NE(reasons[0].find("recording to '" + path + "' stopped"), std::string::npos) << reasons[0];
}

// ---- the recording backend --------------------------------------------------

class recording_backend : public recording_file {
protected:
    void SetUp() override {
        recording_file::SetUp();
        file = open(path);
        ASSERT_TRUE(file) << reason;
        // The 2 is the port number that shows up as COM2 in the opened and closed notes. The clock
        // is a lambda that reads now, so time moves only when a test moves it.
        backend = line::recorded(host.connect(), 2, file, [this] { return now; });
        backend->apply_line({9600, 8, line::parity_mode::none, 1});
    }

    // Takes n bytes, one every step.
    std::string take(std::size_t n, microseconds step = 1042us) {
        std::string got;
        for (std::size_t i = 0; i < n; ++i) {
            received_byte b;
            if (!backend->take_byte(b)) break;
            got += static_cast<char>(b.value);
            // The clock moves after each byte, so byte i is taken at i steps after the first and
            // the clock ends one step past the last. The default step is one byte at 9600 baud: 10
            // bits take about 1042 microseconds.
            now += step;
        }
        return got;
    }
    // The chunk lines in the file so far.
    std::vector<rec::chunk> chunks() {
        std::vector<rec::chunk> out;
        for (const std::string& l : lines_of(slurp(path))) {
            rec::chunk c;
            // The header and the opened and closed lines parse as notes and drop out here, so the
            // tests can count chunks alone.
            if (rec::parse_line(l, c) == rec::line_kind::chunk) out.push_back(c);
        }
        return out;
    }
    // This is a real poll, not just a question. It gives the backend the chance to write out a
    // chunk whose pause is over, and it would consume a byte if one were there.
    bool nothing_waiting() {
        received_byte b;
        return !backend->take_byte(b);
    }

    // Declared before the backend and therefore destroyed after it. It stays in the fixture's
    // hands, so what reached the host can be read even while the backend owns the connection.
    pc::test::fake_serial host;
    std::shared_ptr<line::recording_file> file;
    std::unique_ptr<line::host_line> backend;
    rec::time_point start = at(2025, 3, 1, 10, 0, 0, 0);
    rec::time_point now = start;
};

TEST_F(recording_backend, passes_everything_through_unchanged) {
    host.queue({.value = 0x41, .parity_error = true, .overrun = true});
    host.queue({.framing_error = true, .break_received = true});
    received_byte b;
    ASSERT_TRUE(backend->take_byte(b));
    EXPECT_TRUE(same(b, {.value = 0x41, .parity_error = true, .overrun = true}));
    ASSERT_TRUE(backend->take_byte(b));
    EXPECT_TRUE(same(b, {.framing_error = true, .break_received = true}));
    EXPECT_FALSE(backend->take_byte(b));

    backend->set_modem_outputs(true, false);
    backend->set_break(true);
    backend->write_byte('Q');
    // Changed behind the recorder's back: the status must be asked of the host each time it is
    // wanted.
    host.inputs->ri = true;
    EXPECT_EQ(backend->modem_status(), host.inputs);
    // Holds just the call made in SetUp, so the recorder applies no settings of its own.
    EXPECT_EQ(host.lines, (std::vector<line::line_settings>{{9600, 8, line::parity_mode::none, 1}}));
    EXPECT_EQ(host.modem_outputs, (std::vector<std::pair<bool, bool>>{{true, false}}));
    EXPECT_EQ(host.breaks, (std::vector<bool>{true}));
    EXPECT_EQ(host.written, (std::vector<std::uint8_t>{'Q'}));

    // Destroying the backend closes the wrapped host and writes out the pending chunk. Only
    // received bytes are in it: the 'Q' that was written out is absent.
    backend.reset();
    EXPECT_FALSE(host.connected());
    const auto c = chunks();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(rec::escape(c[0].bytes), "\\O\\PA\\F\\B");
}

TEST_F(recording_backend, the_link_status_is_the_wrapped_hosts) {
    struct reporting_host : pc::test::fake_serial {
        line::link_status status;
        const line::link_status* link() const override { return &status; }
    };
    auto host = std::make_unique<reporting_host>();
    // Taken before the host is moved into the recorder. Only the addresses are compared, as the
    // host is gone once the statement below ends.
    const line::link_status* status = &host->status;
    EXPECT_EQ(line::recorded(std::move(host), 1, file)->link(), status);
    EXPECT_EQ(backend->link(), nullptr);  // the fake's proxy reports none
}

TEST_F(recording_backend, a_burst_is_one_line_written_once_the_line_pauses) {
    host.queue("[0123456789ABCD]");
    EXPECT_EQ(take(16), "[0123456789ABCD]");
    EXPECT_TRUE(nothing_waiting());
    EXPECT_TRUE(chunks().empty());  // the burst may go on

    // A busy line's next bytes may be a refresh or two away: a pause of the
    // line's own is not yet the end.
    now += line::pause_after({9600, 8, line::parity_mode::none, 1});
    EXPECT_TRUE(nothing_waiting());
    EXPECT_TRUE(chunks().empty());
    now += duration_cast<microseconds>(2 * host::refresh::period);
    EXPECT_TRUE(nothing_waiting());
    auto c = chunks();
    ASSERT_EQ(c.size(), 1u);
    // The stamp is the time of the first byte, not of the moment the line was written.
    EXPECT_EQ(c[0].time, start);
    EXPECT_EQ(rec::escape(c[0].bytes), "[0123456789ABCD]");

    // A pause ends a chunk even when the next byte comes before anyone looked.
    host.queue("{05}");
    const rec::time_point second = now;
    take(2);
    // '0' was taken at 1042 us after second and '5' comes at 12084 us, a gap of 11042 us against a
    // pause of 4164 us. So the arrival of '5' writes "{0" out, while "5}" is still pending when
    // the file is read.
    now += 10ms;
    take(2);
    c = chunks();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].time, second);
    EXPECT_EQ(rec::escape(c[1].bytes), "{0");
}

// A device read once a refresh dates its bytes: the chunk is stamped when its
// first byte came, and bytes a refresh apart in the taking but not on the
// line stay one chunk.
TEST_F(recording_backend, a_line_that_dates_its_bytes_is_stamped_by_their_arrival_not_their_taking) {
    struct dating_host : pc::test::fake_serial {
        const rec::time_point* now = nullptr;
        std::deque<rec::time_point> came;  // one per queued byte
        rec::time_point last{};
        bool held = false;  // the rest waits for the next refresh
        bool take_byte(line::received_byte& out) override {
            // held is asked first, so that a poll during the hold removes no byte. came has to
            // stay in step with the queued bytes, one time for each.
            if (held || !fake_serial::take_byte(out)) return false;
            last = came.front();
            came.pop_front();
            return true;
        }
        // Turns the byte's age on the test's clock into a point on the steady clock. The real
        // clock is read here, which is why the stamps are compared with a tolerance at the end.
        std::optional<std::chrono::steady_clock::time_point> arrived() const override {
            return std::chrono::steady_clock::now() - (*now - last);
        }
    };
    auto owned = std::make_unique<dating_host>();
    dating_host& dated = *owned;
    dated.now = &now;
    // Replaces the backend made in SetUp. That one has taken no bytes, so it leaves notes in the
    // file but no chunk.
    backend = line::recorded(std::move(owned), 2, file, [this] { return now; });
    auto queue = [&](const std::string& bytes, rec::time_point first) {
        dated.queue(bytes);
        for (std::size_t i = 0; i < bytes.size(); ++i) dated.came.push_back(first + 1042us * i);
    };
    queue("[0123456789ABCD]", start);
    queue("[F0F00000000000]", start + 100ms);
    // Half the first frame taken at a refresh, the rest at the next.
    now = start + 10ms;
    // With a step of 0 all eight bytes are taken at one moment. They arrived between 0 and 7294 us
    // after start.
    EXPECT_EQ(take(8, 0us), "[0123456");
    dated.held = true;
    now = start + 12ms;
    // At 12 ms the last byte taken is 4706 us old. This empty poll must not end the chunk, since
    // the rest of the frame is still held in the device.
    EXPECT_TRUE(nothing_waiting());
    dated.held = false;
    now = start + 24ms;
    // By the taking, '6' and '7' are 14 ms apart, but by arrival only 1042 us, so both halves
    // belong in one chunk.
    EXPECT_EQ(take(8, 0us), "789ABCD]");
    now = start + 114ms;
    EXPECT_EQ(take(16, 0us), "[F0F00000000000]");
    backend.reset();
    const auto c = chunks();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(rec::escape(c[0].bytes), "[0123456789ABCD]");
    EXPECT_EQ(rec::escape(c[1].bytes), "[F0F00000000000]");
    // Within the moment between the fake's clock read and the recorder's.
    EXPECT_NEAR(static_cast<double>((c[0].time - start).count()), 0, 200);
    EXPECT_NEAR(static_cast<double>((c[1].time - (start + 100ms)).count()), 0, 200);
}

TEST_F(recording_backend, a_long_burst_is_cut_into_full_lines_and_the_rest_written_at_close) {
    std::string stream;
    // The letters repeat only every 26 bytes, so a byte lost or doubled at a cut shows when the
    // chunks are joined again.
    for (int i = 0; i < 150; ++i) stream += static_cast<char>('A' + i % 26);
    host.queue(stream);
    EXPECT_EQ(take(150), stream);
    auto c = chunks();
    // Full chunks are written at once, without waiting for a pause. If chunk_bytes_max changes,
    // the 150 bytes must still be more than two full chunks and less than three.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].bytes.size(), line::chunk_bytes_max);
    // The second chunk is stamped with its own first byte, which comes one step of 1042 us later
    // for each byte in the first chunk.
    EXPECT_EQ(c[1].time, start + 1042us * line::chunk_bytes_max);
    backend.reset();
    c = chunks();
    ASSERT_EQ(c.size(), 3u);
    std::string all;
    for (const auto& ch : c)
        for (const auto& b : ch.bytes) all += static_cast<char>(b.value);
    EXPECT_EQ(all, stream);
    const auto lines = lines_of(slurp(path));
    EXPECT_EQ(lines.front(), "vexmon-recording 1");
    EXPECT_EQ(lines[1], "# 2025-03-01T10:00:00.000000Z COM2 opened");
    // The clock has moved 150 steps of 1042 us, so the closed note reads 10:00:00.156300.
    EXPECT_EQ(lines.back(), "# " + rec::format_time(now) + " COM2 closed");
}

TEST_F(recording_backend, the_pause_follows_the_line_rate) {
    // The pause is four byte times, with the byte time cut to whole microseconds. At 9600 baud 10
    // bits are 1041 us, times four is 4164. At 1200 baud start, 7 data, parity and 2 stop bits
    // make 11 bits or 9166 us, giving 36664. At 115200 baud it would be 344 us, so the lower limit
    // applies.
    const struct {
        line::line_settings line;
        microseconds pause;
    } cases[] = {
        {{9600, 8, line::parity_mode::none, 1}, 4164us},  // 10 bits a byte
        {{1200, 7, line::parity_mode::even, 2}, 36664us},  // 11 bits
        {{115200, 8, line::parity_mode::none, 1}, 2ms},    // never below 2 ms
    };
    for (const auto& c : cases) EXPECT_EQ(line::pause_after(c.line), c.pause) << c.line.baud;

    // At 1200 baud bytes 8 ms apart still belong to one burst.
    backend->apply_line({1200, 8, line::parity_mode::none, 1});
    host.queue("[0123]");
    // The gaps of 8333 us are longer than the 4164 us pause set up for 9600 baud. The burst stays
    // whole only if the recorder took over the new rate from apply_line.
    take(6, 8333us);
    backend.reset();
    ASSERT_EQ(chunks().size(), 1u);
}

}  // namespace
