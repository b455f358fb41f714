#include "sessions/old_joliet.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "charset/charset.h"
#include "charset/charset_state.h"
#include "core/encoding.h"
#include "core/iso9660_layout.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "sessions/old_session.h"
#include "tree/iso_names.h"

namespace talvane {

// The old Joliet tree as far as names are concerned: its directories (the
// root first), the files of each, and which ISO directory was matched with
// which Joliet directory.
struct old_joliet_tree {
    bool loaded = false;
    bool usable = false;
    struct directory {
        uint32_t extent = 0;
        uint32_t length = 0;
        uint32_t parent = UINT32_MAX;
        std::string name;   // its name in its parent; empty: none usable
        std::vector<uint32_t> subdirs;
        std::vector<uint32_t> files;
    };
    struct file {
        uint32_t extent = 0;
        uint32_t size = 0;
        uint32_t dir = 0;
        std::string name;   // empty: none usable
    };
    std::vector<directory> dirs;
    std::vector<file> files;
    // (extent, data length) of files with data -> the files, for matching
    // an ISO directory with the Joliet directory that holds its files.
    std::unordered_map<uint64_t, std::vector<uint32_t>> files_by_key;
    // ISO directory extent -> the Joliet directory matched with it.
    std::unordered_map<uint32_t, uint32_t> dir_of_iso;
    // Sectors that may still be read for the Joliet tree and the matching.
    uint64_t budget = 0;
};

namespace {

constexpr uint32_t SECTOR = OLD_SECTOR;
constexpr uint32_t NONE = UINT32_MAX;
// A file key shared by more Joliet files than this says nothing about
// where a directory lies (and is not walked again and again).
constexpr std::size_t KEY_SHARERS_LIMIT = 8;
// How far after the old primary descriptor a Joliet descriptor is looked
// for.
constexpr uint32_t DESCRIPTOR_LIMIT = 100;

uint64_t key_of(uint32_t extent, uint32_t size) { return uint64_t(extent) << 32 | size; }

struct raw_record {
    uint32_t extent = 0;
    uint32_t size = 0;
    bool is_dir = false;
    const uint8_t* id = nullptr;
    uint32_t id_len = 0;
};

bool is_dot(const raw_record& r) { return r.id_len == 1 && r.id[0] <= 1; }

// The records of a directory's bytes.  False with `why` on damage.
bool parse_records(const std::vector<uint8_t>& buffer, uint32_t length, std::vector<raw_record>& out,
                   std::string& why) {
    out.clear();
    for (uint32_t pos = 0; pos < length;) {
        const uint32_t n = buffer[pos];
        if (n == 0) {
            pos = (pos / SECTOR + 1) * SECTOR;
            continue;
        }
        if (n < iso_dr::DOT_RECORD || (pos % SECTOR) + n > SECTOR || pos + n > length) {
            why = session_text("the record at byte %u has length %u", pos, n);
            return false;
        }
        const uint8_t* r = buffer.data() + pos;
        const uint32_t id_len = r[iso_dr::NAME_LEN];
        if (id_len == 0 || ISO_RECORD_FIXED + id_len > n) {
            why = session_text("the record at byte %u has identifier length %u", pos, id_len);
            return false;
        }
        out.push_back({get_32_le(r + iso_dr::EXTENT), get_32_le(r + iso_dr::DATA_LENGTH),
                       (r[iso_dr::FLAGS] & ISO_FLAG_DIRECTORY) != 0, r + iso_dr::NAME, id_len});
        pos += n;
    }
    return true;
}

// Reads a directory's bytes within the budget.  1: read; 0: not readable as
// a directory (outside the image, or past the budget; `why` set); -1: a
// read error (error set).
int read_directory(run_context& ctx, old_joliet_tree& tree, uint32_t extent, uint32_t length,
                   std::vector<uint8_t>& buffer, std::string& why, session_error& error) {
    sessions_state& s = ctx.state<sessions_state>();
    const uint64_t sectors = (uint64_t(length) + SECTOR - 1) / SECTOR;
    if (!s.image->holds(extent, sectors)) {
        why = session_text("the directory at sector %u (%u bytes) lies past the end of the image", extent, length);
        return 0;
    }
    if (sectors > tree.budget) {
        why = session_text("its directories hold more sectors than the image");
        return 0;
    }
    tree.budget -= sectors;
    buffer.assign(std::size_t(sectors) * SECTOR, 0);
    return read_old_sectors(ctx, extent, static_cast<uint32_t>(sectors), buffer.data(), error) ? 1 : -1;
}

const charset_table* input_table(const run_context& ctx) { return ctx.state<charset_state>().input; }

// One character of a host name (UTF-8 where no table is chosen).
host_char character_at(const charset_table* table, const uint8_t* p, std::size_t left) {
    return table ? next_host_char(p, left, table) : decode_utf8(p, left);
}

// A Joliet identifier (UCS-2, big-endian, surrogate pairs allowed) as a
// host name in the input character set, without a ";" version at its end.
// Empty when it is no usable name: a character the table cannot hold, a
// control character, a "/", or "." and "..".
std::string host_name_of(const run_context& ctx, const uint8_t* p, uint32_t bytes) {
    std::vector<uint32_t> codes;
    for (uint32_t i = 0; i + 1 < bytes; i += 2) {
        uint32_t u = uint32_t(p[i]) << 8 | p[i + 1];
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes) {
            const uint32_t low = uint32_t(p[i + 2]) << 8 | p[i + 3];
            if (low < 0xDC00 || low > 0xDFFF) return {};
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            return {};
        }
        codes.push_back(u);
    }
    // A version some writers add: ";" and digits at the end.
    std::size_t end = codes.size();
    while (end > 0 && codes[end - 1] >= '0' && codes[end - 1] <= '9') --end;
    if (end > 0 && end < codes.size() && codes[end - 1] == ';') codes.resize(end - 1);
    const charset_table* table = input_table(ctx);
    std::string out;
    for (uint32_t c : codes) {
        if (c < 0x20 || c == 0x7f || c == '/') return {};
        if (!table || is_utf8(table)) {
            uint8_t b[4];
            out.append(reinterpret_cast<const char*>(b), encode_utf8(c, b));
        } else {
            const uint8_t b = c <= 0xFFFF ? unicode_to_char(static_cast<uint16_t>(c), table) : 0;
            if (b == 0) return {};
            out += static_cast<char>(b);
        }
    }
    if (out == "." || out == "..") return {};
    return out;
}

// The Joliet descriptor after the old primary one: its root record's
// extent and length.
bool find_joliet_root(run_context& ctx, uint32_t& extent, uint32_t& length, session_error& error, bool& failed) {
    sessions_state& s = ctx.state<sessions_state>();
    failed = false;
    uint8_t d[SECTOR];
    for (uint32_t i = 1; i < DESCRIPTOR_LIMIT; ++i) {
        const uint64_t at = uint64_t(s.old_pvd_sector) + i;
        if (at > UINT32_MAX || !s.image->holds(at, 1)) return false;
        if (!read_old_sectors(ctx, static_cast<uint32_t>(at), 1, d, error)) {
            failed = true;
            return false;
        }
        if (std::memcmp(d + iso_vd::STANDARD_ID, "CD001", iso_vd::STANDARD_ID_LEN) != 0 ||
            d[iso_vd::TYPE] == iso_vd::TYPE_TERMINATOR)
            return false;
        const uint8_t* escapes = d + iso_vd::ESCAPE_SEQUENCES;
        if (d[iso_vd::TYPE] != iso_vd::TYPE_SUPPLEMENTARY || escapes[0] != 0x25 || escapes[1] != 0x2F ||
            (escapes[2] != 0x40 && escapes[2] != 0x43 && escapes[2] != 0x45))
            continue;
        if (get_16_le(d + iso_vd::LOGICAL_BLOCK_SIZE) != SECTOR) continue;
        const uint8_t* root = d + iso_vd::ROOT_RECORD;
        if (root[iso_dr::LENGTH] < iso_dr::DOT_RECORD || !(root[iso_dr::FLAGS] & ISO_FLAG_DIRECTORY)) continue;
        extent = get_32_le(root + iso_dr::EXTENT);
        length = get_32_le(root + iso_dr::DATA_LENGTH);
        return true;
    }
    return false;
}

void drop_damaged(old_joliet_tree& tree, const std::string& why) {
    message("Warning: the Joliet tree of the previous session is damaged (%s); its names are not used.\n",
            why.c_str());
    tree.usable = false;
    tree.dirs.clear();
    tree.files.clear();
    tree.files_by_key.clear();
}

// Reads the whole old Joliet tree, once.
bool load(run_context& ctx, old_joliet_tree& tree, session_error& error) {
    tree.loaded = true;
    sessions_state& s = ctx.state<sessions_state>();
    if (!s.image || !s.have_old_root) return true;
    const uint64_t image_sectors = s.image->sector_count();
    // The Joliet tree and the ISO directories read to match it: at most
    // twice the image's sectors.
    tree.budget = image_sectors == UINT64_MAX ? uint64_t(UINT32_MAX) : 2 * image_sectors;
    uint32_t root_extent = 0, root_length = 0;
    bool failed = false;
    if (!find_joliet_root(ctx, root_extent, root_length, error, failed)) return !failed;

    tree.dirs.push_back({root_extent, root_length, NONE, {}, {}, {}});
    std::unordered_set<uint32_t> seen{root_extent};
    std::vector<uint8_t> buffer;
    std::vector<raw_record> records;
    for (std::size_t i = 0; i < tree.dirs.size(); ++i) {
        const uint32_t extent = tree.dirs[i].extent, length = tree.dirs[i].length;
        std::string why;
        const int read = read_directory(ctx, tree, extent, length, buffer, why, error);
        if (read < 0) return false;
        if (read == 0 || !parse_records(buffer, length, records, why)) {
            if (read != 0) why = session_text("in its directory at sector %u, ", extent) + why;
            drop_damaged(tree, why);
            return true;
        }
        for (const raw_record& r : records) {
            if (is_dot(r)) continue;
            std::string name = host_name_of(ctx, r.id, r.id_len);
            if (r.is_dir) {
                // A directory met again (a loop, or a second link) is not
                // walked again.
                if (!seen.insert(r.extent).second) continue;
                const uint32_t index = static_cast<uint32_t>(tree.dirs.size());
                tree.dirs.push_back({r.extent, r.size, static_cast<uint32_t>(i), std::move(name), {}, {}});
                tree.dirs[i].subdirs.push_back(index);
            } else {
                const uint32_t index = static_cast<uint32_t>(tree.files.size());
                tree.files.push_back({r.extent, r.size, static_cast<uint32_t>(i), std::move(name)});
                tree.dirs[i].files.push_back(index);
                if (r.size > 0) tree.files_by_key[key_of(r.extent, r.size)].push_back(index);
            }
        }
    }
    tree.usable = true;
    return true;
}

old_joliet_tree* loaded_tree(run_context& ctx, session_error& error) {
    sessions_state& s = ctx.state<sessions_state>();
    if (!s.old_joliet) s.old_joliet = std::make_shared<old_joliet_tree>();
    old_joliet_tree& tree = *s.old_joliet;
    if (!tree.loaded && !load(ctx, tree, error)) return nullptr;
    return &tree;
}

// The Joliet directory that holds most of the files with these keys (the
// first such directory on a tie); NONE when none holds any.
uint32_t vote(const old_joliet_tree& tree, const std::vector<uint64_t>& keys) {
    std::unordered_map<uint32_t, uint32_t> count;
    for (uint64_t k : keys) {
        auto it = tree.files_by_key.find(k);
        if (it == tree.files_by_key.end() || it->second.size() > KEY_SHARERS_LIMIT) continue;
        for (uint32_t f : it->second) ++count[tree.files[f].dir];
    }
    uint32_t best = NONE, most = 0;
    for (const auto& [dir, n] : count)
        if (n > most || (n == most && dir < best)) {
            best = dir;
            most = n;
        }
    return best;
}

// The Joliet directory of an old ISO subdirectory, found by the files in it.
// NONE when it cannot be told; -1 through `failed` on a read error.
uint32_t joliet_dir_of_subdirectory(run_context& ctx, old_joliet_tree& tree, const file_node& sub, bool& failed,
                                    session_error& error) {
    failed = false;
    if (auto it = tree.dir_of_iso.find(sub.start_sector); it != tree.dir_of_iso.end()) return it->second;
    std::vector<uint8_t> buffer;
    std::vector<raw_record> records;
    std::string why;
    const int read = read_directory(ctx, tree, sub.start_sector, sub.size, buffer, why, error);
    if (read < 0) {
        failed = true;
        return NONE;
    }
    // A directory that cannot be read here is reported when it is read for
    // the merge.
    if (read == 0 || !parse_records(buffer, sub.size, records, why)) return NONE;
    std::vector<uint64_t> keys;
    for (const raw_record& r : records)
        if (!r.is_dir && r.size > 0) keys.push_back(key_of(r.extent, r.size));
    return vote(tree, keys);
}

// Pairs old records with Joliet names where the ISO 9660 form of exactly
// one of the names (by the current naming rules) is a record's identifier
// (up to its version) and no other record has that identifier.
template <class Give>
void pair_by_identifier(const run_context& ctx, const old_directory& dir, const std::vector<std::size_t>& slots,
                        const std::vector<const std::string*>& names, const std::vector<uint8_t>& wanted,
                        bool directories, Give&& give) {
    const iso_name_rules rules = iso_rules_from(ctx.opts);
    auto base = [](std::string id) {
        id.resize(std::min(id.size(), id.find(';')));
        return id;
    };
    std::unordered_map<std::string, std::vector<std::size_t>> by_form;   // ISO form -> names
    for (std::size_t k = 0; k < names.size(); ++k)
        if (!names[k]->empty()) by_form[base(iso_name_for(ctx, rules, *names[k], directories))].push_back(k);
    std::unordered_map<std::string, uint32_t> identifiers;
    for (std::size_t i : slots) ++identifiers[base(iso_name_of(*dir.slots[i]))];
    for (std::size_t i : slots) {
        if (i >= wanted.size() || !wanted[i]) continue;
        const std::string id = base(iso_name_of(*dir.slots[i]));
        auto it = by_form.find(id);
        if (it == by_form.end() || it->second.size() != 1 || identifiers[id] != 1) continue;
        give(i, *names[it->second.front()]);
    }
}

}  // namespace

bool old_session_has_joliet(run_context& ctx, bool& has, session_error& error) {
    old_joliet_tree* tree = loaded_tree(ctx, error);
    if (!tree) return false;
    has = tree->usable;
    return true;
}

bool name_from_old_joliet(run_context& ctx, old_directory& dir, const std::vector<uint8_t>& wanted,
                          std::vector<uint8_t>& named, session_error& error) {
    named.assign(dir.slots.size(), 0);
    old_joliet_tree* found_tree = loaded_tree(ctx, error);
    if (!found_tree) return false;
    old_joliet_tree& tree = *found_tree;
    if (!tree.usable) return true;
    sessions_state& s = ctx.state<sessions_state>();

    // The Joliet directory of this one.
    uint32_t j = NONE;
    if (auto it = tree.dir_of_iso.find(dir.sector); it != tree.dir_of_iso.end()) {
        j = it->second;
    } else if (dir.sector == s.old_root.start_sector) {
        j = 0;
    } else {
        std::vector<uint64_t> keys;
        for (std::size_t i = 2; i < dir.slots.size(); ++i) {
            const file_node* e = dir.slots[i];
            if (e && !e->is_dir() && e->size > 0) keys.push_back(key_of(e->start_sector, e->size));
        }
        j = vote(tree, keys);
    }
    if (j != NONE) tree.dir_of_iso.try_emplace(dir.sector, j);

    auto give = [&](std::size_t i, const std::string& name) {
        dir.slots[i]->name = name;
        named[i] = 1;
    };

    // Files: where an extent and length name one record on each side.
    // Records that share them (empty files, links to one file) hold the
    // same data: among those, a Joliet name whose ISO 9660 form is the
    // record's identifier, and only it, names the record.
    if (j != NONE) {
        std::unordered_map<uint64_t, std::vector<uint32_t>> in_joliet;   // key -> files
        for (uint32_t f : tree.dirs[j].files)
            in_joliet[key_of(tree.files[f].extent, tree.files[f].size)].push_back(f);
        std::unordered_map<uint64_t, std::vector<std::size_t>> in_iso;    // key -> slots
        for (std::size_t i = 2; i < dir.slots.size(); ++i) {
            const file_node* e = dir.slots[i];
            if (e && !e->is_dir()) in_iso[key_of(e->start_sector, e->size)].push_back(i);
        }
        for (const auto& [k, slots] : in_iso) {
            auto it = in_joliet.find(k);
            if (it == in_joliet.end()) continue;
            const std::vector<uint32_t>& files = it->second;
            if (files.size() == 1 && slots.size() == 1) {
                const std::size_t i = slots.front();
                if (i < wanted.size() && wanted[i] && !tree.files[files.front()].name.empty())
                    give(i, tree.files[files.front()].name);
                continue;
            }
            std::vector<const std::string*> names;
            for (uint32_t f : files) names.push_back(&tree.files[f].name);
            pair_by_identifier(ctx, dir, slots, names, wanted, false, give);
        }
    }

    // Subdirectories: by the files inside them, then by elimination.
    std::unordered_set<uint32_t> claimed;
    std::vector<std::size_t> unresolved;
    std::size_t subdirectories = 0;
    for (std::size_t i = 2; i < dir.slots.size(); ++i) {
        const file_node* e = dir.slots[i];
        if (!e || !e->is_dir()) continue;
        ++subdirectories;
        if (i >= wanted.size() || !wanted[i]) continue;
        bool failed = false;
        const uint32_t js = joliet_dir_of_subdirectory(ctx, tree, *e, failed, error);
        if (failed) return false;
        if (js == NONE || js == 0 || (j != NONE && tree.dirs[js].parent != j) || !claimed.insert(js).second) {
            unresolved.push_back(i);
            continue;
        }
        tree.dir_of_iso.try_emplace(e->start_sector, js);
        if (!tree.dirs[js].name.empty()) give(i, tree.dirs[js].name);
    }
    if (j != NONE && unresolved.size() == 1 && subdirectories == tree.dirs[j].subdirs.size() &&
        claimed.size() + 1 == subdirectories) {
        for (uint32_t js : tree.dirs[j].subdirs) {
            if (claimed.count(js)) continue;
            const std::size_t i = unresolved.front();
            tree.dir_of_iso.try_emplace(dir.slots[i]->start_sector, js);
            if (!tree.dirs[js].name.empty()) give(i, tree.dirs[js].name);
            break;
        }
    } else if (j != NONE && !unresolved.empty()) {
        // Several left (directories that hold no files of their own): by
        // their identifiers, where that tells them apart.
        std::unordered_map<const std::string*, uint32_t> left;   // name -> its directory
        std::vector<const std::string*> names;
        for (uint32_t js : tree.dirs[j].subdirs)
            if (!claimed.count(js)) {
                left.emplace(&tree.dirs[js].name, js);
                names.push_back(&tree.dirs[js].name);
            }
        pair_by_identifier(ctx, dir, unresolved, names, wanted, true, [&](std::size_t i, const std::string& name) {
            if (auto it = left.find(&name); it != left.end())
                tree.dir_of_iso.try_emplace(dir.slots[i]->start_sector, it->second);
            give(i, name);
        });
    }
    for (std::size_t i = 0; i < named.size(); ++i)
        if (named[i]) {
            if (dir.joliet_named.size() < dir.slots.size()) dir.joliet_named.resize(dir.slots.size(), 0);
            dir.joliet_named[i] = 1;
        }
    return true;
}

std::string joliet_form_of(const run_context& ctx, const std::string& host_name, std::size_t limit) {
    const charset_table* table = input_table(ctx);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(host_name.data());
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < host_name.size() && (limit == 0 || characters < limit); ++characters) {
        const host_char c = character_at(table, p + i, host_name.size() - i);
        const bool bad = !c.valid || c.code == 0 || c.code < 0x20 || c.code == 0x7f ||
                         std::strchr("*/:;?\\", static_cast<int>(c.code < 0x80 ? c.code : 'x')) != nullptr;
        if (bad) out += '_';
        else out.append(host_name, i, c.size);
        i += c.size;
    }
    return out;
}

long find_old_entry_by_joliet_form(const run_context& ctx, old_directory& dir, const std::string& host_name) {
    if (dir.joliet_named.empty()) return -1;
    if (!dir.joliet_indexed) {
        for (std::size_t i = 0; i < dir.slots.size(); ++i) {
            if (i >= dir.joliet_named.size() || !dir.joliet_named[i] || !dir.slots[i]) continue;
            dir.by_joliet_name[dir.slots[i]->name].push_back(static_cast<uint32_t>(i));
        }
        dir.joliet_indexed = true;
    }
    const charset_table* table = input_table(ctx);
    std::size_t characters = 0;
    for (std::size_t i = 0; i < host_name.size(); ++characters)
        i += character_at(table, reinterpret_cast<const uint8_t*>(host_name.data()) + i, host_name.size() - i).size;
    for (const std::size_t limit : {std::size_t(0), std::size_t(64), std::size_t(103)}) {
        if (limit != 0 && characters <= limit) continue;
        auto it = dir.by_joliet_name.find(joliet_form_of(ctx, host_name, limit));
        if (it == dir.by_joliet_name.end()) continue;
        for (uint32_t i : it->second)
            if (dir.slots[i]) return i;
    }
    return -1;
}

}  // namespace talvane
