// Hide, exclude and sort rules.
#include "tree/rules.h"

#include <fnmatch.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/line_reader.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "tree/rules_state.h"

namespace talvane {

namespace {

// A pattern without special characters matches exactly its own text.
bool is_literal(const std::string& p) { return p.find_first_of("*?[\\") == std::string::npos; }

// FNM_PATHNAME keeps wildcards from matching a slash, so "*.o" matches "a.o" but not "src/a.o". A
// leading dot gets no special treatment: "*" matches ".profile" too. An error from fnmatch is
// nonzero as well and counts as no match.
bool pattern_matches(const std::string& pattern, const std::string& text) {
    return fnmatch(pattern.c_str(), text.c_str(), FNM_PATHNAME) == 0;
}

bool valid_list(int list) { return list >= 0 && list < MATCH_LIST_COUNT; }

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Decimal number: leading white space, an optional sign, digits; stops at
// the first other character.  Values beyond 32 bits saturate.
int32_t parse_weight(const char* p) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    // Only one sign is read: "--5" stops at the second one and gives 0.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        // Once v passes 2147483648 further digits are skipped but not added, so v stays below
        // 2147483649 * 10 and cannot overflow 64 bits. "99999999999" stops growing at 9999999999
        // and is then cut to INT32_MAX.
        if (v <= 2147483648LL) v = v * 10 + (*p - '0');
        ++p;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

// The names are indexed by list number, so their order must follow the MATCH_ constants. The text
// is static and needs no release.
const char* match_list_name(int list) {
    static const char* const names[MATCH_LIST_COUNT] = {"excluded", "excluded ISO-9660", "excluded Joliet",
                                                        "hidden attribute ISO-9660", "excluded HFS"};
    return valid_list(list) ? names[list] : "";
}

// Literals are kept apart so that match_text finds them with one lookup and runs fnmatch only for
// real wildcards. The count also rises for a repeated pattern; it is used only to tell an empty
// list from a filled one.
void add_match_pattern(run_context& ctx, const std::string& pattern, int list) {
    if (!valid_list(list)) return;
    match_list& m = ctx.state<rules_state>().lists[list];
    if (is_literal(pattern))
        m.literals.insert(pattern);
    else
        m.wildcards.push_back(pattern);
    ++m.count;
}

result<> add_match_file(run_context& ctx, const std::string& file, int list) {
    file_ptr f(std::fopen(file.c_str(), "r"));
    if (!f) return plain_failure(1, "Can't open %s file list %s\n", match_list_name(list), file.c_str());
    line_reader lines(f.get(), RULE_LINE_PIECE);
    add_match_lines(ctx, lines, list);
    return {};
}

void add_match_lines(run_context& ctx, line_reader& lines, int list) {
    std::string piece;
    while (lines.next_piece(piece)) {
        std::string_view line = up_to_nul(piece);
        // Only the line feed goes: trailing blanks or a carriage return stay part of the pattern.
        // An empty line becomes a literal that matches only empty text, and it still counts as a
        // pattern.
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        add_match_pattern(ctx, std::string(line), list);
    }
}

bool match_text(const run_context& ctx, const std::string& text, int list) {
    if (!valid_list(list)) return false;
    const match_list& m = ctx.state<rules_state>().lists[list];
    if (m.count == 0) return false;
    if (m.literals.count(text)) return true;
    for (const std::string& p : m.wildcards)
        if (pattern_matches(p, text)) return true;
    return false;
}

bool match_name_or_path(const run_context& ctx, const std::string& name, const std::string& path, int list) {
    return match_text(ctx, name, list) || match_text(ctx, path, list);
}

bool has_patterns(const run_context& ctx, int list) { return valid_list(list) && ctx.state<rules_state>().lists[list].count != 0; }

void release_match_list(run_context& ctx, int list) {
    if (valid_list(list)) ctx.state<rules_state>().lists[list] = match_list{};
}

void add_sort_rule(run_context& ctx, const std::string& pattern, int32_t weight) {
    sort_rule_list& s = ctx.state<rules_state>().sort;
    // No stored weight is INT32_MIN: -2147483648 in a sort file becomes -2147483647.
    if (weight == INT32_MIN) weight = INT32_MIN + 1;
    // The index doubles as the rule's age, which sort_weight_of compares, so rules may only be
    // appended. A repeated literal overwrites its entry, leaving the newest.
    const std::size_t index = s.rules.size();
    s.rules.push_back(sort_rule{pattern, weight});
    if (is_literal(pattern))
        s.literal_newest[pattern] = index;
    else
        s.wildcard_rules.push_back(index);
}

result<> read_sort_file(run_context& ctx, const std::string& file) {
    file_ptr f(std::fopen(file.c_str(), "r"));
    if (!f) return plain_failure(1, "Can't open hidden/exclude file list %s\n", file.c_str());
    line_reader lines(f.get(), RULE_LINE_PIECE);
    add_sort_lines(ctx, lines);
    return {};
}

void add_sort_lines(run_context& ctx, line_reader& lines) {
    std::string piece;
    while (lines.next_piece(piece)) {
        piece.resize(up_to_nul(piece).size());
        const char* line = piece.c_str();
        // The separator is the last blank or tab of the line.
        const char* blank = std::strrchr(line, ' ');
        const char* tab = std::strrchr(line, '\t');
        // Splitting at the last separator lets patterns hold blanks: "my file.bin 20" gives "my
        // file.bin" with weight 20. A line feed left at the end just stops the number.
        const char* sep = blank;
        if (!sep || (tab && tab > sep)) sep = tab;
        if (!sep) {
            message("Incorrect sort file format\n\t%s", line);
            continue;
        }
        add_sort_rule(ctx, std::string(line, static_cast<std::size_t>(sep - line)), parse_weight(sep + 1));
    }
}

int32_t sort_weight_of(const run_context& ctx, const std::string& path, int32_t default_weight) {
    const sort_rule_list& s = ctx.state<rules_state>().sort;
    if (s.rules.empty()) return default_weight;
    // The newest literal rule for this exact path, if any; a newer wildcard
    // rule that matches takes precedence over it.
    bool have_literal = false;
    std::size_t literal = 0;
    auto it = s.literal_newest.find(path);
    if (it != s.literal_newest.end()) {
        have_literal = true;
        literal = it->second;
    }
    for (auto w = s.wildcard_rules.rbegin(); w != s.wildcard_rules.rend(); ++w) {
        // Indexes fall from here on, so no remaining wildcard can be newer than the literal. With
        // rules 0 "*.bin" 5 and 1 "a.bin" 10, the path "a.bin" breaks at 0 and gets 10; a later
        // rule 2 "a*" 20 would win with 20.
        if (have_literal && *w < literal) break;
        if (pattern_matches(s.rules[*w].pattern, path)) return s.rules[*w].weight;
    }
    return have_literal ? s.rules[literal].weight : default_weight;
}

void release_sort_rules(run_context& ctx) { ctx.state<rules_state>().sort = sort_rule_list{}; }

result<> load_rules(run_context& ctx) {
    if (ctx.state<rules_state>().loaded) return {};
    // Set before anything is read, so a further call never enters the patterns twice, even after a
    // failure.
    ctx.state<rules_state>().loaded = true;
    const settings& o = ctx.opts;
    const struct {
        const std::vector<std::string>& patterns;
        const std::vector<std::string>& files;
        int list;
    } sources[] = {
        {o.exclude_patterns, o.exclude_list_files, MATCH_EXCLUDE},
        {o.hide_patterns, o.hide_list_files, MATCH_HIDE_ISO},
        {o.hide_joliet_patterns, o.hide_joliet_list_files, MATCH_HIDE_JOLIET},
        {o.hidden_patterns, o.hidden_list_files, MATCH_HIDDEN_ATTRIBUTE},
        {o.hide_hfs_patterns, o.hide_hfs_list_files, MATCH_HIDE_HFS},
    };
    for (const auto& src : sources) {
        for (const std::string& p : src.patterns) add_match_pattern(ctx, p, src.list);
        for (const std::string& f : src.files) TALVANE_TRY(add_match_file(ctx, f, src.list));
    }
    if (!o.sort_file.empty()) TALVANE_TRY(read_sort_file(ctx, o.sort_file));
    return {};
}

// The loaded flag stays set, so load_rules does not fill the lists again afterwards.
void release_all_rules(run_context& ctx) {
    for (int i = 0; i < MATCH_LIST_COUNT; ++i) release_match_list(ctx, i);
    release_sort_rules(ctx);
}

}  // namespace talvane
