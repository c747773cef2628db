/*
 * Keeps the latest error text libmosquitto logs on each thread and builds the TLS failure reason
 * from it; keep_library_errors must come before the call whose error is wanted.
 */
#include "mqtt/library_errors.h"

#include <mosquitto.h>

namespace mqtt {

namespace {

thread_local std::string latest;

void on_log(mosquitto*, void*, int level, const char* text) {
    if (level == MOSQ_LOG_ERR && text) latest = text;
}

}  // namespace

void keep_library_errors(mosquitto* session) { mosquitto_log_callback_set(session, on_log); }

std::string take_library_error() {
    std::string e;
    // The swap leaves latest empty, so an old error is not told twice.
    e.swap(latest);
    return e;
}

std::string tls_failure(const std::string& where) {
    std::string why = take_library_error();
    // OpenSSL's "error:0A000086:SSL routines::certificate verify failed": the
    // reason is the last field.
    if (const auto colon = why.rfind(':'); colon != std::string::npos) why.erase(0, colon + 1);
    if (why.empty()) why = "handshake failed";
    return where + ": TLS: " + why;
}

}  // namespace mqtt
