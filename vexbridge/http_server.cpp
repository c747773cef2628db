#include "vexbridge/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "line/address.h"
#include "host/loop.h"
#include "status/model_tap.h"
#include "vexbridge/web_assets.h"

namespace vexbridge {

std::optional<listen_address> parse_listen_address(const std::string& text, std::string& reason,
                                                   const std::string& option) {
    // Port 0: the system chooses one, as a test wants.
    const line::address_parse p = line::parse_host_port(text, {std::nullopt, 0});
    if (p.address) return listen_address{p.address->host, p.address->port};
    const std::string quoted = option + " '" + text + "': ";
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

// What a refused bind means for the person who chose the address.
std::string bind_failure(const listen_address& at, int err, const std::string& option) {
    const std::string where = (at.host.find(':') != std::string::npos ? "[" + at.host + "]" : at.host) + ":" +
                              std::to_string(at.port);
    std::string why;
    switch (err) {
    case EADDRINUSE: why = "the port is in use (another vexbridge?); choose another with " + option + " ADDR:PORT"; break;
    case EADDRNOTAVAIL:
        why = at.host + " is not an address of this host; give one of its own, 127.0.0.1 for this host only or "
                        "0.0.0.0 for every IPv4 address";
        break;
    case EACCES: why = "a port below 1024 needs privileges this program does not have; choose another"; break;
    default: why = std::strerror(err); break;
    }
    return "cannot serve HTTP on " + where + ": " + why + "; or " + option + " off";
}

// Every connection is a descriptor, and the usual soft limit of 1024 would
// end the accepting long before the connection limit: raise it as far as
// the hard limit allows, and hold the server below what it then is.
unsigned connections_the_process_can_hold() {
    constexpr rlim_t others = 64;  // the line, the broker, the event log, the loop's own
    const rlim_t want = http_server::connection_limit + others;
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return http_server::connection_limit;
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < want) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max == RLIM_INFINITY || r.rlim_max >= want ? want : r.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= want) return http_server::connection_limit;
    return static_cast<unsigned>(r.rlim_cur > 2 * others ? r.rlim_cur - others : r.rlim_cur / 2);
}

using clock = std::chrono::steady_clock;

struct header {
    const char* name;
    std::string value;
};

MHD_Result respond(MHD_Connection* c, unsigned status, std::string_view body, const char* type, bool persistent,
                   std::initializer_list<header> headers = {}) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      persistent ? MHD_RESPMEM_PERSISTENT : MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    for (const auto& h : headers) MHD_add_response_header(r, h.name, h.value.c_str());
    const MHD_Result ok = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ok;
}

// ws://HOST[:PORT] or wss://... from the page's ?mqtt=, for its connect-src;
// empty for anything else, which the policy then does not let the page reach.
std::string broker_origin(const char* given) {
    if (given == nullptr) return {};
    std::string_view v(given);
    std::string_view scheme;
    for (std::string_view s : {"ws://", "wss://"})
        if (v.substr(0, s.size()) == s) scheme = s;
    if (scheme.empty()) return {};
    const std::string_view rest = v.substr(scheme.size());
    const std::string_view host = rest.substr(0, std::min(rest.find('/'), rest.size()));
    if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") !=
                            std::string_view::npos)
        return {};
    return std::string(scheme) + std::string(host);
}

// The JSON in a <script type="application/json"> block ends at no "</".
std::string web_page() {
    std::string page(web::asset_body("/"));
    std::string layout = panel_layout_json();
    for (std::size_t at = 0; (at = layout.find("</", at)) != std::string::npos; at += 3) layout.replace(at, 2, "<\\/");
    const auto at = page.find("@LAYOUT@");
    if (at != std::string::npos) page.replace(at, 8, layout);
    return page;
}

// A stream's socket buffer: see answer.
constexpr int stream_send_buffer = 32 * 1024;

// A comment for what stands between, and an event for the page: a browser
// never shows it the comments.
constexpr std::string_view keepalive_event = ": keep-alive\nevent: alive\ndata: {}\n\n";

}  // namespace

struct http_server::stream {
    http_server* server;
    MHD_Connection* c;
    std::string out;  // due to the client, from sent on
    std::size_t sent = 0;
    std::uint64_t next = 0;  // the feed's next event for it
    bool suspended = false;
    clock::time_point last_write;
};

// libmicrohttpd alone cannot keep a local user from shutting the figures
// out: its connection timeout counts inactivity, so a header trickled a byte
// a second holds a connection for ever; its per-address limit means nothing
// on loopback, where Prometheus is 127.0.0.1 as well; and at its connection
// limit it stops accepting, so the scrape queues behind the idle ones. So the
// limit sits far above what an attack can hold, with a small memory pool per
// connection, and each connection has an absolute deadline to complete its
// request, from its accept or its previous answer; one that misses it is
// shut down, trickling or not. A stream is no request still to complete: it
// is exempt, bounded in number instead (--http-clients).
struct http_callbacks {
    static MHD_Result answer(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                             const char*, size_t*, void**) {
        auto* self = static_cast<http_server*>(cls);
        const bool head = std::strcmp(method, "HEAD") == 0;
        if (!head && std::strcmp(method, "GET") != 0)
            return respond(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", "text/plain", true,
                           {{"Allow", "GET, HEAD"}});
        const std::string_view u(url);
        if (u == "/metrics")
            return respond(c, MHD_HTTP_OK, metrics_text(self->content_.metrics(), status::line_now()),
                           "text/plain; version=0.0.4", false);
        web_feed* web = self->content_.web;
        if (web == nullptr) return respond(c, MHD_HTTP_NOT_FOUND, "not found: the figures are at /metrics\n", "text/plain", true);
        if (u == "/") {
            std::string policy = "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
            const std::string broker =
                broker_origin(MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "mqtt"));
            if (!broker.empty()) policy += "; connect-src 'self' " + broker;
            return respond(c, MHD_HTTP_OK, self->page_, "text/html; charset=utf-8", true,
                           {{"Content-Security-Policy", policy},
                            {"Referrer-Policy", "no-referrer"},
                            {"Cache-Control", "no-cache"}});
        }
        if (u == "/state")
            return respond(c, MHD_HTTP_OK, web->state_json(), "application/json", false,
                           {{"Cache-Control", "no-store"}});
        if (u == "/events") {
            if (head) return respond(c, MHD_HTTP_OK, "", "text/event-stream", true, {{"Cache-Control", "no-store"}});
            if (self->streams_.size() >= self->content_.max_streams)
                return respond(c, MHD_HTTP_SERVICE_UNAVAILABLE,
                               "too many live pages open at once (--http-clients); the page through the broker "
                               "serves any number\n",
                               "text/plain", true, {{"Retry-After", "10"}});
            auto* st = new http_server::stream{self, c, web->snapshot_event(), 0, web->next_id(), false, clock::now()};
            MHD_Response* r =
                MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &read_stream, st, &free_stream);
            if (r == nullptr) {
                delete st;
                return MHD_NO;
            }
            self->streams_.insert(st);
            self->set_due(c, std::nullopt);
            // The kernel would otherwise take megabytes for a client that
            // does not read before libmicrohttpd saw a write wait: with a
            // small buffer it waits soon, and its timeout drops the client.
            if (const MHD_ConnectionInfo* i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
                const int size = stream_send_buffer;
                ::setsockopt(i->connect_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            }
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
            MHD_add_response_header(r, "Cache-Control", "no-store");
            MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
            const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
            MHD_destroy_response(r);
            return ok;
        }
        // The vendored client changes only with its pinned version; the page's
        // own files with every build, so a browser asks again each time.
        if (const auto* a = web::asset(u); a != nullptr && u != "/")
            return respond(c, MHD_HTTP_OK, a->body, a->type, true,
                           {{"Cache-Control", u == "/mqtt.min.js" ? "max-age=86400" : "no-cache"}});
        return respond(c, MHD_HTTP_NOT_FOUND, "not found: the panel is at /, the figures at /metrics\n", "text/plain",
                       true);
    }

    // Called by libmicrohttpd whenever the client can take more. A stream
    // with nothing due is suspended (no timeout, no polling) until the feed
    // has news or the keep-alive comment is due; one the feed has left
    // behind has stopped reading and is dropped.
    static ssize_t read_stream(void* cls, std::uint64_t, char* buf, std::size_t max) {
        auto* st = static_cast<http_server::stream*>(cls);
        const web_feed& web = *st->server->content_.web;
        const auto now = clock::now();
        if (st->sent == st->out.size()) {
            st->out.clear();
            st->sent = 0;
            if (st->next < web.first_id()) return MHD_CONTENT_READER_END_WITH_ERROR;
            while (st->next < web.next_id() && st->out.size() < 16384) st->out += web.event(st->next++);
            if (st->out.empty() && now - st->last_write >= http_server::stream_keepalive) st->out = keepalive_event;
            if (st->out.empty()) {
                MHD_suspend_connection(st->c);
                st->suspended = true;
                return 0;
            }
        }
        const std::size_t n = std::min(max, st->out.size() - st->sent);
        std::memcpy(buf, st->out.data() + st->sent, n);
        st->sent += n;
        st->last_write = now;
        return static_cast<ssize_t>(n);
    }
    static void free_stream(void* cls) {
        auto* st = static_cast<http_server::stream*>(cls);
        st->server->streams_.erase(st);
        delete st;
    }

    static void connection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<http_server*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            self->set_due(c, http_server::clock::now() + http_server::request_deadline);
        } else {
            self->set_due(c, std::nullopt);
            self->due_.erase(c);
        }
    }
    static void completed(void* cls, MHD_Connection* c, void**, MHD_RequestTerminationCode) {
        auto* self = static_cast<http_server*>(cls);
        const auto it = self->due_.find(c);
        // One already shut down stays so.
        if (it != self->due_.end() && it->second)
            self->set_due(c, http_server::clock::now() + http_server::request_deadline);
    }
};

void http_server::note_news() {
    if (news_) return;
    news_ = true;
    // At once after a quiet spell; in a burst, the changes meanwhile go out
    // together, a wake-up per stream per pace instead of one per change.
    if (clock::now() - woken_ >= stream_pace) wake_streams(true);
}

void http_server::wake_streams(bool all) {
    if (all) {
        news_ = false;
        woken_ = clock::now();
    }
    const auto now = clock::now();
    for (stream* st : streams_)
        if (st->suspended && (all || now - st->last_write >= stream_keepalive)) {
            st->suspended = false;
            MHD_resume_connection(st->c);
        }
}


void http_server::set_due(MHD_Connection* c, std::optional<clock::time_point> at) {
    auto& due = due_[c];
    if (due) deadlines_.erase({*due, c});
    due = at;
    if (at) deadlines_.insert({*at, c});
}

void http_server::close_overdue() {
    const auto now = clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        MHD_Connection* c = deadlines_.begin()->second;
        set_due(c, std::nullopt);
        // libmicrohttpd has no call to close a connection: it finds this one
        // ended at its next read and closes it itself.
        if (const MHD_ConnectionInfo* i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
            ::shutdown(i->connect_fd, SHUT_RDWR);
    }
}

std::unique_ptr<http_server> http_server::start(const listen_address& at, http_content content, std::string& reason) {
    const std::string s_option = content.option;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(at.port);
    if (const int rc = ::getaddrinfo(at.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        reason = "the HTTP address '" + at.host + "' cannot be used: " + ::gai_strerror(rc);
        return nullptr;
    }
    // Bound here rather than by libmicrohttpd, which does not say why a bind failed.
    const int listener = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int err = listener < 0 ? errno : 0;
    if (listener >= 0) {
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (found->ai_family == AF_INET6) ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(listener, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listener, SOMAXCONN) != 0)
            err = errno;
    }
    ::freeaddrinfo(found);
    if (err != 0) {
        if (listener >= 0) ::close(listener);
        reason = bind_failure(at, err, s_option);
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_len);

    std::unique_ptr<http_server> s(new http_server);
    s->content_ = std::move(content);
    if (s->content_.web) {
        s->page_ = web_page();
        s->content_.web->on_event = [self = s.get()] { self->note_news(); };
    }
    s->port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // No thread of its own: its epoll descriptor joins the process's wait.
    // A scrape's request is a few hundred bytes; the answer is not kept in the pool.
    s->daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &http_callbacks::answer, s.get(), MHD_OPTION_LISTEN_SOCKET, listener,
        MHD_OPTION_CONNECTION_LIMIT, connections_the_process_can_hold(), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        static_cast<std::size_t>(8 * 1024), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(request_deadline.count()), MHD_OPTION_NOTIFY_CONNECTION, &http_callbacks::connection,
        s.get(), MHD_OPTION_NOTIFY_COMPLETED, &http_callbacks::completed, s.get(), MHD_OPTION_END);
    if (s->daemon_ == nullptr) {
        // Unless it closed the socket itself on the way out.
        if (::fcntl(listener, F_GETFD) != -1) ::close(listener);
        reason = "cannot serve HTTP on " + at.host + ":" + port + ": the HTTP server did not start; or " + s_option + " off";
        return nullptr;
    }
    s->fd_ = MHD_get_daemon_info(s->daemon_, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
    http_server* self = s.get();
    host::watch_fd(s->fd_, EPOLLIN, [self](std::uint32_t) { self->run(); });
    return s;
}

http_server::~http_server() {
    if (content_.web) content_.web->on_event = nullptr;
    // libmicrohttpd stops only with every connection resumed.
    for (stream* st : streams_)
        if (st->suspended) {
            st->suspended = false;
            MHD_resume_connection(st->c);
        }
    if (fd_ >= 0) host::unwatch_fd(fd_);
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

void http_server::run() {
    close_overdue();
    wake_streams(news_ && clock::now() - woken_ >= stream_pace);
    MHD_run(daemon_);
}

std::optional<std::chrono::steady_clock::time_point> http_server::next_deadline() const {
    std::optional<clock::time_point> next;
    if (!deadlines_.empty()) next = deadlines_.begin()->first;
    for (const stream* st : streams_)
        if (st->suspended && (!next || st->last_write + stream_keepalive < *next))
            next = st->last_write + stream_keepalive;
    if (news_ && (!next || woken_ + stream_pace < *next)) next = woken_ + stream_pace;
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(daemon_, &ms) == MHD_YES) {
        const auto mhd = clock::now() + std::chrono::milliseconds(ms);
        if (!next || mhd < *next) next = mhd;
    }
    return next;
}

}  // namespace vexbridge
