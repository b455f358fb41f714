// ISO 9660 record order and the directory sort.
#include "tree/dir_sort.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/messages.h"
#include "core/run_context.h"
#include "tree/iso_names.h"

namespace talvane {

namespace {

// 0 for ".", 1 for "..", 2 for any other record.
int dot_rank(const file_node& e) {
    if (e.isorec.name_len[0] == 1 && e.isorec.name[0] <= 1) return e.isorec.name[0];
    return 2;
}

// Identifier comparison: ";" ends the comparable part; ";" sorts before
// ".", "." before every other byte, a name that ends first sorts first.
int compare_identifiers(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
    const size_t n = std::min(alen, blen);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t ca = a[i], cb = b[i];
        if (ca == ';' && cb == ';') return 0;
        if (ca == ';') return -1;
        if (cb == ';') return 1;
        if (ca == '.' && cb != '.') return -1;
        if (cb == '.' && ca != '.') return 1;
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (alen == blen) return 0;
    return alen < blen ? -1 : 1;
}

int name_order(const file_node& a, const file_node& b) {
    const int ra = dot_rank(a), rb = dot_rank(b);
    if (ra != 2 || rb != 2) return ra - rb;
    return compare_identifiers(a.isorec.name, a.isorec.name_len[0], b.isorec.name, b.isorec.name_len[0]);
}

}  // namespace

int compare_iso_records(const file_node& a, const file_node& b) {
    if (a.resource_fork_entry == &b) return 1;
    if (b.resource_fork_entry == &a) return -1;
    return name_order(a, b);
}

int sort_directory_records(run_context& ctx, file_node*& entries, bool check_rr_names) {
    std::vector<file_node*> visible;
    std::vector<file_node*> hidden;
    for (file_node* e = entries; e; e = e->next) {
        if (e->flags & HIDE_ISO) {
            hidden.push_back(e);   // not finished: no name length to cut at
        } else {
            e->isorec.name[e->isorec.name_len[0]] = 0;
            visible.push_back(e);
        }
    }
    if (visible.size() < 2) {
        message("Directory size too small (. or .. missing ??%s)\n", "?");
        return 1;
    }

    std::stable_sort(visible.begin(), visible.end(),
                     [](const file_node* a, const file_node* b) { return compare_iso_records(*a, *b) < 0; });

    // Two records clash when they agree in the part of the identifier that
    // tells them apart (iso_name_part: byte for byte where no versions are
    // written); a file and its own resource fork share the name by design.
    // The unique-name step has renamed every such pair it could.
    int clashes = 0;
    {
        const bool versions = !iso_rules_from(ctx.opts).omit_version;
        std::unordered_map<std::string_view, const file_node*> seen;
        seen.reserve(visible.size());
        for (const file_node* e : visible) {
            if (dot_rank(*e) != 2) continue;
            const std::string_view id(reinterpret_cast<const char*>(e->isorec.name), e->isorec.name_len[0]);
            auto [it, fresh] = seen.try_emplace(iso_name_part(id, versions), e);
            if (fresh) continue;
            const file_node* first = it->second;
            if (first->resource_fork_entry == e || e->resource_fork_entry == first) continue;
            message("Error: '%s' and '%s' have the same ISO9660 name '%s'.\n", first->whole_name.c_str(),
                    e->whole_name.c_str(), reinterpret_cast<const char*>(first->isorec.name));
            ++clashes;
        }
    }
    if (ctx.opts.rock_ridge && check_rr_names) {
        std::unordered_map<std::string_view, const file_node*> seen;
        seen.reserve(visible.size());
        for (const file_node* e : visible) {
            if (dot_rank(*e) != 2) continue;
            auto [it, fresh] = seen.try_emplace(e->name, e);
            if (fresh) continue;
            const file_node* first = it->second;
            if (first->resource_fork_entry == e || e->resource_fork_entry == first) continue;
            message("Error: '%s' and '%s' have the same Rock Ridge name '%s'.\n", first->whole_name.c_str(),
                    e->whole_name.c_str(), first->name.c_str());
            ++clashes;
        }
    }

    // Relink: sorted visible records, then the hidden ones reversed.
    file_node* head = nullptr;
    for (file_node* e : hidden) {
        e->next = head;
        head = e;
    }
    for (auto it = visible.rbegin(); it != visible.rend(); ++it) {
        (*it)->next = head;
        head = *it;
    }
    entries = head;
    return clashes;
}

}  // namespace talvane
