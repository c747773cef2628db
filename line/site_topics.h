// The wire format's names, shared by the bridge that publishes a site and
// the viewers that follow it: what a site may be called and its topics.
#pragma once

#include <string>
#include <string_view>

namespace line {

// 1 to 64 letters, digits, '-' and '_': one topic level, no wildcard, and
// the same in a client id and a metric label.
bool valid_site(std::string_view site);

struct site_topics {
    explicit site_topics(std::string s) : site(std::move(s)), prefix("vexmon/" + site) {}
    std::string site;
    std::string prefix;  // vexmon/SITE
    // "online" or "offline", retained; the bridge's will says the second.
    std::string availability() const { return prefix + "/availability"; }
    // The line's bytes as they came, and the panel as it stands, retained.
    std::string raw() const { return prefix + "/raw"; }
    std::string panel() const { return prefix + "/panel"; }
};

}  // namespace line
