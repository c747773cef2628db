/*
 * Runs the network serial line against a real TCP server on loopback, through its open, its bytes
 * both ways, the telnet com-port messages, and loss and reconnect. A test opens the line first and
 * accepts it on the server afterwards, which works because the kernel completes the connection
 * while it waits in the listen queue. The pump helpers take bytes and turn the host loop in turn,
 * while the server's receive only blocks on its own socket and turns no loop. Tests about retry
 * times hand the line a fake clock and must advance it for an attempt to fall due; the others run
 * in real time.
 */
#include "line/net_serial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/loop.h"
#include "line/host_serial.h"
#include "line/net_serial_connect.h"
#include "line/open_line.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;
using namespace line::tn;

// The limit for waits on the line, so a condition that never comes true fails a test instead of
// hanging it.
constexpr auto bounded = 5s;

// A server on the loopback interface standing for the far end.
class test_server {
public:
    // Port 0 lets the kernel choose a free port, which listen_on then reads back into port_.
    explicit test_server(const std::string& addr = "127.0.0.1", std::uint16_t port = 0) : addr_(addr) {
        listen_on(port);
    }
    ~test_server() { stop(); }
    // The destructor closes the descriptors, so a copy would close them a second time.
    test_server(const test_server&) = delete;
    test_server& operator=(const test_server&) = delete;

    std::uint16_t port() const { return port_; }
    // An address with a colon in it is IPv6 and goes in brackets, or its colons could not be told
    // from the one before the port.
    std::string path(const std::string& scheme = "tcp") const {
        const std::string host = addr_.find(':') != std::string::npos ? "[" + addr_ + "]" : addr_;
        return scheme + ":" + host + ":" + std::to_string(port_);
    }

    // Listens again on the same port, as a restarted server does.
    void listen_on(std::uint16_t port, int backlog = 4) {
        const bool v6 = addr_.find(':') != std::string::npos;
        listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Needed to bind the same port again soon after stop(), while old connections of that port
        // may still linger in the kernel.
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Large enough for either family. The bind, the listen and the reading back of the port
        // then share one buffer.
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, addr_.c_str(), &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, addr_.c_str(), &a->sin_addr);
            len = sizeof *a;
        }
        // An ASSERT can only leave a function that returns void. It ends listen_on, not the test
        // that called it, and port_ then keeps its former value.
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(listener_, backlog), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&ss), &len);
        // With port 0 asked for, this is the first place where the real port is known. When a
        // server listens again it gives the same port as before.
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }

    // The client's connection, waited for (bounded).
    bool accept_client() {
        // Waits up to 5 s for a connection to be pending, so that accept4 does not block for good
        // when the client never comes.
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return false;
        conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }
    void send(const bytes& b) const {
        // MSG_NOSIGNAL turns a send to a closed connection into an error the check reports, where
        // a SIGPIPE would end the whole test program. The send blocks once the socket buffers are
        // full.
        ASSERT_EQ(::send(conn_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    void send(const std::string& s) const { send(bytes(s.begin(), s.end())); }
    // What the client sent within ms, or until n bytes have come.
    bytes receive(int ms, std::size_t n = SIZE_MAX) const {
        // Ends at the time limit, at n bytes or when the client closes. Without n it stays for the
        // whole time, which is how tests show that nothing was sent. It can return more than n, as
        // a read is added whole.
        bytes got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < n && std::chrono::steady_clock::now() < until) {
            pollfd p{conn_, POLLIN, 0};
            // Short polls let the loop look at its deadline again about every 10 ms.
            if (::poll(&p, 1, 10) != 1) continue;
            std::uint8_t buf[512];
            const ssize_t r = ::recv(conn_, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    // Connections past the first wait unanswered, as with a host that
    // drops what it cannot take.
    void stop_answering() {
        ::close(listener_);
        // Same port, but with a backlog of 0, so that a single waiting connection fills the queue.
        listen_on(port_, 0);
        // The filler takes that one place and is never accepted. It is non-blocking, so its
        // connect returns at once and is waited for below.
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        ::inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The filler counts only once it is connected, so the wait ends when it can be written to.
        // A client that came before that could still get the place.
        pollfd p{filler_, POLLOUT, 0};
        ::poll(&p, 1, 1000);
    }
    // Closes the accepted connection but leaves the listener, so a client that tries again can
    // still connect.
    void drop_client() {
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
    }
    // May run twice, by hand and from the destructor, as each descriptor is set to -1 once closed.
    // The port number is kept, so listen_on(port()) can bring the server back.
    void stop() {
        drop_client();
        if (listener_ >= 0) ::close(listener_);
        if (filler_ >= 0) ::close(filler_);
        listener_ = filler_ = -1;
    }

private:
    // A descriptor of -1 is not open. addr_ also decides the address family, by whether it holds a
    // colon.
    std::string addr_;
    int listener_ = -1;
    int conn_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

// A port nothing listens on: bound, then released.
std::uint16_t closed_port() {
    // The port is free again as the function returns, since the server goes out of scope. Nothing
    // reserves it after that.
    test_server s;
    return s.port();
}

using pc::test::fake_clock;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A com-port message with a value of one byte, framed as telnet sends it. Nothing is doubled here,
// so neither cmd nor value may be iac.
bytes sub(std::uint8_t cmd, std::uint8_t value) { return {iac, sb, opt_com_port, cmd, value, iac, se}; }

// Only notes a failed open and returns the null pointer, so callers assert on it before they use
// the line.
std::unique_ptr<line::net_serial> open_ok(const std::string& path, line::net_options options = {}) {
    std::string reason;
    auto dev = line::open_net_serial(path, reason, std::move(options));
    EXPECT_NE(dev, nullptr) << reason;
    return dev;
}

// Takes bytes, waiting for the descriptors between, until done says so or
// the bounded wait ends.
bool pump_until(line::net_serial& dev, bytes& got, const std::function<bool()>& done) {
    // Bytes are taken before done is asked, so done sees all that had arrived. got is added to and
    // never cleared, which lets one test collect across a loss and a reconnect.
    const auto until = std::chrono::steady_clock::now() + bounded;
    for (;;) {
        line::received_byte r;
        while (dev.take_byte(r)) got.push_back(r.value);
        if (done()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        host::run_once(20);
    }
}

// n is the total size of got, not the number of new bytes: with three already there, waiting for
// three more takes n = 6.
bool pump_bytes(line::net_serial& dev, bytes& got, std::size_t n) {
    return pump_until(dev, got, [&] { return got.size() >= n; });
}

// The com-port control messages in what the client sent.
std::vector<bytes> control_messages(const bytes& wire) {
    std::vector<bytes> out;
    // Finds each IAC SB for the com-port option and collects what stands between it and IAC SE,
    // without the framing. A set_baudrate message comes out as five bytes, the command and four of
    // value. Other telnet commands and data are passed over.
    for (std::size_t i = 0; i + 3 < wire.size(); ++i) {
        if (wire[i] != iac || wire[i + 1] != sb || wire[i + 2] != opt_com_port) continue;
        bytes m;
        std::size_t j = i + 3;
        for (; j + 1 < wire.size() && !(wire[j] == iac && wire[j + 1] == se); ++j) {
            m.push_back(wire[j]);
            // A data byte equal to IAC is sent twice. The first is kept and the second skipped, so
            // the pair is neither counted as two bytes nor taken for the start of IAC SE.
            if (wire[j] == iac) ++j;  // doubled
        }
        out.push_back(m);
        // j stands on the closing IAC, so the search goes on just behind it.
        i = j;
    }
    return out;
}

// Compares whole messages and ignores their order and repeats, so tests fix what is sent but not
// in which sequence.
bool has_message(const std::vector<bytes>& messages, const bytes& m) {
    for (const bytes& x : messages) {
        if (x == m) return true;
    }
    return false;
}

// The server's side of the opening: it agrees to everything asked.
const bytes agree{iac, do_, opt_binary, iac, will, opt_binary, iac, do_, opt_com_port};

TEST(NetSerial, BytesComeOutInOrderNoneLost) {
    test_server server;
    auto dev = open_ok(server.path());
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(server.accept_client());
    EXPECT_FALSE(dev->lost());
    // A raw tcp: line has no telnet layer, and this null is how the tests tell it from an rfc2217:
    // one.
    EXPECT_EQ(dev->telnet(), nullptr);

    bytes burst;
    // i * 7 runs through all 256 values in each block of 256, and i / 256 shifts every block by
    // one more. A block that is lost, doubled or out of place therefore shows in the comparison.
    for (int i = 0; i < 50000; ++i) burst.push_back(static_cast<std::uint8_t>(i * 7 + i / 256));
    burst.push_back(0xFF);  // no escaping on a raw stream
    // The send may block when the socket buffers fill, and they empty only as this thread takes
    // bytes, so it needs a thread of its own.
    std::thread writer([&] { server.send(burst); });
    bytes got;
    EXPECT_TRUE(pump_bytes(*dev, got, burst.size()));
    writer.join();
    EXPECT_EQ(got, burst);
    EXPECT_EQ(dev->status().bytes_received, burst.size());
}

TEST(NetSerial, Ipv6LoopbackInBrackets) {
    test_server server("::1");
    auto dev = open_ok(server.path());
    ASSERT_NE(dev, nullptr);
    // The brackets belong to the path only and are gone from the host.
    EXPECT_EQ(dev->address().host, "::1");
    ASSERT_TRUE(server.accept_client());
    server.send("[5]");
    bytes got;
    EXPECT_TRUE(pump_bytes(*dev, got, 3));
    EXPECT_EQ(got, (bytes{'[', '5', ']'}));
}

TEST(NetSerial, HostNameThroughTheSystemResolver) {
    test_server server;
    auto dev = open_ok("tcp:localhost:" + std::to_string(server.port()));
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(server.accept_client());
    server.send("ok");
    bytes got;
    EXPECT_TRUE(pump_bytes(*dev, got, 2));
}

TEST(NetSerial, OpenHostSerialDispatchesNetworkPaths) {
    test_server server;
    std::string reason;
    auto raw = line::open_line(server.path(), reason);
    ASSERT_NE(raw, nullptr) << reason;
    EXPECT_NE(dynamic_cast<line::net_serial*>(raw.get()), nullptr);
    ASSERT_TRUE(server.accept_client());
    // The first line is closed before the second opens. The second is never accepted, as its
    // connection waiting in the queue is enough for an open.
    raw.reset();
    auto telnet = line::open_line(server.path("rfc2217"), reason);
    ASSERT_NE(telnet, nullptr) << reason;
    auto* net = dynamic_cast<line::net_serial*>(telnet.get());
    ASSERT_NE(net, nullptr);
    EXPECT_NE(net->telnet(), nullptr);
    // The machine finds the line's figures without knowing the backend.
    EXPECT_EQ(line::link_status_of(*telnet), &net->status());
}

// A path that must be refused, and the piece of the reason that names its mistake.
struct path_case {
    std::string path;
    std::string reason_has;
};

TEST(NetSerial, MalformedPathsFailWithTheForm) {
    // The form tcp:HOST:PORT must stand in every reason, for the rfc2217 path as well.
    const path_case cases[] = {
        {"tcp:127.0.0.1", "names no port"},
        {"tcp::4001", "names no host"},
        {"tcp:127.0.0.1:", "from 1 to 65535"},
        {"tcp:127.0.0.1:0", "from 1 to 65535"},
        {"tcp:127.0.0.1:65536", "from 1 to 65535"},
        {"tcp:127.0.0.1:40x1", "from 1 to 65535"},
        {"tcp:127.0.0.1:-1", "from 1 to 65535"},
        {"tcp:::1:4001", "IPv6 address goes in brackets"},
        {"tcp:[::1:4001", "closing ]"},
        {"tcp:[::1]4001", "closing ]"},
        {"rfc2217:[]:4001", "names no host"},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_EQ(line::open_net_serial(c.path, reason), nullptr) << c.path;
        EXPECT_NE(reason.find(c.reason_has), std::string::npos) << c.path << ": " << reason;
        EXPECT_NE(reason.find("tcp:HOST:PORT"), std::string::npos) << c.path << ": " << reason;
    }
}

TEST(NetSerial, RefusedConnectionNamesHostAndPort) {
    const std::string port = std::to_string(closed_port());
    std::string reason;
    EXPECT_EQ(line::open_line("tcp:127.0.0.1:" + port, reason), nullptr);
    EXPECT_NE(reason.find("127.0.0.1 port " + port), std::string::npos) << reason;
    // The system's own text for the error is expected, so the check holds whatever the C library
    // words it as.
    EXPECT_NE(reason.find(std::strerror(ECONNREFUSED)), std::string::npos) << reason;
}

TEST(NetSerial, UnknownNameFailsWithTheResolversWords) {
    line::net_options options;
    // Stands in for the system resolver, so the test needs no name service. An empty list means
    // failure, and the text left in error has to reach the reason.
    options.resolve = [](const std::string&, const std::string&, std::string& error) {
        error = "Name or service not known";
        return std::vector<line::net_endpoint>{};
    };
    std::string reason;
    EXPECT_EQ(line::open_net_serial("rfc2217:controller.invalid:4001", reason, options), nullptr);
    EXPECT_NE(reason.find("cannot find the host controller.invalid: Name or service not known"), std::string::npos)
        << reason;
}

// A resolver the test holds back, and which says when it was asked. Shared
// with the helper thread, which may outlive the backend that started it.
struct held_resolver {
    // m guards released. The two counters are atomic instead, because the test reads them while
    // the helper thread may be inside a lookup.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> calls{0};
    std::atomic<int> answered{0};
    // Set before the first lookup, as the answer is built from it.
    std::uint16_t port = 0;

    void release() {
        {
            // The flag changes under the lock, so a waiter cannot check it, miss the notification
            // and then sleep on.
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        cv.notify_all();
    }
    // For another thread than the resolver's.
    bool is_released() {
        std::lock_guard<std::mutex> lock(m);
        return released;
    }
};

// Answers 127.0.0.1 at once for the first `free_calls` lookups, then only
// once released.
line::net_resolver held(const std::shared_ptr<held_resolver>& r, int free_calls) {
    return [r, free_calls](const std::string&, const std::string&, std::string&) {
        // Counts the lookup before it may wait. With free_calls 1 the first passes and the second
        // is held; with 0 even the first is held.
        if (++r->calls > free_calls) {
            std::unique_lock<std::mutex> lock(r->m);
            // The condition covers a wake-up without cause as well as a release that came before
            // the wait began.
            r->cv.wait(lock, [&] { return r->released; });
        }
        auto found = line::numeric_endpoints({line::net_protocol::raw, "127.0.0.1", std::to_string(r->port)});
        // Counted only after the wait, so calls being ahead of answered means a lookup is still
        // held.
        ++r->answered;
        return found ? *found : std::vector<line::net_endpoint>{};
    };
}

TEST(NetSerial, ResolverThatNeverAnswersEndsTheOpenInTime) {
    auto r = std::make_shared<held_resolver>();
    line::net_options options;
    options.resolve = held(r, 0);
    // Far shorter than the hold, which ends only after the open has given up.
    options.open_limit = 200ms;
    std::string reason;
    EXPECT_EQ(line::open_net_serial("tcp:slow.example:4001", reason, options), nullptr);
    EXPECT_NE(reason.find("no answer from the resolver"), std::string::npos) << reason;
    // Lets the helper thread that is still waiting in the lookup come to its end.
    r->release();
}

TEST(NetSerial, ServerThatNeverAnswersEndsTheOpenInTime) {
    test_server server;
    // From here the server's queue is full, so the connect gets neither an acceptance nor a
    // refusal and only the limit can end it.
    server.stop_answering();
    line::net_options options;
    options.open_limit = 300ms;
    std::string reason;
    EXPECT_EQ(line::open_net_serial(server.path(), reason, options), nullptr);
    EXPECT_NE(reason.find("127.0.0.1 port " + std::to_string(server.port()) + ": no answer"), std::string::npos)
        << reason;
}

TEST(NetSerial, LostConnectionIsRetriedAndBytesFlowAgain) {
    test_server server;
    auto dev = open_ok(server.path());
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(server.accept_client());
    server.send("[01");
    bytes got;
    ASSERT_TRUE(pump_bytes(*dev, got, 3));
    // The port is needed again for the restart, as the line goes back to the address it was opened
    // with.
    const std::uint16_t port = server.port();
    server.stop();
    ASSERT_TRUE(pump_until(*dev, got, [&] { return dev->lost(); }));
    // Nothing watched any more: an idle wait has nothing to return for.
    line::received_byte r;
    EXPECT_FALSE(dev->take_byte(r));
    EXPECT_EQ(host::run_once(0), 0);

    server.listen_on(port);
    ASSERT_TRUE(pump_until(*dev, got, [&] { return !dev->lost(); }));
    ASSERT_TRUE(server.accept_client());
    server.send("23]");
    // Six in all: the three from before the loss are still in got, so the check below covers the
    // join between both connections.
    ASSERT_TRUE(pump_bytes(*dev, got, 6));
    EXPECT_EQ(got, text("[0123]"));
    EXPECT_GE(dev->reconnect_attempts(), 1u);
}

TEST(NetSerial, AnOpenThatMustNotWaitIsConnectingUntilItsFirstConnectAndOnlyALaterLossIsOne) {
    // Nobody listens yet: the open returns at once, connecting, not lost.
    test_server probe;
    const std::uint16_t port = probe.port();
    probe.stop();
    line::net_options options;
    // With this off, the open returns a line that has not connected yet, where the default would
    // wait and fail with a reason.
    options.wait_at_open = false;
    auto dev = open_ok("tcp:127.0.0.1:" + std::to_string(port), options);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->status().state, line::link_state::connecting);
    EXPECT_EQ(dev->status().last_failure, "");
    bytes got;
    line::received_byte r;
    EXPECT_FALSE(dev->take_byte(r));
    // A first connect refused is still the start, with the reason why.
    ASSERT_TRUE(pump_until(*dev, got, [&] { return !dev->status().last_failure.empty(); }));
    EXPECT_EQ(dev->status().state, line::link_state::connecting);
    EXPECT_NE(dev->status().last_failure.find("refused"), std::string::npos) << dev->status().last_failure;

    auto server = std::make_unique<test_server>("127.0.0.1", port);
    // This wait means something only because lost() is also true while the line is still
    // connecting. status().state is what tells the two apart.
    ASSERT_TRUE(pump_until(*dev, got, [&] { return !dev->lost(); }));
    EXPECT_EQ(dev->status().last_failure, "");
    ASSERT_TRUE(server->accept_client());
    server->send("[5]");
    ASSERT_TRUE(pump_bytes(*dev, got, 3));
    EXPECT_EQ(got, text("[5]"));

    server.reset();
    ASSERT_TRUE(pump_until(*dev, got, [&] { return dev->lost(); }));
    // The state is lost right after the connection goes and becomes retrying once an attempt has
    // failed, so the two must be seen in this order.
    EXPECT_EQ(dev->status().state, line::link_state::lost);
    ASSERT_TRUE(pump_until(*dev, got, [&] { return dev->status().state == line::link_state::retrying; }));
}

TEST(NetSerial, TheLoopsOwnTimerReconnectsWithNobodyAskingForBytes) {
    test_server server;
    auto dev = open_ok(server.path());
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(server.accept_client());
    const std::uint16_t port = server.port();
    server.stop();
    bytes got;
    // The loss may still be found by pumping. After it no pump helper runs until the line is back,
    // as they call take_byte, which can start a due attempt itself.
    ASSERT_TRUE(pump_until(*dev, got, [&] { return dev->lost(); }));
    server.listen_on(port);
    // Only the loop runs: nothing calls take_byte, as on a quiet line.
    const auto until = std::chrono::steady_clock::now() + bounded;
    while (dev->lost() && std::chrono::steady_clock::now() < until) host::run_once(-1);
    ASSERT_FALSE(dev->lost()) << dev->status().last_failure;
    ASSERT_TRUE(server.accept_client());
    server.send("up");
    ASSERT_TRUE(pump_bytes(*dev, got, 2));
    EXPECT_EQ(got, text("up"));
}

TEST(NetSerial, LossMidFrameDeliversWhatCameAndInventsNothing) {
    test_server server;
    auto dev = open_ok(server.path("rfc2217"));
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(server.accept_client());
    // Set before the server has agreed to anything. The line has to remember it for this
    // connection and for the next.
    dev->apply_line({19200, 8, line::parity_mode::none, 1});
    // Cut inside an escape: the IAC is no byte, and must not swallow the
    // next connection's first.
    server.send(cat({agree, text("[0"), {iac}}));
    server.stop();
    bytes got;
    ASSERT_TRUE(pump_until(*dev, got, [&] { return dev->lost(); }));
    line::received_byte r;
    EXPECT_FALSE(dev->take_byte(r));
    EXPECT_EQ(got, text("[0"));

    server.listen_on(server.port());
    ASSERT_TRUE(pump_until(*dev, got, [&] { return !dev->lost(); }));
    ASSERT_TRUE(server.accept_client());
    // A new connection starts the telnet negotiation from the beginning, so the whole opening is
    // sent again.
    EXPECT_EQ(server.receive(2000, dev->telnet()->opening().size()), dev->telnet()->opening());
    server.send(cat({agree, text("5]")}));
    ASSERT_TRUE(pump_bytes(*dev, got, 4));
    // The 5 is there, so the half escape of the old connection was dropped with it. Kept, it would
    // have joined the first byte of the new one.
    EXPECT_EQ(got, text("[05]"));
    // The new server is told the line the driver last programmed.
    const auto messages = control_messages(server.receive(500));
    // 19200 is 0x4B00, sent as four bytes with the highest first.
    EXPECT_TRUE(has_message(messages, {set_baudrate, 0x00, 0x00, 0x4B, 0x00}));
}

TEST(NetSerial, RetriesFollowTheBackoffNotThePollRate) {
    fake_clock clk;
    line::net_options options;
    options.clock = clk.clock();
    test_server server;
    auto dev = open_ok(server.path(), options);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(server.accept_client());
    server.stop();
    bytes got;
    ASSERT_TRUE(pump_until(*dev, got, [&] { return dev->lost(); }));
    // Finding the loss is not yet an attempt. The clock stands still, so none has fallen due.
    EXPECT_EQ(dev->reconnect_attempts(), 0u);

    line::received_byte r;
    for (int i = 0; i < 100; ++i) {  // ten seconds polled every 100 ms
        clk.advance(100ms);
        EXPECT_FALSE(dev->take_byte(r));
        // A little real time for the loop to see the refusal. The pace of the attempts comes from
        // the fake clock alone.
        host::run_once(5);
    }
    // A hundred polls may lead to ten attempts at most, about one a second. The lower bound shows
    // that the line does not stop trying either.
    EXPECT_GE(dev->reconnect_attempts(), 8u);
    EXPECT_LE(dev->reconnect_attempts(), 10u);
    EXPECT_EQ(dev->status().state, line::link_state::retrying);
    EXPECT_NE(dev->status().last_failure.find(std::strerror(ECONNREFUSED)), std::string::npos)
        << dev->status().last_failure;
}

TEST(NetSerial, ReconnectThatHangsIsGivenUpAfterItsLimit) {
    fake_clock clk;
    line::net_options options;
    options.clock = clk.clock();
    test_server server;
    auto dev = open_ok(server.path(), options);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(server.accept_client());
    server.drop_client();
    bytes got;
    // The loss must be seen before the server stops answering. The clock stands still, so no
    // attempt slips in between the two.
    ASSERT_TRUE(pump_until(*dev, got, [&] { return dev->lost(); }));
    server.stop_answering();
    line::received_byte r;
    // Makes the first attempt due, and the take_byte after it starts that attempt.
    clk.advance(line::net_serial::retry_every);
    EXPECT_FALSE(dev->take_byte(r));
    EXPECT_EQ(dev->reconnect_attempts(), 1u);
    for (int i = 0; i < 10; ++i) {
        // Ten steps, each 1 ms short of a tenth, end about 10 ms before the limit, so the attempt
        // must still be open after the loop.
        clk.advance(line::net_serial::connect_limit / 10 - 1ms);
        EXPECT_FALSE(dev->take_byte(r));
        host::run_once(1);
    }
    EXPECT_EQ(dev->status().state, line::link_state::lost);  // still under way
    // Goes from about 10 ms before the limit to about 10 ms past it.
    clk.advance(20ms);
    EXPECT_FALSE(dev->take_byte(r));
    EXPECT_EQ(dev->status().state, line::link_state::retrying);
    EXPECT_NE(dev->status().last_failure.find("no answer"), std::string::npos) << dev->status().last_failure;
    // Giving up ends the attempt already counted and does not begin another.
    EXPECT_EQ(dev->reconnect_attempts(), 1u);
}

TEST(NetSerial, ReconnectLookupNeverStallsTheMainFlow) {
    auto r = std::make_shared<held_resolver>();
    test_server server;
    r->port = server.port();
    fake_clock clk;
    line::net_options options;
    options.clock = clk.clock();
    // The open's own lookup is answered at once, and the one for the reconnect is held.
    options.resolve = held(r, 1);
    auto dev = open_ok("tcp:controller.test:" + std::to_string(server.port()), options);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(server.accept_client());
    server.drop_client();
    bytes got;
    ASSERT_TRUE(pump_until(*dev, got, [&] { return dev->lost(); }));

    // Should the main flow wait for the lookup, only this lets it go on.
    std::atomic<bool> watchdog_fired{false};
    // Lets go after about 10 s. A line that waited for the lookup inside take_byte would then go
    // on and fail the check on watchdog_fired, where it would otherwise hang the test.
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !r->is_released(); ++i) ::usleep(10000);
        if (!r->is_released()) {
            watchdog_fired = true;
            r->release();
        }
    });
    clk.advance(line::net_serial::retry_every);
    line::received_byte byte;
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(dev->take_byte(byte));
        host::run_once(1);
    }
    EXPECT_FALSE(watchdog_fired);
    // The second lookup has begun and not returned, so the fifty polls above ran while it was
    // held.
    EXPECT_EQ(r->calls, 2);
    EXPECT_EQ(r->answered, 1);
    EXPECT_TRUE(dev->lost());
    r->release();
    // Joins quickly, since the release just before ends the watchdog's loop.
    watchdog.join();

    // The clock is not moved again, so the connect must follow from the lookup's answer and not
    // from a further retry.
    ASSERT_TRUE(pump_until(*dev, got, [&] { return !dev->lost(); }));
    ASSERT_TRUE(server.accept_client());
    server.send("ok");
    EXPECT_TRUE(pump_bytes(*dev, got, 2));
}

TEST(NetSerial, Rfc2217CarriesLineAndModemLinesToTheRemotePort) {
    test_server server;
    auto dev = open_ok(server.path("rfc2217"));
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(server.accept_client());
    // Programmed before the server has agreed: kept for when it does.
    dev->apply_line({9600, 8, line::parity_mode::none, 1});
    dev->set_modem_outputs(true, true);
    // Nine bytes are the three requests of the opening: binary in both directions, and the
    // com-port option.
    EXPECT_EQ(server.receive(2000, 9),
              (bytes{iac, will, opt_binary, iac, do_, opt_binary, iac, will, opt_com_port}));
    // The settings made above must not go out before the server agrees to the option.
    EXPECT_TRUE(server.receive(100).empty());

    server.send(agree);
    bytes got;
    ASSERT_TRUE(pump_until(*dev, got, [&] { return dev->telnet()->com_port_agreed(); }));
    // The server's agreement is telnet commands only, and none of it may come out as serial data.
    EXPECT_TRUE(got.empty());
    auto messages = control_messages(server.receive(500));
    // 9600 is 0x2580 in four bytes. These are the settings made before the agreement, now sent
    // because of it.
    for (const bytes& m : std::vector<bytes>{{set_baudrate, 0x00, 0x00, 0x25, 0x80},
                                             {set_datasize, 8},
                                             {set_parity, parity_none},
                                             {set_stopsize, stop_1},
                                             {set_control, control_dtr_on},
                                             {set_control, control_rts_on}}) {
        EXPECT_TRUE(has_message(messages, m)) << int(m[0]) << " " << int(m[1]);
    }

    dev->apply_line({1200, 7, line::parity_mode::even, 2});
    dev->set_modem_outputs(false, true);
    messages = control_messages(server.receive(500));
    // 1200 is 0x04B0. Each changed setting goes out as its own message, and for the modem lines it
    // is DTR that went off.
    for (const bytes& m : std::vector<bytes>{{set_baudrate, 0x00, 0x00, 0x04, 0xB0},
                                             {set_datasize, 7},
                                             {set_parity, parity_even},
                                             {set_stopsize, stop_2},
                                             {set_control, control_dtr_off}}) {
        EXPECT_TRUE(has_message(messages, m)) << int(m[0]) << " " << int(m[1]);
    }

    // Until the server reports its modem lines, CTS, DSR and DCD are taken as on and RI as off.
    EXPECT_EQ(dev->modem_status(), (line::modem_inputs{.cts = true, .dsr = true, .ri = false, .dcd = true}));
    // Five bytes of data on the wire make three, as the doubled IAC is a single 0xFF. The notice
    // names only CTS and DSR, so DCD has to go off afterwards.
    server.send(cat({{'a', iac, iac, 'b'}, sub(server_reply + notify_modemstate, modem_cts | modem_dsr)}));
    ASSERT_TRUE(pump_bytes(*dev, got, 3));
    EXPECT_EQ(got, (bytes{'a', 0xFF, 'b'}));
    // The three data bytes may be complete before the notice behind them has been read, so it is
    // waited for separately.
    pump_until(*dev, got, [&] { return dev->telnet()->remote_modem().has_value(); });
    EXPECT_EQ(dev->modem_status(), (line::modem_inputs{.cts = true, .dsr = true, .ri = false, .dcd = false}));

    dev->write_byte(0xFF);  // nothing in the system sends, but a byte goes out escaped
    EXPECT_EQ(server.receive(500, 2), (bytes{iac, iac}));
}

TEST(NetSerial, OverrunReportedByTheServerMarksTheNextByte) {
    test_server server;
    auto dev = open_ok(server.path("rfc2217"));
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(server.accept_client());
    server.send(cat({agree, text("a"), sub(server_reply + notify_linestate, line_overrun), text("b")}));
    // Keeps whole received bytes, since the pump helpers store only the value and would lose the
    // overrun flag.
    std::vector<line::received_byte> got;
    const auto until = std::chrono::steady_clock::now() + bounded;
    while (got.size() < 2 && std::chrono::steady_clock::now() < until) {
        line::received_byte r;
        while (dev->take_byte(r)) got.push_back(r);
        host::run_once(20);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].overrun);
    // The notice stands between a and b in the stream, so the mark belongs to b and the byte
    // before it stays clean.
    EXPECT_TRUE(got[1].overrun);
    EXPECT_EQ(got[1].value, 'b');
    EXPECT_EQ(dev->status().overruns, 1u);
}

TEST(NetSerial, RawTcpTakesSettingsAndSendsNothingForThem) {
    test_server server;
    auto dev = open_ok(server.path());
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(server.accept_client());
    dev->apply_line({9600, 8, line::parity_mode::none, 1});
    dev->set_modem_outputs(true, true);
    dev->set_break(true);
    dev->set_break(false);
    // A raw stream has no way to carry modem lines, so the answer is none at all and not a set of
    // assumed ones.
    EXPECT_EQ(dev->modem_status(), std::nullopt);
    EXPECT_TRUE(server.receive(200).empty());
    // The settings are not sent, but the status still shows what was programmed.
    EXPECT_EQ(dev->status().line, "9600 8N1");
    dev->write_byte(0xFF);
    EXPECT_EQ(server.receive(500, 1), (bytes{0xFF}));
}

TEST(NetSerial, LinkStatusMovesOnlyWhenSomethingShownChanges) {
    fake_clock clk;
    line::net_options options;
    options.clock = clk.clock();
    test_server server;
    auto dev = open_ok(server.path(), options);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(server.accept_client());
    // A reference to the line's own status, so the checks below read the current values without
    // asking again.
    const line::link_status& st = dev->status();
    EXPECT_EQ(st.path, server.path());
    EXPECT_EQ(st.state, line::link_state::connected);
    dev->apply_line({9600, 8, line::parity_mode::none, 1});
    EXPECT_EQ(st.line, "9600 8N1");

    // Twenty polls with nothing to receive and the clock standing still. None of them may move the
    // generation.
    auto idle = [&] {
        line::received_byte r;
        for (int i = 0; i < 20; ++i) {
            EXPECT_FALSE(dev->take_byte(r));
            host::run_once(0);
        }
    };
    std::uint64_t g = st.generation;
    dev->apply_line({9600, 8, line::parity_mode::none, 1});  // the same line again
    idle();
    EXPECT_EQ(st.generation, g);

    server.send("x");
    bytes got;
    ASSERT_TRUE(pump_bytes(*dev, got, 1));
    EXPECT_NE(st.generation, g);
    EXPECT_EQ(st.bytes_received, 1u);
    // The clock has not moved since the open, so the time of the byte can be compared exactly.
    EXPECT_EQ(st.last_byte, clk.wall);

    g = st.generation;
    const std::uint16_t port = server.port();
    server.stop();
    ASSERT_TRUE(pump_until(*dev, got, [&] { return dev->lost(); }));
    EXPECT_NE(st.generation, g);
    EXPECT_EQ(st.state, line::link_state::lost);
    EXPECT_EQ(st.lost_since, clk.wall);
    EXPECT_NE(st.last_failure.find("closed by 127.0.0.1 port"), std::string::npos) << st.last_failure;

    g = st.generation;
    // Being lost changes nothing by itself: until an attempt falls due there is nothing new to
    // show.
    idle();
    EXPECT_EQ(st.generation, g);
    clk.advance(line::net_serial::retry_every);
    ASSERT_TRUE(pump_until(*dev, got, [&] { return st.state == line::link_state::retrying; }));
    EXPECT_NE(st.generation, g);

    // Refused again for the same reason: nothing new to show.
    g = st.generation;
    clk.advance(line::net_serial::retry_every);
    // Waits on the count of attempts, because the state is already retrying and the reason stays
    // the same, so the status would not tell that the second attempt was made.
    const std::uint64_t attempts = dev->reconnect_attempts();
    ASSERT_TRUE(pump_until(*dev, got, [&] { return dev->reconnect_attempts() > attempts; }));
    idle();
    EXPECT_EQ(st.generation, g);

    server.listen_on(port);
    clk.advance(line::net_serial::retry_every);
    ASSERT_TRUE(pump_until(*dev, got, [&] { return !dev->lost(); }));
    EXPECT_NE(st.generation, g);
    EXPECT_TRUE(st.last_failure.empty());
    EXPECT_EQ(st.line, "9600 8N1");
    // The count belongs to the line and not to the connection: the byte from before the loss is
    // still in it.
    EXPECT_EQ(st.bytes_received, 1u);
}

}  // namespace
