// The B*-trees of the engine (catalog and extents overflow): 512-byte nodes
// in the tree file, a header node with the node map, map nodes when the
// tree outgrows the header's map, index nodes with fixed-length keys, and
// insertion with node splitting.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/encoding.h"
#include "hfs/hfs_internal.h"
#include "hfs/hfs_order.h"

namespace talvane {

namespace {

// Bytes before the first record of a node: forward link at 0, backward link at 4, kind at 8,
// height at 9 and record count at 10.
constexpr std::size_t DESCRIPTOR = 14;

uint16_t record_count(const uint8_t* n) { return static_cast<uint16_t>(get_16_be(n + 10)); }
void set_record_count(uint8_t* n, uint32_t v) { set_16_be(n + 10, v); }
// Offsets grow downwards from the end of the node: with 512 bytes, record 0 has its offset at 510
// and record 1 at 508. A node with r records stores r + 1 offsets, the last one marking where free
// space begins.
uint16_t record_offset(const uint8_t* n, int i) { return static_cast<uint16_t>(get_16_be(n + NODE_SIZE - 2 * (i + 1))); }
void set_record_offset(uint8_t* n, int i, uint32_t v) { set_16_be(n + NODE_SIZE - 2 * (i + 1), v); }
std::size_t record_length(const uint8_t* n, int i) {
    return static_cast<std::size_t>(record_offset(n, i + 1) - record_offset(n, i));
}
// The gap between the last record and the offset table. An empty node has 510 - 14 = 496 bytes; a
// node whose records meet or overlap the table counts as full.
std::size_t free_space(const uint8_t* n) {
    const int r = record_count(n);
    const int used_end = record_offset(n, r);
    const int table_start = NODE_SIZE - 2 * (r + 1);
    return used_end < table_start ? static_cast<std::size_t>(table_start - used_end) : 0;
}
// Room a record of `length` bytes needs: its bytes and one more offset.
bool fits(const uint8_t* n, std::size_t length) { return free_space(n) >= length + 2; }

void init_node(uint8_t* n, int8_t kind, uint8_t height) {
    std::memset(n, 0, NODE_SIZE);
    n[8] = static_cast<uint8_t>(kind);
    n[9] = height;
    // The record count is zero after the memset, so offset 0 is the start of free space and must
    // be set before free_space or insert_record can be used.
    set_record_offset(n, 0, DESCRIPTOR);
}

// The caller must have checked fits() first, as nothing here tests for room. `pos` may equal the
// record count, which appends.
void insert_record(uint8_t* n, int pos, const uint8_t* rec, std::size_t length) {
    const int r = record_count(n);
    const uint16_t at = record_offset(n, pos);
    const uint16_t end = record_offset(n, r);
    std::memmove(n + at + length, n + at, end - at);
    std::memcpy(n + at, rec, length);
    // Runs from the highest offset down, so that each one is read before its slot is overwritten.
    // The offset of `pos` itself stays, since the new record starts where the old one did.
    for (int i = r; i > pos; --i) set_record_offset(n, i + 1, record_offset(n, i) + length);
    set_record_offset(n, pos + 1, at + length);
    set_record_count(n, static_cast<uint32_t>(r + 1));
}

// Refills a node with the given records, keeping its links and kind.
void fill_node(uint8_t* n, const std::vector<std::vector<uint8_t>>& recs, std::size_t from, std::size_t to) {
    uint8_t head[DESCRIPTOR];
    std::memcpy(head, n, DESCRIPTOR);
    std::memset(n, 0, NODE_SIZE);
    std::memcpy(n, head, DESCRIPTOR);
    std::size_t at = DESCRIPTOR;
    int i = 0;
    for (std::size_t k = from; k < to; ++k, ++i) {
        set_record_offset(n, i, static_cast<uint32_t>(at));
        std::memcpy(n + at, recs[k].data(), recs[k].size());
        at += recs[k].size();
    }
    set_record_offset(n, i, static_cast<uint32_t>(at));
    set_record_count(n, static_cast<uint32_t>(i));
}

// Counts two bytes for each record plus two for the end offset, so three records of 100 bytes need
// 14 + 300 + 8 = 322 bytes.
bool side_fits(const std::vector<std::vector<uint8_t>>& recs, std::size_t from, std::size_t to) {
    std::size_t bytes = DESCRIPTOR;
    for (std::size_t k = from; k < to; ++k) bytes += recs[k].size();
    return bytes + 2 * (to - from + 1) <= NODE_SIZE;
}

}  // namespace

// Twelve bytes: start and count of the three extents in turn, 16 bits each, big-endian.
void put_extents(uint8_t* p, const hfs_extent_record& r) {
    for (int i = 0; i < 3; ++i) {
        set_16_be(p + 4 * i, r[i].start);
        set_16_be(p + 4 * i + 2, r[i].count);
    }
}

hfs_extent_record get_extents(const uint8_t* p) {
    hfs_extent_record r{};
    for (int i = 0; i < 3; ++i) {
        r[i].start = static_cast<uint16_t>(get_16_be(p + 4 * i));
        r[i].count = static_cast<uint16_t>(get_16_be(p + 4 * i + 2));
    }
    return r;
}

// The buffer is padded to an even length, but the length byte counts neither itself nor the
// padding: a name of 4 bytes gives key[0] = 10 in a 12-byte key. Names longer than HFS_NAME_MAX
// are cut.
std::vector<uint8_t> catalog_key(uint32_t parent, const std::string& name) {
    const std::size_t n = std::min<std::size_t>(name.size(), HFS_NAME_MAX);
    std::vector<uint8_t> key(((7 + n) + 1) & ~std::size_t{1}, 0);
    key[0] = static_cast<uint8_t>(6 + n);
    set_32_be(key.data() + 2, parent);
    key[6] = static_cast<uint8_t>(n);
    std::memcpy(key.data() + 7, name.data(), n);
    return key;
}

std::vector<uint8_t> extents_key(uint8_t fork_type, uint32_t file_id, uint16_t start_block) {
    std::vector<uint8_t> key(8, 0);
    key[0] = EXTENTS_KEY_MAX;
    key[1] = fork_type;
    set_32_be(key.data() + 2, file_id);
    set_16_be(key.data() + 6, start_block);
    return key;
}

// Catalog keys are ordered by parent and then by name. Extents keys are ordered by file ID before
// fork type, although the fork byte comes first in the key. Lookups and insertions both depend on
// this order.
int hfs_btree::compare(const uint8_t* a, const uint8_t* b) const {
    if (file_id_ == CATALOG_FILE_ID) {
        const uint32_t pa = get_32_be(a + 2), pb = get_32_be(b + 2);
        if (pa != pb) return pa < pb ? -1 : 1;
        // The name length cannot reach past what the key says it holds.
        const std::size_t la = std::min<std::size_t>(a[6], a[0] > 6 ? a[0] - 6 : 0);
        // The name is bounded three times, by its own length byte, by the key length and by 31, so
        // a damaged record cannot make the comparison run on into other data.
        const std::size_t lb = std::min<std::size_t>(b[6], b[0] > 6 ? b[0] - 6 : 0);
        return hfs_compare_names(std::string_view(reinterpret_cast<const char*>(a + 7), std::min<std::size_t>(la, 31)),
                                 std::string_view(reinterpret_cast<const char*>(b + 7), std::min<std::size_t>(lb, 31)));
    }
    const uint32_t fa = get_32_be(a + 2), fb = get_32_be(b + 2);
    if (fa != fb) return fa < fb ? -1 : 1;
    if (a[1] != b[1]) return a[1] < b[1] ? -1 : 1;
    const uint32_t sa = get_16_be(a + 6), sb = get_16_be(b + 6);
    if (sa != sb) return sa < sb ? -1 : 1;
    return 0;
}

// The length byte itself plus key[0] bytes, rounded up to even: 10 and 11 both give 12. The
// record's data starts at this distance from the key.
std::size_t hfs_btree::stored_key_length(const uint8_t* key) const {
    return (static_cast<std::size_t>(key[0]) + 2) & ~std::size_t{1};
}

// Pads a key with zeros to the fixed size, for example 38 bytes for a max_key_length of 37. A
// catalog name keeps its own length byte, so compare() does not see the padding.
std::vector<uint8_t> hfs_btree::index_key(const uint8_t* key) const {
    // Index keys have the tree's full key length.
    std::vector<uint8_t> k((static_cast<std::size_t>(max_key_length) + 2) & ~std::size_t{1}, 0);
    const std::size_t have = std::min(stored_key_length(key), k.size());
    std::memcpy(k.data(), key, have);
    k[0] = static_cast<uint8_t>(max_key_length);
    return k;
}

// The highest bit of a byte stands for the lowest node: node 10 is bit 0x20 of byte 1.
void hfs_btree::set_used(uint32_t n, bool used) {
    if (used)
        map_[n >> 3] |= static_cast<uint8_t>(0x80 >> (n & 7));
    else
        map_[n >> 3] &= static_cast<uint8_t>(~(0x80 >> (n & 7)));
}

// Returns the buffer of node `n`, or null after reporting an error. The node must already be
// marked in the map, so callers mark or allocate it before they ask for it. Only the first extent
// is mapped; a node beyond it fails with HFS_CATALOG_OVERFLOW.
uint8_t* hfs_btree::node(uint32_t n) {
    hfs_control& ctl = vol_.ctl;
    if (n >= total_nodes) {
        hfs_fail(ctl, EIO, "read nonexistent b*-tree node");
        return nullptr;
    }
    if (!node_used(n)) {
        hfs_fail(ctl, EIO, "read unallocated b*-tree node");
        return nullptr;
    }
    const uint64_t byte = static_cast<uint64_t>(n) * NODE_SIZE;
    const uint32_t file_block = static_cast<uint32_t>(byte / vol_.alloc_size);
    if (file_block >= extents[0].count) {
        hfs_fail(ctl, EIO, "Possible Catalog file overflow - please report error", HFS_CATALOG_OVERFLOW);
        return nullptr;
    }
    const uint32_t ab = extents[0].start + file_block;
    if (vol_.check_alloc_block(ab, false) != 0) return nullptr;
    // With 2048-byte allocation blocks and 512-byte volume blocks, node 9 starts at byte 4608:
    // file block 2, then one volume block further in.
    const uint32_t b = vol_.first_alloc + ab * vol_.blocks_per_alloc() +
                       static_cast<uint32_t>((byte % vol_.alloc_size) / HFS_BLOCK);
    uint8_t* p = vol_.block(b);
    if (!p) hfs_fail(ctl, EIO, "should not happen!");
    return p;
}

// Rebuilds both values from the map, so it must run after the map is filled. With no free node the
// hint is total_nodes, which is also the first new node once the tree is extended.
void hfs_btree::recount() {
    free_in_first_ = 0;
    alloc_hint_ = 0;
    bool hint_set = false;
    for (uint32_t n = 0; n < total_nodes; ++n) {
        if (node_used(n)) continue;
        if (!hint_set) {
            alloc_hint_ = n;
            hint_set = true;
        }
        if (n < first_extent_nodes_) ++free_in_first_;
    }
    if (!hint_set) alloc_hint_ = total_nodes;
}

int hfs_btree::allocate_node(uint32_t& n) {
    hfs_control& ctl = vol_.ctl;
    if (free_nodes == 0) return hfs_fail(ctl, ENOSPC, "b*-tree full");
    // Nodes below the hint are all in use, so the search takes the lowest free node. This uses up
    // the first extent before nodes of later extents are handed out.
    for (n = alloc_hint_; n < total_nodes; ++n)
        if (!node_used(n)) break;
    if (n >= total_nodes) return hfs_fail(ctl, EIO, "free b*-tree node not found");
    // Marking the node is what lets node() return it. Its contents are still undefined to the tree
    // until the caller runs init_node.
    set_used(n, true);
    --free_nodes;
    if (n < first_extent_nodes_ && free_in_first_ > 0) --free_in_first_;
    alloc_hint_ = n + 1;
    return 0;
}

// The header holds 256 map bytes, enough for 2048 nodes, and each map node adds 492 bytes. A tree
// of 3000 nodes therefore needs one map node. The nodes are only emptied here; write_header links
// them and fills in the bits.
int hfs_btree::add_map_nodes() {
    while (total_nodes > HEADER_MAP_BITS + map_nodes_.size() * MAP_NODE_BITS) {
        uint32_t m = 0;
        if (allocate_node(m) != 0) return -1;
        uint8_t* p = node(m);
        if (!p) return -1;
        init_node(p, NODE_MAP, 0);
        set_record_offset(p, 1, NODE_SIZE - 6);
        set_record_count(p, 1);
        map_nodes_.push_back(m);
        vol_.note_write();
    }
    return 0;
}

int hfs_btree::extend() {
    hfs_control& ctl = vol_.ctl;
    // The clump size rounded up to whole allocation blocks, at least one: 10000 bytes with blocks
    // of 4096 ask for 3.
    const uint32_t want = std::max<uint32_t>(1, (clump_size + vol_.alloc_size - 1) / vol_.alloc_size);
    hfs_extent got;
    if (vol_.allocate(want, got) != 0) return -1;
    // The first extent is the tree's home in the tail buffer; more space
    // comes as further extents.
    int slot = -1;
    for (int i = 1; i < 3; ++i) {
        if (extents[i].count == 0) {
            // Space that directly follows the second extent is merged into it, which leaves the
            // third extent free for a later call.
            if (i > 1 && extents[i - 1].start + extents[i - 1].count == got.start) slot = i - 1;
            else slot = i;
            break;
        }
    }
    if (slot < 0 && extents[2].start + extents[2].count == got.start) slot = 2;
    if (slot < 0) {
        // No extent can record the new blocks, so they are unmarked again before the failure is
        // returned.
        vol_.mark_blocks(got.start, got.count, false);
        return hfs_fail(ctl, EIO, "Possible Catalog file overflow - please report error", HFS_CATALOG_OVERFLOW);
    }
    if (extents[slot].count == 0) extents[slot].start = got.start;
    extents[slot].count = static_cast<uint16_t>(extents[slot].count + got.count);
    const uint32_t added = got.count * vol_.alloc_size / NODE_SIZE;
    file_size += got.count * vol_.alloc_size;
    // The new nodes raise free_nodes but not free_in_first_, because they lie outside the first
    // extent.
    total_nodes += added;
    free_nodes += added;
    // The map must grow before add_map_nodes, which may mark nodes in it.
    map_.resize((total_nodes + 7) / 8, 0);
    return add_map_nodes();
}

// Expects file_size and the first extent to be set already. A depth of 0 means an empty tree; the
// first insert creates the root leaf.
int hfs_btree::create(uint16_t key_max) {
    max_key_length = key_max;
    total_nodes = file_size / NODE_SIZE;
    map_.assign((total_nodes + 7) / 8, 0);
    map_nodes_.clear();
    first_extent_nodes_ = extents[0].count * vol_.alloc_size / NODE_SIZE;
    // Node 0 is the header and must be marked before node(0) below, which refuses unmarked nodes.
    // The recount then starts from a map that includes it.
    set_used(0, true);
    free_nodes = total_nodes - 1;
    depth = 0;
    root = leaf_records = first_leaf = last_leaf = 0;
    recount();
    if (uint8_t* p = node(0)) std::memset(p, 0, NODE_SIZE);
    else return -1;
    if (add_map_nodes() != 0) return -1;
    return write_header();
}

// Rebuilds the header and every map node from the fields in memory. insert and extend change
// counts, root and map only in memory, so the stored header is out of date until this is called.
int hfs_btree::write_header() {
    uint8_t* h = node(0);
    if (!h) return -1;
    std::memset(h, 0, NODE_SIZE);
    set_32_be(h, map_nodes_.empty() ? 0 : map_nodes_.front());
    h[8] = static_cast<uint8_t>(NODE_HEADER);
    set_record_count(h, 3);
    uint8_t* r = h + DESCRIPTOR;
    set_16_be(r + 0x00, depth);
    set_32_be(r + 0x02, root);
    set_32_be(r + 0x06, leaf_records);
    set_32_be(r + 0x0A, first_leaf);
    set_32_be(r + 0x0E, last_leaf);
    set_16_be(r + 0x12, NODE_SIZE);
    set_16_be(r + 0x14, max_key_length);
    set_32_be(r + 0x16, total_nodes);
    set_32_be(r + 0x1A, free_nodes);
    std::memcpy(h + 248, map_.data(), std::min<std::size_t>(256, map_.size()));
    // Three records: the header fields at 14, a zeroed area at 120 and the first 256 map bytes at
    // 248. The fourth offset, 504, marks their end; load() requires exactly these values.
    set_record_offset(h, 0, 14);
    set_record_offset(h, 1, 120);
    set_record_offset(h, 2, 248);
    set_record_offset(h, 3, 504);
    vol_.note_write();
    for (std::size_t k = 0; k < map_nodes_.size(); ++k) {
        uint8_t* m = node(map_nodes_[k]);
        if (!m) return -1;
        init_node(m, NODE_MAP, 0);
        set_32_be(m, k + 1 < map_nodes_.size() ? map_nodes_[k + 1] : 0);
        set_record_count(m, 1);
        set_record_offset(m, 1, NODE_SIZE - 6);
        // Map node k continues where the one before it stopped: node 0 starts at map byte 256 and
        // node 1 at 748.
        const std::size_t from = 256 + k * 492;
        if (from < map_.size()) std::memcpy(m + DESCRIPTOR, map_.data() + from, std::min<std::size_t>(492, map_.size() - from));
        vol_.note_write();
    }
    return 0;
}

// Reads the header and map back into memory. The sizes come from file_size and the first extent,
// and the stored fields are checked against them before the tree is used.
int hfs_btree::load() {
    hfs_control& ctl = vol_.ctl;
    first_extent_nodes_ = extents[0].count * vol_.alloc_size / NODE_SIZE;
    total_nodes = file_size / NODE_SIZE;
    if (total_nodes == 0) return hfs_fail(ctl, EIO, "malformed b*-tree header node");
    map_.assign((total_nodes + 7) / 8, 0);
    map_nodes_.clear();
    set_used(0, true);   // so that the header node can be read
    uint8_t* h = node(0);
    if (!h) return -1;
    if (static_cast<int8_t>(h[8]) != NODE_HEADER || record_count(h) != 3 || record_offset(h, 0) != 14 ||
        record_offset(h, 1) != 120 || record_offset(h, 2) != 248 || record_offset(h, 3) != 504)
        return hfs_fail(ctl, EIO, "malformed b*-tree header node");
    const uint8_t* r = h + DESCRIPTOR;
    if (get_16_be(r + 0x12) != NODE_SIZE) return hfs_fail(ctl, EINVAL, "unsupported b*-tree node size");
    depth = static_cast<uint16_t>(get_16_be(r + 0x00));
    root = get_32_be(r + 0x02);
    leaf_records = get_32_be(r + 0x06);
    first_leaf = get_32_be(r + 0x0A);
    last_leaf = get_32_be(r + 0x0E);
    max_key_length = static_cast<uint16_t>(get_16_be(r + 0x14));
    const uint32_t nodes = get_32_be(r + 0x16);
    free_nodes = get_32_be(r + 0x1A);
    const uint16_t expected_key = file_id_ == CATALOG_FILE_ID ? CATALOG_KEY_MAX : EXTENTS_KEY_MAX;
    // The depth limit also bounds the descent in locate_leaf.
    if (nodes != total_nodes || max_key_length != expected_key || free_nodes > total_nodes ||
        root >= total_nodes || depth > 16)
        return hfs_fail(ctl, EIO, "malformed b*-tree header node");
    std::memcpy(map_.data(), h + 248, std::min<std::size_t>(256, map_.size()));
    uint32_t next_map = get_32_be(h);
    std::size_t covered = HEADER_MAP_BITS;
    // Each round covers MAP_NODE_BITS more nodes, so the loop ends even if the links form a
    // circle. A link of 0 before the whole tree is covered means the chain is too short.
    while (covered < total_nodes) {
        if (next_map == 0 || next_map >= total_nodes || map_nodes_.size() > total_nodes)
            return hfs_fail(ctl, EIO, "truncated b*-tree map");
        // The bit of this map node may lie in a part of the map that is not loaded yet, and node()
        // would refuse it.
        set_used(next_map, true);
        const uint8_t* m = node(next_map);
        if (!m) return -1;
        if (static_cast<int8_t>(m[8]) != NODE_MAP || record_count(m) != 1 || record_offset(m, 0) != 14)
            return hfs_fail(ctl, EIO, "malformed b*-tree map node");
        const std::size_t from = covered / 8;
        std::memcpy(map_.data() + from, m + DESCRIPTOR, std::min<std::size_t>(492, map_.size() - from));
        map_nodes_.push_back(next_map);
        next_map = get_32_be(m);
        covered += MAP_NODE_BITS;
    }
    recount();
    return 0;
}

// Returns a pointer to the record's key inside the node buffer. `length`, when given, receives key
// and data together, including padding.
uint8_t* hfs_btree::record(uint32_t n, int index, std::size_t* length) {
    uint8_t* p = node(n);
    if (!p) return nullptr;
    if (index < 0 || index >= record_count(p)) {
        hfs_fail(vol_.ctl, EIO, "unexpected b*-tree node");
        return nullptr;
    }
    if (length) *length = record_length(p, index);
    return p + record_offset(p, index);
}

// Descends from the root and notes each index node with the record it followed, so path[0] is the
// root and the last element is the leaf's parent. In a tree of depth 1 the root is the leaf and
// the path stays empty.
int hfs_btree::locate_leaf(const uint8_t* key, std::vector<std::pair<uint32_t, int>>& path, uint32_t& leaf) {
    hfs_control& ctl = vol_.ctl;
    path.clear();
    if (depth == 0) return hfs_fail(ctl, ENOENT, "empty b*-tree");
    uint32_t n = root;
    for (int height = depth; height > 1; --height) {
        uint8_t* p = node(n);
        if (!p) return -1;
        // The stored height must match the expected level, so a wrong link cannot lead the descent
        // sideways or back up.
        if (static_cast<int8_t>(p[8]) != NODE_INDEX || p[9] != height || record_count(p) == 0)
            return hfs_fail(ctl, EIO, "unexpected b*-tree node");
        const int count = record_count(p);
        // The last record whose key is not above the key (the first when
        // the key is smaller than all).
        int lo = 0, hi = count - 1, found = 0;
        while (lo <= hi) {
            const int mid = (lo + hi) / 2;
            if (compare(p + record_offset(p, mid), key) <= 0) {
                found = mid;
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        }
        path.emplace_back(n, found);
        const uint8_t* rec = p + record_offset(p, found);
        // The child's node number follows the padded key.
        n = get_32_be(rec + stored_key_length(rec));
    }
    uint8_t* p = node(n);
    if (!p) return -1;
    if (static_cast<int8_t>(p[8]) != NODE_LEAF) return hfs_fail(ctl, EIO, "unexpected b*-tree node");
    leaf = n;
    return 0;
}

namespace {

// The first record of a node whose key is above `key` (binary search).
template <class Compare>
int upper_bound_in(const uint8_t* p, const uint8_t* key, Compare cmp) {
    // For keys 10, 20 and 30, searching 20 gives 2 and searching 35 gives 3, the record count. An
    // equal key is therefore always just before the result, where find, seek and insert look for
    // it.
    int lo = 0, hi = record_count(p);
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (cmp(p + record_offset(p, mid), key) <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

int hfs_btree::find(const uint8_t* key, uint32_t& n, int& index) {
    std::vector<std::pair<uint32_t, int>> path;
    if (locate_leaf(key, path, n) != 0) {
        // An empty tree is reported in the same way as a missing record.
        if (depth == 0) hfs_fail(vol_.ctl, ENOENT, "b*-tree record not found");
        return -1;
    }
    const uint8_t* p = node(n);
    const int pos = upper_bound_in(p, key, [this](const uint8_t* a, const uint8_t* b) { return compare(a, b); });
    if (pos > 0 && compare(p + record_offset(p, pos - 1), key) == 0) {
        index = pos - 1;
        return 0;
    }
    return hfs_fail(vol_.ctl, ENOENT, "b*-tree record not found");
}

// Moves to the first record whose key is equal to or above `key`, and returns false when there is
// none or a node cannot be read.
bool hfs_btree::seek(const uint8_t* key, uint32_t& n, int& index) {
    std::vector<std::pair<uint32_t, int>> path;
    if (locate_leaf(key, path, n) != 0) return false;
    const uint8_t* p = node(n);
    int pos = upper_bound_in(p, key, [this](const uint8_t* a, const uint8_t* b) { return compare(a, b); });
    if (pos > 0 && compare(p + record_offset(p, pos - 1), key) == 0) --pos;
    // Steps one record back and lets next() step forward, so that a position past the end of this
    // leaf moves on to the following one. The index may be -1 here. In a leaf with 10, 20 and 30,
    // seeking 25 gives pos 2, index 1, and next() lands on 30.
    index = pos - 1;
    return next(n, index);
}

bool hfs_btree::next(uint32_t& n, int& index) {
    const uint8_t* p = node(n);
    if (!p) return false;
    if (index + 1 < record_count(p)) {
        ++index;
        return true;
    }
    // Empty leaves are skipped. The guard limits the walk to total_nodes steps in case the links
    // form a circle, and a link of 0 is the end of the chain, as node 0 is the header.
    for (uint32_t guard = 0; guard < total_nodes; ++guard) {
        const uint32_t f = get_32_be(p);
        if (f == 0) return false;
        p = node(f);
        if (!p || static_cast<int8_t>(p[8]) != NODE_LEAF) return false;
        n = f;
        if (record_count(p) > 0) {
            index = 0;
            return true;
        }
    }
    return false;
}

int hfs_btree::update_parent_keys(const std::vector<std::pair<uint32_t, int>>& path, std::size_t level,
                                  const uint8_t* first_key) {
    // The index record that leads to a node carries that node's first key.
    for (std::size_t l = level + 1; l-- > 0;) {
        uint8_t* p = node(path[l].first);
        if (!p) return -1;
        const std::vector<uint8_t> k = index_key(first_key);
        // Index keys have a fixed size, so the key is replaced in place and the child number
        // behind it stays.
        std::memcpy(p + record_offset(p, path[l].second), k.data(), k.size());
        vol_.note_write();
        // Only the first record of a node decides the key its parent holds, so the levels above a
        // later record need no change.
        if (path[l].second != 0) break;
    }
    return 0;
}

// Counts the nodes an insertion will allocate, without changing anything. With a full leaf under a
// full root the result is 3: a sibling for each and a new root.
int hfs_btree::nodes_needed(const std::vector<std::pair<uint32_t, int>>& path, uint32_t leaf,
                            std::size_t rec_length) {
    int needed = 0;
    uint32_t n = leaf;
    std::size_t level = path.size();
    std::size_t length = rec_length;
    while (true) {
        const uint8_t* p = node(n);
        if (!p) return -1;
        if (fits(p, length)) return needed;
        ++needed;
        if (level == 0) return needed + 1;   // a new root as well
        --level;
        n = path[level].first;
        // A split passes an index record up to the parent: the padded key and a four-byte node
        // number, 42 bytes for a max_key_length of 37.
        length = ((static_cast<std::size_t>(max_key_length) + 2) & ~std::size_t{1}) + 4;
    }
}

// `level` is the number of index nodes above `n`, so path[level - 1] is its parent and level 0
// means that `n` is the root. `height` is the height of `n`, with leaves at 1.
int hfs_btree::insert_into(std::vector<std::pair<uint32_t, int>>& path, std::size_t level, uint32_t n, int pos,
                           std::vector<uint8_t> rec, int height) {
    uint8_t* p = node(n);
    if (!p) return -1;
    if (fits(p, rec.size())) {
        insert_record(p, pos, rec.data(), rec.size());
        vol_.note_write();
        // A new first record changes the key under which the parent knows this node.
        if (pos == 0 && level > 0) return update_parent_keys(path, level - 1, rec.data());
        return 0;
    }

    // Split: the records with the new one in place, shared between this node
    // and a new right sibling.
    const int count = record_count(p);
    std::vector<std::vector<uint8_t>> recs;
    recs.reserve(static_cast<std::size_t>(count) + 1);
    for (int i = 0; i < count; ++i) {
        if (i == pos) recs.push_back(rec);
        const uint8_t* r = p + record_offset(p, i);
        // The records are copied out because both nodes are refilled from them below, which wipes
        // the originals.
        recs.emplace_back(r, r + record_length(p, i));
    }
    if (pos == count) recs.push_back(rec);
    const uint32_t old_forward = get_32_be(p);

    std::size_t split = 0;
    if (pos == count && old_forward == 0) {
        // Appending at the end of the tree: the full node stays full.
        split = static_cast<std::size_t>(count);
    } else {
        std::size_t total = 0;
        for (const auto& r : recs) total += r.size() + 2;
        std::size_t best_diff = SIZE_MAX, left = 0;
        // Tries each cut that leaves a record on both sides and keeps the most even one that fits.
        // With costs of 100, 100, 200 and 100, cutting after the second gives 200 against 300, the
        // smallest difference. On a tie the earlier cut stays.
        for (std::size_t s = 1; s < recs.size(); ++s) {
            left += recs[s - 1].size() + 2;
            if (!side_fits(recs, 0, s) || !side_fits(recs, s, recs.size())) continue;
            const std::size_t diff = left > total - left ? left - (total - left) : (total - left) - left;
            if (diff < best_diff) {
                best_diff = diff;
                split = s;
            }
        }
        if (split == 0) return hfs_fail(vol_.ctl, EIO, "too many b*-tree node records");
    }

    uint32_t m = 0;
    if (allocate_node(m) != 0) return -1;
    uint8_t* q = node(m);
    p = node(n);
    if (!q || !p) return -1;
    init_node(q, static_cast<int8_t>(p[8]), p[9]);
    set_32_be(q, old_forward);
    // The new node goes between `n` and its old right neighbour, so four links change: both of the
    // new node, the forward link of `n` and the backward link of the neighbour. fill_node keeps
    // the links set before it.
    set_32_be(q + 4, n);
    fill_node(q, recs, split, recs.size());
    set_32_be(p, m);
    fill_node(p, recs, 0, split);
    if (old_forward != 0) {
        uint8_t* f = node(old_forward);
        if (!f) return -1;
        set_32_be(f + 4, m);
    }
    vol_.note_write(2);
    // The left half keeps its node number, so first_leaf never needs this.
    if (static_cast<int8_t>(p[8]) == NODE_LEAF && last_leaf == n) last_leaf = m;
    if (pos == 0 && level > 0 && update_parent_keys(path, level - 1, recs[0].data()) != 0) return -1;

    // The parent finds the right half by its first key, followed by the number of the new node.
    std::vector<uint8_t> separator = index_key(recs[split].data());
    separator.resize(separator.size() + 4);
    set_32_be(separator.data() + separator.size() - 4, m);
    if (level == 0) {
        // The root split: a new root above both halves.
        uint32_t r = 0;
        if (allocate_node(r) != 0) return -1;
        uint8_t* top = node(r);
        p = node(n);
        if (!top || !p) return -1;
        init_node(top, NODE_INDEX, static_cast<uint8_t>(height + 1));
        // Taken after the refill, so it is the first key the left half has now, even when that is
        // the new record.
        std::vector<uint8_t> left_key = index_key(p + record_offset(p, 0));
        left_key.resize(left_key.size() + 4);
        set_32_be(left_key.data() + left_key.size() - 4, n);
        insert_record(top, 0, left_key.data(), left_key.size());
        insert_record(top, 1, separator.data(), separator.size());
        root = r;
        depth = static_cast<uint16_t>(depth + 1);
        vol_.note_write();
        return 0;
    }
    const auto parent = path[level - 1];
    // The separator goes right behind the record that leads to `n`. That position is at least 1,
    // so update_parent_keys runs only for the leaf level, while the path still matches the nodes.
    return insert_into(path, level - 1, parent.first, parent.second + 1, std::move(separator), height + 1);
}

// The generation changes on each call, even one that fails. An extension may also remain after a
// failure.
int hfs_btree::insert(const uint8_t* key, const uint8_t* data, std::size_t data_length) {
    hfs_control& ctl = vol_.ctl;
    ++generation;
    std::vector<uint8_t> rec(stored_key_length(key) + data_length, 0);
    // Copies only the bytes the key really has; the padding byte, if there is one, stays zero.
    std::memcpy(rec.data(), key, static_cast<std::size_t>(key[0]) + 1);
    std::memcpy(rec.data() + stored_key_length(key), data, data_length);

    // The worst case splits every level and adds a new root, depth + 1 nodes, so a tree of depth 2
    // asks for 3.
    if (free_nodes < static_cast<uint32_t>(depth) + 1 && extend() != 0) return -1;
    if (depth == 0) {
        if (free_in_first_ < 1)
            return hfs_fail(ctl, EIO, "Possible Catalog file overflow - please report error", HFS_CATALOG_OVERFLOW);
        uint32_t n = 0;
        if (allocate_node(n) != 0) return -1;
        uint8_t* p = node(n);
        if (!p) return -1;
        init_node(p, NODE_LEAF, 1);
        insert_record(p, 0, rec.data(), rec.size());
        root = first_leaf = last_leaf = n;
        depth = 1;
        leaf_records = 1;
        vol_.note_write();
        return 0;
    }
    std::vector<std::pair<uint32_t, int>> path;
    uint32_t leaf = 0;
    if (locate_leaf(key, path, leaf) != 0) return -1;
    const uint8_t* p = node(leaf);
    const int pos = upper_bound_in(p, key, [this](const uint8_t* a, const uint8_t* b) { return compare(a, b); });
    // A duplicate key is refused before any node is changed.
    if (pos > 0 && compare(p + record_offset(p, pos - 1), key) == 0)
        return hfs_fail(ctl, EEXIST, "b*-tree record already exists");
    const int needed = nodes_needed(path, leaf, rec.size());
    if (needed < 0) return -1;
    // Checked before the first split, because running out of reachable nodes halfway would leave
    // the tree partly relinked. allocate_node takes the lowest free nodes, so this count is enough
    // to keep them in the first extent.
    if (static_cast<uint32_t>(needed) > free_in_first_)
        return hfs_fail(ctl, EIO, "Possible Catalog file overflow - please report error", HFS_CATALOG_OVERFLOW);
    if (insert_into(path, path.size(), leaf, pos, std::move(rec), 1) != 0) return -1;
    ++leaf_records;
    return 0;
}

}  // namespace talvane
