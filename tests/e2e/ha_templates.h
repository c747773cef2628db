// Home Assistant's reading of discovery configs, for tests: templates
// rendered by Jinja2 itself with value and value_json, as Home Assistant
// renders them, and an entity's availability worked out from retained
// messages alone.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/e2e_program.h"

namespace e2e {

// Each (template, payload) rendered; "!error: ..." where Jinja2 refused.
inline std::vector<std::string> render_templates(const std::vector<std::pair<std::string, std::string>>& items) {
    static const char* script = R"(import json, sys
import jinja2.sandbox
env = jinja2.sandbox.SandboxedEnvironment()
out = []
for tpl, payload in json.load(open(sys.argv[1])):
    values = {'value': payload}
    try:
        values['value_json'] = json.loads(payload)
    except ValueError:
        pass
    try:
        out.append(env.from_string(tpl).render(**values))
    except Exception as e:
        out.append('!error: ' + str(e))
json.dump(out, sys.stdout)
)";
    const std::string dir = make_temp_dir();
    std::ofstream(dir + "/render.py") << script;
    std::ofstream(dir + "/in.json") << nlohmann::json(items).dump();
    const std::string cmd = "/usr/bin/python3 " + dir + "/render.py " + dir + "/in.json";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("python3");
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    const int rc = ::pclose(p);
    std::filesystem::remove_all(dir);
    const auto out = nlohmann::json::parse(text, nullptr, false);
    if (rc != 0 || !out.is_array() || out.size() != items.size())
        throw std::runtime_error("rendering the templates failed: " + text);
    return out.get<std::vector<std::string>>();
}

// Whether each config's entity is available, given the retained messages:
// every topic of an availability list (availability_mode "all") or the one
// availability_topic must say payload_available.
inline std::map<std::string, bool> availability(const std::map<std::string, nlohmann::json>& configs,
                                                const std::map<std::string, std::string>& retained) {
    struct check {
        std::string config;
        std::string topic;
        std::string tpl;
        std::string want;
    };
    std::vector<check> checks;
    for (const auto& [topic, c] : configs) {
        if (c.contains("availability")) {
            if (c.value("availability_mode", "latest") != "all") throw std::runtime_error(topic + ": not mode all");
            for (const auto& a : c["availability"])
                checks.push_back({topic, a.value("topic", ""), a.value("value_template", ""),
                                  a.value("payload_available", "online")});
        } else {
            checks.push_back({topic, c.value("availability_topic", ""), "", c.value("payload_available", "online")});
        }
    }
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& k : checks) {
        const auto it = retained.find(k.topic);
        items.push_back({k.tpl.empty() ? "{{ value }}" : k.tpl, it == retained.end() ? "" : it->second});
    }
    const auto rendered = render_templates(items);
    std::map<std::string, bool> out;
    for (const auto& [topic, c] : configs) out[topic] = true;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const bool has = retained.count(checks[i].topic) != 0;
        if (!has || rendered[i] != checks[i].want) out[checks[i].config] = false;
    }
    return out;
}

}  // namespace e2e
