// Reading a recording back: what kind of file it is, then its chunks.
#pragma once

#include <functional>
#include <istream>
#include <string>

#include "line/recorder.h"

namespace line::recording {

enum class file_kind { raw, recording, other_version };
// Looks at the start of the file: a recording's header is consumed, a raw
// file is left at its first byte.
file_kind detect(std::istream& in);

// The chunks of a recording after its header, skipping notes; a malformed
// line, and a last line that a crash tore (no newline), is skipped with a
// warning naming its line number.
class chunk_reader {
public:
    using warn_fn = std::function<void(const std::string&)>;
    chunk_reader(std::istream& in, warn_fn warn) : in_(in), warn_(std::move(warn)) {}
    bool next(chunk& out);

private:
    std::istream& in_;
    warn_fn warn_;
    std::string line_;
    long number_ = 1;  // the header was line 1
};

}  // namespace line::recording
