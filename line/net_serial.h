// A COM port served over the network: a raw TCP byte stream ("tcp:HOST:PORT")
// or Telnet with the com-port control option ("rfc2217:HOST:PORT"), which
// also carries the UART's line settings and modem lines to the remote port.
// The program only ever connects; it never listens.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/clock.h"
#include "host/loop.h"
#include "host/refresh.h"
#include "line/link_status.h"
#include "line/host_line.h"
#include "line/telnet.h"

namespace line {

enum class net_protocol : std::uint8_t { raw, rfc2217 };

struct net_address {
    net_protocol protocol = net_protocol::raw;
    std::string host;  // an IPv6 address without its brackets
    std::string port;
};

// Whether path names a network port rather than a device.
bool is_net_path(const std::string& path);
// nullopt with a reason that shows the form when path is malformed.
std::optional<net_address> parse_net_path(const std::string& path, std::string& reason);

struct net_endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// Looks a host name up (an address given as digits needs no lookup). Runs
// on a helper thread of its own, so it may take as long as the resolver
// does; nothing found: empty, with error set.
using net_resolver =
    std::function<std::vector<net_endpoint>(const std::string& host, const std::string& port, std::string& error)>;

struct net_options {
    host::clocks clock;
    net_resolver resolve;  // empty: the system resolver
    // The open's lookup and connect together, at most; the program is
    // starting, so a bounded wait is fine there.
    std::chrono::milliseconds open_limit{5000};
    // False: the open does not wait at all. The port comes back connecting
    // and connects as it would reconnect, for a program whose loop must not
    // stall (a bridge that starts while the network port is away).
    bool wait_at_open = true;
};

class net_serial;
std::unique_ptr<net_serial> open_net_serial(const std::string& path, std::string& reason, net_options options = {});

class net_serial final : public host_line {
public:
    ~net_serial() override;
    net_serial(const net_serial&) = delete;
    net_serial& operator=(const net_serial&) = delete;

    // Raw TCP accepts these and has nowhere to send them.
    void apply_line(const line_settings& settings) override;
    void set_modem_outputs(bool dtr, bool rts) override;
    // Raw TCP: nullopt. Telnet: the lines the server last notified.
    std::optional<modem_inputs> modem_status() override;
    void set_break(bool on) override;
    void write_byte(std::uint8_t value) override;
    // While the connection is lost, also reconnects when that is due.
    bool take_byte(received_byte& out) override;
    const link_status* link() const override { return &status_; }

    const std::string& path() const { return path_; }
    const net_address& address() const { return address_; }
    const link_status& status() const { return status_; }
    bool lost() const { return status_.state != link_state::connected; }
    std::uint64_t reconnect_attempts() const { return attempts_; }
    // The Telnet session of the current connection; null for raw TCP.
    const telnet_session* telnet() const { return telnet_ ? &*telnet_ : nullptr; }

    static constexpr std::size_t chunk = 64;
    // Retries and a connect's limit are kept by a timer of the loop: nothing
    // else would wake it.
    static constexpr std::chrono::milliseconds retry_every{1000};
    // One address's connect while reconnecting, at most.
    static constexpr std::chrono::milliseconds connect_limit{3000};
    // Bytes waiting for the socket at most; a byte past that is dropped
    // rather than stalling the machine.
    static constexpr std::size_t out_limit = 4096;
    // Waiting for the display's next refresh: neither read nor watched for input.
    bool held() const { return pacer_.held(); }

    struct lookup;

private:
    friend std::unique_ptr<net_serial> open_net_serial(const std::string& path, std::string& reason,
                                                       net_options options);
    net_serial(std::string path, net_address address, net_options options);

    enum class phase : std::uint8_t { connected, waiting, resolving, connecting };

    void established(int fd);
    void mark_lost(const std::string& why);
    void tend();
    void start_attempt();
    void lookup_done();
    void try_next_endpoint();
    void connect_ready();
    void attempt_failed(const std::string& why);
    void drop_attempt();
    bool refill();
    void after_protocol();
    void send_settings();
    void queue_telnet_output();
    void flush();
    void tend_at(std::chrono::steady_clock::time_point when);
    void on_ready(std::uint32_t revents);
    void changed() { ++status_.generation; }
    std::string connect_failure(int err) const;

    std::string path_;
    net_address address_;
    net_options options_;
    link_status status_;
    phase phase_ = phase::waiting;
    int fd_ = -1;

    // A reconnect under way.
    std::shared_ptr<lookup> lookup_;
    std::vector<net_endpoint> endpoints_;
    std::size_t next_endpoint_ = 0;
    int connecting_fd_ = -1;
    std::chrono::steady_clock::time_point connect_deadline_{};
    std::string last_error_;
    std::chrono::steady_clock::time_point next_try_{};
    std::uint64_t attempts_ = 0;

    std::optional<telnet_session> telnet_;
    // What the port last programmed, for the remote port after a reconnect.
    std::optional<line_settings> line_;
    std::optional<std::pair<bool, bool>> modem_outputs_;  // DTR, RTS
    bool break_on_ = false;

    std::vector<std::uint8_t> out_;
    host::refresh::read_pacer pacer_;
    host::timer_id tend_timer_ = 0;
    bool hung_up_ = false;
    std::chrono::system_clock::time_point read_at_{};
    std::uint8_t buf_[chunk] = {};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace line
