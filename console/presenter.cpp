// Placeholder until the presenter lands.
#include "console/presenter.h"

namespace pc {
std::unique_ptr<presenter> presenter::start(int, std::string& error) {
    error = "no terminal presenter in this build";
    return nullptr;
}
}  // namespace pc
