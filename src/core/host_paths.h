// The two halves of a host path as the shell's dirname and basename give
// them: the directory ("." for a bare name, "/" at the root) and the leaf.
#pragma once

#include <string>

namespace talvane {

inline std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

inline std::string leaf_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace talvane
