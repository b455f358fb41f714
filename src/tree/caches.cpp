// The inode, directory and name hash tables of the tree.
#include "tree/caches.h"

#include <algorithm>
#include <cstring>

#include "core/messages.h"
#include "core/run_context.h"
#include "tree/scan_state.h"

namespace talvane {

namespace {

// Keeps three lookups over scanned entries: data extents by device and inode, directories by the
// same pair, and entries by ISO name. The run_context functions use the tables in scan_state,
// while the name functions also accept a caller's own. The name table is chained by index:
// name_heads holds the newest record of a bucket, name_records the links, name_free the slots to
// reuse, and name_buckets_used what a flush must reset. An entry's ISO name must not change
// between add and delete, since delete recomputes the bucket from it.
constexpr uint32_t NAME_BUCKETS = 262144;

host_key pair_key(uint64_t device, uint64_t inode) { return host_key{device, inode}; }

bool caching_on(const run_context& ctx) { return ctx.opts.cache_inodes != 0; }

// The name part before the version (";").
std::string_view base_of(std::string_view name) { return name.substr(0, std::min(name.find(';'), name.size())); }

// The entry's ISO name, up to its terminating zero.
std::string_view iso_name_view(const file_node& e) {
    const char* p = reinterpret_cast<const char*>(e.isorec.name.data());
    // The length is capped at the capacity, so a name that fills the array without a zero is not
    // read past its end.
    return std::string_view(p, strnlen(p, iso_name_bytes::capacity));
}

// An empty tail, or ";" and a version of at most five digits, 1 to 32767.
bool good_end(std::string_view tail) {
    if (tail.empty()) return true;
    if (tail[0] != ';') return false;
    std::size_t i = 1;
    // At most five digits are read, so value cannot overflow; a sixth stays unread and fails the
    // length test below. A bare ";" leaves value at 0 and is refused.
    long value = 0;
    while (i < tail.size() && i <= 5 && tail[i] >= '0' && tail[i] <= '9') value = value * 10 + (tail[i++] - '0');
    return i == tail.size() && value >= 1 && value <= 32767;
}

}  // namespace

uint32_t iso_name_hash(std::string_view name) {
    uint32_t h = 0;
    // Unsigned arithmetic, so long names simply wrap. "AB" and "AB;1" both give 65 * 32776 + 65 /
    // 8 + 66 = 2130514, which falls in bucket 33362 of 262144.
    for (const char c : base_of(name)) h = h * 32776u + h / 8 + static_cast<uint8_t>(c);
    return h;
}

uint32_t iso_name_byte_sum(std::string_view name) {
    uint32_t sum = 0;
    for (const char c : base_of(name)) sum += static_cast<uint8_t>(c);
    return sum;
}

bool inode_cacheable(uint64_t device, uint64_t inode) {
    // Both halves matter: a real device that happens to use one of these inode numbers is still
    // cacheable.
    return !(device == NO_HOST_DEVICE && (inode == NO_HOST_INODE || inode == GENERATED_INODE));
}

result<> inode_cache_add(run_context& ctx, const file_node& entry) {
    // Checked before the caching switch, so a missing sector is reported even when nothing would
    // be stored. Empty entries may have sector 0.
    if (entry.size != 0 && entry.start_sector == 0)
        return error_failure(-1, "Non zero-length file '%s' assigned zero extent.\n", entry.name.c_str());
    if (!caching_on(ctx) || !inode_cacheable(entry.device, entry.inode)) return {};
    inode_record r;
    r.inode = entry.inode;
    r.device = entry.device;
    r.start_sector = entry.start_sector;
    r.size = entry.size;
    r.entry = const_cast<file_node*>(&entry);
    // A second entry with the same pair replaces the first record. The record keeps the entry's
    // address, so the entry must outlive it.
    ctx.state<scan_state>().caches.inodes.insert_or_assign(pair_key(entry.device, entry.inode), r);
    return {};
}

const inode_record* inode_cache_find(run_context& ctx, uint64_t device, uint64_t inode) {
    if (!caching_on(ctx) || !inode_cacheable(device, inode)) return nullptr;
    auto& m = ctx.state<scan_state>().caches.inodes;
    auto it = m.find(pair_key(device, inode));
    return it == m.end() ? nullptr : &it->second;
}

void inode_cache_flush(run_context& ctx) {
    auto& m = ctx.state<scan_state>().caches.inodes;
    m.clear();
    m.rehash(0);
}

void directory_cache_add(run_context& ctx, uint64_t device, uint64_t inode) {
    if (!caching_on(ctx) || !inode_cacheable(device, inode)) return;
    ctx.state<scan_state>().caches.directories.insert(pair_key(device, inode));
}

bool directory_cache_find(run_context& ctx, uint64_t device, uint64_t inode) {
    if (!caching_on(ctx) || !inode_cacheable(device, inode)) return false;
    // False means only that no record exists; with caching off, a directory visited before gives
    // the same answer.
    return ctx.state<scan_state>().caches.directories.count(pair_key(device, inode)) != 0;
}

namespace {

uint32_t name_bucket(const cache_tables& c, uint32_t hash) {
    // The mask works only while the number of heads is a power of two, which growing by four
    // preserves.
    return hash & static_cast<uint32_t>(c.name_heads.size() - 1);
}

// Four times the heads; each new chain takes its records from one old chain,
// in their order.
void grow_name_heads(cache_tables& c) {
    // After the swap, old holds the previous heads and c.name_heads the larger, empty array. With
    // 262144 heads, hashes 5 and 262149 share bucket 5; after growth they lie in buckets 5 and
    // 262149.
    huge_vector<int32_t> old(c.name_heads.size() * 4, -1);
    old.swap(c.name_heads);
    std::vector<int32_t> tails(c.name_heads.size(), -1);
    std::vector<uint32_t> used;
    used.reserve(c.name_buckets_used.size() * 4);
    for (uint32_t b : c.name_buckets_used) {
        // (A bucket emptied and used again is listed twice.)
        const int32_t first = old[b];
        // Clearing the old head makes a second listing of the same bucket find an empty chain
        // instead of relinking moved records.
        old[b] = -1;
        for (int32_t i = first; i >= 0;) {
            cache_tables::name_record& r = c.name_records[static_cast<std::size_t>(i)];
            // Saved first, because r.next is overwritten before the walk moves on.
            const int32_t next = r.next;
            const uint32_t nb = name_bucket(c, r.hash);
            r.next = -1;
            if (tails[nb] < 0) {
                c.name_heads[nb] = i;
                used.push_back(nb);
            } else {
                c.name_records[static_cast<std::size_t>(tails[nb])].next = i;
            }
            // Appending at the tail keeps newer records ahead of older ones, so lookups give the
            // same answer after growth.
            tails[nb] = i;
            i = next;
        }
    }
    c.name_buckets_used.swap(used);
}

}  // namespace

void name_cache_add(run_context& ctx, file_node& entry) { name_cache_add(ctx.state<scan_state>().caches, entry); }

file_node* name_cache_find(run_context& ctx, std::string_view name) {
    return name_cache_find(ctx.state<scan_state>().caches, ctx.opts.debug, name);
}

bool name_cache_delete(run_context& ctx, const file_node& entry) {
    return name_cache_delete(ctx.state<scan_state>().caches, entry);
}

void name_cache_flush(run_context& ctx) { name_cache_flush(ctx.state<scan_state>().caches); }

void name_cache_add(cache_tables& c, file_node& entry) {
    if (c.name_heads.empty()) c.name_heads.assign(NAME_BUCKETS, -1);
    // Counts live records only, and grows before the bucket is computed because the mask changes.
    // With 262144 heads this happens at 524288 live records.
    if (c.name_records.size() - c.name_free.size() >= 2 * c.name_heads.size()) grow_name_heads(c);
    const std::string_view name = iso_name_view(entry);
    const uint32_t hash = iso_name_hash(name);
    const uint32_t bucket = name_bucket(c, hash);
    int32_t slot;
    if (!c.name_free.empty()) {
        slot = c.name_free.back();
        c.name_free.pop_back();
    } else {
        slot = static_cast<int32_t>(c.name_records.size());
        c.name_records.emplace_back();
    }
    // Taken only after emplace_back, which may move the records; links are indices for the same
    // reason.
    cache_tables::name_record& r = c.name_records[static_cast<std::size_t>(slot)];
    r.entry = &entry;
    r.hash = hash;
    r.byte_sum = iso_name_byte_sum(name);
    // Listed when a chain starts, so that each non-empty bucket is known to the flush.
    if (c.name_heads[bucket] < 0) c.name_buckets_used.push_back(bucket);
    // New records go to the front and duplicates are not refused, so the latest of several equal
    // names is found first.
    r.next = c.name_heads[bucket];
    c.name_heads[bucket] = slot;
}

file_node* name_cache_find(cache_tables& c, int debug, std::string_view name) {
    const int name_len = static_cast<int>(name.size());
    if (debug >= 2) message("find_hash('%.*s')\n", name_len, name.data());
    if (c.name_heads.empty()) return nullptr;
    const uint32_t bucket = name_bucket(c, iso_name_hash(name));
    const uint32_t sum = iso_name_byte_sum(name);
    for (int32_t i = c.name_heads[bucket]; i >= 0; i = c.name_records[static_cast<std::size_t>(i)].next) {
        const cache_tables::name_record& r = c.name_records[static_cast<std::size_t>(i)];
        // A cheap filter on the stored sum: equal names have equal sums, so a mismatch rules the
        // record out without touching its entry.
        if (r.byte_sum != sum) continue;
        const std::string_view other = iso_name_view(*r.entry);
        if (debug >= 2)
            message("Checking name '%.*s' isorec.name '%.*s'\n", name_len, name.data(),
                    static_cast<int>(other.size()), other.data());
        // Compared up to the first ";" or the end of either name.
        std::size_t k = 0;
        while (k < name.size() && k < other.size() && name[k] != ';' && name[k] == other[k]) ++k;
        const std::string_view tail1 = name.substr(k), tail2 = other.substr(k);
        const bool end1 = good_end(tail1);
        const bool end2 = good_end(tail2);
        if (debug >= 2) {
            if (!end1) message("'%.*s' does NOT END OK\n", static_cast<int>(tail1.size()), tail1.data());
            if (!end2) message("'%.*s' does NOT END OK\n", static_cast<int>(tail2.size()), tail2.data());
        }
        // Both remainders must be empty or a valid version. "FOO" matches "FOO;1", and "FOO;1"
        // matches "FOO;12", but "FOO" against "FOOD" leaves "D" and fails. A name ending in ";0"
        // matches nothing.
        if (end1 && end2) return r.entry;
    }
    return nullptr;
}

bool name_cache_delete(cache_tables& c, const file_node& entry) {
    if (c.name_heads.empty()) return true;
    const uint32_t bucket = name_bucket(c, iso_name_hash(iso_name_view(entry)));
    // Points at the index that leads to the current record, either the head or a previous next, so
    // both cases unlink the same way.
    int32_t* link = &c.name_heads[bucket];
    while (*link >= 0) {
        cache_tables::name_record& r = c.name_records[static_cast<std::size_t>(*link)];
        // Matched by address, so another entry with an equal name stays in the table.
        if (r.entry == &entry) {
            const int32_t slot = *link;
            *link = r.next;
            // Reset only after its next was copied into the chain; the slot then waits in
            // name_free for the next add.
            r = cache_tables::name_record{};
            c.name_free.push_back(slot);
            return false;
        }
        link = &r.next;
    }
    return true;
}

void name_cache_flush(cache_tables& c) {
    // A grown table returns to its starting size. Otherwise only the listed buckets are reset, so
    // flushing after a small directory does not touch all 262144 heads.
    if (c.name_heads.size() > NAME_BUCKETS)
        c.name_heads.assign(NAME_BUCKETS, -1);
    else
        for (uint32_t b : c.name_buckets_used) c.name_heads[b] = -1;
    c.name_buckets_used.clear();
    c.name_records.clear();
    c.name_free.clear();
}

}  // namespace talvane
