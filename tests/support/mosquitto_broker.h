// A real mosquitto broker for tests, on loopback ports of its own, with its
// configuration, password file and certificates in a temporary directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mqtt::test {

struct broker_config {
    bool anonymous = true;
    std::vector<std::pair<std::string, std::string>> users;  // name, password
    // A second listener with TLS, its server certificate for 127.0.0.1 and
    // localhost signed by a CA made for the test (ca_file()).
    bool tls = false;
    // A mosquitto ACL file to put in force, if any.
    std::string acl_file;
};

class mosquitto_broker {
  public:
    // Picks the ports and writes everything; starts the broker when asked.
    explicit mosquitto_broker(broker_config config = {}, bool start_now = true);
    // Kills the broker and removes the directory.
    ~mosquitto_broker();
    mosquitto_broker(const mosquitto_broker&) = delete;
    mosquitto_broker& operator=(const mosquitto_broker&) = delete;

    // Returns once the broker accepts connections on every listener.
    void start();
    void stop();
    // At once, with whatever it has not read yet.
    void kill();
    // On the same ports; retained messages do not survive (no persistence).
    void restart();
    bool running() const { return pid_ > 0; }
    // Frozen, the broker's kernel still completes TCP handshakes, but nothing
    // is ever answered.
    void freeze();
    void thaw();

    std::uint16_t port() const { return port_; }
    std::uint16_t tls_port() const { return tls_port_; }
    std::string ca_file() const { return dir_ + "/ca.crt"; }
    // What the broker has logged so far.
    std::string log() const;

  private:
    void make_certificates();
    void write_config();

    broker_config config_;
    std::string dir_;
    std::uint16_t port_ = 0;
    std::uint16_t tls_port_ = 0;
    pid_t pid_ = -1;
};

// Runs a program to its end, its output appended to log; true when it exited 0.
bool run_program(const std::vector<std::string>& argv, const std::string& log);

}  // namespace mqtt::test
