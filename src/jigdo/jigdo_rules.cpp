/*
 * Turns option text into match rules: patterns are compiled once and kept in a list that is
 * searched from the newest back, while label mappings are split at their equals signs and searched
 * from the oldest forward. Unusable text is turned down on entry, so lookups meet only usable
 * rules.
 */
#include "jigdo/jigdo_rules.h"

namespace talvane {

std::unique_ptr<jigdo_pattern> jigdo_pattern::compile(const std::string& text) {
    std::unique_ptr<jigdo_pattern> p(new jigdo_pattern);
    if (regcomp(&p->compiled_, text.c_str(), REG_NEWLINE | REG_NOSUB) != 0) return nullptr;
    // Set only after regcomp succeeded: the destructor relies on it, since a failed compilation
    // leaves nothing that may go to regfree.
    p->compiled_ok_ = true;
    p->text_ = text;
    return p;
}

jigdo_pattern::~jigdo_pattern() {
    if (compiled_ok_) regfree(&compiled_);
}

bool jigdo_pattern::matches(const std::string& path) const {
    return regexec(&compiled_, path.c_str(), 0, nullptr, 0) == 0;
}

bool jigdo_pattern_list::add(const std::string& text) {
    std::unique_ptr<jigdo_pattern> p = jigdo_pattern::compile(text);
    if (!p) return false;
    patterns_.push_back(std::move(p));
    return true;
}

const jigdo_pattern* jigdo_pattern_list::first_match(const std::string& path) const {
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it)
        if ((*it)->matches(path)) return it->get();
    return nullptr;
}

std::optional<jigdo_mapping> parse_jigdo_mapping(const std::string& text) {
    std::size_t first = text.find('=');
    if (first == std::string::npos) return std::nullopt;
    std::size_t last = text.rfind('=');
    jigdo_mapping m{text.substr(0, first), text.substr(last + 1)};
    if (m.label.empty() || m.prefix.empty()) return std::nullopt;
    return m;
}

std::string jigdo_listed_name(const std::vector<jigdo_mapping>& mappings, const std::string& mirror_name) {
    // The first hit wins, so order matters: with A=/srv/ given before B=/srv/x/, the name /srv/x/f
    // becomes A:x/f.
    for (const jigdo_mapping& m : mappings)
        if (mirror_name.compare(0, m.prefix.size(), m.prefix) == 0)
            return m.label + ":" + mirror_name.substr(m.prefix.size());
    return mirror_name;
}

}  // namespace talvane
