// The files of the bridge's web page (vexbridge/web/), built into the
// program so that it serves them without reading any file at run time.
#pragma once

#include <string_view>

namespace vexbridge::web {

struct web_asset {
    std::string_view path;  // as requested: "/", "/panel.js"...
    const char* type;       // its Content-Type
    std::string_view body;
};

// nullptr for a path that is none of them.
const web_asset* asset(std::string_view path);
std::string_view asset_body(std::string_view path);

}  // namespace vexbridge::web
