#include "vexbridge/replay_source.h"

#include "host/clock.h"

#include <cstring>
#include <iostream>

namespace vexbridge {

std::unique_ptr<replay_source> replay_source::open(const std::string& path, double speed, status::model& model,
                                                   std::string& reason) {
    std::unique_ptr<replay_source> r(new replay_source(path, speed, model));
    r->in_.open(path, std::ios::binary);
    if (!r->in_) {
        reason = "cannot read the recording '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    switch (line::recording::detect(r->in_)) {
        case line::recording::file_kind::recording: break;
        case line::recording::file_kind::other_version:
            reason = "'" + path + "' is a recording of a later version than this vexbridge reads";
            return nullptr;
        case line::recording::file_kind::raw:
            // A capture without times, as vexsim --replay plays it: its bytes
            // are dated as if they came at the line rate from now on.
            r->raw_at_ = host::steady_wall_now();
            break;
    }
    if (!r->raw_at_)
        r->reader_ = std::make_unique<line::recording::chunk_reader>(
            r->in_, [path](const std::string& w) { std::cerr << "vexbridge: " << path << ": " << w << "\n"; });
    r->started_ = std::chrono::steady_clock::now();
    // Nothing to feed would end at once with status 0, as if it had been replayed.
    if (!r->read_next()) {
        reason = "'" + path + "' holds no " + (r->raw_at_ ? "byte" : "chunk") + " to replay";
        return nullptr;
    }
    return r;
}

replay_source::replay_source(std::string path, double speed, status::model& model)
    : path_(std::move(path)), speed_(speed), model_(model) {}

bool replay_source::next_raw(line::recording::chunk& c) {
    // As a recording cuts them: at most 64 bytes a chunk.
    char buf[64];
    in_.read(buf, sizeof buf);
    const auto n = static_cast<std::size_t>(in_.gcount());
    if (n == 0) return false;
    c.time = *raw_at_;
    c.bytes.assign(n, {});
    for (std::size_t i = 0; i < n; ++i) c.bytes[i].value = static_cast<std::uint8_t>(buf[i]);
    // 9600 baud, 10 bits a byte: 1041.67 us each.
    raw_at_ = *raw_at_ + std::chrono::microseconds(n * 3125 / 3);
    return true;
}

bool replay_source::read_next() {
    line::recording::chunk c;
    if (!(raw_at_ ? next_raw(c) : reader_->next(c))) {
        pending_.reset();
        ended_ = true;
        return false;
    }
    if (!first_) t0_ = c.time;
    // The clock may have been set back while recording: order is kept.
    if (last_ && c.time < line::recording::time_point(std::chrono::duration_cast<std::chrono::microseconds>(
                              last_->wall.time_since_epoch())))
        c.time = line::recording::time_point(
            std::chrono::duration_cast<std::chrono::microseconds>(last_->wall.time_since_epoch()));
    pending_ = std::move(c);
    return true;
}

status::stamp replay_source::stamp_of(const line::recording::chunk& c) const {
    // Lengths come from the recording too: a steady clock that starts with
    // the replay and runs as the recording's times do, so that it keeps to
    // the real one when paced at the recorded speed.
    return {std::chrono::system_clock::time_point(c.time.time_since_epoch()), started_ + (c.time - t0_)};
}

std::optional<status::stamp> replay_source::upcoming() const {
    if (!pending_) return std::nullopt;
    return stamp_of(*pending_);
}

std::optional<std::chrono::steady_clock::time_point> replay_source::next_due() const {
    if (!pending_ || speed_ <= 0) return std::nullopt;
    const auto offset = std::chrono::duration<double, std::micro>(pending_->time - t0_) / speed_;
    return started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset);
}

bool replay_source::feed_due() {
    while (pending_) {
        if (auto due = next_due(); due && *due > std::chrono::steady_clock::now()) return true;
        const status::stamp at = stamp_of(*pending_);
        if (!first_) first_ = at;
        last_ = at;
        for (const auto& b : pending_->bytes) {
            model_.feed(b.value, at);
            ++bytes_;
        }
        read_next();
    }
    return !ended_;
}

}  // namespace vexbridge
