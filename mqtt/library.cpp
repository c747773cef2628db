// The library's functions this program calls, each forwarding to the one in
// the library loaded at its first use. The name loaded is the soname the
// build linked against (VEXMON_MOSQUITTO_SONAME). Without the library every
// call fails as the library's own would, and library_problem() says why.
#include "mqtt/library.h"

#include <dlfcn.h>
#include <mosquitto.h>

#include <cerrno>
#include <mutex>

namespace mqtt {
namespace {

// The result of the one load attempt: a handle, or a null handle with problem saying what to
// install.
struct loaded {
    void* handle = nullptr;
    std::string problem;
};

// The static's initialiser runs once even when several threads arrive together; the others wait
// for it. A failed load is kept as well, so a package installed later is noticed only after the
// program restarts.
const loaded& library() {
    static const loaded lib = [] {
        loaded l;
        // RTLD_NOW binds the library's functions here, so an unresolved one shows as a load
        // failure and not in the middle of a later call. RTLD_LOCAL keeps its symbols from serving
        // objects loaded afterwards.
        l.handle = ::dlopen(VEXMON_MOSQUITTO_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!l.handle) {
            const char* why = ::dlerror();
            l.problem = std::string("cannot load the MQTT library ") + VEXMON_MOSQUITTO_SONAME + " (" +
                        (why ? why : "not found") + "): install the package " VEXMON_MOSQUITTO_PACKAGE;
        }
        return l;
    }();
    return lib;
}

// Guards missing_symbol: a forwarder may resolve on a connect's helper thread while the loop's
// thread asks library_problem.
std::mutex problem_lock;
std::string missing_symbol;

// Looks name up through the library's own handle, so it finds the library's function and not the
// forwarder of the same name below. F is the function type declared in mosquitto.h. Null means
// that the library did not load or lacks the symbol, and the forwarder then answers with its
// fallback.
template <typename F>
F* resolve(const char* name) {
    const loaded& l = library();
    if (!l.handle) return nullptr;
    auto* f = reinterpret_cast<F*>(::dlsym(l.handle, name));
    if (!f) {
        std::lock_guard lock(problem_lock);
        // A later missing name replaces an earlier one, so one is reported at a time.
        missing_symbol = std::string(VEXMON_MOSQUITTO_SONAME " has no ") + name +
                         ": install the version of " VEXMON_MOSQUITTO_PACKAGE " this program was built with";
    }
    return f;
}

}  // namespace

// A failed load is reported first. A missing symbol is known only once its forwarder has been
// called, so nullopt here can become a message later on.
std::optional<std::string> library_problem() {
    const loaded& l = library();
    if (!l.handle) return l.problem;
    std::lock_guard lock(problem_lock);
    if (!missing_symbol.empty()) return missing_symbol;
    return std::nullopt;
}

}  // namespace mqtt

// Each resolved once, on whichever thread calls it first.
#define VEXMON_FORWARD(ret, name, params, args, fallback)                    \
    extern "C" ret name params {                                              \
        static auto* const f = mqtt::resolve<decltype(name)>(#name);          \
        if (!f) return fallback;                                              \
        return f args;                                                        \
    }
// With no value to return, a call whose function is missing simply does nothing.
#define VEXMON_FORWARD_VOID(name, params, args)                               \
    extern "C" void name params {                                             \
        static auto* const f = mqtt::resolve<decltype(name)>(#name);          \
        if (f) f args;                                                        \
    }

namespace {
using connect_fn = void (*)(mosquitto*, void*, int);
using publish_fn = void (*)(mosquitto*, void*, int);
using message_fn = void (*)(mosquitto*, void*, const mosquitto_message*);
using log_fn = void (*)(mosquitto*, void*, int, const char*);
using subscribe_fn = void (*)(mosquitto*, void*, int, int, const int*);
using password_fn = int (*)(char*, int, int, void*);

// mosquitto_new reports failure through errno, so this sets it too. If the library loads but lacks
// only mosquitto_new, the first mqtt_client::launch passes library_problem, gets null here and
// shows the ELIBACC text; the next attempt names the missing symbol.
mosquitto* no_session() {
    errno = ELIBACC;
    return nullptr;
}
}  // namespace

// The fallbacks fit what callers test for: setup calls such as mosquitto_tls_set answer
// MOSQ_ERR_NOT_SUPPORTED, reads, writes, publishes and subscribes answer MOSQ_ERR_NO_CONN, which
// mqtt_client takes for a lost connection, and mosquitto_socket answers -1, no socket.
VEXMON_FORWARD(int, mosquitto_lib_init, (void), (), MOSQ_ERR_NOT_SUPPORTED)
VEXMON_FORWARD(mosquitto*, mosquitto_new, (const char* id, bool clean_start, void* obj), (id, clean_start, obj),
               no_session())
VEXMON_FORWARD_VOID(mosquitto_destroy, (mosquitto * m), (m))
VEXMON_FORWARD(int, mosquitto_will_set,
               (mosquitto * m, const char* topic, int len, const void* payload, int qos, bool retain),
               (m, topic, len, payload, qos, retain), MOSQ_ERR_NOT_SUPPORTED)
VEXMON_FORWARD(int, mosquitto_username_pw_set, (mosquitto * m, const char* user, const char* password),
               (m, user, password), MOSQ_ERR_NOT_SUPPORTED)
VEXMON_FORWARD(int, mosquitto_connect, (mosquitto * m, const char* host, int port, int keepalive),
               (m, host, port, keepalive), MOSQ_ERR_NOT_SUPPORTED)
VEXMON_FORWARD(int, mosquitto_disconnect, (mosquitto * m), (m), MOSQ_ERR_NO_CONN)
VEXMON_FORWARD(int, mosquitto_publish,
               (mosquitto * m, int* mid, const char* topic, int len, const void* payload, int qos, bool retain),
               (m, mid, topic, len, payload, qos, retain), MOSQ_ERR_NO_CONN)
VEXMON_FORWARD(int, mosquitto_subscribe, (mosquitto * m, int* mid, const char* sub, int qos), (m, mid, sub, qos),
               MOSQ_ERR_NO_CONN)
VEXMON_FORWARD(int, mosquitto_loop_read, (mosquitto * m, int max_packets), (m, max_packets), MOSQ_ERR_NO_CONN)
VEXMON_FORWARD(int, mosquitto_loop_write, (mosquitto * m, int max_packets), (m, max_packets), MOSQ_ERR_NO_CONN)
VEXMON_FORWARD(int, mosquitto_loop_misc, (mosquitto * m), (m), MOSQ_ERR_NO_CONN)
VEXMON_FORWARD(int, mosquitto_loop_start, (mosquitto * m), (m), MOSQ_ERR_NOT_SUPPORTED)
VEXMON_FORWARD(int, mosquitto_loop_stop, (mosquitto * m, bool force), (m, force), MOSQ_ERR_NOT_SUPPORTED)
VEXMON_FORWARD(int, mosquitto_socket, (mosquitto * m), (m), -1)
VEXMON_FORWARD(bool, mosquitto_want_write, (mosquitto * m), (m), false)
VEXMON_FORWARD(int, mosquitto_int_option, (mosquitto * m, enum mosq_opt_t option, int value), (m, option, value),
               MOSQ_ERR_NOT_SUPPORTED)
VEXMON_FORWARD_VOID(mosquitto_user_data_set, (mosquitto * m, void* obj), (m, obj))
VEXMON_FORWARD(int, mosquitto_tls_set,
               (mosquitto * m, const char* cafile, const char* capath, const char* certfile, const char* keyfile,
                password_fn pw_callback),
               (m, cafile, capath, certfile, keyfile, pw_callback), MOSQ_ERR_NOT_SUPPORTED)
VEXMON_FORWARD_VOID(mosquitto_connect_callback_set, (mosquitto * m, connect_fn cb), (m, cb))
VEXMON_FORWARD_VOID(mosquitto_publish_callback_set, (mosquitto * m, publish_fn cb), (m, cb))
VEXMON_FORWARD_VOID(mosquitto_message_callback_set, (mosquitto * m, message_fn cb), (m, cb))
VEXMON_FORWARD_VOID(mosquitto_subscribe_callback_set, (mosquitto * m, subscribe_fn cb), (m, cb))
VEXMON_FORWARD_VOID(mosquitto_log_callback_set, (mosquitto * m, log_fn cb), (m, cb))
VEXMON_FORWARD(int, mosquitto_sub_topic_check, (const char* topic), (topic), MOSQ_ERR_NOT_SUPPORTED)
VEXMON_FORWARD(const char*, mosquitto_strerror, (int rc), (rc), "the MQTT library is not loaded")
