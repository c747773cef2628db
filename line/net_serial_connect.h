// The steps of reaching a network port, shared by the open, which may wait
// for them, and the reconnect, which must not.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "line/net_serial.h"

namespace line {

// A name lookup on its helper thread. wake becomes readable when done.
struct net_serial::lookup {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::vector<net_endpoint> found;
    std::string error;
    int wake = -1;
    ~lookup();
};

// An address given as digits needs no resolver, and never waits.
std::optional<std::vector<net_endpoint>> numeric_endpoints(const net_address& a);
std::vector<net_endpoint> system_resolver(const std::string& host, const std::string& port, std::string& error);
// resolve empty: the system resolver.
std::shared_ptr<net_serial::lookup> start_lookup(const net_resolver& resolve, const net_address& a);

// A non-blocking socket connecting to e: err 0 when already connected,
// EINPROGRESS while under way; -1 with err when it failed at once.
int begin_connect(const net_endpoint& e, int& err);
// The outcome of a connect under way, once the socket is writable.
int connect_result(int fd);

std::string connect_failure_reason(const std::string& path, const net_address& a, int err);
std::string lookup_failure_reason(const std::string& path, const net_address& a, const std::string& error);

}  // namespace line
