// Run-wide state of the rules module (hide, exclude and sort patterns),
// kept in its slot of the run context.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/run_context.h"

namespace talvane {

constexpr int MATCH_EXCLUDE = 0;
constexpr int MATCH_HIDE_ISO = 1;
constexpr int MATCH_HIDE_JOLIET = 2;
constexpr int MATCH_HIDDEN_ATTRIBUTE = 3;
constexpr int MATCH_HIDE_HFS = 4;
constexpr int MATCH_LIST_COUNT = 5;

// One pattern list.  Patterns without any special character can only match
// the same text, so they sit in a set; the others are tried one by one.
struct match_list {
    std::unordered_set<std::string> literals;
    std::vector<std::string> wildcards;   // newest last
    std::size_t count = 0;
};

// Sort rules, in the order they were read.  The newest rule is tried first;
// `literal_newest` maps a literal pattern to its newest rule index.
struct sort_rule {
    std::string pattern;
    int32_t weight = 0;
};
struct sort_rule_list {
    std::vector<sort_rule> rules;            // oldest first
    std::vector<std::size_t> wildcard_rules; // indexes into rules, oldest first
    std::unordered_map<std::string, std::size_t> literal_newest;
};

struct rules_state : subsystem_state {
    static constexpr state_slot slot = state_slot::rules;

    match_list lists[MATCH_LIST_COUNT];
    sort_rule_list sort;
    bool loaded = false;   // the options' patterns and files have been read
};

}  // namespace talvane
