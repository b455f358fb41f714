// The order of names in an HFS catalog: the Macintosh Roman name order,
// which ignores case but not diacritics ("a" and "A" weigh the same, "a" and
// an accented a do not).
#pragma once

#include <cstdint>
#include <string_view>

namespace talvane {

// Negative when a sorts before b, 0 when the two names are the same catalog
// name, positive otherwise: the first byte position whose weights differ
// decides; a name that is a prefix of the other sorts first.
int hfs_compare_names(std::string_view a, std::string_view b);

}  // namespace talvane
