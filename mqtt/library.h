// libmosquitto, and through it the TLS library, loaded only when a client is
// first made: a program that never opens a broker's line maps neither.
#pragma once

#include <optional>
#include <string>

namespace mqtt {

// Why the library cannot be used (its file missing, a symbol absent), saying
// what to install; nullopt once it is loaded. Loads it at the first call.
std::optional<std::string> library_problem();

}  // namespace mqtt
