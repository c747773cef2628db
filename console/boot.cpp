#include "console/boot.h"

#include <unistd.h>

#include <exception>
#include <string>

#include "console/display.h"
#include "console/dos.h"
#include "console/reasons.h"
#include "console/signals.h"
#include "console/test_seams.h"

namespace pc {

int boot(int argc, char** argv, int (*program_main)(int, char**)) {
    // Before the presenter exists, so that it never installs handlers of its own.
    install_signal_handlers();
    display::enable(argc > 0 ? argv[0] : nullptr);
    int status = 1;
    try {
        try {
            // Returning from main ends the program as exit does.
            dos::exit(program_main(argc, argv));
        } catch (const exit_request& request) {
            status = request.status;
        }
    } catch (const std::exception& e) {
        keep_reason(std::string("internal error: ") + e.what());
        status = 70;
    }
    display::shutdown();
    for (const auto& reason : take_reasons()) {
        std::string line = reason + "\n";
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    }
    return status & 0xFF;
}

}  // namespace pc
