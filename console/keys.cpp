// Placeholder until the key decoder lands.
#include "console/keys.h"

namespace pc {
void key_decoder::feed(const std::uint8_t* bytes, std::size_t n, std::uint64_t, std::vector<pc_key>& out) {
    for (std::size_t i = 0; i < n; ++i) out.push_back({bytes[i], 0});
}
void key_decoder::expire(std::uint64_t, std::vector<pc_key>&) {}
}  // namespace pc
