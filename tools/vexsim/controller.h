// The simulated repeater controller: its lamps, the activity that moves them,
// and the frames it sends about them. Pure and seeded: the same seed and the
// same number of ticks give the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vexsim {

// Lamp n is bit n % 4 of status digit n / 4 + 1.
enum class lamp : std::uint8_t {
    dtmf_link1 = 0, dtmf_link2, dtmf_patch, dtmf_control,
    ptt_main, ptt_link1, ptt_link2, dtmf_main,
    pl_link2, cor_link2, control_rx, dtmf_act,
    pl_main, cor_main, pl_link1, cor_link1,
    output5, output6, output7, output8,
    output1, output2, output3, output4,
    analog1, analog2, analog3, analog4,
    input1, input2, input3, input4,
    voice, main_access, link1_access, link2_access,
    phone_ring, phone_off_hook, serial_log_on, cw_tone,
    serial5, serial6, serial7, serial8,
    serial1, serial2, serial3, serial4,
    link1_hang, link2_hang, one_second, dvr_active,
    main_tot, link1_tot, link2_tot, main_hang,
};

constexpr int group_count = 14;

class lamp_set {
public:
    bool lit(lamp l) const { return (bits_ >> static_cast<int>(l)) & 1; }
    void set(lamp l, bool on);
    int digit(int group) const { return static_cast<int>((bits_ >> (4 * group)) & 0xF); }
    friend bool operator==(const lamp_set&, const lamp_set&) = default;

private:
    std::uint64_t bits_ = 0;
};

// "[" + 14 upper-case hexadecimal digits + "]".
std::string status_frame(const lamp_set& lamps);
// "{" + the receiver the tone came in on + the digit code as hex + "}".
std::string dtmf_frame(char receiver, int code);
// The keyed character of a DTMF digit code 0-15.
char dtmf_char(int code);

// splitmix64: fixed across compilers and libraries, unlike std distributions.
class rng {
public:
    explicit rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    int below(int n);                   // 0 to n - 1
    bool chance(int per_thousand);      // true with that probability
    int between(int lo, int hi);        // lo to hi inclusive

private:
    std::uint64_t state_;
};

struct controller_config {
    std::uint64_t seed = 1;
    bool errors = false;  // malformed frames and noise between frames
};

class controller {
public:
    static constexpr int tick_ms = 100;
    static constexpr int status_every_ticks = 10;  // with no change, a frame a second

    explicit controller(const controller_config& config);

    // Runs one tick of simulated time; appends what the controller sends in it.
    void tick(std::string& out);

    const lamp_set& lamps() const { return lamps_; }
    std::uint64_t ticks() const { return ticks_; }

private:
    // One receiver's carrier (COR) and tone (PL) over time.
    struct receiver {
        char id;          // sent as the DTMF frame's first byte
        int over_left;    // ticks of carrier still to come; 0: no carrier
        int over_length;  // ticks of carrier so far
        int hang_left;    // ticks of hang time after a carrier with tone dropped
        bool pl;
        bool timed_out;
    };

    void run_receiver(receiver& r, int per_thousand, bool may_key);
    void run_control();
    void run_phone();
    void run_ports();
    void run_dtmf(std::string& out);
    void key_sequence(receiver& r, int delay, const std::string& digits);
    std::string pick_sequence();
    void obey(const std::string& digits);
    void update_lamps();
    void inject_error(std::string& out);

    controller_config config_;
    rng rng_;
    lamp_set lamps_;
    lamp_set sent_;
    std::uint64_t ticks_ = 0;
    int since_status_ = 0;
    bool sent_any_ = false;

    receiver main_{'0', 0, 0, 0, false, false};
    receiver link1_{'1', 0, 0, 0, false, false};
    receiver link2_{'2', 0, 0, 0, false, false};
    receiver control_{'3', 0, 0, 0, true, false};
    bool link1_up_ = false;
    bool link2_up_ = false;

    std::uint8_t outputs_ = 0;  // bit n: output n + 1 switched on by command
    std::uint8_t inputs_ = 0x1;  // input 1: mains power present
    std::uint8_t analog_alarms_ = 0;
    bool logged_on_ = false;
    int fan_left_ = 0;  // output 1 runs the transmitter fan on after a transmission
    int ring_left_ = 0;
    int off_hook_left_ = 0;
    int cw_left_ = 0;
    int voice_left_ = 0;
    int id_left_;

    // Digits being keyed: each tone lasts one tick with one tick between.
    std::string keyed_;
    std::size_t keyed_at_ = 0;
    char keyed_on_ = '0';
    int key_delay_ = 0;
    bool tone_on_ = false;
    int act_left_ = 0;
};

}  // namespace vexsim
