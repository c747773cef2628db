// The controller's line at the site: opened by the display's own line code
// (a device, tcp:HOST:PORT or rfc2217:HOST:PORT) at 9600 8N1 with DTR and
// RTS raised, retried until it can be had (but never a pseudo-terminal named
// by its number), and read as soon as it has bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "line/link_status.h"
#include "line/open_line.h"
#include "status/model_tap.h"
#include "status/model.h"

namespace vexbridge {

// How the site's line is opened: never waiting, never a broker's site.
line::open_options site_line_options();

class site_line {
public:
    using say_fn = std::function<void(const std::string&)>;
    site_line(std::string path, status::model& model, say_fn say);

    // Sees every byte the line delivers, before the model does; set before start.
    void tap(std::function<void(std::uint8_t)> f) { tap_ = std::move(f); }
    // Tries to open it; when it cannot be had, tries again every second.
    void start();
    // Everything the line has now goes to the model; true when any byte came
    // or the line's health moved: what its health topic says is owed.
    bool drain();
    // When drain must run again without the line's descriptor waking the
    // loop: a retry of the open or of a lost device.
    std::optional<std::chrono::steady_clock::time_point> next_deadline() const;

    const std::string& path() const { return path_; }
    bool open() const { return feed_ != nullptr; }
    bool up() const;
    // The line's health; nullptr until it has been opened once.
    const line::link_status* link() const { return feed_ ? feed_->link() : nullptr; }
    // Times it came back after a loss, and the first open after a failed one.
    std::uint64_t reconnects() const { return (feed_ ? feed_->comebacks() : 0) + late_opens_; }
    std::uint64_t bytes() const { return bytes_; }

    static constexpr std::chrono::seconds retry_every{1};

private:
    void try_open();

    std::string path_;
    status::model& model_;
    say_fn say_;
    std::function<void(std::uint8_t)> tap_;
    std::unique_ptr<status::model_tap> feed_;
    std::string last_failure_;
    std::chrono::steady_clock::time_point retry_at_{};
    std::uint64_t late_opens_ = 0;
    std::uint64_t bytes_ = 0;
    bool lost_said_ = false;
    bool connect_said_ = false;
    // A /dev/pts/N that could not be had at the start is not tried again.
    bool given_up_ = false;
    bool connecting_ = false;  // a network port's first connect, not yet made
};

}  // namespace vexbridge
