#include "vexbridge/line_share.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "status/lamps.h"

namespace vexbridge {

std::string new_run_id() {
    std::uint64_t r = 0;
    std::size_t got = 0;
    while (got < sizeof r) {
        const ssize_t n = ::getrandom(reinterpret_cast<char*>(&r) + got, sizeof r - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        // No entropy source at all: the clock still tells two starts apart.
        if (n < 0 && errno != EINTR) {
            r ^= static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
            break;
        }
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(r));
    return text;
}

line::line_panel panel_of(const status::model& model, const std::string& run, std::uint64_t offset) {
    static constexpr char hex[] = "0123456789ABCDEF";
    line::line_panel p;
    p.run = run;
    p.offset = offset;
    for (int g = 0; g < status::group_count; ++g) {
        if (model.state(status::lamp_of(g, 0)) == status::lamp_state::unknown) break;
        // The lamps show the digit's low four bits, whatever byte it was.
        int digit = 0;
        for (int bit = 0; bit < 4; ++bit)
            if (model.state(status::lamp_of(g, bit)) == status::lamp_state::on) digit |= 1 << bit;
        p.groups += hex[digit];
    }
    const std::string_view tape = model.ticker();
    const std::size_t shown = static_cast<std::size_t>(
        std::min<std::uint64_t>(model.dtmf_digits(), line::line_panel::ticker_length));
    p.ticker = std::string(tape.substr(tape.size() - shown));
    p.dtmf_digits = model.dtmf_digits();
    p.missing_bracket = model.seen(status::frame_error::expected_bracket);
    p.missing_brace = model.seen(status::frame_error::expected_brace);
    return p;
}

line_share::line_share(const topics& names, const status::model& model, publish_fn publish, std::string run)
    : raw_topic_(names.raw()),
      panel_topic_(names.panel()),
      model_(model),
      publish_(std::move(publish)),
      run_(std::move(run)) {}

void line_share::take(std::uint8_t byte, clock::time_point now) {
    // The model has not taken this byte yet, so the panel sent here is
    // current to the chunk's end.
    if (!pending_.empty() && now - pending_since_ >= chunk_span) flush();
    if (pending_.empty()) {
        pending_offset_ = offset_;
        pending_state_ = model_.decoder_state();
        pending_since_ = now;
    }
    pending_ += static_cast<char>(byte);
    ++offset_;
}

void line_share::update(clock::time_point now) {
    if (!pending_.empty() && now - pending_since_ >= chunk_span) flush();
    if (panel_owed_) publish_panel(false);
}

std::optional<line_share::clock::time_point> line_share::next_deadline() const {
    if (pending_.empty()) return std::nullopt;
    return pending_since_ + chunk_span;
}

void line_share::on_connected() {
    send_chunk();
    publish_panel(true);
}

void line_share::flush() {
    if (pending_.empty()) return;
    send_chunk();
    publish_panel(false);
}

void line_share::send_chunk() {
    if (pending_.empty()) return;
    // Not connected: dropped, the offsets going on; the panel of the next
    // connect covers them. Refused while connected: displays see a hole.
    if (publish_(raw_topic_, line::chunk_payload(run_, pending_offset_, pending_state_, panel_at_, pending_), 0, false))
        ++chunks_sent_;
    pending_.clear();
}

void line_share::publish_panel(bool force) {
    line::line_panel p = panel_of(model_, run_, offset_);
    if (!force && sent_ && sent_->same_screen(p)) {
        panel_owed_ = false;
        return;
    }
    // Said in the chunks from now on, whether this one goes now or later.
    panel_at_ = offset_;
    panel_owed_ = !publish_(panel_topic_, line::panel_json(p), 1, true);
    if (panel_owed_) return;
    ++panels_sent_;
    sent_ = std::move(p);
}

}  // namespace vexbridge
