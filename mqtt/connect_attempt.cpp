/*
 * Runs mosquitto_connect on a detached thread and hands its outcome to the loop. launch moves the
 * session into the thread, finish posts the result, and the posted task calls done unless abandon
 * came first. One mutex guards over_, done_ and post_ once the thread runs, and the shared_ptr
 * held by the thread and by the task keeps them alive after the owner lets go.
 */
#include "mqtt/connect_attempt.h"

#include "mqtt/library_errors.h"

#include <mosquitto.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace mqtt {

namespace {

std::atomic<int> helpers{0};

std::string connect_error(const std::string& host, std::uint16_t port, int rc, int err) {
    const std::string where = host + ":" + std::to_string(port);
    if (rc == MOSQ_ERR_ERRNO) return where + ": " + std::generic_category().message(err);
    if (rc == MOSQ_ERR_EAI) return where + ": name not found";
    if (rc == MOSQ_ERR_TLS) return tls_failure(where);
    return where + ": " + mosquitto_strerror(rc);
}

}  // namespace

void mosquitto_deleter::operator()(mosquitto* m) const { mosquitto_destroy(m); }

std::shared_ptr<connect_attempt> connect_attempt::launch(mosquitto_ptr session, std::string host, std::uint16_t port,
                                                         int keep_alive, std::function<void(task)> post,
                                                         done_fn done) {
    auto a = std::make_shared<connect_attempt>();
    a->done_ = std::move(done);
    a->post_ = std::move(post);
    // Counted before the thread exists, so that the thread's own decrement cannot come first;
    // taken back if std::thread throws.
    ++helpers;
    try {
        start_thread(a, std::move(session), std::move(host), port, keep_alive);
    } catch (const std::system_error&) {
        --helpers;
        return nullptr;
    }
    return a;
}

void connect_attempt::start_thread(const std::shared_ptr<connect_attempt>& a, mosquitto_ptr session, std::string host,
                                   std::uint16_t port, int keep_alive) {
    std::thread([a, s = std::move(session), host = std::move(host), port, keep_alive]() mutable {
        errno = 0;
        take_library_error();
        const int rc = mosquitto_connect(s.get(), host.c_str(), port, keep_alive);
        const int err = errno;
        outcome o;
        if (rc == MOSQ_ERR_SUCCESS) {
            o.session = std::move(s);
        } else {
            o.error = connect_error(host, port, rc, err);
        }
        finish(a, std::move(o));
        // After a failed connect s still owns the session, which is freed before the count drops;
        // after a good one s is already null.
        s.reset();
        --helpers;
    }).detach();
}

void connect_attempt::finish(const std::shared_ptr<connect_attempt>& self, outcome o) {
    std::lock_guard lock(self->m_);
    if (self->over_) return;  // o and its session die here, on this thread
    // Holding the lock keeps abandon from returning, and so the owner from
    // tearing down the loop behind post, while post runs.
    auto shared = std::make_shared<outcome>(std::move(o));
    // The task takes the same mutex, so a post that ran it inline would deadlock. outcome cannot
    // be copied and std::function needs a copyable callable, hence the shared_ptr.
    self->post_([self, shared] {
        done_fn done;
        {
            std::lock_guard inner(self->m_);
            if (self->over_) return;
            self->over_ = true;
            // Moved out and called with the lock released, so done may itself call abandon.
            done = std::move(self->done_);
        }
        done(std::move(*shared));
    });
}

void connect_attempt::abandon() {
    std::lock_guard lock(m_);
    over_ = true;
    // Whatever the owner's callables hold is let go here, on its thread.
    done_ = nullptr;
    post_ = nullptr;
}

int connect_attempt::running() { return helpers.load(); }

}  // namespace mqtt
