/*
 * Checks a site's name against a length limit and an ASCII-only set, which keeps out '/', '+' and
 * '#'.
 */
#include "line/site_topics.h"

#include <algorithm>

namespace line {

bool valid_site(std::string_view site) {
    if (site.empty() || site.size() > 64) return false;
    return std::all_of(site.begin(), site.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace line
