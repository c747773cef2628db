// What a read cycle costs the kernel's interest set, on both kinds of line:
// every epoll_ctl the process makes is counted here, by descriptor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/loop.h"
#include "host/refresh.h"
#include "line/host_serial.h"
#include "line/net_serial.h"

namespace {
std::map<int, int> ctl_calls;  // by descriptor
}

// Stands in for the C library's, for every caller in this program.
extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) noexcept {
    ++ctl_calls[fd];
    return static_cast<int>(::syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

namespace {

using bytes = std::vector<std::uint8_t>;
namespace refresh = host::refresh;

bytes drain(line::host_line& l) {
    bytes got;
    line::received_byte r;
    while (l.take_byte(r)) got.push_back(r.value);
    return got;
}

// One end the test writes, the line's descriptor, and the line.
struct rig {
    std::unique_ptr<line::host_line> line;
    int line_fd = -1;  // as the line has it
    std::function<void(const bytes&)> send;
    std::function<int()> queued;  // bytes waiting for the line in the kernel
    std::function<bool()> held;
    std::vector<int> close_me;
    ~rig() {
        line.reset();
        for (int fd : close_me) ::close(fd);
    }
};

// The descriptor the line opened: the one of fds that the test did not open
// and that matches.
int find_fd(const std::vector<int>& mine, const std::function<bool(int)>& matches) {
    for (int fd = 0; fd < 1024; ++fd) {
        if (std::find(mine.begin(), mine.end(), fd) != mine.end()) continue;
        if (::fcntl(fd, F_GETFD) >= 0 && matches(fd)) return fd;
    }
    return -1;
}

std::unique_ptr<rig> pty_rig() {
    auto r = std::make_unique<rig>();
    int master = -1, slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return nullptr;
    r->close_me = {master, slave};
    std::string reason;
    auto dev = line::open_host_device(name, reason);
    if (!dev) return nullptr;
    const std::string path = name;
    r->line_fd = find_fd(r->close_me, [&path](int fd) {
        char link[128] = {};
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        return n > 0 && path == link;
    });
    auto* d = dev.get();
    r->held = [d] { return d->held(); };
    r->line = std::move(dev);
    r->send = [master](const bytes& b) { EXPECT_EQ(::write(master, b.data(), b.size()), static_cast<ssize_t>(b.size())); };
    r->queued = [slave] {
        int n = -1;
        ::ioctl(slave, FIONREAD, &n);
        return n;
    };
    return r;
}

std::unique_ptr<rig> tcp_rig() {
    auto r = std::make_unique<rig>();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    r->close_me.push_back(listener);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0) return nullptr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::string reason;
    auto net = line::open_net_serial("tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)), reason);
    if (!net) return nullptr;
    r->line_fd = find_fd(r->close_me, [&a](int fd) {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && peer.sin_port == a.sin_port;
    });
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return nullptr;
    r->close_me.push_back(conn);
    auto* n = net.get();
    r->held = [n] { return n->held(); };
    r->line = std::move(net);
    r->send = [conn](const bytes& b) {
        EXPECT_EQ(::send(conn, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    };
    const int fd = r->line_fd;
    r->queued = [fd] {
        int q = -1;
        ::ioctl(fd, FIONREAD, &q);
        return q;
    };
    return r;
}

void wait_queued(rig& r, int n) {
    for (int i = 0; i < 1000 && r.queued() < n; ++i) ::usleep(1000);
}

class read_pacing : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { host::reset_loop(); }
    void TearDown() override {
        r_.reset();
        host::reset_loop();
    }
    rig& make() {
        r_ = GetParam() ? tcp_rig() : pty_rig();
        if (!r_) ADD_FAILURE() << "no line";
        return *r_;
    }
    int ctl() { return ctl_calls[r_->line_fd]; }

    std::unique_ptr<rig> r_;
};

// The site bridge's pacing: a line found empty is armed with one call; a busy
// line is read once a tick with none at all, its bytes waiting in the kernel.
TEST_P(read_pacing, a_paced_line_costs_one_call_after_a_quiet_spell_and_none_while_busy) {
    refresh::pace_lines(refresh::pacing::always);
    rig& r = make();
    ASSERT_TRUE(r.line);
    ASSERT_GE(r.line_fd, 0);
    EXPECT_EQ(drain(*r.line), bytes{});  // the open's own state settled

    // Quiet, then a byte: it ends the wait, and is read at once; the line,
    // found empty, is armed again by one call.
    int before = ctl();
    r.send({'a'});
    EXPECT_EQ(host::run_once(5000), 1);
    EXPECT_EQ(drain(*r.line), bytes{'a'});
    EXPECT_FALSE(r.held());
    EXPECT_EQ(ctl() - before, 1);
    // Asked again, it costs nothing more: nothing has come.
    EXPECT_EQ(host::run_once(0), 0);
    EXPECT_EQ(drain(*r.line), bytes{});
    EXPECT_EQ(ctl() - before, 1);

    // Bytes that keep coming: soon the line waits for the tick. A loaded
    // machine may space the bytes past the busy mark; each such cycle still
    // costs one call at most.
    int cycles = 0;
    while (!r.held() && cycles < 50) {
        before = ctl();
        r.send({'b'});
        EXPECT_EQ(host::run_once(5000), 1);
        EXPECT_EQ(drain(*r.line), bytes{'b'});
        EXPECT_LE(ctl() - before, 1);
        ++cycles;
    }
    ASSERT_TRUE(r.held());
    EXPECT_TRUE(refresh::ticking());

    // Held: what comes waits in the kernel, and only the tick ends the wait.
    before = ctl();
    for (int i = 0; i < 3; ++i) {
        r.send({'c', 'd'});
        wait_queued(r, 2);
        EXPECT_EQ(drain(*r.line), bytes{});
        EXPECT_EQ(host::run_once(5000), 1);  // the tick
        EXPECT_FALSE(r.held());
        EXPECT_EQ(r.queued(), 2);
        EXPECT_EQ(drain(*r.line), (bytes{'c', 'd'}));
        EXPECT_TRUE(r.held());  // read at a tick and found busy: held again
    }
    EXPECT_EQ(ctl() - before, 0);

    // Gone quiet: the tick's read finds nothing and arms the line, once.
    EXPECT_EQ(host::run_once(5000), 1);
    EXPECT_EQ(drain(*r.line), bytes{});
    EXPECT_FALSE(r.held());
    EXPECT_EQ(ctl() - before, 1);
    // The refresh stops, and the next byte ends the wait by itself.
    for (int i = 0; i < 10 && refresh::ticking(); ++i) host::run_once(100);
    EXPECT_FALSE(refresh::ticking());
    r.send({'e'});
    EXPECT_EQ(host::run_once(5000), 1);
    EXPECT_EQ(drain(*r.line), bytes{'e'});
    EXPECT_EQ(ctl() - before, 2);
}

// The display's pacing: held only while the display refreshes; otherwise
// every read cycle is one call, where it used to be two (out and back in).
TEST_P(read_pacing, with_the_display_a_line_is_held_only_while_it_refreshes) {
    rig& r = make();
    ASSERT_TRUE(r.line);
    EXPECT_EQ(drain(*r.line), bytes{});
    for (int i = 0; i < 5; ++i) {
        const int before = ctl();
        r.send({'x'});
        EXPECT_EQ(host::run_once(5000), 1);
        EXPECT_EQ(drain(*r.line), bytes{'x'});
        EXPECT_FALSE(r.held());
        EXPECT_EQ(ctl() - before, 1);
    }
    EXPECT_FALSE(refresh::ticking());

    refresh::presented();
    refresh::owe();  // a change waits: the refresh ticks
    const int before = ctl();
    r.send({'y'});
    EXPECT_EQ(host::run_once(5000), 1);
    EXPECT_EQ(drain(*r.line), bytes{'y'});
    EXPECT_TRUE(r.held());
    r.send({'z'});
    wait_queued(r, 1);
    EXPECT_EQ(host::run_once(5000), 1);  // the tick, not the byte
    EXPECT_EQ(drain(*r.line), bytes{'z'});
    EXPECT_EQ(ctl() - before, 0);
}

// A full read leaves more in the kernel: a paced line reads the rest when
// asked, without arming a descriptor that would report at once.
TEST_P(read_pacing, what_a_full_read_leaves_is_read_when_asked) {
    refresh::pace_lines(refresh::pacing::always);
    rig& r = make();
    ASSERT_TRUE(r.line);
    EXPECT_EQ(drain(*r.line), bytes{});
    bytes many(3 * line::host_serial::chunk + 5);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint8_t>('A' + i % 26);
    r.send(many);
    wait_queued(r, static_cast<int>(many.size()));
    EXPECT_EQ(host::run_once(5000), 1);
    const int before = ctl();
    EXPECT_EQ(drain(*r.line), many);
    EXPECT_EQ(ctl() - before, 0);
    EXPECT_TRUE(r.held());
}

INSTANTIATE_TEST_SUITE_P(lines, read_pacing, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "tcp" : "pty"; });

}  // namespace
