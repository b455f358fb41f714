/*
 * Numbers the visible directories and turns them into the two path tables. The size step reserves
 * the sectors, the generate step fills the buffers and the write step outputs and frees them, all
 * through the path_tables member of the writer state. The sector count must be set before the size
 * step, and directory extents must be final before the generate step, which copies them into the
 * records.
 */
#include "writer/path_tables.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "core/passes.h"
#include "core/run_context.h"
#include "core/encoding.h"
#include "core/iso9660_layout.h"
#include "core/output_sink.h"
#include "writer/writer_state.h"

namespace talvane {

namespace {

constexpr uint32_t SECTOR = 2048;
constexpr uint32_t MAX_PARENT_NUMBER = 65535;

// Compares the bytes of the common length first and lets the shorter identifier win a tie, so "AB"
// sorts before "ABC". A directory without its own entry counts as an empty name, which lets the
// sort finish; build_path_tables then fails on it.
bool identifier_less(const dir_node* a, const dir_node* b) {
    const file_node* x = a->self;
    const file_node* y = b->self;
    std::size_t nx = x ? x->isorec.name_len[0] : 0;
    std::size_t ny = y ? y->isorec.name_len[0] : 0;
    std::size_t n = std::min(nx, ny);
    int c = n ? std::memcmp(x->isorec.name, y->isorec.name, n) : 0;
    if (c != 0) return c < 0;
    return nx < ny;
}

class path_table_fragment final : public output_fragment {
public:
    const char* name() const override { return "Path table"; }
    result<> size_step(run_context& ctx) override {
        return place_path_tables(ctx, ctx.state<writer_state>().path_tables);
    }
    result<> generate_step(run_context& ctx) override { return build_path_tables(ctx); }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        write_path_tables(ctx, sink, ctx.state<writer_state>().path_tables);
        return {};
    }
};

}  // namespace

uint32_t path_table_sector_count(uint32_t bytes) {
    uint32_t sectors = (bytes + SECTOR - 1) / SECTOR;
    // For example, 4097 bytes need 3 sectors and get 4, while 0 bytes stay at 0.
    if (sectors & 1) ++sectors;
    return sectors;
}

result<> place_path_tables(run_context& ctx, path_table_pair& tables) {
    tables.l_sector = ctx.next_free_sector;
    // write_path_tables must keep this order and size, since the M table is expected exactly
    // tables.sectors after the L table.
    tables.m_sector = ctx.next_free_sector + tables.sectors;
    return advance_next_free_sector(ctx, 2 * uint64_t(tables.sectors));
}

void allocate_path_tables(path_table_pair& tables) {
    std::size_t table_bytes = std::size_t(tables.sectors) * SECTOR;
    tables.l = allocate_or_die(table_bytes);
    tables.m = allocate_or_die(table_bytes);
}

void write_path_tables(run_context& ctx, output_sink& sink, path_table_pair& tables) {
    write_image_sectors(ctx, sink, tables.l.data(), tables.sectors);
    write_image_sectors(ctx, sink, tables.m.data(), tables.sectors);
    // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
    std::vector<uint8_t>().swap(tables.l);
    std::vector<uint8_t>().swap(tables.m);
}

result<> build_path_tables(run_context& ctx) {
    writer_state& w = ctx.state<writer_state>();
    path_table_pair& tables = w.path_tables;
    allocate_path_tables(tables);
    std::size_t table_bytes = tables.l.size();

    // The order that repeated sorting by (parent number, identifier) with
    // renumbering settles on: breadth first from the root, each parent's
    // visible children sorted by identifier.
    std::vector<dir_node*> order;
    dir_node* root = ctx.tree.image_root;
    if (root != nullptr && !(root->flags & DIR_HIDE_ISO)) order.push_back(root);
    std::vector<dir_node*> children;
    // The vector is both queue and result: it grows while being walked, hence the index instead of
    // iterators, which an insert could invalidate. With children B and A under the root, A gets 2,
    // B gets 3, and A's children start at 4. A hidden directory is not queued, so nothing below it
    // is reached either.
    for (std::size_t i = 0; i < order.size(); ++i) {
        dir_node* d = order[i];
        d->path_table_index = static_cast<uint32_t>(i + 1);
        children.clear();
        for (dir_node* c = d->first_child; c != nullptr; c = c->next)
            if (!(c->flags & DIR_HIDE_ISO)) children.push_back(c);
        std::stable_sort(children.begin(), children.end(), identifier_less);
        order.insert(order.end(), children.begin(), children.end());
    }
    // Reaching fewer directories than numbers were handed out means some are cut off from the
    // visible tree: 5 reached out of 7 reports entry 6.
    if (order.size() < w.path_table_count)
        return plain_failure(1, "Entry %d not in path tables\n", static_cast<int>(order.size() + 1));

    std::size_t position = 0;
    std::size_t produced = 0;
    for (dir_node* d : order) {
        if (d->self == nullptr) return plain_failure(1, "Fatal ISO9660 goof - directory has amnesia\n");
        // The parent's number is already the new one, because the loop above has renumbered every
        // directory in the order. A directory without a parent refers to number 1.
        uint32_t parent = d->parent ? d->parent->path_table_index : 1;
        // The record holds the parent in 16 bits, so the limit applies to parent numbers, not to
        // the number of directories.
        if (parent > MAX_PARENT_NUMBER)
            return plain_failure(1, "Unable to generate sane path tables - too many directories (%d)\n",
                                 static_cast<int>(parent));
        std::size_t n = d->self->isorec.name_len[0];
        // An odd identifier gets one pad byte to keep records at even offsets: 3 bytes take FIXED
        // + 4, and 4 bytes take the same.
        std::size_t length = iso_pt::FIXED + n + (n & 1);
        // Counted before the bounds check, so the message below gives the full length even when
        // records were left out.
        produced += length;
        if (position + length > table_bytes) continue;   // reported below as a length mismatch
        put_path_table_record(tables.l.data() + position, tables.m.data() + position,
                              d->self->isorec.name, n, d->extent, parent);
        position += length;
    }
    // A mismatch is only reported; the step still succeeds.
    if (produced != ctx.path_table_bytes)
        message("Path table lengths do not match %d expected: %d\n", static_cast<int>(produced),
                static_cast<int>(ctx.path_table_bytes));
    return {};
}

std::unique_ptr<output_fragment> make_path_table_fragment() { return std::make_unique<path_table_fragment>(); }

void put_path_table_record(uint8_t* l, uint8_t* m, const uint8_t* identifier, std::size_t length,
                           uint32_t extent, uint32_t parent) {
    // The length is stored in one byte, so the identifier must not exceed 255 bytes.
    l[iso_pt::NAME_LEN] = m[iso_pt::NAME_LEN] = static_cast<uint8_t>(length);
    l[iso_pt::EXT_ATTR_LENGTH] = m[iso_pt::EXT_ATTR_LENGTH] = 0;
    // Both tables use the same offsets and differ only in byte order: extent 18 is stored as 12 00
    // 00 00 in L and 00 00 00 12 in M, in hexadecimal.
    set_32_le(l + iso_pt::EXTENT, extent);
    set_32_be(m + iso_pt::EXTENT, extent);
    set_16_le(l + iso_pt::PARENT, parent);
    set_16_be(m + iso_pt::PARENT, parent);
    if (length != 0) {
        std::memcpy(l + iso_pt::NAME, identifier, length);
        std::memcpy(m + iso_pt::NAME, identifier, length);
    }
}

}  // namespace talvane
