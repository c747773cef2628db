// The event log: one JSON object a line, for every lamp change, DTMF digit,
// framing error and line loss, between a start line and a stop line.
//
//   {"t":"2026-12-24T14:02:11.123Z","lamp":"COR Main","on":true}
//   {"t":"…","lamp":"PL Main","on":false,"initial":true}   group first heard
//   {"t":"…","dtmf":"5"}
//   {"t":"…","error":"expected ']'"}
//   {"t":"…","line":"lost"}                                 at the last byte
//   {"t":"…","start":"vexmon 4.17","port":"COM1 /dev/ttyUSB0"}
//   {"t":"…","stop":0}
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "status/lamps.h"
#include "status/model.h"
#include "status/stamp.h"

namespace status {

// The 1 Second lamp blinks all day and would fill the log.
inline constexpr std::string_view default_skip = "1 Second";

// Lamp labels separated by commas, blanks around them ignored; nullopt when
// one is no lamp's label (spelled as on the panel), named in *unknown.
std::optional<lamp_set> parse_skip(std::string_view list, std::string* unknown = nullptr);

class event_log : public listener {
public:
    // Takes one complete line, newline included; false when it could not be
    // written.
    using append_fn = std::function<bool(std::string_view line)>;

    // Skipped lamps are left out of the log altogether.
    event_log(append_fn append, lamp_set skip);

    // The first line and the last; exit_status as the program ends with.
    void start(stamp at, std::string_view program, std::string_view port);
    void stop(stamp at, int exit_status);

    // After the first failed append nothing more is written.
    bool failed() const { return failed_; }

    void on_lamp(const lamp_change& c) override;
    void on_dtmf(char shown, stamp at) override;
    void on_frame_error(frame_error kind, stamp at) override;
    void on_line(bool up, stamp at) override;

private:
    template <class Fill>
    void write(stamp at, Fill fill);

    append_fn append_;
    lamp_set skip_;
    bool failed_ = false;
};

}  // namespace status
