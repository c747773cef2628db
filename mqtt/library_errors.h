// What libmosquitto logs as an error, kept for the reason shown to the user:
// its return codes alone say "A TLS error occurred." where the log says which
// (an untrusted certificate, a name mismatch...). The log comes on the thread
// that called into the library, so each thread keeps its own.
#pragma once

#include <string>

struct mosquitto;

namespace mqtt {

void keep_library_errors(mosquitto* session);
// The latest error logged on this thread since the last take, or "".
std::string take_library_error();
// "where: TLS: why", from what the library logged on this thread.
std::string tls_failure(const std::string& where);

}  // namespace mqtt
