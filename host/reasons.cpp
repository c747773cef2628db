#include "host/reasons.h"

#include <algorithm>

namespace host {
namespace {

std::vector<std::string>& kept() {
    static std::vector<std::string> list;
    return list;
}

}  // namespace

void keep_reason(std::string reason) {
    // A failure retried in a loop would otherwise fill standard error.
    auto& list = kept();
    if (std::find(list.begin(), list.end(), reason) == list.end()) list.push_back(std::move(reason));
}

std::vector<std::string> take_reasons() {
    std::vector<std::string> out;
    out.swap(kept());
    return out;
}

}  // namespace host
