// Name clash resolution inside a directory.
#include "tree/unique_names.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/messages.h"
#include "core/run_context.h"
#include "tree/caches.h"
#include "tree/iso_names.h"

namespace talvane {

namespace {

std::string_view name_view(const file_node& e) {
    const char* p = reinterpret_cast<const char*>(e.isorec.name.data());
    return std::string_view(p, strnlen(p, iso_name_bytes::capacity));
}

std::string_view prefix_of(std::string_view name) {
    return name.substr(0, std::min(name.find(';'), name.size()));
}

}  // namespace

int record_length_for(const run_context& ctx, const file_node& entry, int name_len) {
    int len = ISO_RECORD_FIXED + name_len;
    len += len & 1;
    if (ctx.opts.rock_ridge || ctx.opts.xa) {
        len += static_cast<int>(entry.rr_area_length);
        len += len & 1;
    }
    return len;
}

namespace {

constexpr char DIGITS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int CANDIDATES = 36 * 36 * 36;   // 46656

void give_name(const run_context& ctx, file_node& e, const std::string& name) {
    set_iso_name(e, name);
    const int n = static_cast<int>(std::min<size_t>(name.size(), 207));
    e.isorec.name_len[0] = static_cast<uint8_t>(n);
    e.isorec.length[0] = static_cast<uint8_t>(record_length_for(ctx, e, n));
}

// Entries by the part of their ISO name that tells records apart: an open
// table whose keys are copies of the parts, kept in one buffer per
// directory.  One entry per part, the last one put.
class part_index {
public:
    void reset(std::size_t expected) {
        std::size_t n = 64;
        while (n < 2 * expected + 16) n *= 2;
        slots_.assign(n, slot{});
        used_ = 0;
        text_.clear();
    }
    file_node* get(std::string_view part) const {
        for (std::size_t i = first(part);; i = next(i)) {
            const slot& s = slots_[i];
            if (s.state == EMPTY) return nullptr;
            if (s.state == LIVE && key(s) == part) return s.entry;
        }
    }
    void put(std::string_view part, file_node* e) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        std::size_t free_slot = SIZE_MAX;
        for (std::size_t i = first(part);; i = next(i)) {
            slot& s = slots_[i];
            if (s.state == EMPTY) {
                if (free_slot == SIZE_MAX) {
                    free_slot = i;
                    ++used_;
                }
                break;
            }
            if (s.state == GONE) {
                if (free_slot == SIZE_MAX) free_slot = i;
                continue;
            }
            if (key(s) == part) {
                s.entry = e;
                return;
            }
        }
        slot& s = slots_[free_slot];
        s.state = LIVE;
        s.offset = static_cast<uint32_t>(text_.size());
        s.length = static_cast<uint32_t>(part.size());
        s.entry = e;
        text_.append(part);
    }
    void drop(std::string_view part, const file_node* e) {
        for (std::size_t i = first(part);; i = next(i)) {
            slot& s = slots_[i];
            if (s.state == EMPTY) return;
            if (s.state == LIVE && key(s) == part) {
                if (s.entry == e) s.state = GONE;
                return;
            }
        }
    }

private:
    enum : uint8_t { EMPTY, LIVE, GONE };
    struct slot {
        uint32_t offset = 0;
        uint32_t length = 0;
        file_node* entry = nullptr;
        uint8_t state = EMPTY;
    };
    std::string_view key(const slot& s) const { return std::string_view(text_).substr(s.offset, s.length); }
    std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
    std::size_t first(std::string_view part) const {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : part) h = (h ^ c) * 1099511628211ull;
        return static_cast<std::size_t>(h ^ (h >> 29)) & (slots_.size() - 1);
    }
    void grow() {
        std::vector<slot> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, slot{});
        used_ = 0;
        for (const slot& s : old)
            if (s.state == LIVE) {
                std::size_t i = first(key(s));
                while (slots_[i].state != EMPTY) i = next(i);
                slots_[i] = s;
                ++used_;
            }
    }

    std::vector<slot> slots_;
    std::size_t used_ = 0;   // slots not empty (dropped ones included)
    std::string text_;
};

struct clash_resolver {
    const run_context& ctx;
    dir_node& dir;
    cache_tables& names;
    // Candidate stem (root + extension + version) -> first candidate number
    // not yet known to be taken.  Names only ever join the index while one
    // directory is finished, so every number below it stays taken.
    std::unordered_map<std::string, int> next_free;
    // The name cache matches names by its own version rule; the directory
    // sort tells records apart by iso_name_part.  Names that agree in that
    // part are found here, so that every pair the sort would refuse is
    // renamed.
    bool versions = true;
    part_index parts;

    void add(file_node& e) {
        name_cache_add(names, e);
        parts.put(iso_name_part(name_view(e), versions), &e);
    }
    void remove(const file_node& e) {
        name_cache_delete(names, e);
        parts.drop(iso_name_part(name_view(e), versions), &e);
    }
    file_node* find(std::string_view name) {
        if (file_node* found = name_cache_find(names, ctx.opts.debug, name)) return found;
        return parts.get(iso_name_part(name, versions));
    }

    result<std::string> unique_name_for(const file_node& current, const file_node& renamed) {
        const std::string_view name = name_view(current);
        std::string root, ext;
        size_t dot = name.find('.');
        if (dot == 0) dot = name.rfind('.');
        if (dot == std::string_view::npos) {
            root = std::string(prefix_of(name));
        } else {
            root = std::string(name.substr(0, dot));
            ext = std::string(prefix_of(name.substr(dot)));
        }
        const iso_name_rules rules = iso_rules_from(ctx.opts);
        const int limit = ctx.opts.iso_name_limit;
        if (rules.level == 1 && !rules.full_length) {
            if (root.size() > 5) root.resize(5);
        } else if (static_cast<int>(root.size() + ext.size()) > limit - 3) {
            const int keep = limit - 3 - static_cast<int>(ext.size());
            root.resize(keep > 0 ? std::min(root.size(), static_cast<size_t>(keep)) : 0);
        }
        const std::string version = (renamed.is_dir() || rules.omit_version) ? "" : ";1";
        std::string key = root;
        key += '\0';
        key += ext;
        key += version;
        int& start = next_free[key];
        std::string candidate = root + "000" + ext + version;
        for (int k = start; k < CANDIDATES; ++k) {
            candidate[root.size()] = DIGITS[k / (36 * 36)];
            candidate[root.size() + 1] = DIGITS[(k / 36) % 36];
            candidate[root.size() + 2] = DIGITS[k % 36];
            if (ctx.opts.debug >= 1) message("NEW name '%s'\n", candidate.c_str());
            if (!find(candidate)) {
                start = k + 1;
                return candidate;
            }
        }
        start = CANDIDATES;
        return plain_failure(1, "Unable to generate unique name for file %s\n", current.name.c_str());
    }

    // Whether no two visible records (".." included, "." left out) could
    // clash: both tables above match only names that agree before their
    // first ";", so names whose parts before it all differ find nothing.
    // Decided on 64-bit hashes of those parts; equal hashes (a clash, or
    // rarely two different names) leave it to the tables.
    bool surely_distinct(const std::vector<file_node*>& listed) const {
        std::vector<uint64_t> hashes;
        hashes.reserve(listed.size());
        visit_ahead(listed, [&](const file_node* e) {
            if ((e->flags & HIDE_ISO) || e->name == ".") return;
            const std::string_view name = name_view(*e);
            const std::string_view base = name.substr(0, std::min(name.find(';'), name.size()));
            uint64_t h = 1469598103934665603ull;
            for (unsigned char c : base) h = (h ^ c) * 1099511628211ull;
            hashes.push_back(h ^ (h >> 31));
        });
        std::sort(hashes.begin(), hashes.end());
        return std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end();
    }

    result<> run(const std::vector<file_node*>& listed) {
        const bool apple = ctx.opts.apple || ctx.opts.hfs || ctx.opts.resource_fork_entries;
        // The tables are only needed where a name may be found (and, at
        // debug level 2, every look-up is shown).
        if (ctx.opts.debug < 2 && surely_distinct(listed)) return {};
        name_cache_flush(names);
        versions = !iso_rules_from(ctx.opts).omit_version;
        std::size_t count = 0;
        for (const file_node* e = dir.entries; e; e = e->next) ++count;
        parts.reset(count);
        // "." and ".." keep their one-byte identifiers 0x00 and 0x01. "." is
        // never looked up: read as text its identifier is empty, and a
        // relaxed name such as ";1" would seem to clash with it. ".." is
        // entered first, so that a relaxed host name made of the byte 0x01
        // alone clashes with it and is the one renamed.
        for (file_node* e = dir.entries; e; e = e->next)
            if (e->name == ".." && !(e->flags & HIDE_ISO)) add(*e);
        for (file_node* e = dir.entries; e; e = e->next) {
            if (e->flags & HIDE_ISO) continue;
            if (e->name == "." || e->name == "..") continue;
            file_node* found = find(name_view(*e));
            if (!found) {
                add(*e);
                continue;
            }
            if (found == e)
                return plain_failure(1, "Fatal goof, file '%s' already in hash table.\n",
                                     reinterpret_cast<const char*>(e->isorec.name.data()));
            if (apple && found->resource_fork_entry() == e) continue;   // a fork shares its file's name

            file_node* renamed = (found->name == ".." || e->priority < found->priority) ? e : found;
            file_node* other = renamed == e ? found : e;
            result<std::string> made = unique_name_for(*e, *renamed);
            if (!made) return std::move(made).error();
            const std::string& fresh = *made;
            if (renamed == found) remove(*found);
            if (ctx.opts.verbose >= 1)
                message("Using %s for  %s%s%s (%s)\n", fresh.c_str(), dir.whole_name.c_str(), "/",
                        renamed->name.c_str(), other->name.c_str());
            give_name(ctx, *renamed, fresh);
            if (apple && renamed->resource_fork_entry()) give_name(ctx, *renamed->resource_fork_entry(), fresh);
            add(*renamed);
            if (renamed != e) add(*e);
        }
        return {};
    }
};

}  // namespace

result<> resolve_name_clashes(const run_context& ctx, dir_node& dir, const std::vector<file_node*>& listed,
                              cache_tables& names) {
    clash_resolver r{ctx, dir, names, {}, true, {}};
    return r.run(listed);
}

}  // namespace talvane
