// vexsim: plays the repeater controller's side of the serial line, so the
// display can be shown and tested without a controller.
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "controller.h"
#include "line.h"
#include "replay.h"

namespace {

constexpr int status_usage = 2;
constexpr int status_failure = 1;

const char usage_text[] =
    "Usage: vexsim [options] [DEVICE]\n"
    "Plays the repeater controller's side of the serial line: status frames and\n"
    "DTMF frames of a simulated repeater with links, paced at the line rate.\n"
    "\n"
    "Without DEVICE it opens a new pseudo-terminal and prints the path of its\n"
    "device as the first line of standard output (VEXMON_COM1=<path> vexmon 1\n"
    "connects to it); the stream starts when the device is first opened. With\n"
    "DEVICE it writes to that serial device, set raw, 8N1, at the baud rate.\n"
    "\n"
    "Options:\n"
    "  --baud N        line rate in baud, 10 bit times a byte (default 9600)\n"
    "  --rate N        pace at N bytes per second instead\n"
    "  --unpaced       as fast as the other side takes the bytes\n"
    "  --busy          no pauses between frames: a steady stream at the line rate\n"
    "  --seed N        seed of the simulation (default 1): one seed, one stream\n"
    "  --errors        also send malformed frames and noise between frames\n"
    "  --count N       stop after N bytes\n"
    "  --duration S    stop after S seconds (fractions allowed)\n"
    "  --replay FILE   send FILE instead of the simulation: a recording made with\n"
    "                  VEXMON_RECORD with the time of each of its chunks, any\n"
    "                  other file as raw bytes at the line rate\n"
    "  --speed N       replay N times faster, line rate included (fractions allowed)\n"
    "  --from T        replay a recording from time T on, and\n"
    "  --to T          up to time T: a time as the recording writes it\n"
    "                  (2025-03-01T10:00:00.5Z) or an offset from its first chunk\n"
    "                  (+90, +90s, +1.5m, +2h, +1:30, +1:02:03.5); the first chunk\n"
    "                  of the window goes at once\n"
    "  --stdout        write the stream to standard output instead of a device\n"
    "  -h, --help      show this help and exit\n"
    "  --version       show the version and exit\n"
    "\n"
    "The stream starts 0.1 s after its pseudo-terminal is first opened: a reader\n"
    "that discards what came before it set its line up loses nothing.\n"
    "\n"
    "Exit status: 0 at the end of the stream, 1 when the device or a file fails,\n"
    "2 for a bad command line, 128 + its number after SIGINT, SIGTERM or SIGHUP.\n";

// What parse() hands to main(), complete before a file or line is opened. The optional members
// mean "no limit" or "no edge" while empty, so no number has to be set aside for that; an empty
// replay selects the simulation and an empty device a pseudo-terminal or standard output.
struct options {
    unsigned baud = 9600;
    double rate = 0;  // 0: from the baud rate
    bool unpaced = false;
    bool busy = false;
    std::uint64_t seed = 1;
    bool errors = false;
    std::optional<std::uint64_t> count;
    std::optional<double> duration;
    std::string replay;
    double speed = 1;
    // Kept apart from speed because its default of 1 cannot tell an absent --speed from "--speed
    // 1", and parse() rejects the option without --replay.
    bool speed_given = false;
    std::optional<vexsim::window_edge> from, to;
    bool to_stdout = false;
    std::string device;
};

// std::exit runs no destructors of local objects, so an open line would not get its settings back.
// Every call therefore comes before main() opens the line; later errors go through fail().
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "vexsim: %s\nTry 'vexsim --help' for more information.\n",
                 message.c_str());
    std::exit(status_usage);
}

// Decimal digits alone pass, with lo and hi both included. Does not return on bad text:
// usage_error ends the process.
std::uint64_t whole_number(const char* option, const char* text, std::uint64_t lo,
                           std::uint64_t hi) {
    // strtoull sets errno on overflow but never clears it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull by itself skips blanks and takes a sign, turning "-1" into the largest value.
    // Requiring a digit first stops that, and the empty string too; *end catches a tail as in
    // "10k".
    if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
        usage_error(std::string(option) + ": '" + text + "' is not a whole number from " +
                    std::to_string(lo) + " to " + std::to_string(hi));
    }
    return v;
}

// Also reads --speed, hence the replaceable wording in what. Fractions and exponents pass; "inf",
// "nan" and an overflowing "1e999" parse as well but fail the isfinite test, which keeps them out
// of the later duration and pace arithmetic.
double seconds(const char* option, const char* text, const char* what = "a number of seconds above 0") {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || v <= 0) {
        usage_error(std::string(option) + ": '" + text + "' is not " + what);
    }
    return v;
}

vexsim::window_edge time_of(const char* option, const char* text) {
    auto t = vexsim::parse_window_edge(text);
    if (!t) {
        usage_error(std::string(option) + ": '" + text +
                    "' is neither a time like 2025-03-01T10:00:00Z nor an offset like +90s or +1:30");
    }
    return *t;
}

options parse(int argc, char** argv) {
    // Numbered from 256 so that no long option can equal a character getopt_long returns, such as
    // 'h', ':' or '?'.
    enum { o_baud = 256, o_rate, o_unpaced, o_busy, o_seed, o_errors, o_count, o_duration,
           o_replay, o_speed, o_from, o_to, o_stdout };
    static const option long_options[] = {
        {"baud", required_argument, nullptr, o_baud},
        {"rate", required_argument, nullptr, o_rate},
        {"unpaced", no_argument, nullptr, o_unpaced},
        {"busy", no_argument, nullptr, o_busy},
        {"seed", required_argument, nullptr, o_seed},
        {"errors", no_argument, nullptr, o_errors},
        {"count", required_argument, nullptr, o_count},
        {"duration", required_argument, nullptr, o_duration},
        {"replay", required_argument, nullptr, o_replay},
        {"speed", required_argument, nullptr, o_speed},
        {"from", required_argument, nullptr, o_from},
        {"to", required_argument, nullptr, o_to},
        {"stdout", no_argument, nullptr, o_stdout},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Answered first, whatever else is wrong on the line.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        // Compared as a whole word, and absent from the table above: getopt_long would accept a
        // shortened form of a listed option, but "--vers" is an unknown one. The scan ends at
        // "--", after which words are operands.
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("vexsim " VEXMON_VERSION "\n", stdout);
            std::exit(0);
        }
    }
    options o;
    // Silences getopt's own messages. Together with the ':' that opens the option string, which
    // makes a missing value come back as ':' rather than '?', this lets usage_error word both
    // cases.
    opterr = 0;
    for (;;) {
        int c = ::getopt_long(argc, argv, ":h", long_options, nullptr);
        if (c == -1) break;
        // A long option's trouble is the word just taken; a short one's, its letter.
        const std::string seen = c == '?' && optopt > 0 && optopt < 256
                                     ? std::string("-") + static_cast<char>(optopt)
                                     : std::string(argv[optind - 1]);
        switch (c) {
            case 'h':
                std::fputs(usage_text, stdout);
                std::exit(0);
            // The range is only a first check. A pseudo-terminal or standard output uses the
            // number just for pacing, so 12345 works there, while open_device refuses a rate
            // missing from its table.
            case o_baud: o.baud = static_cast<unsigned>(whole_number("--baud", optarg, 50, 4000000)); break;
            case o_rate: o.rate = static_cast<double>(whole_number("--rate", optarg, 1, 100000000)); break;
            case o_unpaced: o.unpaced = true; break;
            case o_busy: o.busy = true; break;
            case o_seed: o.seed = whole_number("--seed", optarg, 0, UINT64_MAX); break;
            case o_errors: o.errors = true; break;
            case o_count: o.count = whole_number("--count", optarg, 1, UINT64_MAX); break;
            case o_duration: o.duration = seconds("--duration", optarg); break;
            case o_replay: o.replay = optarg; break;
            case o_speed:
                o.speed = seconds("--speed", optarg, "a number above 0");
                o.speed_given = true;
                break;
            case o_from: o.from = time_of("--from", optarg); break;
            case o_to: o.to = time_of("--to", optarg); break;
            case o_stdout: o.to_stdout = true; break;
            case ':': usage_error(std::string("option '") + seen + "' needs a value");
            default: usage_error(std::string("unknown option '") + seen + "'");
        }
    }
    // getopt_long has moved the operands behind the options by now, so a DEVICE is found here even
    // if it was written before them.
    if (optind < argc) o.device = argv[optind++];
    if (optind < argc) usage_error(std::string("one device only; '") + argv[optind] + "' is extra");
    if (o.to_stdout && !o.device.empty()) usage_error("--stdout and a DEVICE exclude each other");
    if (o.replay.empty() && (o.speed_given || o.from || o.to)) usage_error("--speed, --from and --to need --replay");
    return o;
}

// Prints and returns the status instead of exiting, so that main() unwinds and the line's
// destructor still closes the descriptor and restores a device.
int fail(const std::string& message) {
    std::fprintf(stderr, "vexsim: %s\n", message.c_str());
    return status_failure;
}

// The simulated controller, tick by tick; in paced mode a tick takes its
// simulated time unless the line is slower.
vexsim::outcome simulate(const options& o, vexsim::line& out) {
    vexsim::controller ctl({o.seed, o.errors});
    // Both modes drop the wait between ticks, but --busy keeps the byte pace set in main(), so
    // send() still holds the stream to the line rate.
    const bool ticks_wait = !o.unpaced && !o.busy;
    const auto tick = std::chrono::milliseconds(vexsim::controller::tick_ms);
    auto next_tick = vexsim::clock::now();
    std::uint64_t sent = 0;
    std::string bytes;
    for (;;) {
        bytes.clear();
        ctl.tick(bytes);
        // Cuts the last tick to fit: with a count of 1000 and 990 sent, a tick of 25 bytes shrinks
        // to 10. sent never passes the count, so the subtraction cannot wrap.
        if (o.count && sent + bytes.size() > *o.count) bytes.resize(*o.count - sent);
        vexsim::outcome r = out.send(bytes);
        sent += bytes.size();
        if (r != vexsim::outcome::ok) return r;
        if (o.count && sent >= *o.count) return vexsim::outcome::ok;
        if (ticks_wait) {
            // Lateness carried over is capped at one tick, so a slow line does not cause a long
            // burst afterwards. If a tick due at 0 ms finishes sending at 250 ms, the next is set
            // to max(100, 150) = 150 ms and runs at once, and the one after is due at 250 ms.
            next_tick = std::max(next_tick + tick, vexsim::clock::now() - tick);
            r = out.sleep_until(next_tick);
            if (r != vexsim::outcome::ok) return r;
        }
    }
}

vexsim::outcome replay_raw(const options& o, std::ifstream& file, vexsim::line& out) {
    std::uint64_t sent = 0;
    char buffer[65536];
    // The read that meets the end of the file fails the stream but still leaves its partial block
    // in gcount(). 150000 bytes go out as 65536, 65536 and 18928, and then the loop ends.
    while (file) {
        file.read(buffer, sizeof buffer);
        std::size_t n = static_cast<std::size_t>(file.gcount());
        if (o.count) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *o.count - sent));
        vexsim::outcome r = out.send({buffer, n});
        sent += n;
        if (r != vexsim::outcome::ok) return r;
        if (o.count && sent >= *o.count) break;
    }
    // A read error ends the loop just as the end of the file does; main() tells them apart with
    // file.bad().
    return vexsim::outcome::ok;
}

// Each chunk at its time from the start, never from the previous chunk, so
// that waits do not add up to a drift.
vexsim::outcome replay_recording(const options& o, std::ifstream& file, vexsim::line& out) {
    ::line::recording::chunk_reader reader(file, [&](const std::string& warning) {
        std::fprintf(stderr, "vexsim: %s: %s\n", o.replay.c_str(), warning.c_str());
    });
    vexsim::schedule plan(o.from, o.to, o.speed);
    const auto start = vexsim::clock::now();
    std::uint64_t sent = 0;
    ::line::recording::chunk c;
    std::string bytes;
    while (reader.next(c)) {
        std::chrono::microseconds due{};
        // place() sorts the chunk against the window and fills in due, the offset from start at
        // which it is to go. A skipped chunk costs no wait and does not count towards --count.
        const auto a = plan.place(c.time, due);
        if (a == vexsim::schedule::action::skip) continue;
        if (a == vexsim::schedule::action::stop) break;
        // Unpaced, the recorded times are ignored and the window alone still applies. Otherwise a
        // due time already past returns at once, so chunks held up by a slow line follow without a
        // pause.
        if (!o.unpaced) {
            vexsim::outcome r = out.sleep_until(start + std::chrono::duration_cast<vexsim::clock::duration>(due));
            if (r != vexsim::outcome::ok) return r;
        }
        bytes.clear();
        for (const auto& b : c.bytes) bytes += static_cast<char>(b.value);  // a break is its 0x00
        if (o.count && sent + bytes.size() > *o.count) bytes.resize(*o.count - sent);
        vexsim::outcome r = out.send(bytes);
        sent += bytes.size();
        if (r != vexsim::outcome::ok) return r;
        if (o.count && sent >= *o.count) break;
    }
    return vexsim::outcome::ok;
}

// A window that holds no chunk would replay nothing and end as if it had:
// said before the line is opened, with the span the recording has.
std::optional<std::string> empty_window(const options& o) {
    // A stream of its own, so this scan does not move the one main() replays from. Nullopt means
    // "go ahead", also for a file that is unreadable here or no recording.
    std::ifstream file(o.replay, std::ios::binary);
    if (!file || ::line::recording::detect(file) != ::line::recording::file_kind::recording) return std::nullopt;
    ::line::recording::chunk_reader reader(file, [](const std::string&) {});
    // The speed does not matter here, as due is thrown away and only the action is looked at.
    vexsim::schedule plan(o.from, o.to, 1);
    ::line::recording::chunk c;
    std::optional<::line::recording::time_point> first, last;
    while (reader.next(c)) {
        if (!first) first = c.time;
        last = c.time;
        std::chrono::microseconds due{};
        const auto a = plan.place(c.time, due);
        // The usual way out: the scan reads no further than the first chunk inside the window.
        if (a == vexsim::schedule::action::send) return std::nullopt;
        // Past the window nothing can be sent, but the message needs the recording's end, so the
        // loop below reads on just for the last time.
        if (a == vexsim::schedule::action::stop) break;
    }
    while (reader.next(c)) last = c.time;
    // Must come before the span is worked out, since first and last are both empty here.
    if (!first) return "'" + o.replay + "' holds no chunk to replay";
    // Fractions of a second are dropped. 125 s prints as "+2:05", and minutes run on past an hour:
    // 3725 s is "+62:05".
    const auto length = std::chrono::duration_cast<std::chrono::seconds>(*last - *first).count();
    return "no chunk of '" + o.replay + "' lies in the window asked for: it runs from " +
           ::line::recording::format_time(*first) + " to " + ::line::recording::format_time(*last) + " (+" +
           std::to_string(length / 60) + ":" + (length % 60 < 10 ? "0" : "") + std::to_string(length % 60) + ")";
}

}  // namespace

// The order matters: everything wrong with the command line or the replay file is reported before
// the line is opened, so a failed start neither prints a device path nor changes a serial device's
// settings.
int main(int argc, char** argv) {
    const options o = parse(argc, argv);

    std::ifstream file;
    ::line::recording::file_kind kind = ::line::recording::file_kind::raw;
    if (!o.replay.empty()) {
        file.open(o.replay, std::ios::binary);
        if (!file) return fail("cannot read the replay file '" + o.replay + "': " + std::strerror(errno));
        kind = ::line::recording::detect(file);
        if (kind == ::line::recording::file_kind::other_version) {
            return fail("'" + o.replay + "' is a recording of a format this vexsim does not read (its first line is not '" +
                        std::string(::line::recording::header) + "')");
        }
        // A command line error that shows only once the file has been looked at, hence status 2
        // from here and not from parse().
        if (kind == ::line::recording::file_kind::raw && (o.from || o.to)) {
            usage_error("--from and --to need a recording; '" + o.replay + "' holds raw bytes");
        }
        if (kind == ::line::recording::file_kind::recording) {
            if (auto why = empty_window(o)) return fail(*why);
        }
    }

    // Before the line is opened, so that a stop signal does not kill the process with a device
    // still in raw mode: it surfaces as outcome::signalled and passes through finish().
    vexsim::catch_stop_signals();
    std::string error;
    std::unique_ptr<vexsim::line> out;
    if (o.to_stdout) {
        out = vexsim::line::open_stdout();
    } else if (!o.device.empty()) {
        out = vexsim::line::open_device(o.device, o.baud, error);
    } else {
        out = vexsim::line::open_pty(error);
    }
    if (!out) return fail(error);
    if (!o.to_stdout && o.device.empty()) {
        std::printf("%s\n", out->path().c_str());
        // Into a pipe, standard output is fully buffered. Unflushed, the path would stay here
        // while this process waits for a reader that is itself waiting for the path.
        std::fflush(stdout);
    }
    // A byte takes 10 bit times, so 9600 baud gives 960 bytes a second, and --speed 4 makes it
    // 3840. Without a call the line keeps the pace of 0 from its constructor, which means unpaced.
    if (!o.unpaced) out->set_pace((o.rate > 0 ? o.rate : o.baud / 10.0) * o.speed);

    // Returns at once for a device or standard output, unless a signal has arrived; only a
    // pseudo-terminal of our own can lack a reader.
    vexsim::outcome r = out->wait_for_reader();
    if (r == vexsim::outcome::ok && !o.to_stdout && o.device.empty()) {
        // A reader that has just opened the device flushes its input as it
        // sets the line up: what came before that would be lost.
        r = out->sleep_until(vexsim::clock::now() + std::chrono::milliseconds(100));
    }
    if (r == vexsim::outcome::ok) {
        if (o.duration) {
            // Set only now so that --duration measures the stream, not the wait for a reader or
            // the pause after it.
            out->set_deadline(vexsim::clock::now() +
                              std::chrono::duration_cast<vexsim::clock::duration>(
                                  std::chrono::duration<double>(*o.duration)));
        }
        r = o.replay.empty()                         ? simulate(o, *out)
            : kind == ::line::recording::file_kind::recording ? replay_recording(o, file, *out)
                                                   : replay_raw(o, file, *out);
        if (r == vexsim::outcome::ok && file.bad()) {
            // Passing true drops what a device has not sent yet and skips the wait for a
            // pseudo-terminal's reader, as the stream is broken off anyway.
            out->finish(true);
            return fail("cannot read the replay file '" + o.replay + "'");
        }
    }
    // After a signal, output still queued for a device is dropped so that the exit is prompt; in
    // the other cases finish() lets it drain.
    out->finish(r == vexsim::outcome::signalled);
    // SIGINT, number 2, gives 130. The default covers the count or file used up, the deadline
    // reached, and a closed pipe behind --stdout, which is a normal end and not a failure.
    switch (r) {
        case vexsim::outcome::signalled: return 128 + vexsim::stop_signal();
        case vexsim::outcome::failed: return fail(out->error());
        default: return 0;
    }
}
