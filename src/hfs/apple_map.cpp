/*
 * Maps the ending of a file name to Finder type and creator codes. Mapping file lines are scanned
 * one at a time and become table entries or replace the default codes. Adding an entry also
 * updates two indexes, by lowered extension and by distinct length, so a lookup probes at most
 * once per length instead of walking the table. Lookups keep state: a hit moves the start of the
 * next search, so with overlapping extensions the order of calls can change the answer.
 */
#include "hfs/apple_map.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/messages.h"
#include "hfs/apple_names.h"

namespace talvane {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// A cursor over a line with the conversions of the scanning format.
class line_scanner {
public:
    explicit line_scanner(std::string_view s) : s_(s) {}
    void skip_space() {
        while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
    }
    // "%s" (or "%*s"): a word of at least one character.
    bool word(std::string* out, std::size_t width = std::string_view::npos) {
        skip_space();
        const std::size_t start = pos_;
        while (pos_ < s_.size() && !is_space(s_[pos_]) && pos_ - start < width) ++pos_;
        if (pos_ == start) return false;
        if (out) out->assign(s_.substr(start, pos_ - start));
        return true;
    }
    // "%c": the next character, white space included.
    bool character(char& c) {
        if (pos_ >= s_.size()) return false;
        c = s_[pos_++];
        return true;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

// The line .txt Text 'ttxt' 'TEXT' gives creator ttxt and type TEXT. Codes are read character by
// character, so blanks inside them count. On -1 the output fields may be partly filled.
int parse_map_line(std::string_view line, std::string& extension, char creator[4], char type[4]) {
    const std::size_t nul = line.find('\0');
    if (nul != std::string_view::npos) line = line.substr(0, nul);
    std::size_t first = 0;
    while (first < line.size() && is_space(line[first])) ++first;
    if (first == line.size() || line[first] == '#') return 0;

    line_scanner in(line);
    if (!in.word(&extension)) return -1;
    if (!in.word(nullptr)) return -1;      // the description word
    // Any character but white space serves as a quote; the width of 1 leaves the code behind it
    // for the reads below.
    if (!in.word(nullptr, 1)) return -1;   // opening quote
    for (int i = 0; i < 4; ++i)
        if (!in.character(creator[i])) return -1;
    if (!in.word(nullptr, 1)) return -1;   // closing quote
    if (!in.word(nullptr, 1)) return -1;   // opening quote
    for (int i = 0; i < 4; ++i)
        if (!in.character(type[i])) return -1;
    return 1;   // the closing quote is not required
}

void type_map::set_defaults(std::string_view type, std::string_view creator) {
    default_entry.extension = "*";
    set_finder_code(default_entry.type, type);
    set_finder_code(default_entry.creator, creator);
    default_entry.finder_flags = 0;
}

void type_map::add(type_map_entry entry) {
    const std::size_t index = entries_.size();
    const std::size_t length = entry.extension.size();
    if (entries_.empty() || length < shortest_) shortest_ = length;
    // Indexes are appended in rising order, so each list stays sorted, as the binary search in
    // lookup needs.
    by_extension_[lowered(entry.extension)].push_back(index);
    auto at = std::lower_bound(lengths_.begin(), lengths_.end(), length);
    if (at == lengths_.end() || *at != length) lengths_.insert(at, length);
    entries_.push_back(std::move(entry));
}

void type_map::clear() {
    entries_.clear();
    by_extension_.clear();
    lengths_.clear();
    shortest_ = 0;
    // An index left over from a larger table would make the rank computed in lookup wrap. The
    // default entry is not cleared.
    last_ = 0;
}

const type_map_entry& type_map::lookup(std::string_view name) {
    if (entries_.empty() || name.size() < shortest_) return default_entry;
    const std::size_t n = entries_.size();
    // No index or rank reaches n, so it stands for nothing found.
    std::size_t best = n;
    std::size_t best_rank = n;
    const std::string low = lowered(name);
    for (std::size_t length : lengths_) {
        if (length > low.size()) break;
        auto it = by_extension_.find(low.substr(low.size() - length));
        if (it == by_extension_.end()) continue;
        const std::vector<std::size_t>& list = it->second;
        auto next = std::lower_bound(list.begin(), list.end(), last_);
        const std::size_t candidate = next != list.end() ? *next : list.front();
        // Distance from the last hit, going forwards and around: with 5 entries and the last hit
        // at 3, entry 4 has rank 1 and entry 1 has rank 3, so entry 4 wins. A longer extension
        // gets no preference.
        const std::size_t rank = (candidate + n - last_) % n;
        if (rank < best_rank) {
            best_rank = rank;
            best = candidate;
        }
    }
    // A miss leaves the starting point where it was.
    if (best == n) return default_entry;
    last_ = best;
    return entries_[best];
}

bool read_map_file(const std::string& path, type_map& map) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
    if (!file) return false;
    char line[512];
    while (std::fgets(line, sizeof line, file.get())) {
        std::string extension;
        char creator[4], type[4];
        const int scanned = parse_map_line(std::string_view(line, std::strlen(line)), extension, creator, type);
        if (scanned == 0) continue;
        if (scanned < 0) {
            message("error scanning afpfile %s - continuing", path.c_str());
            continue;
        }
        type_map_entry e;
        e.extension = extension;
        std::memcpy(e.type, type, 4);
        std::memcpy(e.creator, creator, 4);
        // A later * line replaces an earlier one. Just the four code characters are copied, so the
        // terminators and the default's Finder flags stay.
        if (extension == "*") {
            std::memcpy(map.default_entry.type, type, 4);
            std::memcpy(map.default_entry.creator, creator, 4);
        } else {
            map.add(std::move(e));
        }
    }
    return true;
}

}  // namespace talvane
