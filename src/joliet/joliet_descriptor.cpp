#include "joliet/joliet_descriptor.h"

#include <cstring>

#include "core/run_context.h"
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
constexpr text_field TEXT_FIELDS[] = {
    {8, 32},    {40, 32},   // system, volume identifier
    {190, 128}, {318, 128}, {446, 128}, {574, 128},   // volume set, publisher, preparer, application
    {702, 37},  {739, 37},  {776, 37},   // copyright, abstract, bibliographic file
};

uint8_t ucs_escape(int level) {
    switch (level) {
    case 1: return 0x40;
    case 2: return 0x43;
    default: return 0x45;
    }
}

}  // namespace

void build_joliet_descriptor(uint8_t* out, const joliet_descriptor_fields& f) {
    std::memcpy(out, f.primary, SECTOR);
    out[0] = 2;
    out[6] = 1;
    for (const text_field& t : TEXT_FIELDS)
        convert_to_ucs2(out + t.offset, t.size, f.primary + t.offset, t.size, f.table, f.ucs_level >= 3);
    std::memset(out + 88, 0, 32);
    out[88] = 0x25;
    out[89] = 0x2f;
    out[90] = ucs_escape(f.ucs_level);
    set_descriptor_path_tables(out, f.path_table_bytes, f.path_table_l_sector, f.path_table_m_sector);
    std::memcpy(out + 156, f.root_record, 34);
    out[881] = 1;
}

void build_joliet_root_record(uint8_t* out, const dir_node& root, const uint8_t* primary_root_record,
                              int volume_sequence_number) {
    put_root_directory_record(out, root.joliet_extent, root.joliet_size, primary_root_record + 18,
                              volume_sequence_number);
}

namespace {

class joliet_descriptor_fragment : public output_fragment {
public:
    const char* name() const override { return "Joliet Volume Descriptor"; }

    result<> size_step(run_context& ctx) override {
        ctx.next_free_sector += 1;
        return {};
    }
    result<> generate_step(run_context& ctx) override {
        build_joliet_root_record(ctx.state<joliet_state>().root_record.data(), *ctx.tree.image_root,
                                 ctx.state<writer_state>().root_record.data(), ctx.opts.volume_sequence_number);
        return {};
    }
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
        js.path_tables.sectors = path_table_sector_count(js.path_table_bytes);
        return place_path_tables(ctx, js.path_tables);
    }
    result<> generate_step(run_context& ctx) override { return build_joliet_path_tables(ctx); }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        write_path_tables(ctx, sink, ctx.state<joliet_state>().path_tables);
        return {};
    }
};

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
