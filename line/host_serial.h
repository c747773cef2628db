// A host serial device (a /dev/tty* port, a USB adapter, a pseudo-terminal)
// behind one COM port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "host/clock.h"
#include "host/loop.h"
#include "host/refresh.h"
#include "line/host_serial_identity.h"
#include "line/link_status.h"
#include "line/parmrk.h"
#include "line/host_line.h"

struct termios;

namespace line {

class host_serial;
// Opens and takes the device (open_line.h is what programs call); nullptr
// with a reason that names it and says what to do when it cannot be had.
// The device is given back, with its settings as they were, when it is
// destroyed; one lost while open is reopened by the same path, paced by clock.
std::unique_ptr<host_serial> open_host_device(const std::string& path, std::string& reason, host::clocks clock = {});

class host_serial final : public host_line {
public:
    ~host_serial() override;
    host_serial(const host_serial&) = delete;
    host_serial& operator=(const host_serial&) = delete;

    void apply_line(const line_settings& settings) override;
    void set_modem_outputs(bool dtr, bool rts) override;
    std::optional<modem_inputs> modem_status() override;
    void set_break(bool on) override;
    void write_byte(std::uint8_t value) override;
    // While the device is lost, also tries to reopen it when that is due.
    bool take_byte(received_byte& out) override;
    const link_status* link() const override { return &status_; }
    // Estimated: a read a refresh after the bytes came is dated back by the
    // bytes it brought and those still waiting, at the line's rate.
    std::optional<std::chrono::steady_clock::time_point> arrived() const override;

    const std::string& path() const { return path_; }
    const link_status& status() const { return status_; }
    // The device hung up or failed while open; it delivers nothing until it
    // is reopened.
    bool lost() const { return status_.state != link_state::connected; }
    // Whether the device read back the settings of the last apply_line as
    // asked (some USB adapters accept a rate and never apply it).
    bool line_as_asked() const { return line_as_asked_; }
    bool has_modem_lines() const { return modem_lines_; }
    bool counts_overruns() const { return counts_overruns_; }
    std::uint64_t reopen_attempts() const { return reopen_attempts_; }

    // Bytes read ahead of the program at most.
    static constexpr std::size_t chunk = 64;
    // A lost device is tried again this long after the loss and after each
    // failed reopen, by a timer of the loop: nothing else would wake it.
    static constexpr std::chrono::milliseconds retry_every{1000};
    // Waiting for the display's next refresh: neither read nor watched.
    bool held() const { return pacer_.held(); }

private:
    friend std::unique_ptr<host_serial> open_host_device(const std::string& path, std::string& reason,
                                                         host::clocks clock);
    host_serial(std::string path, host::clocks clock);

    static int open_path(const std::string& path);
    bool attach(int fd, std::string& reason);
    bool reopen_when_due();
    int open_same_device(std::string& reason);
    void reprogram();
    bool refill();
    void note_overruns();
    void on_ready(std::uint32_t revents);
    void schedule_reopen();
    void mark_lost();
    void give_back();
    void fail(int err);
    void changed() { ++status_.generation; }
    received_byte deliver(const parmrk_decoder::event& e);

    std::string path_;
    host::clocks clock_;
    link_status status_;
    int fd_ = -1;
    std::unique_ptr<termios> saved_;
    std::optional<std::uint32_t> saved_custom_rate_;
    device_identity identity_;
    // Opened as /dev/pts/N itself: never reopened by that number.
    bool numbered_pty_ = false;

    // What the port last programmed, for a reopened device.
    std::optional<line_settings> line_;
    std::optional<std::pair<bool, bool>> modem_outputs_;  // DTR, RTS
    bool break_on_ = false;

    std::chrono::steady_clock::time_point next_reopen_{};
    std::uint64_t reopen_attempts_ = 0;
    bool line_as_asked_ = true;
    bool modem_lines_ = false;
    bool counts_overruns_ = false;
    bool parity_on_ = false;
    bool overrun_pending_ = false;
    host::refresh::read_pacer pacer_;
    host::timer_id reopen_timer_ = 0;
    std::uint64_t overruns_seen_ = 0;
    parmrk_decoder decoder_;
    std::chrono::system_clock::time_point read_at_{};
    // When buf_[0] arrived, and the last byte read at most; the byte time of
    // the line as programmed.
    std::chrono::steady_clock::time_point first_arrived_{}, last_arrived_{};
    std::chrono::nanoseconds byte_time_{};
    // The input watch fired since the last read: the first byte came then.
    std::optional<std::chrono::steady_clock::time_point> woken_at_;
    // The last read came back short: what the next brings came after it.
    std::optional<std::chrono::steady_clock::time_point> emptied_at_;
    bool dated_ = false;
    void date_read(std::size_t n);
    std::uint8_t buf_[chunk] = {};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace line
