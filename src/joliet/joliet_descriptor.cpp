/*
 * Builds the Joliet volume descriptor as an altered copy of the primary one and wraps the
 * descriptor, the path tables and the directory tree as output fragments. Each fragment claims its
 * sectors in size_step and puts out its data in write_step; what has to be prepared in between is
 * done in generate_step. The fragments share joliet_state: the root record, the path table size
 * and the table sectors pass through it into the descriptor. The primary descriptor and the date
 * of its root record come from writer_state, which must be filled before they are read.
 */
#include "joliet/joliet_descriptor.h"

#include <cstring>

#include "core/run_context.h"
#include "core/iso9660_layout.h"
#include "joliet/joliet_names.h"
#include "joliet/joliet_tree.h"
#include "writer/descriptors.h"
#include "core/output_sink.h"
#include "writer/path_tables.h"
#include "charset/charset_state.h"
#include "joliet/joliet_state.h"
#include "writer/writer_state.h"

namespace talvane {

namespace {

constexpr uint32_t SECTOR = 2048;

// Identifier fields rewritten in UCS-2: offset, size in bytes.  The 32-byte
// fields hold 16 characters, the 128-byte ones 64, the 37-byte file
// identifiers 18 and a final zero byte.
struct text_field {
    int offset;
    int size;
};
// The offsets hold for both descriptors, so one entry tells where to read in the primary sector
// and where to write in the copy.
constexpr text_field TEXT_FIELDS[] = {
    {iso_vd::SYSTEM_ID, iso_vd::SYSTEM_ID_LEN},
    {iso_vd::VOLUME_ID, iso_vd::VOLUME_ID_LEN},
    {iso_vd::VOLUME_SET_ID, iso_vd::VOLUME_SET_ID_LEN},
    {iso_vd::PUBLISHER_ID, iso_vd::PUBLISHER_ID_LEN},
    {iso_vd::PREPARER_ID, iso_vd::PREPARER_ID_LEN},
    {iso_vd::APPLICATION_ID, iso_vd::APPLICATION_ID_LEN},
    {iso_vd::COPYRIGHT_FILE, iso_vd::COPYRIGHT_FILE_LEN},
    {iso_vd::ABSTRACT_FILE, iso_vd::ABSTRACT_FILE_LEN},
    {iso_vd::BIBLIOGRAPHIC_FILE, iso_vd::BIBLIOGRAPHIC_FILE_LEN},
};

// The last byte of the escape sequence that names the UCS-2 level: "%/@", "%/C" or "%/E" for
// levels 1, 2 and 3. Any other level is treated as 3.
uint8_t ucs_escape(int level) {
    switch (level) {
    case 1: return 0x40;
    case 2: return 0x43;
    default: return 0x45;
    }
}

}  // namespace

// The copy comes first because every later step overwrites part of it; fields not touched below
// keep their primary values. The output must not overlap f.primary, which is still read after the
// copy.
void build_joliet_descriptor(uint8_t* out, const joliet_descriptor_fields& f) {
    std::memcpy(out, f.primary, SECTOR);
    out[iso_vd::TYPE] = iso_vd::TYPE_SUPPLEMENTARY;
    out[iso_vd::VERSION] = 1;
    // The text is read from the primary sector, not from the copy, since each character doubles in
    // size and would overwrite those not yet read. Only the first half of a field fits: a volume
    // identifier of 20 characters in its 32 bytes keeps 16. From level 3 on, characters beyond
    // U+FFFF in UTF-8 text become surrogate pairs; below it they become "_".
    for (const text_field& t : TEXT_FIELDS)
        convert_to_ucs2(out + t.offset, t.size, f.primary + t.offset, t.size, f.table, f.ucs_level >= 3);
    // Clears the whole field, so that zeros follow the three bytes set next.
    std::memset(out + iso_vd::ESCAPE_SEQUENCES, 0, iso_vd::ESCAPE_SEQUENCES_LEN);
    out[iso_vd::ESCAPE_SEQUENCES] = 0x25;
    out[iso_vd::ESCAPE_SEQUENCES + 1] = 0x2f;
    out[iso_vd::ESCAPE_SEQUENCES + 2] = ucs_escape(f.ucs_level);
    // The copied values still describe the primary path tables and root directory; without these
    // two replacements a reader would enter the primary tree from the Joliet descriptor.
    set_descriptor_path_tables(out, f.path_table_bytes, f.path_table_l_sector, f.path_table_m_sector);
    std::memcpy(out + iso_vd::ROOT_RECORD, f.root_record, iso_vd::ROOT_RECORD_LEN);
    out[iso_vd::FILE_STRUCTURE_VERSION] = 1;
}

// The root's Joliet extent and size must be final before this call, as they are copied into the
// record. The date is taken from the primary record, so both trees show the same time for the
// root.
void build_joliet_root_record(uint8_t* out, const dir_node& root, const uint8_t* primary_root_record,
                              int volume_sequence_number) {
    put_root_directory_record(out, root.joliet_extent, root.joliet_size, primary_root_record + iso_dr::DATE,
                              volume_sequence_number);
}

namespace {

class joliet_descriptor_fragment : public output_fragment {
public:
    const char* name() const override { return "Joliet Volume Descriptor"; }

    result<> size_step(run_context& ctx) override {
        // Must match the one sector that write_step puts out, or everything placed after it would
        // be off.
        ctx.next_free_sector += 1;
        return {};
    }
    result<> generate_step(run_context& ctx) override {
        build_joliet_root_record(ctx.state<joliet_state>().root_record.data(), *ctx.tree.image_root,
                                 ctx.state<writer_state>().root_record.data(), ctx.opts.volume_sequence_number);
        return {};
    }
    // The descriptor is put together only now, so it takes the path table sectors and the primary
    // descriptor as they stand at writing time. It relies on generate_step having filled the root
    // record.
    result<> write_step(run_context& ctx, output_sink& sink) override {
        uint8_t sector[SECTOR];
        joliet_descriptor_fields f;
        f.primary = ctx.state<writer_state>().primary_descriptor.data();
        f.root_record = ctx.state<joliet_state>().root_record.data();
        f.path_table_bytes = ctx.state<joliet_state>().path_table_bytes;
        f.path_table_l_sector = ctx.state<joliet_state>().path_tables.l_sector;
        f.path_table_m_sector = ctx.state<joliet_state>().path_tables.m_sector;
        f.ucs_level = ctx.opts.ucs_level;
        f.table = ctx.state<charset_state>().input;
        build_joliet_descriptor(sector, f);
        write_image_sectors(ctx, sink, sector, 1);
        return {};
    }
};

class joliet_path_table_fragment : public output_fragment {
public:
    const char* name() const override { return "Joliet path table"; }

    result<> size_step(run_context& ctx) override {
        joliet_state& js = ctx.state<joliet_state>();
        // The byte count must be final here. make_replaced_names_unique still changes it when it
        // renames a directory, by 2 bytes per character (from 5 to 7 characters adds 4), so
        // renaming has to be over before the sectors are counted.
        js.path_tables.sectors = path_table_sector_count(js.path_table_bytes);
        return place_path_tables(ctx, js.path_tables);
    }
    result<> generate_step(run_context& ctx) override { return build_joliet_path_tables(ctx); }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        write_path_tables(ctx, sink, ctx.state<joliet_state>().path_tables);
        return {};
    }
};

// Has no generate_step of its own; the directories are handled entirely when sizes are set and
// when the image is written.
class joliet_directory_fragment : public output_fragment {
public:
    const char* name() const override { return "Joliet directory tree"; }

    result<> size_step(run_context& ctx) override {
        return assign_joliet_extents(ctx);
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        return write_joliet_directories(ctx, sink);
    }
};

}  // namespace

// The fragment classes are local to this file, so callers get them through these functions, as the
// base type and with ownership.
std::unique_ptr<output_fragment> make_joliet_descriptor_fragment() {
    return std::make_unique<joliet_descriptor_fragment>();
}
std::unique_ptr<output_fragment> make_joliet_path_table_fragment() {
    return std::make_unique<joliet_path_table_fragment>();
}
std::unique_ptr<output_fragment> make_joliet_directory_fragment() {
    return std::make_unique<joliet_directory_fragment>();
}

}  // namespace talvane
