/*
 * Tells a recording from a raw byte file by its first line, then hands out its chunks one at a
 * time. Both steps read the same stream, so detect has to consume the header before chunk_reader
 * starts.
 */
#include "line/recording_reader.h"

namespace line::recording {

file_kind detect(std::istream& in) {
    const std::string first_line = std::string(header) + '\n';
    std::string head(first_line.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (head == first_line) return file_kind::recording;
    if (head.rfind(header_prefix, 0) == 0) return file_kind::other_version;
    // A file shorter than the header sets failbit, and seekg would then do nothing.
    in.clear();
    in.seekg(0);
    return file_kind::raw;
}

bool chunk_reader::next(chunk& out) {
    while (std::getline(in_, line_)) {
        ++number_;
        // getline reaches eof only when no newline ended the line, so a torn line is dropped even
        // if it would parse.
        if (in_.eof()) {
            warn_("line " + std::to_string(number_) + " is cut short (the recording ended mid-write): skipped");
            return false;
        }
        switch (parse_line(line_, out)) {
            case line_kind::chunk: return true;
            case line_kind::note: break;
            case line_kind::malformed:
                warn_("line " + std::to_string(number_) + " is not a recording line: skipped");
                break;
        }
    }
    return false;
}

}  // namespace line::recording
