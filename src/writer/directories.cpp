#include "writer/directories.h"

#include <cstring>
#include <vector>

#include "core/messages.h"
#include "core/passes.h"
#include "core/run_context.h"
#include "rockridge/links.h"
#include "rockridge/rockridge_state.h"
#include "tree/finish.h"
#include "core/encoding.h"
#include "core/iso9660_layout.h"
#include "core/output_sink.h"
#include "core/sector_window.h"
#include "writer/writer_state.h"

namespace talvane {

namespace {

constexpr uint32_t SECTOR = 2048;

// Rounds up: 0 bytes need 0 sectors, 2048 need 1 and 2049 need 2.
uint32_t sectors_for(uint64_t bytes) { return static_cast<uint32_t>((bytes + SECTOR - 1) / SECTOR); }

// One continuation ("CE") entry of an area and where its data goes.
struct continuation_piece {
    std::size_t ce_offset;   // offset of the CE entry in the area
    std::size_t length;      // bytes of continuation data after it
    std::size_t position;    // byte position in the continuation buffer
};

// Places every CE of the entry's area in the continuation buffer (in walk
// order) and sets its block and offset fields; returns the pieces so the data
// can be copied once every CE carries its final location.
std::vector<continuation_piece> place_continuations(file_node& e, uint64_t base_address, std::size_t& position) {
    std::vector<continuation_piece> pieces;
    for_each_ce_entry(e, [&](uint8_t* entry) {
        std::size_t l = get_32_le(entry + susp_ce::LENGTH);
        if ((position % SECTOR) + l >= SECTOR) position = (position + SECTOR - 1) / SECTOR * SECTOR;
        uint64_t address = base_address + position;
        set_32_both(entry + susp_ce::BLOCK, static_cast<uint32_t>(address / SECTOR));
        set_32_both(entry + susp_ce::OFFSET, static_cast<uint32_t>(address % SECTOR));
        pieces.push_back({static_cast<std::size_t>(entry - e.rr_area.data()), l, position});
        position += l;
        position = (position + 1) & ~std::size_t(1);
    });
    return pieces;
}

class directory_tree_fragment final : public output_fragment {
public:
    const char* name() const override { return "Directory tree"; }
    result<> size_step(run_context& ctx) override {
        return assign_directory_extents(ctx, ctx.tree.image_root);
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        // A failed write ends the walk; the write pass reports it.
        walk_directories(ctx.tree.image_root, [&](dir_node& d) {
            if (sink.failed()) return false;
            if (d.extent > ctx.session_first_extent) write_directory_extent(ctx, d, sink);
            return true;
        });
        return {};
    }
};

class directory_cleanup_fragment final : public output_fragment {
public:
    const char* name() const override { return "Directory tree cleanup"; }
    result<> size_step(run_context& ctx) override {
        if (ctx.opts.rock_ridge) {
            // Rock Ridge links that need the directory extents.
            if (ctx.tree.relocation_dir != nullptr)
                TALVANE_TRY(patch_relocation_links(ctx));
            else if (relocation_repair* old = ctx.state<rockridge_state>().old_relocations.get())
                TALVANE_TRY(old->repair(ctx));   // a previous session's relocations
            set_link_counts(ctx, ctx.tree.image_root);
        }
        return {};
    }
    result<> generate_step(run_context& ctx) override {
        if (ctx.opts.verbose > 2) {
            walk_directories(ctx.tree.image_root, [&](dir_node& d) {
                if (d.flags & DIR_HIDE_ISO) return false;
                message("%4d %5d %s\n", static_cast<int>(d.extent), static_cast<int>(d.size), d.whole_name.c_str());
                return true;
            });
        }
        return {};
    }
    result<> write_step(run_context& ctx, output_sink&) override {
        // The file copier still needs the host paths: hand them over first.
        for (pending_file& p : ctx.state<writer_state>().pending_files)
            if (!p.generated && p.path.empty() && p.entry) p.path = p.entry->whole_name();
        walk_directories(ctx.tree.image_root, [&](dir_node& d) {
            d.entry_index.prefetch_entries();
            for (file_node* e = d.entries; e != nullptr; e = e->next) {
                e->rr_area.clear();
                std::string().swap(e->name);
                e->clear_whole_name();
            }
            d.entries = nullptr;
            d.entry_index.clear();
            return true;
        });
        return {};
    }
};

}  // namespace

result<> assign_directory_extents(run_context& ctx, dir_node* first) {
    uint32_t number = 0;
    result<> placed;
    walk_directories(first, [&](dir_node& d) {
        if (!placed || (d.flags & DIR_HIDE_ISO)) return false;
        d.path_table_index = ++number;
        if (d.extent == 0) {
            d.extent = ctx.next_free_sector;
            placed = advance_next_free_sector(ctx, sectors_for(d.size));
            if (placed && d.continuation_bytes != 0)
                placed = advance_next_free_sector(ctx, sectors_for(d.continuation_bytes));
        }
        return placed.ok();
    });
    ctx.state<writer_state>().path_table_count = number;
    return placed;
}

void write_directory_extent(run_context& ctx, dir_node& dir, output_sink& sink) {
    uint32_t dir_sectors = sectors_for(dir.size);
    // The records go out as their sectors fill: a directory of millions of
    // entries is never held whole.
    sector_window records(std::size_t(dir_sectors) * SECTOR, [&](const uint8_t* data, std::size_t sectors) {
        write_image_sectors(ctx, sink, data, static_cast<uint32_t>(sectors));
    });
    std::vector<uint8_t> continuation;
    if (dir.continuation_bytes != 0)
        continuation = allocate_or_die(std::size_t(sectors_for(dir.continuation_bytes)) * SECTOR);
    uint64_t continuation_address = (uint64_t(ctx.write_extent) + dir_sectors) * SECTOR;

    std::size_t position = 0;
    std::size_t continuation_position = 0;
    dir.entry_index.prefetch_entries();
    // One record: `e`'s record (name included) with the fixed fields and the
    // System Use bytes of `own` (e itself, or a further extent of e from a
    // previous session).  `part` numbers the records of a multi-extent file
    // of this session: each carries the same System Use bytes (the
    // continuation data, written once with the first, is shared), so that a
    // reader takes the same Rock Ridge name from any of them; `last` is its
    // last record.
    auto put_one = [&](file_node* e, file_node* own, uint32_t part, bool last) {
        std::size_t record_length = own->isorec.length[0];
        if ((position % SECTOR) + record_length >= SECTOR) position = (position + SECTOR - 1) / SECTOR * SECTOR;
        std::size_t fixed = ISO_RECORD_FIXED + e->isorec.name_len[0];
        // Never write past the room asked for, even when the recorded size
        // is wrong.
        const std::size_t start = position;
        uint8_t* record = records.room(start, position + fixed + 1 + own->rr_area_length + 1);
        e->isorec.put_record(record);
        if (own != e)
            std::memcpy(record, own->isorec.fixed(), ISO_RECORD_FIXED - 1);
        else
            set_extent_part(*e, part, record);
        e = own;
        position += fixed;
        if (e->rr_area_length != 0) {
            if (position & 1) record[position++ - start] = 0;
            if (part == 0 && e->rr_total_length > e->rr_area_length) {
                std::vector<continuation_piece> pieces =
                    place_continuations(*e, continuation_address, continuation_position);
                for (const continuation_piece& piece : pieces) {
                    std::size_t from = piece.ce_offset + susp_ce::SIZE;
                    std::size_t n = piece.length;
                    if (from > e->rr_area.size()) n = 0;
                    else if (from + n > e->rr_area.size()) n = e->rr_area.size() - from;
                    if (piece.position + n > continuation.size())
                        continuation.resize((piece.position + n + SECTOR - 1) / SECTOR * SECTOR, 0);
                    if (n != 0) std::memcpy(continuation.data() + piece.position, e->rr_area.data() + from, n);
                }
            }
            ctx.rr_bytes_total += part == 0 ? e->rr_total_length : e->rr_area_length;
            std::size_t n = e->rr_area_length < e->rr_area.size() ? e->rr_area_length : e->rr_area.size();
            std::memcpy(record + (position - start), e->rr_area.data(), n);
            position += e->rr_area_length;
        }
        if (position & 1) record[position++ - start] = 0;
        if (last) e->rr_area.clear();
    };
    for (file_node* e = dir.entries; e != nullptr; e = e->next) {
        if (e->flags & HIDE_ISO) continue;
        const uint32_t parts = extent_records(*e);
        for (uint32_t part = 0; part < parts; ++part) put_one(e, e, part, part + 1 == parts);
        for (file_node* more = e->next_extent(); more; more = more->next_extent()) put_one(e, more, 0, true);
    }
    // Once a write failed, nothing more is said: the run ends with that
    // failure.
    if (sink.failed()) return;
    if (position != dir.size)
        message("Unexpected directory length %lld expected: %d '%s'\n", static_cast<long long>(dir.size),
                static_cast<int>(position), dir.leaf_name.c_str());

    records.finish();
    if (sink.failed()) return;
    if (dir.continuation_bytes != 0) {
        if (continuation_position != dir.continuation_bytes)
            message("Continuation entry record length mismatch %d expected: %d.\n",
                    static_cast<int>(continuation_position), static_cast<int>(dir.continuation_bytes));
        write_image_sectors(ctx, sink, continuation.data(), static_cast<uint32_t>(continuation.size() / SECTOR));
    }
}

std::unique_ptr<output_fragment> make_directory_tree_fragment() {
    return std::make_unique<directory_tree_fragment>();
}
std::unique_ptr<output_fragment> make_directory_cleanup_fragment() {
    return std::make_unique<directory_cleanup_fragment>();
}

}  // namespace talvane
