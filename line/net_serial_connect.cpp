// Finding and reaching a network port: its path, the name lookup on a
// helper thread, non-blocking connects, and what the user is told when it
// cannot be reached.
#include "line/net_serial_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "line/address.h"

namespace line {
namespace {

// Ends each refusal of parse_net_path, so the user sees the accepted forms next to the particular
// fault.
constexpr const char* form = "write tcp:HOST:PORT or rfc2217:HOST:PORT, e.g. tcp:127.0.0.1:4001 or tcp:[::1]:4001";

std::vector<net_endpoint> endpoints_of(const addrinfo* list) {
    std::vector<net_endpoint> out;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // An address longer than sockaddr_storage would make the memcpy below write past e.addr,
        // so such an entry is passed over.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        net_endpoint e;
        std::memcpy(&e.addr, a->ai_addr, a->ai_addrlen);
        e.len = a->ai_addrlen;
        out.push_back(e);
    }
    return out;
}

// Blocks in getaddrinfo unless flags keeps it to numeric hosts. An empty result is the sign of
// failure and comes with a text in error; on success error is left as it was.
std::vector<net_endpoint> lookup_with(const std::string& host, const std::string& port, int flags,
                                      std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;  // IPv4 and IPv6, each address tried in turn
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | flags;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM only says that the cause is in errno, so errno supplies the text, read before
        // another call can change it.
        error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return {};
    }
    // The endpoints are copies, so they outlive the list freed on the next line.
    std::vector<net_endpoint> out = endpoints_of(list);
    ::freeaddrinfo(list);
    if (out.empty()) error = "no usable address";
    return out;
}

}  // namespace

bool is_net_path(const std::string& path) {
    const auto s = split_scheme(path);
    return s && (s->kind == scheme::tcp || s->kind == scheme::rfc2217);
}

// reason is written only on refusal. Each fault has its own wording, since the remedy differs.
std::optional<net_address> parse_net_path(const std::string& path, std::string& reason) {
    auto refuse = [&](const std::string& what) {
        // For a path P and " names no host" this gives "P names no host; write tcp:HOST:PORT ...",
        // so what must bring its own leading space or colon.
        reason = path + what + "; " + form;
        return std::nullopt;
    };
    if (!is_net_path(path)) return refuse(" is not a network port");
    // is_net_path has just found a scheme in this same path, so the optional holds a value.
    const scheme_split url = *split_scheme(path);
    const address_parse p = parse_host_port(url.rest, port_rule_of(url.kind));
    if (!p.address) {
        // Each case has to return: the code after the switch reads p.address, which is empty here.
        switch (p.fault) {
        case address_fault::unclosed_bracket:
        case address_fault::after_bracket: return refuse(": a bracketed address needs its closing ] and then :PORT");
        case address_fault::bare_ipv6: return refuse(": an IPv6 address goes in brackets");
        case address_fault::no_host: return refuse(" names no host");
        case address_fault::bad_host: return refuse(": no spaces or '/' in a host name");
        case address_fault::no_port: return refuse(" names no port number");
        case address_fault::bad_port: return refuse(": the port must be a number from 1 to 65535");
        }
    }
    net_address a;
    a.protocol = url.kind == scheme::rfc2217 ? net_protocol::rfc2217 : net_protocol::raw;
    a.host = p.address->host;
    // Back to text, because getaddrinfo takes the port as a string.
    a.port = std::to_string(p.address->port);
    return a;
}

// AI_NUMERICHOST makes getaddrinfo refuse a name instead of asking a name server. An empty result
// therefore sends start_attempt on to start_lookup, and the error text is dropped.
std::optional<std::vector<net_endpoint>> numeric_endpoints(const net_address& a) {
    std::string unused;
    std::vector<net_endpoint> found = lookup_with(a.host, a.port, AI_NUMERICHOST, unused);
    if (found.empty()) return std::nullopt;
    return found;
}

std::vector<net_endpoint> system_resolver(const std::string& host, const std::string& port, std::string& error) {
    return lookup_with(host, port, 0, error);
}

// Runs when the last holder lets go, backend or helper thread, so the thread's write to wake
// cannot hit a descriptor already closed and reused.
net_serial::lookup::~lookup() {
    if (wake >= 0) ::close(wake);
}

// Returns without waiting for the answer. found, error and done are guarded by m; a waiter can
// block on cv, or a loop can watch wake.
std::shared_ptr<net_serial::lookup> start_lookup(const net_resolver& resolve, const net_address& a) {
    auto l = std::make_shared<net_serial::lookup>();
    l->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The thread holds the lookup itself, so a backend that is gone before
    // the resolver answers leaves it nothing dangling to write to.
    auto work = [l, resolve = resolve ? resolve : net_resolver(system_resolver), host = a.host, port = a.port] {
        std::string error;
        std::vector<net_endpoint> found = resolve(host, port, error);
        // A resolver passed in may return nothing and give no cause; lookup_failure_reason would
        // then have a gap in its sentence.
        if (found.empty() && error.empty()) error = "nothing found";
        {
            // The lock ends before notify_all, so a woken waiter need not block on m again.
            std::lock_guard<std::mutex> hold(l->m);
            l->found = std::move(found);
            l->error = std::move(error);
            l->done = true;
        }
        l->cv.notify_all();
        // Signalled after done is set, so that lookup_done, woken by it, finds the answer there.
        if (l->wake >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(l->wake, &one, sizeof one);
        }
    };
    try {
        // Detached because nobody joins it: destroying a joinable std::thread would end the
        // program.
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& e) {
        std::lock_guard<std::mutex> hold(l->m);
        l->error = e.what();
        l->done = true;
    }
    return l;
}

// The caller owns a returned descriptor and must close it. The keepalives give up on a silent peer
// after about 10 + 3 * 5 = 25 seconds.
int begin_connect(const net_endpoint& e, int& err) {
    const int fd = ::socket(e.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    // A controller may stay quiet for long: keepalives find a peer that
    // vanished without a word (a cable pulled, a host powered off).
    const int on = 1, idle = 10, interval = 5, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len) == 0) {
        err = 0;
        return fd;
    }
    // Saved before close, which may set errno itself.
    err = errno;
    // A connect interrupted by a signal carries on in the background, so EINTR is reported as
    // under way, and the caller waits for writability in both cases.
    if (err == EINPROGRESS || err == EINTR) {
        err = EINPROGRESS;
        return fd;
    }
    ::close(fd);
    return -1;
}

int connect_result(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so ask once per connect and keep the answer. 0 means
    // connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

std::string connect_failure_reason(const std::string& path, const net_address& a, int err) {
    std::string where = path + ": cannot connect to " + a.host + " port " + a.port + ": ";
    switch (err) {
    case ECONNREFUSED:
        return where + std::strerror(err) + "; check that the server is running and serves that port";
    // Also reached from tend, which passes ETIMEDOUT when its own connect limit runs out.
    case ETIMEDOUT:
        return where + "no answer in time; check the address and that the host can be reached";
    case ENETUNREACH:
    case EHOSTUNREACH:
        return where + std::strerror(err) + "; check the address and the network";
    default:
        return where + std::strerror(err);
    }
}

std::string lookup_failure_reason(const std::string& path, const net_address& a, const std::string& error) {
    return path + ": cannot find the host " + a.host + ": " + error + "; check the name, or give an address";
}

}  // namespace line
