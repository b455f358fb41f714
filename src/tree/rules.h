// Hide, exclude and sort rules: five lists of shell patterns (matched with
// the pathname rule, on the name and on the full host path) and the sort
// rules that give data placement weights (the rule read last is tried
// first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/failure.h"
#include "tree/rules_state.h"

namespace talvane {

struct run_context;
class line_reader;

// List and sort files are read in pieces of at most this many bytes.
constexpr std::size_t RULE_LINE_PIECE = 4095;

// Name of a list in messages ("excluded", "excluded ISO-9660", ...).
const char* match_list_name(int list);

// Adds one pattern; list numbers outside 0..4 are ignored.
void add_match_pattern(run_context& ctx, const std::string& pattern, int list);
// Adds every line of a list file; fails ("Can't open ... file list ...")
// when it cannot be opened.
result<> add_match_file(run_context& ctx, const std::string& file, int list);
// Adds every line of a list's text (one trailing line feed removed); never
// fails.
void add_match_lines(run_context& ctx, line_reader& lines, int list);
// True when a pattern of the list matches the whole text.
bool match_text(const run_context& ctx, const std::string& text, int list);
// True when the name or the path matches.
bool match_name_or_path(const run_context& ctx, const std::string& name, const std::string& path, int list);
bool has_patterns(const run_context& ctx, int list);
void release_match_list(run_context& ctx, int list);

void add_sort_rule(run_context& ctx, const std::string& pattern, int32_t weight);
// Reads a sort file; fails when it cannot be opened.
result<> read_sort_file(run_context& ctx, const std::string& file);
// Adds the rules of a sort file's text; a line without separator is
// reported and skipped.  Never fails.
void add_sort_lines(run_context& ctx, line_reader& lines);
// Weight of the first rule (newest first) that matches the path.
int32_t sort_weight_of(const run_context& ctx, const std::string& path, int32_t default_weight);
void release_sort_rules(run_context& ctx);

// Enters the patterns, list files and sort file of the settings (once);
// fails at the first list or sort file that cannot be opened.
result<> load_rules(run_context& ctx);
// Releases all five lists and the sort rules.
void release_all_rules(run_context& ctx);

}  // namespace talvane
