/*
 * Makes plain names from lamp labels, and checks at compile time that the radio paths' lamps
 * exist.
 */
#include "status/lamps.h"

namespace status {

std::string slug(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    for (const char c : label) {
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += c;
        } else if (c == ' ') {
            out += '_';
        }
    }
    return out;
}

}  // namespace status

namespace {
// lamp_index gives -1 for a misspelled label. No lamp report would match that, so the path would
// stay silent without this check.
constexpr bool paths_named_right() {
    for (const auto& p : status::radio_paths)
        if (p.cor < 0 || p.ptt < 0 || p.tot < 0) return false;
    return true;
}
static_assert(paths_named_right(), "a radio path names a lamp the panel does not have");
}  // namespace
