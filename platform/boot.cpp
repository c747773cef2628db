#include "platform/boot.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/display.h"
#include "pc/dos.h"
#include "host/reasons.h"
#include "host/signals.h"
#include "platform/com_lines.h"
#include "platform/site_state.h"
#include "pc/machine.h"
#include "pc/test_seams.h"

namespace platform {
namespace {

// Standard error may be a terminal that has stopped reading: the reasons are
// written from a thread of their own, and the end of the program does not
// wait for it longer than a second. O_NONBLOCK is no way out: it would stay on
// the terminal's open file after the program, for the shell to trip over.
void report_reasons(std::vector<std::string> reasons) {
    if (reasons.empty()) return;
    std::string text;
    for (const auto& r : reasons) text += r + "\n";
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> written = done->get_future();
    std::thread([text = std::move(text), done] {
        std::size_t off = 0;
        while (off < text.size()) {
            ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        done->set_value();
    }).detach();
    written.wait_for(std::chrono::seconds(1));
}

// The display given back and the lines closed before what they refer to goes.
void unwire(terminal_display& display) {
    display.shutdown();
    host::set_resize_hook(nullptr);
    pc::set_com_opener({});
    for (int com = 1; com <= 4; ++com) pc::attach_line(com, nullptr);
}

}  // namespace

int boot(int argc, char** argv, int (*program_main)(int, char**)) {
    // The PC put together: the controller's state, fed by the lines and
    // shown by the display, both of which it outlives.
    site_state site;
    terminal_display display(site, argc > 0 ? argv[0] : nullptr);
    // Before the presenter exists, so that it never installs handlers of its own.
    host::install_signal_handlers([&display] { display.notify_resize(); });
    wire_com_ports(site);
    int status = 1;
    // Refused before anything is drawn: a log asked for and not to be had
    // is no run, not a silent gap.
    std::string reason;
    if (!site.open_events(reason)) {
        unwire(display);
        host::keep_reason(reason);
        report_reasons(host::take_reasons());
        return 1;
    }
    try {
        try {
            // Returning from main ends the program as exit does.
            dos::exit(program_main(argc, argv));
        } catch (const pc::exit_request& request) {
            status = request.status;
        }
    } catch (const std::exception& e) {
        host::keep_reason(std::string("internal error: ") + e.what());
        status = 70;
    }
    site.stop(status & 0xFF);
    unwire(display);
    report_reasons(host::take_reasons());
    return status & 0xFF;
}

}  // namespace platform
