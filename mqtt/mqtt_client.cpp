/*
 * Keeps one broker session going from the owner's loop. launch prepares a session and has it
 * connected on a helper thread, attempt_done adopts it, and on_readable, on_writable and tick then
 * drive the library. The library's callbacks just note what happened; after_call turns a failure
 * into broken_, and when the outermost call guard unwinds, settle reports to the owner, then ends
 * the session or updates the watch. A failure goes through retry_later to waiting, from which tick
 * launches again. Nothing here is locked, so every call belongs on the loop's thread.
 */
#include "mqtt/mqtt_client.h"

#include <cstdio>

#include "mqtt/library.h"
#include "mqtt/library_errors.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <system_error>
#include <utility>

namespace mqtt {

namespace {

using std::chrono::milliseconds;

// connects stuck in the kernel that a new attempt waits for instead of adding
// one more thread
constexpr int max_helpers = 4;
// the largest payload MQTT can carry
constexpr std::size_t max_payload = 268435455;

// Shared by all clients in the process, on whatever thread they are made. Unless library_problem
// was asked earlier, this call is also what loads the library.
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// MQTT 3.1.1 CONNACK return codes.
const char* refusal(int rc) {
    switch (rc) {
        case 1: return "unacceptable protocol version";
        case 2: return "client id rejected";
        case 3: return "server unavailable";
        case 4: return "bad user name or password";
        case 5: return "not authorised";
        default: return "refused";
    }
}

// Codes taken to mean that the connection is gone. Any other failure costs the one publish or
// subscribe and leaves the session up.
bool connection_error(int rc) {
    return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_TLS ||
           rc == MOSQ_ERR_PROTOCOL;
}

// CONNECT carries the keep-alive in 16 bits, so 70000 becomes 65535; 0 becomes 5, so the check is
// never switched off. The connect and alive_deadline both use this value, which keeps the library
// and the timer on the same interval.
int keep_alive_seconds(const mqtt_settings& s) {
    return static_cast<int>(std::clamp<long long>(s.keep_alive.count(), 5, 65535));
}

// Tenths are cut, not rounded: 2590 ms gives 25 tenths and "2.5 s", 3000 ms gives 30 and "3 s".
std::string seconds_text(milliseconds d) {
    // snprintf rather than string sums: GCC 12 at -O3 sees overlaps that are not there.
    const long long tenths = static_cast<long long>(d.count() / 100);
    char buf[32];
    if (tenths % 10 != 0)
        std::snprintf(buf, sizeof buf, "%lld.%lld s", tenths / 10, tenths % 10);
    else
        std::snprintf(buf, sizeof buf, "%lld s", tenths / 10);
    return buf;
}

}  // namespace

const char* to_string(mqtt_state s) {
    switch (s) {
        case mqtt_state::stopped: return "stopped";
        case mqtt_state::waiting: return "waiting";
        case mqtt_state::connecting: return "connecting";
        case mqtt_state::connected: return "connected";
    }
    return "?";
}

// Every entry point that calls into the library: what the library's callbacks
// find wrong is acted on once the outermost call unwinds, never under the
// library's feet.
struct mqtt_client::call {
    explicit call(mqtt_client& c) : c(c) { ++c.depth_; }
    ~call() {
        // A nested guard leaves the work to the outermost one. settle goes first because ending
        // the session moves the deadline that announce passes on.
        if (--c.depth_ == 0) {
            c.settle();
            c.announce();
        }
    }
    call(const call&) = delete;
    call& operator=(const call&) = delete;
    mqtt_client& c;
};

mqtt_client::mqtt_client(mqtt_settings settings, loop_hooks hooks, mqtt_events events, now_fn now)
    : settings_(std::move(settings)), hooks_(std::move(hooks)), events_(std::move(events)), now_(std::move(now)) {
    init_library();
}

// The attempt's callable holds a bare this, so it must be abandoned before the object goes; a task
// already posted then finds the attempt over and does nothing.
mqtt_client::~mqtt_client() {
    abandon_attempt();
    drop_session();
}

void mqtt_client::start() {
    if (state_ != mqtt_state::stopped) return;
    failures_ = 0;
    launch();
    announce();
}

void mqtt_client::launch() {
    // The count covers all clients in the process, and abandoned helpers stay in it until their
    // connect returns. With 4 running, this attempt turns into a retry and not a fifth thread.
    if (connect_attempt::running() >= max_helpers) {
        retry_later(where() + ": earlier connects are still stuck");
        return;
    }
    if (auto problem = library_problem()) {
        retry_later(*problem);
        return;
    }
    // A null id makes the library generate one, which it allows because the session is a clean
    // one.
    const char* id = settings_.client_id.empty() ? nullptr : settings_.client_id.c_str();
    mosquitto_ptr s(mosquitto_new(id, true, nullptr));
    if (!s) {
        retry_later("cannot make an MQTT session: " + std::generic_category().message(errno));
        return;
    }
    mosquitto* m = s.get();
    keep_library_errors(m);
    const int inflight = std::max<int>(1, settings_.max_inflight);
    // Names the first setting refused; the chain stops there. The will and the user name travel in
    // the CONNECT packet, so all of this has to be done before the session goes to the helper
    // thread.
    const char* failed = nullptr;
    if (mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311) != MOSQ_ERR_SUCCESS ||
        mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, inflight) != MOSQ_ERR_SUCCESS) {
        failed = "session options";
    } else if (const auto& w = settings_.will;
               w && mosquitto_will_set(m, w->topic.c_str(), static_cast<int>(w->payload.size()), w->payload.data(),
                                       w->qos, w->retain) != MOSQ_ERR_SUCCESS) {
        failed = "last will";
    } else if (!settings_.user.empty() &&
               mosquitto_username_pw_set(m, settings_.user.c_str(),
                                         settings_.password.empty() ? nullptr : settings_.password.c_str()) !=
                   MOSQ_ERR_SUCCESS) {
        failed = "user name";
    } else if (settings_.tls) {
        const bool own_ca = !settings_.ca_file.empty();
        if (mosquitto_tls_set(m, own_ca ? settings_.ca_file.c_str() : nullptr, own_ca ? nullptr : "/etc/ssl/certs",
                              nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
            failed = own_ca ? "TLS CA file (unreadable?)" : "TLS CA store";
        }
    }
    if (failed) {
        retry_later(std::string("MQTT settings not taken: ") + failed);
        return;
    }

    // One limit covers both the helper's connect and the wait for the CONNACK: attempt_done does
    // not renew it.
    attempt_deadline_ = now_() + settings_.connect_timeout;
    const int keep_alive = keep_alive_seconds(settings_);
    set_state(mqtt_state::connecting, "");
    attempt_ = connect_attempt::launch(std::move(s), settings_.host, settings_.port, keep_alive, hooks_.post,
                                       [this](connect_attempt::outcome o) { attempt_done(std::move(o)); });
    if (!attempt_) retry_later(where() + ": no thread to connect on");
}

void mqtt_client::attempt_done(connect_attempt::outcome o) {
    attempt_.reset();
    if (!o.session) {
        retry_later(o.error);
        announce();
        return;
    }
    // The state stays connecting. From here until the CONNACK, tick and next_deadline tell the two
    // phases apart by whether session_ is set.
    session_ = std::move(o.session);
    mosquitto* m = session_.get();
    // Set only now, so the helper thread never calls into this object. mosquitto_connect does not
    // read the CONNACK, so on_connect_cb cannot have been missed.
    mosquitto_user_data_set(m, this);
    mosquitto_connect_callback_set(m, on_connect_cb);
    mosquitto_publish_callback_set(m, on_publish_cb);
    mosquitto_message_callback_set(m, on_message_cb);
    held_ = 0;
    refused_ = 0;
    accepted_ = false;
    arrived_.clear();
    broken_.clear();
    // An error text left on this thread by an earlier session must not explain a failure of this
    // one.
    take_library_error();
    // The CONNECT went out on the helper thread, before now.
    last_in_ = last_out_ = now_();
    // The guard is here for its settle, which starts the watch on the new socket. after_call with
    // success just checks that the socket is still open.
    call c(*this);
    after_call(MOSQ_ERR_SUCCESS);
}

void mqtt_client::abandon_attempt() {
    if (!attempt_) return;
    attempt_->abandon();
    attempt_.reset();
}

// Doubles from retry_first up to retry_max: with 1 s and 60 s, the waits are 1, 2, 4, 8, 16, 32
// and then 60 s, the 64 being cut. The loop stops once d reaches retry_max, so many failures do
// not make it overflow. A retry_max below retry_first counts as retry_first.
std::chrono::milliseconds mqtt_client::next_retry_delay() const {
    milliseconds d = std::max(settings_.retry_first, milliseconds(1));
    for (unsigned i = 0; i < failures_ && d < settings_.retry_max; ++i) d *= 2;
    return std::min(d, std::max(settings_.retry_max, settings_.retry_first));
}

void mqtt_client::retry_later(const std::string& reason) {
    last_error_ = reason;
    // Worked out before failures_ goes up, so that the first failure waits just retry_first. It is
    // also set before set_state, whose callback may look at the client.
    retry_at_ = now_() + next_retry_delay();
    if (failures_ < 64) ++failures_;
    set_state(mqtt_state::waiting, reason);
}

void mqtt_client::end_session(const std::string& reason) {
    // A connection that held for a while starts the backoff afresh; one that
    // the broker keeps dropping at once does not.
    const bool lasted = state_ == mqtt_state::connected && now_() - connected_at_ >= settings_.retry_max;
    drop_session();
    if (lasted) failures_ = 0;
    retry_later(reason);
}

// May be called with no session, as the destructor and stop do. The order matters: uncorking needs
// the open socket, and the watch is taken off before session_.reset() closes the descriptor.
void mqtt_client::drop_session() {
    send_gathered();
    if (watched_fd_ >= 0) {
        const int fd = watched_fd_;
        watched_fd_ = -1;
        watched_write_ = false;
        hooks_.unwatch(fd);
    }
    // held_ counts messages handed to the library whose on_publish has not come; they go down with
    // the session.
    counters_.lost += held_;
    held_ = 0;
    accepted_ = false;
    arrived_.clear();
    session_.reset();
}

std::string mqtt_client::where() const { return settings_.host + ":" + std::to_string(settings_.port); }

std::string mqtt_client::describe(int rc) const {
    switch (rc) {
        // Success gets here when the call itself went well but after_call found the socket closed.
        case MOSQ_ERR_SUCCESS:
        case MOSQ_ERR_CONN_LOST: return where() + ": connection closed by the broker";
        case MOSQ_ERR_NO_CONN: return where() + ": not connected";
        case MOSQ_ERR_ERRNO: return where() + ": " + std::generic_category().message(errno);
        case MOSQ_ERR_KEEPALIVE: return where() + ": no answer within the keep-alive";
        case MOSQ_ERR_TLS: return tls_failure(where());
        default: return where() + ": " + mosquitto_strerror(rc);
    }
}

// The first failure stands until settle takes it. A refusal is looked at before rc, because its
// CONNACK code says more than the return code or the closed socket that comes with it.
void mqtt_client::after_call(int rc) {
    if (!session_ || !broken_.empty()) return;
    if (refused_) {
        broken_ = where() + " refused the connection: " + refusal(refused_);
    } else if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(session_.get()) < 0) {
        broken_ = describe(rc);
    }
}

// report runs before broken_ is looked at, so messages read ahead of a failure still reach the
// owner, and a subscribe that fails inside report ends the session in the same pass.
void mqtt_client::settle() {
    report();
    if (!broken_.empty()) {
        const std::string reason = std::exchange(broken_, {});
        end_session(reason);
        return;
    }
    sync_watch();
}

// What the library's callbacks noted, acted on now that the library is out of
// the way. Calls the owner makes from here settle nothing themselves: the
// settle under way does.
void mqtt_client::report() {
    ++depth_;
    if (accepted_ && broken_.empty() && session_) {
        accepted_ = false;
        connected_at_ = now_();
        ++counters_.connects;
        // The session is clean, so the broker remembers no subscriptions from before: the whole
        // list is sent again after each connect.
        for (const auto& s : subscriptions_) {
            const int rc = mosquitto_subscribe(session_.get(), nullptr, s.filter.c_str(), s.qos);
            last_out_ = now_();
            if (connection_error(rc)) after_call(rc);
        }
        // If a subscribe found the connection gone, the owner never hears of connected; settle
        // ends the session next.
        if (broken_.empty()) {
            set_state(mqtt_state::connected, "");
            if (events_.on_connected) events_.on_connected();
        }
    }
    // A handler may call stop, which clears arrived_ and drops the session in mid-loop. Hence the
    // index, the check of session_ on each round, and the message moved out before the handler
    // sees it.
    for (std::size_t i = 0; i < arrived_.size() && session_; ++i) {
        const message m = std::move(arrived_[i]);
        if (events_.on_message) events_.on_message(m.topic, m.payload, m.retained);
    }
    arrived_.clear();
    --depth_;
}

// Any library call may close the socket or change whether it wants to write, so both are compared
// after each outermost call, and the hooks are called only on a difference. A closed socket gives
// -1: the old one is unwatched and none is watched.
void mqtt_client::sync_watch() {
    if (!session_) return;
    const int fd = mosquitto_socket(session_.get());
    const bool ww = fd >= 0 && mosquitto_want_write(session_.get());
    if (fd != watched_fd_) {
        if (watched_fd_ >= 0) hooks_.unwatch(watched_fd_);
        watched_fd_ = fd;
        watched_write_ = ww;
        if (fd >= 0) hooks_.watch(fd, ww);
    } else if (fd >= 0 && ww != watched_write_) {
        watched_write_ = ww;
        hooks_.watch(fd, ww);
    }
}

void mqtt_client::announce() {
    if (hooks_.deadline) hooks_.deadline(next_deadline());
}

void mqtt_client::set_state(mqtt_state s, const std::string& reason) {
    state_ = s;
    if (events_.on_state) events_.on_state(s, reason);
}

bool mqtt_client::want_write() const { return session_ && mosquitto_want_write(session_.get()); }

void mqtt_client::on_readable() {
    if (!session_) return;
    call c(*this);
    // The callbacks set this when the library also writes during the read. Were each read counted
    // as sending, a client that just receives would keep pushing alive_deadline back and miss its
    // ping.
    wrote_in_read_ = false;
    const int rc = mosquitto_loop_read(session_.get(), 1);
    last_in_ = now_();
    if (wrote_in_read_) last_out_ = last_in_;
    after_call(rc);
}

void mqtt_client::on_writable() {
    if (!session_) return;
    call c(*this);
    const int rc = mosquitto_loop_write(session_.get(), 1);
    last_out_ = now_();
    after_call(rc);
}

// A tick may come early, since host_hooks lets a sooner timer stand. Each branch therefore checks
// its own time, and a tick with nothing due merely announces the deadline again.
void mqtt_client::tick() {
    const auto now = now_();
    if (state_ == mqtt_state::waiting) {
        if (now >= retry_at_) launch();
    } else if (state_ == mqtt_state::connecting && now >= attempt_deadline_) {
        // Built before drop_session, because session_ tells which phase ran out of time.
        const std::string reason = where() + (session_ ? ": no CONNACK within " : ": no connection within ") +
                                   seconds_text(settings_.connect_timeout);
        abandon_attempt();
        drop_session();
        retry_later(reason);
    } else if (session_ && now >= alive_deadline()) {
        // libmosquitto's housekeeping is its keep-alive check alone: the PINGREQ
        // now, or the connection closed when the last one went unanswered. Its
        // clock is of whole seconds and never later than ours. What it does
        // here, it does to both times.
        call c(*this);
        const int rc = mosquitto_loop_misc(session_.get());
        last_in_ = last_out_ = now;
        after_call(rc);
        return;  // announced as the call ends
    }
    announce();
}

// The direction that has been quiet longer decides. With a keep-alive of 60 s, last_in_ at 100 s
// and last_out_ at 130 s, the moment is 160 s.
mqtt_client::clock::time_point mqtt_client::alive_deadline() const {
    return std::min(last_in_, last_out_) + std::chrono::seconds(keep_alive_seconds(settings_));
}

mqtt_client::clock::time_point mqtt_client::next_deadline() const {
    switch (state_) {
        case mqtt_state::stopped: break;
        case mqtt_state::waiting: return retry_at_;
        case mqtt_state::connecting: return session_ ? std::min(attempt_deadline_, alive_deadline()) : attempt_deadline_;
        case mqtt_state::connected: return alive_deadline();
    }
    return clock::time_point::max();
}

// True means that the library took the message, not that the broker has it; on_publish_cb hears of
// that later. Nothing is kept for later while offline.
bool mqtt_client::publish(std::string_view topic, std::string_view payload, int qos, bool retain) {
    if (state_ != mqtt_state::connected || !session_ || !broken_.empty()) {
        ++counters_.refused_offline;
        return false;
    }
    // Bounds what can pile up inside the library when the broker is slow.
    if (held_ >= settings_.max_held) {
        ++counters_.dropped_full;
        return false;
    }
    // This limit also keeps the size within the int that mosquitto_publish takes.
    if (payload.size() > max_payload) return false;
    if (gathering_ && corked_fd_ < 0) {
        // Not a TCP socket (or refused): written as it comes.
        const int fd = mosquitto_socket(session_.get());
        const int on = 1;
        if (fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0) corked_fd_ = fd;
        else gathering_ = false;
    }
    call c(*this);
    // A string_view need not end in a zero byte, and the library wants a C string.
    const std::string t(topic);
    // Counted before the call: a QoS 0 message can be written, and its
    // on_publish come, before mosquitto_publish returns.
    ++held_;
    const int rc = mosquitto_publish(session_.get(), nullptr, t.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    last_out_ = now_();
    if (rc != MOSQ_ERR_SUCCESS) {
        if (held_ > 0) --held_;
        if (connection_error(rc)) after_call(rc);
        return false;
    }
    ++counters_.published;
    return true;
}

// Just a wish: the next publish sets the cork, so a round without one costs no system call.
// send_gathered ends the round and lets the held bytes go.
void mqtt_client::gather_writes() { gathering_ = true; }

void mqtt_client::send_gathered() {
    gathering_ = false;
    if (corked_fd_ < 0) return;
    const int off = 0;
    // The library may have closed it meanwhile: then there is nothing to send.
    if (session_ && mosquitto_socket(session_.get()) == corked_fd_)
        ::setsockopt(corked_fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    corked_fd_ = -1;
}

// False means a bad filter or QoS. While not connected, the filter is just remembered and report
// sends it after the connect; the same holds when the connection is lost during the call, which
// still returns true. A filter given again changes its QoS and is not listed twice.
bool mqtt_client::subscribe(const std::string& topic_filter, int qos) {
    if (mosquitto_sub_topic_check(topic_filter.c_str()) != MOSQ_ERR_SUCCESS || qos < 0 || qos > 2) return false;
    auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                           [&](const subscription& s) { return s.filter == topic_filter; });
    if (it != subscriptions_.end()) {
        it->qos = qos;
    } else {
        subscriptions_.push_back({topic_filter, qos});
    }
    if (state_ == mqtt_state::connected && session_) {
        call c(*this);
        const int rc = mosquitto_subscribe(session_.get(), nullptr, topic_filter.c_str(), qos);
        last_out_ = now_();
        if (connection_error(rc)) after_call(rc);
    }
    return true;
}

// Blocks for up to about timeout while the farewell is said. True means that the will's message,
// if there is one, went out and the connection was closed in time.
bool mqtt_client::stop(std::chrono::milliseconds timeout) {
    send_gathered();
    abandon_attempt();
    bool clean = false;
    if (state_ == mqtt_state::connected && session_ && broken_.empty()) {
        // Callbacks fired while saying goodbye must not end the session under
        // farewell's feet.
        ++depth_;
        clean = farewell(timeout);
        --depth_;
        broken_.clear();
    }
    drop_session();
    failures_ = 0;
    set_state(mqtt_state::stopped, "");
    announce();
    return clean;
}

// A broker discards the will on a proper DISCONNECT, so the same message is published here by hand
// first. Only after its on_publish does the disconnect follow, and then the wait for the library
// to close the socket.
bool mqtt_client::farewell(std::chrono::milliseconds timeout) {
    // Real time, whatever now_ says: this drives the socket itself.
    const auto until = clock::now() + timeout;
    mosquitto* m = session_.get();
    // Without a will there is nothing to wait for, and the first pump_until returns at once.
    stop_said_ = !settings_.will;
    stop_mid_ = -1;
    if (const auto& w = settings_.will) {
        // stop_mid_ is set before the message is written, so its on_publish,
        // which may come inside this call, is recognised.
        if (mosquitto_publish(m, &stop_mid_, w->topic.c_str(), static_cast<int>(w->payload.size()),
                              w->payload.data(), w->qos, w->retain) != MOSQ_ERR_SUCCESS) {
            return false;
        }
    }
    const bool said = pump_until([this] { return stop_said_; }, until);
    stop_mid_ = -1;
    if (!said || mosquitto_disconnect(m) != MOSQ_ERR_SUCCESS) return false;
    return pump_until([m] { return mosquitto_socket(m) < 0; }, until);
}

// Serves the one socket itself, because the owner's loop stands still during stop. When the socket
// closes or a library call fails, done still decides the answer: a closed socket is just what
// farewell's last wait is for.
bool mqtt_client::pump_until(const std::function<bool()>& done, clock::time_point until) {
    mosquitto* m = session_.get();
    while (!done()) {
        const int fd = mosquitto_socket(m);
        if (fd < 0) return done();
        const auto left = std::chrono::duration_cast<milliseconds>(until - clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, static_cast<short>(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0)), 0};
        // The cast cuts to whole milliseconds, so 5.9 ms left becomes 5 and is polled as 6, waking
        // after the deadline and not just before it. The cap keeps a long timeout within poll's
        // int.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX)));
        if (n < 0 && errno != EINTR) return false;
        // After a timeout or a signal, the top of the loop checks done and the time again.
        if (n <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            if (mosquitto_loop_read(m, 1) != MOSQ_ERR_SUCCESS) return done();
        }
        // The read just above may have closed the socket, so it is asked for again before writing.
        if ((p.revents & POLLOUT) && mosquitto_socket(m) >= 0) {
            if (mosquitto_loop_write(m, 1) != MOSQ_ERR_SUCCESS) return done();
        }
    }
    return true;
}

// Runs inside a library call, so it just leaves a note: after_call acts on refused_, report on
// accepted_.
void mqtt_client::on_connect_cb(mosquitto*, void* self, int rc) {
    auto* c = static_cast<mqtt_client*>(self);
    c->wrote_in_read_ = true;  // what was queued while connecting goes now
    if (rc != 0) {
        c->refused_ = rc;
    } else {
        c->accepted_ = true;
    }
}

void mqtt_client::on_publish_cb(mosquitto*, void* self, int mid) {
    auto* c = static_cast<mqtt_client*>(self);
    // A slot freed sends the next queued message; a QoS 2 flow answered.
    c->wrote_in_read_ = true;
    // The farewell message was never counted in held_, so it takes nothing off. Outside farewell
    // stop_mid_ is -1, which matches no message id.
    if (mid == c->stop_mid_) {
        c->stop_said_ = true;
    } else if (c->held_ > 0) {
        --c->held_;
    }
}

void mqtt_client::on_message_cb(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* c = static_cast<mqtt_client*>(self);
    if (msg->qos > 0) c->wrote_in_read_ = true;  // acknowledged from inside the read
    // The library frees msg after the callback, so topic and payload are copied for report to hand
    // out later. The payload goes by length, as it may hold zero bytes, and an empty one is left
    // alone.
    message m{msg->topic, {}, msg->retain};
    if (msg->payloadlen > 0) m.payload.assign(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    c->arrived_.push_back(std::move(m));
}

}  // namespace mqtt
