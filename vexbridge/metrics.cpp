/*
 * Turns the status model, the activity figures and the line's state into Prometheus text, and
 * serves that text over HTTP with libmicrohttpd. A scrape enters through run(), which lets the
 * library call answer(); that asks the source function for fresh pointers and counts, and
 * metrics_text() writes them out. The daemon has no thread of its own, so the caller's event loop
 * drives everything, both when the epoll descriptor is ready and when next_deadline() comes.
 * Beside the library's own timeout, due_ and deadlines_ hold one absolute deadline per connection;
 * the connection callbacks set them and close_overdue() enforces them.
 */
#include "vexbridge/metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/loop.h"
#include "line/address.h"
#include "status/lamps.h"
#include "status/model_tap.h"

namespace vexbridge {
namespace {

// Label values stand between double quotes in the text format, so a backslash, a quote and a
// newline each need a backslash before them: a"b becomes a\"b. A raw newline would end the sample
// line in the middle.
std::string escaped(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    // Trailing zeros say nothing.
    std::string s(buf);
    while (s.back() == '0') s.pop_back();
    // The point stops the loop above, so the zeros of a whole number stay: 100.000 shrinks to
    // "100." there and to "100" here.
    if (s.back() == '.') s.pop_back();
    return s;
}

double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Builds the text family by family. family() has to come before the samples that belong to it,
// because sample() takes its metric name from the last family() call. The site is escaped once
// here and goes into every sample.
class writer {
public:
    explicit writer(std::string site) : site_(escaped(site)) {}

    // The help text is written as it is, without escaping, so it must hold no newline or
    // backslash.
    void family(const char* name, const char* type, const char* help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
        name_ = name;
    }
    // Without a label the sample carries the site alone. The label name is written unescaped and
    // has to be a valid one; only its value goes through escaped().
    void sample(double value, const char* label = nullptr, std::string_view label_value = {}) {
        out_ += name_;
        out_ += "{site=\"" + site_ + "\"";
        if (label != nullptr) out_ += std::string(",") + label + "=\"" + escaped(label_value) + "\"";
        out_ += "} " + number(value) + "\n";
    }
    // Moves the text out, so it is the last call on a writer.
    std::string take() { return std::move(out_); }

private:
    std::string site_;
    std::string name_;
    std::string out_;
};

}  // namespace

// The format wants all samples of one metric together under their header, which is why the lamps
// are walked once per metric and not once for all three. The model and activity pointers must be
// set; the link may be null.
std::string metrics_text(const metrics_source& src, status::stamp now) {
    writer w(src.site);
    const status::model& m = *src.model;
    w.family("vexmon_lamp_on", "gauge", "Whether the lamp is lit (1) or dark (0); only lamps received.");
    for (int i = 0; i < status::lamp_count; ++i) {
        const auto s = m.state(i);
        // A lamp not yet received gets no sample at all, since a 0 would claim that it is dark.
        // The two loops below leave out the same lamps, so the three metrics cover the same set.
        if (s != status::lamp_state::unknown)
            w.sample(s == status::lamp_state::on ? 1 : 0, "lamp", status::lamp_labels[static_cast<std::size_t>(i)]);
    }
    w.family("vexmon_lamp_transitions_total", "counter", "Changes of the lamp since the start.");
    for (int i = 0; i < status::lamp_count; ++i)
        if (m.state(i) != status::lamp_state::unknown)
            w.sample(static_cast<double>(m.lamp(i).transitions), "lamp",
                     status::lamp_labels[static_cast<std::size_t>(i)]);
    w.family("vexmon_lamp_on_seconds_total", "counter", "Time the lamp was lit since the start, in seconds.");
    for (int i = 0; i < status::lamp_count; ++i)
        if (m.state(i) != status::lamp_state::unknown)
            w.sample(seconds_of(m.on_time(i, now)), "lamp", status::lamp_labels[static_cast<std::size_t>(i)]);

    // Taken at the same now as the lamps' lit times above, so that all durations of one scrape end
    // at one instant.
    const status::figures f = src.activity->at(now);
    // One row per counter that exists for every radio path: a further one needs only a row in the
    // table. The lambdas capture nothing, which is what lets them convert to plain function
    // pointers.
    struct path_metric {
        const char* name;
        const char* help;
        double (*value)(const status::path_counts&);
    };
    const path_metric per_path[] = {
        {"vexmon_keyups_total", "Keyups (the COR lamp coming on) since the start.",
         [](const status::path_counts& c) { return static_cast<double>(c.keyups); }},
        {"vexmon_kerchunks_total", "Keyups shorter than 2 s since the start.",
         [](const status::path_counts& c) { return static_cast<double>(c.kerchunks); }},
        {"vexmon_timeouts_total", "Time-outs (the TOT lamp coming on) since the start.",
         [](const status::path_counts& c) { return static_cast<double>(c.timeouts); }},
        {"vexmon_receive_seconds_total", "Time the path received (COR lit) since the start, in seconds.",
         [](const status::path_counts& c) { return seconds_of(c.receive); }},
        {"vexmon_transmit_seconds_total", "Time the path transmitted (PTT lit) since the start, in seconds.",
         [](const status::path_counts& c) { return seconds_of(c.transmit); }},
    };
    for (const auto& pm : per_path) {
        w.family(pm.name, "counter", pm.help);
        for (int p = 0; p < status::path_count; ++p)
            w.sample(pm.value(f.paths[static_cast<std::size_t>(p)].total), "path",
                     status::radio_paths[static_cast<std::size_t>(p)].name);
    }
    w.family("vexmon_dtmf_digits_total", "counter", "DTMF digits received since the start.");
    w.sample(static_cast<double>(m.dtmf_digits()));
    w.family("vexmon_frame_errors_total", "counter", "Frames without their closing character since the start.");
    w.sample(static_cast<double>(m.frame_errors(status::frame_error::expected_bracket)), "kind", "missing_bracket");
    w.sample(static_cast<double>(m.frame_errors(status::frame_error::expected_brace)), "kind", "missing_brace");

    const line::link_status* l = src.link;
    w.family("vexmon_line_up", "gauge", "Whether the line to the controller is up.");
    // A line that is not open yet (null link) reads as down, so the series is there from the first
    // scrape.
    w.sample(l != nullptr && l->state == line::link_state::connected ? 1 : 0);
    w.family("vexmon_line_received_bytes_total", "counter", "Bytes received on the line since the start.");
    w.sample(static_cast<double>(src.bytes));
    // A device that does not count errors gets no family here, as zeros would look like a clean
    // line.
    if (l != nullptr && l->counts_errors) {
        w.family("vexmon_line_errors_total", "counter", "Receive errors the line's device counted since the start.");
        w.sample(static_cast<double>(l->framing_errors), "kind", "framing");
        w.sample(static_cast<double>(l->parity_errors), "kind", "parity");
        w.sample(static_cast<double>(l->overruns), "kind", "overrun");
        w.sample(static_cast<double>(l->breaks), "kind", "break");
    }
    w.family("vexmon_line_reconnects_total", "counter", "Times the line came back after a loss.");
    w.sample(static_cast<double>(src.reconnects));
    // The optional itself says whether there is an event log, and its value whether it is up.
    // Testing only the value would mix up "none asked for" with "failed"; the MQTT sample below
    // works the same way.
    if (src.event_log_up) {
        w.family("vexmon_event_log_up", "gauge", "Whether the event log is written (0 once a write failed).");
        w.sample(*src.event_log_up ? 1 : 0);
    }
    w.family("vexmon_status_frames_total", "counter", "Status frames from the controller since the start.");
    w.sample(static_cast<double>(m.status_frames()));
    if (const auto& last = m.last_status()) {
        w.family("vexmon_last_status_frame_timestamp_seconds", "gauge",
                 "When the controller's last status frame arrived, as Unix time.");
        // Wall clock time, unlike the durations above, because a query compares it with
        // Prometheus's own time().
        w.sample(std::chrono::duration<double>(last->wall.time_since_epoch()).count());
    }
    if (src.mqtt_connected) {
        w.family("vexmon_mqtt_connected", "gauge", "Whether the bridge is connected to its MQTT broker.");
        w.sample(*src.mqtt_connected ? 1 : 0);
    }
    return w.take();
}

// Returns nothing and fills reason when the text does not parse; on success reason is left alone.
// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a new fault is added.
std::optional<listen_address> parse_listen_address(const std::string& text, std::string& reason) {
    // Port 0: the system chooses one, as a test wants.
    const line::address_parse p = line::parse_host_port(text, {std::nullopt, 0});
    if (p.address) return listen_address{p.address->host, p.address->port};
    const std::string quoted = "--metrics '" + text + "': ";
    switch (p.fault) {
    case line::address_fault::unclosed_bracket:
    case line::address_fault::after_bracket: reason = quoted + "write an IPv6 address as [ADDR]:PORT"; break;
    case line::address_fault::no_host: {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) {
            reason = quoted + "give ADDR:PORT, e.g. 127.0.0.1:9853, or off";
            break;
        }
        const std::string port = text.substr(colon);
        reason = quoted + "give the address to listen on too: 127.0.0.1" + port + " for this host only, 0.0.0.0" +
                 port + " for every IPv4 address";
        break;
    }
    case line::address_fault::bare_ipv6:
    case line::address_fault::bad_host:
    case line::address_fault::no_port: reason = quoted + "give ADDR:PORT, e.g. 127.0.0.1:9853, or off"; break;
    case line::address_fault::bad_port: reason = quoted + "give ADDR:PORT with a port from 0 to 65535"; break;
    }
    return std::nullopt;
}

namespace {

// Called by libmicrohttpd from within MHD_run(), thus on the thread that calls run(). The source
// function and the model are therefore read without a lock, and have to stay on that thread. cls
// is the address of the server's source_ member.
MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t*, void**) {
    auto* source = static_cast<metrics_server::source_fn*>(cls);
    // HEAD gets the same response as GET; the library leaves out the body when it sends it.
    const bool get = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
    std::string body;
    unsigned status = MHD_HTTP_OK;
    if (!get) {
        status = MHD_HTTP_METHOD_NOT_ALLOWED;
        body = "only GET\n";
    } else if (std::strcmp(url, "/metrics") != 0) {
        status = MHD_HTTP_NOT_FOUND;
        body = "not found: the figures are at /metrics\n";
    } else {
        body = metrics_text((*source)(), status::line_now());
    }
    // The body is a local string that is gone before the library sends it, so the library has to
    // make its own copy.
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    // MHD_NO makes the library close the connection without an answer.
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                            status == MHD_HTTP_OK ? "text/plain; version=0.0.4" : "text/plain");
    const MHD_Result ok = MHD_queue_response(connection, status, r);
    // Gives up only the reference held here. A queued response has one of its own and lives until
    // it is sent.
    MHD_destroy_response(r);
    return ok;
}

// What a refused bind means for the person who chose the address.
std::string bind_failure(const listen_address& at, int err) {
    // An address with a colon in it is IPv6 and gets brackets, so that ::1 and port 9853 read as
    // [::1]:9853.
    const std::string where = (at.host.find(':') != std::string::npos ? "[" + at.host + "]" : at.host) + ":" +
                              std::to_string(at.port);
    std::string why;
    switch (err) {
    case EADDRINUSE: why = "the port is in use (another vexbridge?); choose another with --metrics ADDR:PORT"; break;
    case EADDRNOTAVAIL:
        why = at.host + " is not an address of this host; give one of its own, 127.0.0.1 for this host only or "
                        "0.0.0.0 for every IPv4 address";
        break;
    case EACCES: why = "a port below 1024 needs privileges this program does not have; choose another"; break;
    default: why = std::strerror(err); break;
    }
    return "cannot serve metrics on " + where + ": " + why + "; or --metrics off";
}

// Every connection is a descriptor, and the usual soft limit of 1024 would
// end the accepting long before the connection limit: raise it as far as
// the hard limit allows, and hold the server below what it then is.
unsigned connections_the_process_can_hold() {
    constexpr rlim_t others = 64;  // the line, the broker, the event log, the loop's own
    const rlim_t want = metrics_server::connection_limit + others;
    rlimit r{};
    // With the limit unknown, the full connection limit is used as it stands.
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return metrics_server::connection_limit;
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < want) {
        rlimit raised = r;
        // Only the soft limit moves, to what is wanted or to the hard limit if that is lower. If
        // setrlimit() refuses, r keeps the old values and the sum below works from those.
        raised.rlim_cur = r.rlim_max == RLIM_INFINITY || r.rlim_max >= want ? want : r.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= want) return metrics_server::connection_limit;
    // The reserve for the other descriptors is taken off while enough remains, and otherwise the
    // limit is halved: 256 gives 256 - 64 = 192, while 100 gives 50. Plain subtraction would wrap
    // around below 64, as rlim_t is unsigned.
    return static_cast<unsigned>(r.rlim_cur > 2 * others ? r.rlim_cur - others : r.rlim_cur / 2);
}

}  // namespace

// libmicrohttpd alone cannot keep a local user from shutting the figures
// out: its connection timeout counts inactivity, so a header trickled a byte
// a second holds a connection for ever; its per-address limit means nothing
// on loopback, where Prometheus is 127.0.0.1 as well; and at its connection
// limit it stops accepting, so the scrape queues behind the idle ones. So the
// limit sits far above what an attack can hold, with a small memory pool per
// connection, and each connection has an absolute deadline to complete its
// request, from its accept or its previous answer; one that misses it is
// shut down, trickling or not.
struct metrics_callbacks {
    // On closing, set_due() must come before the erase: it needs the time kept in due_ to find the
    // entry in deadlines_. The other way round, that entry would stay behind with a pointer to a
    // connection that no longer exists.
    static void connection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<metrics_server*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            self->set_due(c, metrics_server::clock::now() + metrics_server::request_deadline);
        } else {
            self->set_due(c, std::nullopt);
            self->due_.erase(c);
        }
    }
    // A kept-alive connection starts a new period with each finished request. An entry without a
    // time is one that close_overdue() has shut down, and a new deadline would bring it back.
    static void completed(void* cls, MHD_Connection* c, void**, MHD_RequestTerminationCode) {
        auto* self = static_cast<metrics_server*>(cls);
        const auto it = self->due_.find(c);
        // One already shut down stays so.
        if (it != self->due_.end() && it->second)
            self->set_due(c, metrics_server::clock::now() + metrics_server::request_deadline);
    }
};

// Keeps the two containers in step: deadlines_ holds {time, connection} exactly while due_ has
// that time for the connection. The old pair therefore goes before the new time is stored.
// Deadlines should change only through here.
void metrics_server::set_due(MHD_Connection* c, std::optional<clock::time_point> at) {
    auto& due = due_[c];
    if (due) deadlines_.erase({*due, c});
    due = at;
    if (at) deadlines_.insert({*at, c});
}

void metrics_server::close_overdue() {
    const auto now = clock::now();
    // deadlines_ is ordered by time, so the loop ends at the first one still to come. A deadline
    // equal to now counts as over; otherwise a wake-up at exactly next_deadline() would find
    // nothing to do.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        MHD_Connection* c = deadlines_.begin()->second;
        // Takes the pair out of deadlines_, without which the loop would meet it again for ever,
        // and leaves the empty entry in due_ that completed() looks for.
        set_due(c, std::nullopt);
        // libmicrohttpd has no call to close a connection: it finds this one
        // ended at its next read and closes it itself.
        if (const MHD_ConnectionInfo* i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
            ::shutdown(i->connect_fd, SHUT_RDWR);
    }
}

// Returns null with reason filled when the address does not resolve, the bind fails or the daemon
// does not start. The listening socket is closed here on failure and belongs to the daemon after
// success. Of several addresses for a name, only the first is tried.
std::unique_ptr<metrics_server> metrics_server::start(const listen_address& at, source_fn source,
                                                      std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(at.port);
    if (const int rc = ::getaddrinfo(at.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        reason = "the metrics address '" + at.host + "' cannot be used: " + ::gai_strerror(rc);
        return nullptr;
    }
    // Bound here rather than by libmicrohttpd, which does not say why a bind failed.
    const int listener = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // errno is saved at once, here and after the bind, because the calls that follow may overwrite
    // it before bind_failure() words it.
    int err = listener < 0 ? errno : 0;
    if (listener >= 0) {
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // An IPv6 listener takes IPv6 only, whatever the system's default, so [::] does not take
        // the port for IPv4 too.
        if (found->ai_family == AF_INET6) ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(listener, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listener, SOMAXCONN) != 0)
            err = errno;
    }
    ::freeaddrinfo(found);
    if (err != 0) {
        if (listener >= 0) ::close(listener);
        reason = bind_failure(at, err);
        return nullptr;
    }
    // Asks the socket for its port, since for port 0 the system has only now chosen it.
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_len);

    std::unique_ptr<metrics_server> s(new metrics_server);
    // Has to be in place before the daemon starts, which is given the address of this member. The
    // server object must not move for the same reason; handing on the unique_ptr does not move it.
    s->source_ = std::move(source);
    s->port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // No thread of its own: its epoll descriptor joins the process's wait.
    // A scrape's request is a few hundred bytes; the answer is not kept in the pool.
    s->daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL, 0, nullptr, nullptr, &answer, &s->source_, MHD_OPTION_LISTEN_SOCKET, listener,
        MHD_OPTION_CONNECTION_LIMIT, connections_the_process_can_hold(), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        static_cast<std::size_t>(8 * 1024), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(request_deadline.count()), MHD_OPTION_NOTIFY_CONNECTION, &metrics_callbacks::connection,
        s.get(), MHD_OPTION_NOTIFY_COMPLETED, &metrics_callbacks::completed, s.get(), MHD_OPTION_END);
    if (s->daemon_ == nullptr) {
        // Unless it closed the socket itself on the way out.
        if (::fcntl(listener, F_GETFD) != -1) ::close(listener);
        reason = "cannot serve metrics on " + at.host + ":" + port + ": the HTTP server did not start; or --metrics off";
        return nullptr;
    }
    s->fd_ = MHD_get_daemon_info(s->daemon_, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
    metrics_server* self = s.get();
    // The callback holds a bare pointer to the server, so the watch must end before the server
    // does; the destructor sees to that.
    host::watch_fd(s->fd_, EPOLLIN, [self](std::uint32_t) { self->run(); });
    return s;
}

metrics_server::~metrics_server() {
    // The watch goes first, because stopping the daemon closes the descriptor. The stop may still
    // call the connection callbacks, which find due_ and deadlines_ alive, as members are
    // destroyed only after this body.
    if (fd_ >= 0) host::unwatch_fd(fd_);
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

// Overdue connections are shut down first, so that the MHD_run() after it can already notice their
// end. A silent connection makes no event, so this has to be called at next_deadline() too and not
// only when the descriptor is ready.
void metrics_server::run() {
    close_overdue();
    MHD_run(daemon_);
}

// The nearer of the first request deadline and the library's own wish: with 8 s to the one and 3 s
// to the other, it is 3 s from now. Nothing when neither has one.
std::optional<std::chrono::steady_clock::time_point> metrics_server::next_deadline() const {
    std::optional<clock::time_point> next;
    if (!deadlines_.empty()) next = deadlines_.begin()->first;
    MHD_UNSIGNED_LONG_LONG ms = 0;
    // The library answers MHD_NO when it needs no timeout. A wait of 0 ms means it has work
    // pending, and the result is then now.
    if (MHD_get_timeout(daemon_, &ms) == MHD_YES) {
        const auto mhd = clock::now() + std::chrono::milliseconds(ms);
        if (!next || mhd < *next) next = mhd;
    }
    return next;
}

}  // namespace vexbridge
