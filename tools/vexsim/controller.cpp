/*
 * Simulates a repeater controller in steps of a tenth of a second and writes the bytes it would
 * send. Each tick moves the receivers, control operator, phone, ports and tones on by one step,
 * mostly by counting timers down, then derives the lamps from that state and sends them if they
 * changed or a frame is due. Digits pass through one shared buffer: key_sequence fills it,
 * run_dtmf sends it tone by tone, and obey acts on it at the end. All chance comes from one seeded
 * generator, so adding, dropping or reordering a draw changes the stream of every seed.
 */
#include "controller.h"

#include <algorithm>

namespace vexsim {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";
// The position is the code sent: '*' is 14 and goes out as E, '#' is 15 and goes out as F.
constexpr char dtmf_chars[] = "0123456789ABCD*#";

constexpr int hang_ticks = 20;       // main repeater tail
constexpr int link_hang_ticks = 15;
constexpr int tot_ticks = 300;       // time-out timer: 30 s of carrier
constexpr int id_every_ticks = 1200;
constexpr int fan_run_on_ticks = 50;
constexpr int ring_cycle = 60;       // 2 s of ring, 4 s of silence
constexpr int ring_on = 20;

// A character outside the table gives 0, the same as '0', so callers must pass only the 16 listed
// ones.
int dtmf_code(char c) {
    for (int i = 0; i < 16; ++i)
        if (dtmf_chars[i] == c) return i;
    return 0;
}

}  // namespace

// The 1 must be 64 bits wide: lamp numbers go past 31, and shifting a plain int that far is
// undefined.
void lamp_set::set(lamp l, bool on) {
    const std::uint64_t bit = std::uint64_t{1} << static_cast<int>(l);
    bits_ = on ? bits_ | bit : bits_ & ~bit;
}

std::string status_frame(const lamp_set& lamps) {
    std::string f = "[";
    for (int g = 0; g < group_count; ++g) f += hex_digits[lamps.digit(g)];
    f += ']';
    return f;
}

// The mask keeps the index inside the 16 digits, whatever code is passed.
std::string dtmf_frame(char receiver, int code) {
    return std::string{'{', receiver, hex_digits[code & 0xF], '}'};
}

char dtmf_char(int code) { return dtmf_chars[code & 0xF]; }

// SplitMix64: the state only advances by a constant, and the output is a scrambled copy of it. Any
// seed will do, zero included, and the unsigned overflow is well defined.
std::uint64_t rng::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Gives 0 to n - 1. n must be above zero, since it is the divisor.
int rng::below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

bool rng::chance(int per_thousand) { return below(1000) < per_thousand; }

// Both ends are included: between(3, 8) is 3 + below(6).
int rng::between(int lo, int hi) { return lo + below(hi - lo + 1); }

controller::controller(const controller_config& config)
    : config_(config), rng_(config.seed), id_left_(id_every_ticks) {
    // Start somewhere in the middle of an ordinary day, not from all dark.
    link1_up_ = rng_.chance(500);
    // The mask keeps bits 2 to 5, so only outputs 3 to 6 can start lit.
    outputs_ = static_cast<std::uint8_t>(rng_.below(256) & 0x3C);
    // Makes the lamps valid before the first tick. Nothing is sent yet.
    update_lamps();
}

// Appends to out and leaves what is there alone; the caller clears it.
void controller::tick(std::string& out) {
    ++ticks_;
    run_receiver(main_, 12, true);
    // A link that is down still hears a carrier now and then, but less often, and no commands are
    // keyed on it.
    run_receiver(link1_, link1_up_ ? 8 : 2, link1_up_);
    run_receiver(link2_, link2_up_ ? 8 : 2, link2_up_);
    run_control();
    run_phone();
    run_ports();
    // Must come before update_lamps, so that a tone's frame and its lamps belong to the same tick.
    run_dtmf(out);
    update_lamps();

    ++since_status_;
    if (!sent_any_ || lamps_ != sent_ || since_status_ >= status_every_ticks) {
        out += status_frame(lamps_);
        sent_ = lamps_;
        sent_any_ = true;
        since_status_ = 0;
    }
    // Comes after the status frame, so a damaged piece is the last thing in its tick. Without
    // errors no number is drawn here.
    if (config_.errors && rng_.chance(20)) inject_error(out);
}

// An over in progress is counted down and nothing else happens. Otherwise the tail runs out by a
// tick and a new over may start, with the given chance in a thousand.
void controller::run_receiver(receiver& r, int per_thousand, bool may_key) {
    if (r.over_left > 0) {
        ++r.over_length;
        // Only a carrier with its tone can time out, and the lamp comes on once the length passes
        // 300 ticks.
        if (r.pl && r.over_length > tot_ticks) r.timed_out = true;
        if (--r.over_left == 0) {
            // A timed-out over drops the transmitter at once: no tail.
            r.hang_left = r.pl && !r.timed_out ? (r.id == '0' ? hang_ticks : link_hang_ticks) : 0;
            if (r.id == '0' && r.hang_left > 0) cw_left_ = std::max(cw_left_, 2);  // courtesy tone
            r.over_length = 0;
            r.timed_out = false;
        }
        // Leaving here keeps the new tail at full length; it starts to run down on the next tick.
        return;
    }
    if (r.hang_left > 0) --r.hang_left;
    if (!rng_.chance(per_thousand)) return;

    const int kind = rng_.below(100);
    // Of 100 overs, on average 12 are very short, 83 ordinary and 5 long enough to time out.
    if (kind < 12) {
        r.over_left = rng_.between(3, 8);  // a kerchunk
    } else if (kind < 95) {
        r.over_left = rng_.between(20, 150);
    } else {
        r.over_left = rng_.between(320, 420);  // a stuck microphone: runs into the TOT
    }
    r.pl = rng_.chance(900);
    r.over_length = 0;
    r.hang_left = 0;
    // The digit buffer is shared by all receivers, so a sequence may start only when it is empty.
    // Very short overs are left out.
    if (may_key && r.pl && keyed_.empty() && r.over_left >= 20 && rng_.chance(200)) {
        key_sequence(r, 8, pick_sequence());
    }
}

void controller::run_control() {
    if (control_.over_left > 0) {
        --control_.over_left;
        return;
    }
    if (!keyed_.empty() || !rng_.chance(1)) return;
    // The control operator brings the links up and down.
    std::string cmd;
    switch (rng_.below(3)) {
        case 0: cmd = link1_up_ ? "*10" : "*11"; break;
        case 1: cmd = link2_up_ ? "*20" : "*21"; break;
        // Gives '2' to '8', so output 1 is not switched by command; it follows the fan.
        default: cmd = std::string("*3") + static_cast<char>('1' + rng_.between(1, 7)); break;
    }
    key_sequence(control_, 5, cmd);
}

// Replaces the buffer without looking, so callers must first see that keyed_ is empty.
void controller::key_sequence(receiver& r, int delay, const std::string& digits) {
    keyed_ = digits;
    keyed_at_ = 0;
    keyed_on_ = r.id;
    key_delay_ = delay;
    tone_on_ = false;
    // The carrier lasts until the last tone is out.
    r.over_left = std::max(r.over_left, delay + 2 * static_cast<int>(digits.size()) + 5);
}

std::string controller::pick_sequence() {
    switch (rng_.below(8)) {
        case 0: return link1_up_ ? "*10" : "*11";
        case 1: return link2_up_ ? "*20" : "*21";
        case 2: return std::string("*3") + static_cast<char>('1' + rng_.between(1, 7));
        case 3: return off_hook_left_ > 0 ? "#" : "*0" + std::to_string(5550100 + rng_.below(100));
        case 4: return "*9";
        // This, ABCD and the plain numbers match nothing in obey: they only make tones.
        case 5: return "73";
        case 6: return "ABCD";
        default: return std::to_string(rng_.between(100, 9999));
    }
}

void controller::obey(const std::string& digits) {
    if (digits == "*11") link1_up_ = true;
    if (digits == "*10") link1_up_ = false;
    if (digits == "*21") link2_up_ = true;
    if (digits == "*20") link2_up_ = false;
    if (digits.size() == 3 && digits.starts_with("*3")) {
        // The digit picks the bit to flip: "*35" gives '5' - '1' = 4, which is output 5. It must
        // be '1' to '8' to stay within the byte.
        outputs_ ^= static_cast<std::uint8_t>(1u << (digits[2] - '1'));
    }
    if (digits.starts_with("*0") && digits.size() > 2) off_hook_left_ = rng_.between(150, 300);
    if (digits == "#") off_hook_left_ = 0;
    if (digits == "*9") voice_left_ = 40;
}

// One step a tick: wait out the delay, then tone and gap for each digit, then obey. "73" with a
// delay of 8 sends its tones on ticks 9 and 11 and is obeyed on tick 13.
void controller::run_dtmf(std::string& out) {
    if (act_left_ > 0) --act_left_;
    if (keyed_.empty()) return;
    if (key_delay_ > 0) {
        --key_delay_;
        return;
    }
    // The silent tick after each tone lets the lamp go dark, so two equal digits show as two.
    if (tone_on_) {
        tone_on_ = false;
        return;
    }
    if (keyed_at_ < keyed_.size()) {
        tone_on_ = true;
        out += dtmf_frame(keyed_on_, dtmf_code(keyed_[keyed_at_++]));
        return;
    }
    // Obeyed before the clear, because obey gets the buffer by reference.
    obey(keyed_);
    keyed_.clear();
    act_left_ = 10;
}

void controller::run_phone() {
    if (ring_left_ > 0) {
        // The ringing has just run out; three times in ten the call is then answered.
        if (--ring_left_ == 0 && rng_.chance(300)) off_hook_left_ = rng_.between(100, 250);
    } else if (off_hook_left_ == 0 && rng_.chance(1)) {
        ring_left_ = ring_cycle * rng_.between(2, 4);
    }
    if (off_hook_left_ > 0) --off_hook_left_;
}

void controller::run_ports() {
    // Runs after the receivers, so a courtesy tone set to 2 in this tick is already down to 1 and
    // lights its lamp for a single tick.
    if (cw_left_ > 0) --cw_left_;
    if (voice_left_ > 0) --voice_left_;
    if (--id_left_ == 0) {
        id_left_ = id_every_ticks;
        // The larger value wins, so a shorter tone cannot cut a longer one.
        cw_left_ = std::max(cw_left_, 30);
    }
    // Shifting 2 by 0 to 2 reaches bits 1 to 3, so input 1 stays as it is.
    if (rng_.chance(1)) inputs_ ^= static_cast<std::uint8_t>(2u << rng_.below(3));
    if (rng_.chance(1)) analog_alarms_ ^= static_cast<std::uint8_t>(1u << rng_.below(4));
    if (rng_.chance(1)) logged_on_ = !logged_on_;
}

// Works out every lamp afresh from the state. It also counts the fan's run-on down, so it must be
// called just once a tick.
void controller::update_lamps() {
    auto carrier = [](const receiver& r) { return r.over_left > 0; };
    auto access = [](const receiver& r) { return r.over_left > 0 && r.pl && !r.timed_out; };
    const bool main_talks = access(main_) || main_.hang_left > 0;
    const bool link1_talks = link1_up_ && (access(link1_) || link1_.hang_left > 0);
    const bool link2_talks = link2_up_ && (access(link2_) || link2_.hang_left > 0);
    const bool tone = tone_on_;
    const bool off_hook = off_hook_left_ > 0;

    lamps_.set(lamp::cor_main, carrier(main_));
    lamps_.set(lamp::pl_main, carrier(main_) && main_.pl);
    lamps_.set(lamp::main_access, access(main_));
    lamps_.set(lamp::main_tot, main_.timed_out);
    lamps_.set(lamp::main_hang, main_.hang_left > 0);
    lamps_.set(lamp::cor_link1, carrier(link1_));
    lamps_.set(lamp::pl_link1, carrier(link1_) && link1_.pl);
    lamps_.set(lamp::link1_access, link1_up_);
    lamps_.set(lamp::link1_tot, link1_.timed_out);
    lamps_.set(lamp::link1_hang, link1_up_ && link1_.hang_left > 0);
    lamps_.set(lamp::cor_link2, carrier(link2_));
    lamps_.set(lamp::pl_link2, carrier(link2_) && link2_.pl);
    lamps_.set(lamp::link2_access, link2_up_);
    lamps_.set(lamp::link2_tot, link2_.timed_out);
    lamps_.set(lamp::link2_hang, link2_up_ && link2_.hang_left > 0);
    lamps_.set(lamp::control_rx, carrier(control_));

    const bool ptt_main = main_talks || link1_talks || link2_talks || cw_left_ > 0 ||
                          voice_left_ > 0 || off_hook;
    // The fan's time is refilled for as long as the main transmitter is keyed and runs down only
    // after that, 50 ticks in all.
    if (ptt_main) fan_left_ = fan_run_on_ticks;
    else if (fan_left_ > 0) --fan_left_;
    lamps_.set(lamp::ptt_main, ptt_main);
    // A link is keyed by the main receiver or the other link, but not by its own traffic.
    lamps_.set(lamp::ptt_link1, link1_up_ && (main_talks || link2_talks));
    lamps_.set(lamp::ptt_link2, link2_up_ && (main_talks || link1_talks));

    lamps_.set(lamp::dtmf_main, tone && keyed_on_ == '0');
    lamps_.set(lamp::dtmf_link1, tone && keyed_on_ == '1');
    lamps_.set(lamp::dtmf_link2, tone && keyed_on_ == '2');
    lamps_.set(lamp::dtmf_control, tone && keyed_on_ == '3');
    lamps_.set(lamp::dtmf_patch, tone && off_hook);
    lamps_.set(lamp::dtmf_act, !keyed_.empty() || act_left_ > 0);

    const lamp outputs[8] = {lamp::output1, lamp::output2, lamp::output3, lamp::output4,
                             lamp::output5, lamp::output6, lamp::output7, lamp::output8};
    for (int i = 0; i < 8; ++i) lamps_.set(outputs[i], (outputs_ >> i) & 1);
    // Must follow the loop, which would otherwise switch output 1 off again.
    if (fan_left_ > 0) lamps_.set(lamp::output1, true);
    const lamp inputs[4] = {lamp::input1, lamp::input2, lamp::input3, lamp::input4};
    const lamp analogs[4] = {lamp::analog1, lamp::analog2, lamp::analog3, lamp::analog4};
    for (int i = 0; i < 4; ++i) {
        lamps_.set(inputs[i], (inputs_ >> i) & 1);
        lamps_.set(analogs[i], (analog_alarms_ >> i) & 1);
    }

    // The count runs down, so the ring is at the start of each cycle: remainders 59 to 40 are lit,
    // 39 to 0 dark.
    lamps_.set(lamp::phone_ring, ring_left_ > 0 && ring_left_ % ring_cycle >= ring_cycle - ring_on);
    lamps_.set(lamp::phone_off_hook, off_hook);
    lamps_.set(lamp::serial_log_on, logged_on_);
    lamps_.set(lamp::serial1, logged_on_);
    lamps_.set(lamp::cw_tone, cw_left_ > 0);
    lamps_.set(lamp::voice, voice_left_ > 0);
    lamps_.set(lamp::dvr_active, voice_left_ > 0);
    // Flips every ten ticks: dark for 0 to 9, lit for 10 to 19. This alone changes the panel once
    // a second.
    lamps_.set(lamp::one_second, (ticks_ / 10) % 2 == 1);
}

void controller::inject_error(std::string& out) {
    // Built from the current lamps, so the digits in a damaged frame still match the panel.
    std::string frame = status_frame(lamps_);
    switch (rng_.below(7)) {
        case 0:
            out += "\r\n";
            break;
        case 1:
            out += "VXT-9 READY\r\n";
            break;
        case 2:  // one digit too many: "expected ']'"
            // Repeats the first digit just before the closing bracket, which makes 15 digits.
            frame.insert(frame.size() - 1, 1, frame[1]);
            out += frame;
            break;
        case 3:  // the closer lost, a text line follows: "expected ']'"
            frame.pop_back();
            out += frame + "\r\n";
            break;
        case 4:  // cut short: quiet, five groups refreshed
            out += frame.substr(0, 6) + "]";
            break;
        case 5:  // a digit too many: "expected '}'"
            out += dtmf_frame('0', rng_.below(16));
            // The frame was appended just above, so the last character of out is its brace, and
            // the X lands before it: {05X}.
            out.insert(out.end() - 1, 'X');
            break;
        default:  // no digit at all: quiet
            out += "{}";
            break;
    }
}

}  // namespace vexsim
