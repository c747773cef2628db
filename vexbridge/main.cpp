// vexbridge: the site program that holds the controller's line and carries
// its state to MQTT, Home Assistant and Prometheus.
#include <iostream>
#include <string>
#include <vector>

#include "vexbridge/options.h"
#include "vexbridge/run.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string reason;
    const auto o = vexbridge::parse_options(args, reason);
    if (!o) {
        std::cerr << "vexbridge: " << reason << "\n";
        return 1;
    }
    if (o->help) {
        std::cout << vexbridge::usage();
        return 0;
    }
    if (o->version) {
        std::cout << "vexbridge " VEXMON_VERSION "\n";
        return 0;
    }
    return vexbridge::run(*o);
}
