// A secret kept in a file, such as a broker's password: only a regular file
// that no one but its owner can read is taken.
#pragma once

#include <string>

namespace line {

// Where the file comes from, which decides what "no one else can read it" looks like.
enum class secret_source {
    file,        // named by the user: mode 0600 or stricter
    credential,  // put by systemd in $CREDENTIALS_DIRECTORY
};

// True with the file's first line, without its line end; false with the
// reason (naming the file as `what`, e.g. "the MQTT password file") when it
// cannot be read or others could read it.
bool read_secret_file(const std::string& path, const std::string& what, std::string& secret, std::string& reason,
                      secret_source source = secret_source::file);

}  // namespace line
