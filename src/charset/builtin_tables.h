// The built-in code pages as byte -> Unicode maps (generated data).
#pragma once

#include <cstdint>

namespace talvane {

constexpr int BUILTIN_CHARSET_COUNT = 37;

struct builtin_charset {
    const char* name;
    uint16_t map[256];   // 0 = undefined (except for byte 0)
};

// In registration order.
extern const builtin_charset builtin_charsets[BUILTIN_CHARSET_COUNT];

}  // namespace talvane
