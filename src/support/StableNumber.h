#pragma once
// A number for a name that stays the same across runs (and X server restarts, where ids and
// atoms change): the 32-bit FNV-1a hash of the text, never 0, so it can stand where 0 means none.

#include <cstdint>
#include <string_view>

namespace panecast {

inline std::uint32_t stableNumber(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash == 0 ? 1 : hash;
}

}  // namespace panecast
