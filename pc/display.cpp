/*
 * Forwards display requests to the one installed driver and answers for it when there is none: not
 * up, not owning standard output, headless, with every action doing nothing.
 */
#include "pc/display.h"

namespace pc::display {
namespace {

display_driver* driver = nullptr;

}  // namespace

bool detail::start_wanted = false;

void install(display_driver* d) {
    driver = d;
    detail::start_wanted = d != nullptr;
}

void detail::start() {
    // Cleared before the driver runs, so a console operation made during its start does not start
    // it again.
    start_wanted = false;
    if (driver != nullptr) driver->start();
}

bool up() { return driver != nullptr && driver->up(); }
bool owns_stdout() { return driver != nullptr && driver->owns_stdout(); }
bool headless() { return driver == nullptr || driver->headless(); }

void present(bool caught_up) {
    if (driver != nullptr) driver->present(caught_up);
}

void beep() {
    if (driver != nullptr) driver->beep();
}

void suspend() {
    if (driver != nullptr) driver->suspend();
}

void resume() {
    if (driver != nullptr) driver->resume();
}

void reset() {
    if (driver != nullptr) driver->reset();
    install(nullptr);
}

}  // namespace pc::display
