/*
 * Lays out and writes the volume-level structures of the UDF bridge. Size steps run first: they
 * claim sectors from ctx.next_free_sector and note in udf_state where the structures lie. The
 * write steps then fill zeroed buffers from those notes and send them out at ctx.write_extent, so
 * both steps of a fragment must agree on its sector count. A descriptor refers to sectors placed
 * after it, such as the end of the partition, hence the whole layout has to be settled before the
 * first sequence is written. Descriptor builders set their fields first and seal the block with
 * its tag last.
 */
#include "udf/udf_fragments.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "charset/charset_state.h"
#include "core/encoding.h"
#include "core/iso9660_layout.h"
#include "core/output_sink.h"
#include "core/passes.h"
#include "core/run_context.h"
#include "udf/udf_encoding.h"
#include "udf/udf_state.h"
#include "udf/udf_tree.h"
#include "joliet/joliet_switch.h"

namespace talvane {

namespace {

// Six of these sectors get a descriptor in build_udf_volume_sequence; the other ten stay zero.
constexpr uint32_t SEQUENCE_SECTORS = 16;
// Shared by the pad's size step, its write step and udf_end_sectors, which must all give the same
// count.
constexpr uint32_t END_PAD_SECTORS = 150;

void put16(uint8_t* p, uint32_t v) { set_16_le(p, v); }
void put32(uint8_t* p, uint32_t v) { set_32_le(p, v); }
void put64(uint8_t* p, uint64_t v) { put_le(p, v, 64); }

std::size_t name_limit(const run_context& ctx) { return static_cast<std::size_t>(joliet_name_limit(ctx)); }

// Volume texts obey the Joliet name limit as well as the field width, and characters beyond U+FFFF
// may become surrogate pairs only from UCS level 3 on.
void dstring(const run_context& ctx, uint8_t* out, const std::string& text, std::size_t width) {
    encode_dstring(out, text, width, name_limit(ctx), ctx.state<charset_state>().input, ctx.opts.ucs_level >= 3);
}

// The run's start time as a UDF time stamp.
void run_time_stamp(const run_context& ctx, uint8_t* out) {
    uint8_t iso[7];
    iso_record_date(iso, ctx.clock.now, ctx.clock.zone);
    encode_udf_time(out, iso);
}

// The end bound is exclusive and is known only once the end fragments are laid out. With the
// partition at 257 and the end bound at 1000 the length is 743 blocks.
uint32_t partition_length(const udf_state& u) { return u.end_anchor_sector - u.partition_start; }

// Runs for both sequences but takes the values once, so that the main and the reserve sequence
// carry the same volume set identifier; sampling std::clock() again could make them differ.
void set_volume_set_id(run_context& ctx) {
    udf_state& u = ctx.state<udf_state>();
    if (u.volume_set_id_ready) return;
    u.volume_set_id[0] = static_cast<uint32_t>(ctx.clock.now);
    // The processor time makes two runs in the same second differ; a run
    // whose clock is fixed from outside stays reproducible.
    u.volume_set_id[1] = ctx.clock.fixed ? 0 : static_cast<uint32_t>(std::clock());
    u.volume_set_id_ready = true;
}

// `location` is an absolute sector, as for the other descriptors of the sequence. Fields not set
// here keep the zeros of the caller's buffer, and the tag comes last because its CRC covers bytes
// 16 to 511.
void primary_descriptor(run_context& ctx, uint8_t* b, uint32_t location) {
    const udf_state& u = ctx.state<udf_state>();
    put32(b + 16, 0);
    put32(b + 20, 0);
    dstring(ctx, b + 24, ctx.opts.volume_id, 32);
    put16(b + 56, 1);
    put16(b + 58, 1);
    put16(b + 60, 2);
    put16(b + 62, 2);
    put32(b + 64, 1);
    put32(b + 68, 1);
    // Two words of eight zero-padded hex digits and the terminator fill the 17 bytes exactly:
    // 0x65000000 and 0 give "6500000000000000".
    char set_id[17];
    std::snprintf(set_id, sizeof set_id, "%08X%08X", u.volume_set_id[0], u.volume_set_id[1]);
    dstring(ctx, b + 72, set_id, 128);
    put_charspec(b + 200);
    put_charspec(b + 264);
    run_time_stamp(ctx, b + 376);
    put_implementation_regid(b + 388);
    fill_descriptor_tag(b, UDF_TAG_PRIMARY, location, 512);
}

void implementation_use_descriptor(run_context& ctx, uint8_t* b, uint32_t location) {
    // Revision 1.02 with its low byte first, as in the 0x0102 words of the integrity descriptor.
    static const uint8_t revision[2] = {0x02, 0x01};
    put32(b + 16, 1);
    put_regid(b + 20, 0, "*UDF LV Info", revision, sizeof revision);
    put_charspec(b + 52);
    dstring(ctx, b + 116, ctx.opts.volume_id, 128);
    put_implementation_regid(b + 352);
    fill_descriptor_tag(b, UDF_TAG_IMPLEMENTATION_USE, location, 512);
}

// The start is an absolute sector; block numbers inside the partition count from it. Partition
// number 0 here is the one that the partition map of the logical volume descriptor names.
void partition_descriptor(run_context& ctx, uint8_t* b, uint32_t location) {
    const udf_state& u = ctx.state<udf_state>();
    put32(b + 16, 2);
    put16(b + 20, 1);
    put16(b + 22, 0);
    put_regid(b + 24, 2, "+NSR02", nullptr, 0);
    put32(b + 184, 1);
    put32(b + 188, u.partition_start);
    put32(b + 192, partition_length(u));
    put_implementation_regid(b + 196);
    fill_descriptor_tag(b, UDF_TAG_PARTITION, location, 512);
}

void logical_volume_descriptor(run_context& ctx, uint8_t* b, uint32_t location) {
    const udf_state& u = ctx.state<udf_state>();
    put32(b + 16, 3);
    put_charspec(b + 20);
    dstring(ctx, b + 84, ctx.opts.volume_id, 128);
    put32(b + 212, UDF_BLOCK);
    put_domain_regid(b + 216);
    put32(b + 248, 2 * UDF_BLOCK);   // long_ad of the file set descriptor: block 0, partition 0
    // The map table is 6 bytes long and holds one map, the one at byte 440. It ends the
    // descriptor, so the sealed length is 440 + 6 = 446.
    put32(b + 264, 6);
    put32(b + 268, 1);
    put_implementation_regid(b + 272);
    // The integrity extent is two sectors, the descriptor and its terminator. Its position is an
    // absolute sector, unlike the file set's block above.
    put32(b + 432, 2 * UDF_BLOCK);
    put32(b + 436, u.integrity_sector);
    b[440] = 1;
    b[441] = 6;
    put16(b + 442, 1);
    put16(b + 444, 0);
    fill_descriptor_tag(b, UDF_TAG_LOGICAL_VOLUME, location, 446);
}

// The count of free extents is 0, so no extent list follows and the descriptor ends at byte 24.
void unallocated_space_descriptor(uint8_t* b, uint32_t location) {
    put32(b + 16, 4);
    put32(b + 20, 0);
    fill_descriptor_tag(b, UDF_TAG_UNALLOCATED, location, 24);
}

void terminating_descriptor(uint8_t* b, uint32_t location) { fill_descriptor_tag(b, UDF_TAG_TERMINATING, location, 512); }

void integrity_descriptor(run_context& ctx, uint8_t* b, uint32_t location) {
    const udf_state& u = ctx.state<udf_state>();
    run_time_stamp(ctx, b + 16);
    put32(b + 28, 1);
    // The next free unique id. Directories and files use their entry's sector as id, and file
    // entries come after the directories, so one past the last file entry is above every id in
    // use: 5000 gives 5001.
    put64(b + 40, uint64_t(u.last_file_entry) + 1);
    put32(b + 72, 1);
    // Length of the implementation use part from byte 88 on: a 32-byte identifier, two 4-byte
    // counts and three 2-byte revisions make 46, which ends the descriptor at 134.
    put32(b + 76, 46);
    put32(b + 80, 0);
    put32(b + 84, partition_length(u));
    put_implementation_regid(b + 88);
    put32(b + 120, u.file_count);
    put32(b + 124, u.directory_count);
    put16(b + 128, 0x0102);
    put16(b + 130, 0x0102);
    put16(b + 132, 0x0102);
    fill_descriptor_tag(b, UDF_TAG_INTEGRITY, location, 134);
}

// Here `location` is a block of the partition, not an absolute sector, since the file set lies
// inside the partition.
void file_set_descriptor(run_context& ctx, uint8_t* b, uint32_t location) {
    const udf_state& u = ctx.state<udf_state>();
    run_time_stamp(ctx, b + 16);
    put16(b + 28, 3);
    put16(b + 30, 3);
    put32(b + 32, 1);
    put32(b + 36, 1);
    put_charspec(b + 48);
    dstring(ctx, b + 112, ctx.opts.volume_id, 128);
    put_charspec(b + 240);
    dstring(ctx, b + 304, ctx.opts.volume_id, 32);
    put32(b + 400, UDF_BLOCK);
    // Made relative to the partition. A root entry directly behind the two sectors of the file set
    // fragment gets block 2.
    put32(b + 404, static_cast<uint32_t>(ctx.tree.image_root->self->udf_entry_sector) - u.partition_start);
    put16(b + 408, 0);
    put_domain_regid(b + 416);
    fill_descriptor_tag(b, UDF_TAG_FILE_SET, location, 512);
}

class recognition_fragment final : public fixed_size_fragment {
public:
    recognition_fragment() : fixed_size_fragment(3) {}
    const char* name() const override { return "UDF volume recognition area"; }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        std::vector<uint8_t> area(3 * UDF_BLOCK, 0);
        const char* ids[3] = {"BEA01", "NSR02", "TEA01"};
        for (int i = 0; i < 3; ++i) {
            uint8_t* s = area.data() + i * UDF_BLOCK;
            s[iso_vd::TYPE] = 0;
            std::memcpy(s + iso_vd::STANDARD_ID, ids[i], iso_vd::STANDARD_ID_LEN);
            s[iso_vd::VERSION] = 1;
        }
        write_image_sectors(ctx, sink, area.data(), 3);
        return {};
    }
};

// Zero sectors up to a sector of the session.
class pad_to_fragment final : public output_fragment {
public:
    pad_to_fragment(const char* name, uint32_t sector) : name_(name), sector_(sector) {}
    const char* name() const override { return name_; }
    // The target counts from the start of the session. When the layout has already reached it
    // nothing is added, and the write step makes the same comparison, so no count needs to be
    // kept.
    result<> size_step(run_context& ctx) override {
        uint32_t end = ctx.session_first_extent + sector_;
        if (ctx.next_free_sector < end) ctx.next_free_sector = end;
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        uint32_t end = ctx.session_first_extent + sector_;
        if (ctx.write_extent < end) write_zero_sectors(ctx, sink, end - ctx.write_extent);
        return {};
    }

private:
    // Not copied: the text must outlive the fragment, as the string literals given at registration
    // do.
    const char* name_;
    uint32_t sector_;
};

// Both copies are built by the same function at write time, and differ in the sector numbers of
// their tags and the checksums that depend on them.
class sequence_fragment final : public output_fragment {
public:
    explicit sequence_fragment(bool reserve) : reserve_(reserve) {}
    const char* name() const override { return reserve_ ? "UDF second seq" : "UDF main seq"; }
    result<> size_step(run_context& ctx) override {
        udf_state& u = ctx.state<udf_state>();
        (reserve_ ? u.reserve_seq_sector : u.main_seq_sector) = ctx.next_free_sector;
        // The sum is made in 64 bits so that it cannot wrap before set_next_free_sector sees it.
        TALVANE_TRY(set_next_free_sector(ctx, uint64_t(ctx.next_free_sector) + SEQUENCE_SECTORS));
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        std::vector<uint8_t> sectors(SEQUENCE_SECTORS * UDF_BLOCK, 0);
        build_udf_volume_sequence(ctx, sectors.data());
        write_image_sectors(ctx, sink, sectors.data(), SEQUENCE_SECTORS);
        return {};
    }

private:
    bool reserve_;
};

class integrity_fragment final : public output_fragment {
public:
    const char* name() const override { return "UDF integ seq"; }
    result<> size_step(run_context& ctx) override {
        ctx.state<udf_state>().integrity_sector = ctx.next_free_sector;
        TALVANE_TRY(set_next_free_sector(ctx, uint64_t(ctx.next_free_sector) + 2));
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        std::array<uint8_t, 2 * UDF_BLOCK> b{};
        // Taken before writing, because write_image_sectors moves ctx.write_extent on.
        const uint32_t w = ctx.write_extent;
        integrity_descriptor(ctx, b.data(), w);
        terminating_descriptor(b.data() + UDF_BLOCK, w + 1);
        write_image_sectors(ctx, sink, b.data(), 2);
        return {};
    }
};

class anchor_fragment final : public output_fragment {
public:
    explicit anchor_fragment(bool end) : end_(end) {}
    const char* name() const override { return end_ ? "UDF Anchor end volume" : "UDF Anchor volume"; }
    result<> size_step(run_context& ctx) override {
        // Only the end anchor bounds the partition; the first one lies before the partition and
        // leaves this field alone.
        if (end_) ctx.state<udf_state>().end_anchor_sector = ctx.next_free_sector;
        TALVANE_TRY(set_next_free_sector(ctx, uint64_t(ctx.next_free_sector) + 1));
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        const udf_state& u = ctx.state<udf_state>();
        std::array<uint8_t, UDF_BLOCK> b{};
        make_udf_anchor(b.data(), ctx.write_extent, u.main_seq_sector, u.reserve_seq_sector);
        write_image_sectors(ctx, sink, b.data(), 1);
        return {};
    }

private:
    bool end_;
};

class file_set_fragment final : public output_fragment {
public:
    const char* name() const override { return "UDF file set"; }
    result<> size_step(run_context& ctx) override {
        // This fragment's first sector is block 0 of the partition, so it must be laid out before
        // anything that is addressed relative to the partition.
        ctx.state<udf_state>().partition_start = ctx.next_free_sector;
        TALVANE_TRY(set_next_free_sector(ctx, uint64_t(ctx.next_free_sector) + 2));
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        std::array<uint8_t, 2 * UDF_BLOCK> b{};
        // Block number within the partition: 0 for the descriptor, and 1 for the terminator behind
        // it.
        const uint32_t p = ctx.write_extent - ctx.state<udf_state>().partition_start;
        file_set_descriptor(ctx, b.data(), p);
        terminating_descriptor(b.data() + UDF_BLOCK, p + 1);
        write_image_sectors(ctx, sink, b.data(), 2);
        return {};
    }
};

// The directory and file entry fragments: their steps are the tree's.
class tree_fragment final : public output_fragment {
public:
    using size_fn = result<> (*)(run_context&);
    using write_fn = result<> (*)(run_context&, output_sink&);
    tree_fragment(const char* name, size_fn size, write_fn write) : name_(name), size_(size), write_(write) {}
    const char* name() const override { return name_; }
    result<> size_step(run_context& ctx) override { return size_(ctx); }
    result<> write_step(run_context& ctx, output_sink& sink) override { return write_(ctx, sink); }

private:
    const char* name_;
    size_fn size_;
    write_fn write_;
};

// Every padding sector is an anchor of its own.
class pad_end_fragment final : public output_fragment {
public:
    const char* name() const override { return "UDF Pad end"; }
    result<> size_step(run_context& ctx) override {
        const uint32_t a = ctx.next_free_sector;
        // Replaces the value the end anchor fragment stored, which moves the bound up one sector:
        // that anchor now falls inside the partition and the padding starts right after it.
        ctx.state<udf_state>().end_anchor_sector = a;
        // With a SPARC boot the image ends on a multiple of 16 sectors after 16 to 31 sectors of
        // padding: from 1000, 1031 rounds down to 1024, so 24 are added; from 1008 the end is also
        // 1024, so 16 are.
        TALVANE_TRY(set_next_free_sector(ctx, sparc(ctx) ? ((uint64_t(a) + 31) & ~uint64_t(15)) : uint64_t(a) + END_PAD_SECTORS));
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        const udf_state& u = ctx.state<udf_state>();
        // Fixed before the loop, which advances ctx.write_extent; worked out inside it, the limit
        // would keep moving away. The formula must match the size step's.
        const uint32_t limit = sparc(ctx) ? ((ctx.write_extent + 31u) & ~15u) : ctx.write_extent + END_PAD_SECTORS;
        std::array<uint8_t, UDF_BLOCK> b{};
        while (ctx.write_extent < limit) {
            // The tag location changes with each sector, so the anchor is built anew every time,
            // while the two sequence positions stay the same.
            make_udf_anchor(b.data(), ctx.write_extent, u.main_seq_sector, u.reserve_seq_sector);
            write_image_sectors(ctx, sink, b.data(), 1);
        }
        return {};
    }

private:
    static bool sparc(const run_context& ctx) { return !ctx.opts.sparc_boot.empty(); }
};

}  // namespace

// The caller supplies 16 zeroed sectors. The volume set identifier has to be ready before the
// primary descriptor prints it, and the partition bounds must be final. Each tag records the
// absolute sector its block will be written to, hence w + n for block n.
void build_udf_volume_sequence(run_context& ctx, uint8_t* s) {
    set_volume_set_id(ctx);
    const uint32_t w = ctx.write_extent;
    primary_descriptor(ctx, s + 0 * UDF_BLOCK, w + 0);
    implementation_use_descriptor(ctx, s + 1 * UDF_BLOCK, w + 1);
    partition_descriptor(ctx, s + 2 * UDF_BLOCK, w + 2);
    logical_volume_descriptor(ctx, s + 3 * UDF_BLOCK, w + 3);
    unallocated_space_descriptor(s + 4 * UDF_BLOCK, w + 4);
    terminating_descriptor(s + 5 * UDF_BLOCK, w + 5);
}

std::unique_ptr<output_fragment> make_udf_recognition_fragment() { return std::make_unique<recognition_fragment>(); }

// Registration order is image order. In a session that starts at 0 and has used at most 32 sectors
// so far, the main sequence takes 32 to 47, the reserve 48 to 63, the integrity pair 64 and 65,
// zeros run to 255, the anchor is at 256 and the partition starts at 257 with the file set.
void register_udf_fragments(run_context& ctx) {
    register_new_fragment<pad_to_fragment>(ctx, "UDF pad to sector 32", 32u);
    register_new_fragment<sequence_fragment>(ctx, false);
    register_new_fragment<sequence_fragment>(ctx, true);
    register_new_fragment<integrity_fragment>(ctx);
    register_new_fragment<pad_to_fragment>(ctx, "UDF pad to sector 256", 256u);
    register_new_fragment<anchor_fragment>(ctx, false);
    register_new_fragment<file_set_fragment>(ctx);
    register_new_fragment<tree_fragment>(ctx, "UDF directory tree", allocate_udf_directories, write_udf_directories);
    // Must come after the directory tree, whose size step counts the file entries that this one
    // reserves sectors for.
    register_new_fragment<tree_fragment>(ctx, "UDF file entries", allocate_udf_file_entries, write_udf_file_entries);
}

// Gives 1 without padding and 151 with it.
uint32_t udf_end_sectors(const run_context& ctx) {
    // (-sparc-boot rounds the pad instead; it never meets the hybrid MBR.)
    return 1 + (ctx.opts.pad ? END_PAD_SECTORS : 0);
}

// The order matters: the pad's size step has to run after the end anchor's, so that its value for
// the end of the partition is the one that stays. A failure to place the anchor returns before the
// pad is registered.
result<> register_udf_end_fragments(run_context& ctx) {
    TALVANE_TRY(add_late_fragment(ctx, register_new_fragment<anchor_fragment>(ctx, true)));
    if (ctx.opts.pad) TALVANE_TRY(add_late_fragment(ctx, register_new_fragment<pad_end_fragment>(ctx)));
    return {};
}

}  // namespace talvane
