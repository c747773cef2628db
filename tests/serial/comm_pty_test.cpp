// The driver on a real pseudo-terminal: what the other side writes comes out
// of ux_get, the device is set as the port was programmed and given back as
// it was found.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pc/dos.h"
#include "platform/com_lines.h"
#include "host/reasons.h"
#include "pc/test_seams.h"
#include "serial/comm.h"

namespace {

// A pseudo-terminal pair; the driver opens the slave as COM1.
class pty_pair {
public:
    explicit pty_pair(const termios* initial = nullptr) {
        int slave = -1;
        char name[256];
        if (::openpty(&master_, &slave, name, const_cast<termios*>(initial), nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        path_ = name;
        ::close(slave);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~pty_pair() {
        if (master_ >= 0) ::close(master_);
    }
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    const std::string& path() const { return path_; }

    void write(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                ADD_FAILURE() << "write to master failed";
                return;
            } else {
                pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }

    // The slave's settings: a pty master reports those of its slave.
    termios settings() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(master_, &t), 0);
        return t;
    }

private:
    int master_ = -1;
    std::string path_;
};

class PtyPort : public ::testing::Test {
protected:
    void SetUp() override {
        pc::test::reset();
        platform::wire_com_ports();
        dos::closeall_set = 0;
        ::setenv("VEXMON_COM1", line.path().c_str(), 1);
    }
    void TearDown() override {
        dos::_ux_closeall();
        ::unsetenv("VEXMON_COM1");
    }

    std::int16_t open_app_port() { return dos::comm_opn(1, 9600, 0, 3, 0, 256, 256, 1); }

    // Drains as the main loop does, ux_get until empty, then one keyboard poll,
    // until n bytes have come or the line has been quiet for a while.
    std::vector<std::uint8_t> drain(std::size_t n) {
        std::vector<std::uint8_t> got;
        auto last = std::chrono::steady_clock::now();
        while (got.size() < n && std::chrono::steady_clock::now() - last < std::chrono::seconds(5)) {
            for (std::int16_t c = dos::ux_get(1); c != -1; c = dos::ux_get(1)) {
                got.push_back(static_cast<std::uint8_t>(c));
                last = std::chrono::steady_clock::now();
            }
            dos::kbhit();
        }
        return got;
    }

    pty_pair line;
};

std::vector<std::uint8_t> every_value(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return bytes;
}

TEST_F(PtyPort, ApplicationOpenLeavesDeviceAt9600EightNoneOneRaw) {
    ASSERT_EQ(open_app_port(), 1);
    termios t = line.settings();
    EXPECT_EQ(::cfgetospeed(&t), B9600);
    EXPECT_EQ(::cfgetispeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

// A pseudo-terminal keeps itself at 8 bits without parity whatever it is
// asked; its speed and stop bits follow the UART's programming.
TEST_F(PtyPort, RateAndStopBitsReachTheDevice) {
    struct line_case {
        std::uint32_t baud;
        std::int16_t stopbits;
        speed_t speed;
        bool two_stop;
    };
    const line_case cases[] = {
        {300, 4, B300, true},
        {115200, 0, B115200, false},
        {19200, 4, B19200, true},
        {2400, 0, B2400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        ASSERT_EQ(dos::comm_opn(1, c.baud, 0, 3, c.stopbits, 256, 256, 1), 1);
        termios t = line.settings();
        EXPECT_EQ(::cfgetospeed(&t), c.speed);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
        ASSERT_EQ(dos::comm_close(1, 1), 0);
    }
}

TEST_F(PtyPort, BytesComeOutInOrderWithNoneLost) {
    ASSERT_EQ(open_app_port(), 1);
    // Every byte value, 0xFF, XON and XOFF among them, in small writes as a
    // line would deliver them.
    std::vector<std::uint8_t> sent = every_value(3000);
    for (std::size_t i = 0; i < sent.size(); i += 100) {
        line.write({sent.begin() + static_cast<long>(i),
                    sent.begin() + static_cast<long>(std::min(i + 100, sent.size()))});
    }
    EXPECT_EQ(drain(sent.size()), sent);
    EXPECT_EQ(dos::ux_get(1), -1);
}

TEST_F(PtyPort, BacklogLargerThanTheRingIsNotPouredIntoIt) {
    ASSERT_EQ(open_app_port(), 1);
    // Piled up in the host before the program drains at all: paced into the
    // ring one byte per interrupt point, so none of it is dropped.
    std::vector<std::uint8_t> sent = every_value(4000);
    line.write(sent);
    ::usleep(50 * 1000);
    EXPECT_EQ(drain(sent.size()), sent);
}

TEST_F(PtyPort, BytesWaitingBeforeTheOpenAreDiscarded) {
    // The slave must be open for the master's bytes to be kept at all.
    int holder = ::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    line.write({'o', 'l', 'd', '\n'});
    pollfd arrived{holder, POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 2000), 1);
    ASSERT_EQ(open_app_port(), 1);
    line.write({'n', 'e', 'w'});
    EXPECT_EQ(drain(3), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
    ::close(holder);
}

TEST_F(PtyPort, SettingsAreGivenBackAfterClose) {
    termios cooked{};
    ::cfsetispeed(&cooked, B38400);
    ::cfsetospeed(&cooked, B38400);
    cooked.c_iflag = ICRNL | IXON | IXANY;
    cooked.c_oflag = OPOST | ONLCR;
    cooked.c_cflag = CS7 | CREAD | PARENB | HUPCL;
    cooked.c_lflag = ICANON | ECHO | ISIG;
    cooked.c_cc[VMIN] = 1;
    pty_pair own(&cooked);
    ::setenv("VEXMON_COM1", own.path().c_str(), 1);
    termios before = own.settings();

    ASSERT_EQ(open_app_port(), 1);
    ASSERT_NE(own.settings().c_lflag & ICANON, before.c_lflag & ICANON);
    ASSERT_EQ(dos::comm_close(1, 1), 0);

    termios after = own.settings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

// Nothing of the port is left behind when its device cannot be had.
void expect_nothing_opened(const dos::interrupt_vector& vec_before, int imr_before) {
    EXPECT_EQ(dos::ports[0], nullptr);
    EXPECT_EQ(pc::test::live_blocks(), 0);
    EXPECT_EQ(dos::getvect(0x0C), vec_before);
    EXPECT_EQ(dos::inp(0x21), imr_before);
    EXPECT_EQ(dos::closeall_set, 0);
}

// The reason kept for standard error names the device.
std::string reason_for(const std::string& path) {
    for (const auto& r : host::take_reasons())
        if (r.find(path) != std::string::npos) return r;
    return {};
}

TEST_F(PtyPort, MissingDeviceFailsTheOpen) {
    ::setenv("VEXMON_COM1", "/dev/vexmon-no-such-device", 1);
    const auto vec = dos::getvect(0x0C);
    const int imr = dos::inp(0x21);
    EXPECT_EQ(open_app_port(), -1);
    expect_nothing_opened(vec, imr);
    EXPECT_NE(reason_for("/dev/vexmon-no-such-device"), "");
}

TEST_F(PtyPort, DeviceHeldByAnotherOpenerFailsTheOpen) {
    int holder = ::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const auto vec = dos::getvect(0x0C);
    const int imr = dos::inp(0x21);
    EXPECT_EQ(open_app_port(), -1);
    expect_nothing_opened(vec, imr);
    EXPECT_NE(reason_for(line.path()).find("in use"), std::string::npos);
    ::close(holder);
    // Once given up, the device can be had.
    EXPECT_EQ(open_app_port(), 1);
}

}  // namespace
