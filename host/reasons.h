// Why something failed, kept until the terminal is given back and then
// printed on standard error, since the display covers the terminal meanwhile.
#pragma once

#include <string>
#include <vector>

namespace host {

void keep_reason(std::string reason);
std::vector<std::string> take_reasons();

}  // namespace host
