// What the machine asks of whatever shows its screen and gives it keys. The
// platform installs one at start-up; with none the machine runs headless, as
// tests do: the screen is only memory and keys come only from the test.
#pragma once

namespace pc {

class display_driver {
public:
    virtual ~display_driver() = default;
    // At the first console operation. May end the program (dos::exit) when
    // there is nothing to show on.
    virtual void start() = 0;
    virtual bool up() const = 0;
    // Standard output is the terminal the display is on.
    virtual bool owns_stdout() const = 0;
    // No terminal input: a wait for a key would never end.
    virtual bool headless() const = 0;
    // Hands over the screen if it changed since the last presentation, when the
    // display's refresh allows. caught_up: nothing has happened since the
    // previous keyboard poll, so what the last tick brought has all been
    // drawn into video memory.
    virtual void present(bool caught_up) = 0;
    virtual void beep() = 0;
    // The terminal given back for a stop, then taken again and redrawn.
    virtual void suspend() = 0;
    virtual void resume() = 0;
    // Tests: forget everything, nothing shown.
    virtual void reset() = 0;
};

namespace display {

// The driver, started at the next console operation; nullptr: headless.
void install(display_driver* driver);

namespace detail {
extern bool start_wanted;  // installed and not yet started
void start();
}  // namespace detail

// Every console operation calls this first. Inline: it is on the path of
// every byte the decoder draws.
inline void ensure_started() {
    if (detail::start_wanted) detail::start();
}

bool up();
bool owns_stdout();
bool headless();
void present(bool caught_up);
void beep();
void suspend();
void resume();
void reset();  // tests: the driver reset and taken out

}  // namespace display
}  // namespace pc
