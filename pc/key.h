// A key as the PC's keyboard buffer holds it.
#pragma once

#include <cstdint>

namespace pc {

// ascii 0 means an extended key, identified by its scan code.
struct pc_key {
    std::uint8_t ascii = 0;
    std::uint8_t scan = 0;
    friend bool operator==(const pc_key&, const pc_key&) = default;
};

}  // namespace pc
