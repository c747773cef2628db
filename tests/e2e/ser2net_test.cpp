// A COM port on the network, end to end: a real serial-port server on the
// loopback interface serves a pseudo-terminal that stands for the
// controller's line, raw and with the com-port control option, and the
// program (or the backend alone) reads it, through a restart of the server.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/loop.h"
#include "line/open_line.h"
#include "line/host_serial.h"
#include "line/net_serial.h"
#include "tests/e2e/vexmon_session.h"
#include "tests/support/free_port.h"

// Runs a real ser2net process in front of a pseudo-terminal and checks what comes through it. The
// fixture writes a configuration, starts the server and learns its state from /proc, while the
// pseudo-terminal's master side plays the controller. Three tests run the whole program against
// the server's address and judge it by its screen and exit status; the last opens the line in this
// process and drives the host loop itself. Stopping and starting the fixture again keeps port and
// configuration, so the address a client was given stays good.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Polls about every 20 ms. The condition is tried before the clock is looked at, so it runs at
// least once, and it may do work of its own such as reaping a child or pumping a session.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        ::usleep(20000);
    }
    return true;
}

// The server, run in the foreground on its own configuration file; it
// listens on 127.0.0.1 only and is killed by the test.
class ser2net {
public:
    enum class mode { raw, rfc2217 };

    // The configuration stream is a temporary, closed at the end of its statement, so the file is
    // complete before start() launches the server on it.
    ser2net(mode m, const std::string& device, const std::string& line_config)
        : dir_(e2e::make_temp_dir()), port_(e2e::free_port()) {
        const std::string accepter = m == mode::raw ? "tcp,127.0.0.1," : "telnet(rfc2217),tcp,127.0.0.1,";
        std::ofstream(dir_ + "/ser2net.yaml") << "%YAML 1.1\n---\n"
                                              << "connection: &line\n"
                                              << "    accepter: " << accepter << port_ << "\n"
                                              << "    connector: serialdev," << device << "," << line_config
                                              << ",local\n";
        // The links under /proc/<pid>/fd give resolved paths, so the device is resolved too, or
        // has_device_open() could miss it when given a symbolic link.
        device_ = std::filesystem::canonical(device).string();
        start();
    }
    ~ser2net() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ser2net(const ser2net&) = delete;
    ser2net& operator=(const ser2net&) = delete;

    std::uint16_t port() const { return port_; }
    std::string path(mode m) const {
        return std::string(m == mode::raw ? "tcp" : "rfc2217") + ":127.0.0.1:" + std::to_string(port_);
    }

    // Called again after stop() to restart on the same port. The assertions return from this
    // function alone, so the caller carries on after a failure.
    void start() {
        const std::string config = dir_ + "/ser2net.yaml";
        const std::string log = dir_ + "/ser2net.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Appending keeps the first run's output when the server is restarted; standard error then
        // joins the same file.
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> args = {"ser2net", "-n", "-c", config};
        // These point into the strings of args, which must stay unchanged until the spawn call has
        // returned; the null ends the list.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawnp returns the error number itself, which is why rc and not errno goes to
        // strerror.
        const int rc = ::posix_spawnp(&pid_, "ser2net", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // A declared dependency (scripts/setup.sh --test installs it): its absence
        // is a failure, never a skip.
        ASSERT_EQ(rc, 0) << "cannot start ser2net: " << std::strerror(rc) << "; install it (scripts/setup.sh --test)";
        // Waiting for either outcome means a server that dies on startup is reported at once
        // instead of after the full 20 seconds.
        ASSERT_TRUE(eventually([&] { return listening() || !running(); }));
        ASSERT_TRUE(running()) << "ser2net ended at once:\n" << log_text();
    }

    void stop() {
        // With -1, kill() would signal every process this user may signal, so nothing may go past
        // here without a child. It also makes a second stop(), as from the destructor, do nothing.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Polling running() also reaps the child, so no zombie is left behind.
        if (!eventually([&] { return !running(); }, 5s)) {
            ::kill(pid_, SIGKILL);
            eventually([&] { return !running(); }, 5s);
        }
        pid_ = -1;
    }

    // Serving a connection: the server has the device open.
    bool has_device_open() const {
        // With the error code, a process that has gone gives an empty listing, hence false, and
        // not an exception. A descriptor closed between listing and reading gives an empty path,
        // which matches nothing.
        std::error_code ec;
        const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
        for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
            std::error_code ec2;
            if (std::filesystem::read_symlink(e.path(), ec2).string() == device_) return true;
        }
        return false;
    }

    std::string log_text() const {
        std::ifstream in(dir_ + "/ser2net.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    // Zero from waitpid means the child is still alive. The first call after its end reaps it and
    // later ones fail with -1, so both read as not running.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    // Looks in the kernel's socket table and makes no trial connection, which the server would
    // take for a client. Port 8080 is sought as "0100007F:1F90", the loopback address in
    // little-endian hex, and state 0A is LISTEN. The heading row matches neither.
    bool listening() const {
        char port_hex[8];
        std::snprintf(port_hex, sizeof port_hex, "%04X", port_);
        std::ifstream in("/proc/net/tcp");
        std::string line;
        const std::string local = std::string("0100007F:") + port_hex;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local_addr, remote_addr, state;
            f >> slot >> local_addr >> remote_addr >> state;
            if (local_addr == local && state == "0A") return true;
        }
        return false;
    }

    std::string dir_;
    std::string device_;
    std::uint16_t port_;
    pid_t pid_ = -1;
};

// The result is a termios speed code, to be compared with constants such as B9600 and not read as
// a baud rate.
speed_t device_speed(const e2e::serial_line& line) {
    const termios t = line.settings();
    return ::cfgetospeed(&t);
}

e2e::vexmon_setup reading(const std::string& com1) {
    e2e::vexmon_setup setup;
    setup.env["VEXMON_COM1"] = com1;
    return setup;
}

// Samples four labels; the mark before each is "X" for lit and "." for dark.
bool all_lamps(const e2e::vexmon_session& s, const char* mark) {
    const std::string m = std::string(mark) + " ";
    return s.shows(m + "Input 1") && s.shows(m + "PTT Main") && s.shows(m + "DVR Active") && s.shows(m + "Voice");
}

TEST(ser2net, raw_tcp_draws_frames_and_survives_a_server_restart) {
    e2e::serial_line device;
    ser2net server(ser2net::mode::raw, device.path(), "9600n81");
    e2e::vexmon_session s(reading(server.path(ser2net::mode::raw)));
    ASSERT_TRUE(s.wait_for([&] { return s.title_shown(); })) << s.dump();
    ASSERT_TRUE(eventually([&] { return server.has_device_open(); })) << server.log_text();

    device.write("[FFFFFFFFFFFFFF]");
    ASSERT_TRUE(s.wait_for([&] { return all_lamps(s, "X"); })) << s.dump();

    server.stop();
    server.start();
    // The program reconnects by itself; the server opens the device for it.
    ASSERT_TRUE(eventually([&] {
        // eventually() knows nothing of the session, so its terminal has to be read here while the
        // reconnection is awaited.
        s.pump();
        return server.has_device_open();
    })) << server.log_text();
    EXPECT_TRUE(all_lamps(s, "X")) << "the display keeps its last state\n" << s.dump();
    device.write("[00000000000000]");
    // The lamps were still lit after the restart, so only bytes carried by the new connection can
    // have turned them dark.
    ASSERT_TRUE(s.wait_for([&] { return all_lamps(s, "."); })) << s.dump();

    s.prog().send("q");
    EXPECT_EQ(s.finish(), 0);
}

TEST(ser2net, rfc2217_programs_the_remote_line_and_again_after_a_restart) {
    e2e::serial_line device;
    // The server's own rate differs from the program's: 9600 on the device
    // can only have come over the connection.
    ser2net server(ser2net::mode::rfc2217, device.path(), "1200n81");
    e2e::vexmon_session s(reading(server.path(ser2net::mode::rfc2217)));
    ASSERT_TRUE(s.wait_for([&] { return s.title_shown() && device_speed(device) == B9600; }))
        << "speed " << device_speed(device) << "\n" << s.dump() << server.log_text();

    device.write("[FFFFFFFFFFFFFF]");
    ASSERT_TRUE(s.wait_for([&] { return all_lamps(s, "X"); })) << s.dump();

    server.stop();
    // Set to 300 while no server runs, so that the 9600 seen next cannot be left over from the
    // first connection. The configuration says 1200, so it must have been asked for anew.
    termios t = device.settings();
    ::cfsetspeed(&t, B300);
    ASSERT_EQ(::tcsetattr(device.master(), TCSANOW, &t), 0);
    server.start();
    ASSERT_TRUE(s.wait_for([&] { return server.has_device_open() && device_speed(device) == B9600; }))
        << "speed " << device_speed(device) << "\n" << server.log_text();
    device.write("[00000000000000]");
    ASSERT_TRUE(s.wait_for([&] { return all_lamps(s, "."); })) << s.dump();

    s.prog().send("q");
    EXPECT_EQ(s.finish(), 0);
}

TEST(ser2net, a_server_not_running_at_start_is_an_open_failure_with_its_reason) {
    // Nothing listens on a port just found free, so the connection is refused.
    const std::string port = std::to_string(e2e::free_port());
    e2e::vexmon_session s(reading("tcp:127.0.0.1:" + port));
    ASSERT_EQ(s.finish(), 1) << s.dump();
    // Shown on the normal screen, after the program's own message.
    EXPECT_FALSE(s.screen().alt_screen());
    const int message = e2e::row_with(s.screen(), "Error opening port");
    const int reason = e2e::row_with(s.screen(), "cannot connect to 127.0.0.1 port " + port);
    EXPECT_GT(message, 0) << s.dump();
    EXPECT_GT(reason, message) << s.dump();
    EXPECT_GT(e2e::row_with(s.screen(), std::strerror(ECONNREFUSED)), 0) << s.dump();
}

// Appends to got and empties the line on each pass, so got may end up longer than n; the caller's
// comparison then shows the surplus.
bool take_until(line::host_line& port, std::vector<std::uint8_t>& got, std::size_t n) {
    return eventually([&] {
        line::received_byte r;
        while (port.take_byte(r)) got.push_back(r.value);
        host::run_once(10);
        return got.size() >= n;
    });
}

TEST(ser2net, rfc2217_every_byte_value_in_order_and_the_line_settings) {
    e2e::serial_line device;
    ser2net server(ser2net::mode::rfc2217, device.path(), "9600n81");
    std::string reason;
    std::unique_ptr<line::host_line> port = line::open_line(server.path(ser2net::mode::rfc2217), reason);
    ASSERT_NE(port, nullptr) << reason;
    // Both the rate and the two stop bits differ from the server's 9600n81, so finding them on the
    // device proves the request arrived.
    port->apply_line({19200, 8, line::parity_mode::none, 2});
    port->set_modem_outputs(true, true);
    // The telnet state is reachable only through the concrete type; the cast also checks that the
    // rfc2217 prefix selected it.
    auto* net = dynamic_cast<line::net_serial*>(port.get());
    ASSERT_NE(net, nullptr);
    ASSERT_TRUE(eventually([&] {
        line::received_byte r;
        // The device has sent nothing yet, so a byte here would be telnet negotiation leaking into
        // the data.
        EXPECT_FALSE(port->take_byte(r));
        host::run_once(10);
        const termios t = device.settings();
        // Waiting for the reported baud as well makes it sure to be present when it is
        // dereferenced below.
        return ::cfgetospeed(&t) == B19200 && (t.c_cflag & CSTOPB) != 0 && net->telnet()->remote().baud;
    })) << "speed " << device_speed(device) << "\n" << server.log_text();
    // And the server said so.
    EXPECT_EQ(*net->telnet()->remote().baud, 19200u);
    EXPECT_EQ(net->telnet()->remote().stop_size, std::uint8_t{2});

    // IAC and CR among them: escaped by the server, unescaped here, and
    // never padded in binary mode.
    std::string all;
    // Four rounds make 1024 bytes, and 255 is followed directly by 0 at the three joins between
    // them.
    for (int round = 0; round < 4; ++round) {
        for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    }
    device.write(all);
    std::vector<std::uint8_t> got;
    EXPECT_TRUE(take_until(*port, got, all.size()));
    EXPECT_EQ(std::string(got.begin(), got.end()), all);
}

}  // namespace
