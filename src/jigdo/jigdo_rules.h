// The jigdo exclude and force lists (POSIX basic regular expressions,
// newline-sensitive, matched anywhere in a host path; the pattern given last
// is tried first) and the label mappings of -jigdo-map.
#pragma once

#include <regex.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvane {

class jigdo_pattern {
public:
    // Compiles the pattern; none when it does not compile.
    static std::unique_ptr<jigdo_pattern> compile(const std::string& text);
    ~jigdo_pattern();
    jigdo_pattern(const jigdo_pattern&) = delete;
    jigdo_pattern& operator=(const jigdo_pattern&) = delete;

    bool matches(const std::string& path) const;
    const std::string& text() const { return text_; }

private:
    jigdo_pattern() = default;
    regex_t compiled_{};
    bool compiled_ok_ = false;
    std::string text_;
};

class jigdo_pattern_list {
public:
    // False when the pattern does not compile.
    bool add(const std::string& text);
    // The most recently added pattern that matches, or none.
    const jigdo_pattern* first_match(const std::string& path) const;
    bool empty() const { return patterns_.empty(); }

private:
    std::vector<std::unique_ptr<jigdo_pattern>> patterns_;   // in the order given
};

struct jigdo_mapping {
    std::string label;
    std::string prefix;
};

// The text L=P: every "=" ends the text there, the label is the text before
// the first "=" and the prefix the text after the last one (a=b=c gives a
// and c).  None without "=" or with an empty label or prefix.
std::optional<jigdo_mapping> parse_jigdo_mapping(const std::string& text);

// The name a file is listed under: the first mapping whose prefix begins the
// mirror name gives "label:" and the rest of the name; without one, the
// mirror name itself.
std::string jigdo_listed_name(const std::vector<jigdo_mapping>& mappings, const std::string& mirror_name);

}  // namespace talvane
