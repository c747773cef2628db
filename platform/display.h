// The PC's display on the real terminal: the presenter starts at the first
// console operation (only once boot has made the display; tests never do, so
// they run headless), frames are presented at the keyboard's presentation points
// and presented at the PC's refresh, and terminal input becomes keys as soon
// as the loop finds it readable.
#pragma once

#include <memory>
#include <string>

namespace platform {

class site_state;

class terminal_display {
public:
    // Boot's: installed in the machine, the terminal taken at the first
    // console operation; site feeds the status line and the pane.
    terminal_display(site_state& site, const char* program_name);
    // Tests, which never have a presenter: keys come from fd as from the
    // terminal.
    terminal_display(site_state& site, int input_fd);
    // Shuts down, and takes the display out of the machine.
    ~terminal_display();
    terminal_display(const terminal_display&) = delete;
    terminal_display& operator=(const terminal_display&) = delete;

    // Shows the final screen and gives the terminal back; what runs after
    // this writes nowhere but video memory.
    void shutdown();

    // The terminal's size may have changed: the SIGWINCH hook, run on the
    // loop's thread.
    void notify_resize();

private:
    class parts;
    std::unique_ptr<parts> parts_;
};

}  // namespace platform
