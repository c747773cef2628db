// A recording read back in place of the line: each chunk's bytes fed to the
// model with the time the recording gives them, as fast as they can be read
// or paced at a multiple of the recorded speed. A raw capture (no header)
// is taken as bytes received at the line rate from the start of the replay.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "line/recording_reader.h"
#include "status/model.h"

namespace vexbridge {

class replay_source {
public:
    // nullptr with the reason when the file cannot be read or is a recording
    // of a version this one does not read.
    static std::unique_ptr<replay_source> open(const std::string& path, double speed, status::model& model,
                                               std::string& reason);

    // Feeds every chunk that is due now; false once the recording has ended.
    bool feed_due();
    // When the next chunk is due; nullopt when it is due now or none is left.
    std::optional<std::chrono::steady_clock::time_point> next_due() const;
    // The recording's time of the next chunk to feed; nullopt at the end.
    std::optional<status::stamp> upcoming() const;
    // The recording's time of the first and of the latest chunk fed.
    std::optional<status::stamp> first() const { return first_; }
    std::optional<status::stamp> last() const { return last_; }
    std::uint64_t bytes() const { return bytes_; }

private:
    replay_source(std::string path, double speed, status::model& model);
    bool read_next();
    bool next_raw(line::recording::chunk& c);
    status::stamp stamp_of(const line::recording::chunk& c) const;

    std::string path_;
    double speed_;
    status::model& model_;
    std::ifstream in_;
    std::unique_ptr<line::recording::chunk_reader> reader_;
    std::optional<line::recording::time_point> raw_at_;  // a raw capture's next chunk's time
    std::optional<line::recording::chunk> pending_;
    bool ended_ = false;
    line::recording::time_point t0_{};
    std::chrono::steady_clock::time_point started_{};
    std::optional<status::stamp> first_;
    std::optional<status::stamp> last_;
    std::uint64_t bytes_ = 0;
};

}  // namespace vexbridge
