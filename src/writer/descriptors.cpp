#include "writer/descriptors.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/messages.h"
#include "core/run_context.h"
#include "core/encoding.h"
#include "core/output_sink.h"
#include "writer/writer_state.h"

namespace talvane {

const char* const DEFAULT_APPLICATION_ID =
    "TALVANE ISO 9660/HFS FILESYSTEM CREATOR (C) THE TALVANE DEVELOPERS - TALVANE " TALVANE_VERSION;

namespace {

constexpr std::size_t SECTOR = 2048;

void set_standard_header(uint8_t* sector, uint8_t type, uint8_t version) {
    sector[0] = type;
    std::memcpy(sector + 1, "CD001", 5);
    sector[6] = version;
}

class primary_descriptor_fragment final : public fixed_size_fragment {
public:
    primary_descriptor_fragment() : fixed_size_fragment(1) {}
    const char* name() const override { return "Primary Volume Descriptor"; }
    result<> generate_step(run_context& ctx) override {
        // Entries made from here on (UDF, stream) carry the current time.
        ctx.clock.refresh();
        const std::time_t now = ctx.clock.now;
        ctx.tree.default_stat.st_atime = now;
        ctx.tree.default_stat.st_mtime = now;
        ctx.tree.default_stat.st_ctime = now;
        build_root_record(ctx);
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        ctx.clock.refresh();
        ctx.state<writer_state>().primary_descriptor.fill(0);
        build_primary_descriptor(ctx, ctx.state<writer_state>().primary_descriptor.data());
        write_image_sectors(ctx, sink, ctx.state<writer_state>().primary_descriptor.data(), 1);
        return {};
    }
};

class enhanced_descriptor_fragment final : public fixed_size_fragment {
public:
    enhanced_descriptor_fragment() : fixed_size_fragment(1) {}
    const char* name() const override { return "Enhanced Volume Descriptor"; }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        std::array<uint8_t, SECTOR> evd = ctx.state<writer_state>().primary_descriptor;
        evd[0] = 2;
        evd[6] = 2;
        evd[881] = 2;
        write_image_sectors(ctx, sink, evd.data(), 1);
        return {};
    }
};

class terminator_fragment final : public fixed_size_fragment {
public:
    terminator_fragment() : fixed_size_fragment(1) {}
    const char* name() const override { return "End Volume Descriptor"; }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        uint8_t sector[SECTOR] = {};
        set_standard_header(sector, 255, 1);
        write_image_sectors(ctx, sink, sector, 1, true);
        return {};
    }
};

class version_block_fragment final : public fixed_size_fragment {
public:
    version_block_fragment() : fixed_size_fragment(1) {}
    const char* name() const override { return "Version block"; }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        std::vector<uint8_t> block(SECTOR + 1, 0);
        if (std::getenv("ISODEBUG") != nullptr) block = build_version_block(ctx, saved_arguments());
        write_image_sectors(ctx, sink, block.data(), 1, true);
        return {};
    }
};

// The first "=" that is neither the first character nor preceded by a
// backslash (the graft-point separator), or npos.
std::size_t graft_separator(const std::string& text) {
    for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i] == '=' && text[i - 1] != '\\') return i;
    return std::string::npos;
}

}  // namespace

std::unique_ptr<output_fragment> make_primary_descriptor_fragment() {
    return std::make_unique<primary_descriptor_fragment>();
}
std::unique_ptr<output_fragment> make_enhanced_descriptor_fragment() {
    return std::make_unique<enhanced_descriptor_fragment>();
}
std::unique_ptr<output_fragment> make_terminator_fragment() { return std::make_unique<terminator_fragment>(); }
std::unique_ptr<output_fragment> make_version_block_fragment() {
    return std::make_unique<version_block_fragment>();
}

void set_text_field(uint8_t* field, std::size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

void put_root_directory_record(uint8_t* r, uint32_t extent, uint32_t size, const uint8_t* date,
                               int volume_sequence_number) {
    std::memset(r, 0, 34);
    r[0] = 34;
    r[1] = 0;
    set_32_both(r + 2, extent);
    set_32_both(r + 10, (size + 2047u) & ~2047u);
    if (date) std::memcpy(r + 18, date, 7);
    r[25] = ISO_FLAG_DIRECTORY;
    r[26] = 0;
    r[27] = 0;
    set_16_both(r + 28, static_cast<uint32_t>(volume_sequence_number));
    r[32] = 1;
    r[33] = 0;
}

void build_root_record(run_context& ctx) {
    const dir_node* root = ctx.tree.image_root;
    put_root_directory_record(ctx.state<writer_state>().root_record.data(), root ? root->extent : 0, root ? root->size : 0,
                              root && root->self ? root->self->isorec.date : nullptr,
                              ctx.opts.volume_sequence_number);
}

void set_descriptor_path_tables(uint8_t* d, uint32_t bytes, uint32_t l_sector, uint32_t m_sector) {
    set_32_both(d + 132, bytes);
    set_32_le(d + 140, l_sector);
    set_32_le(d + 144, 0);
    set_32_be(d + 148, m_sector);
    set_32_be(d + 152, 0);
}

void build_primary_descriptor(run_context& ctx, uint8_t* d) {
    const settings& o = ctx.opts;
    uint8_t date[17];
    iso_descriptor_date(date, ctx.clock.now, ctx.clock.zone);

    set_standard_header(d, 1, 1);
    set_text_field(d + 8, 32, o.system_id);
    set_text_field(d + 40, 32, o.volume_id);
    const uint32_t volume_end = ctx.volume_space_end ? ctx.volume_space_end : ctx.next_free_sector;
    set_32_both(d + 80, volume_end - ctx.session_first_extent);
    set_16_both(d + 120, static_cast<uint32_t>(o.volume_set_size));
    set_16_both(d + 124, static_cast<uint32_t>(o.volume_sequence_number));
    set_16_both(d + 128, SECTOR);
    set_descriptor_path_tables(d, ctx.path_table_bytes, ctx.state<writer_state>().path_tables.l_sector,
                               ctx.state<writer_state>().path_tables.m_sector);
    std::memcpy(d + 156, ctx.state<writer_state>().root_record.data(), 34);
    set_text_field(d + 190, 128, o.volume_set_id);
    set_text_field(d + 318, 128, o.publisher);
    set_text_field(d + 446, 128, o.preparer);
    set_text_field(d + 574, 128, o.application_id.empty() ? std::string(DEFAULT_APPLICATION_ID) : o.application_id);
    set_text_field(d + 702, 37, o.copyright_file);
    set_text_field(d + 739, 37, o.abstract_file);
    set_text_field(d + 776, 37, o.biblio_file);
    std::memcpy(d + 813, date, 17);
    std::memcpy(d + 830, date, 17);
    iso_descriptor_date_unspecified(d + 847);
    std::memcpy(d + 864, date, 17);
    d[881] = 1;
    d[882] = 0;
    std::memset(d + 883, ' ', 512);
    if (o.xa) {
        std::memcpy(d + 1024, "CD-XA001", 8);
        std::memset(d + 1032, 0, 18);
    }
}

std::string shorten_path(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash + 1 == path.size())
        slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1);
    if (slash == std::string::npos) return path;
    return "..." + path.substr(slash);
}

std::vector<uint8_t> build_version_block(const run_context& ctx, const std::vector<std::string>& arguments) {
    std::vector<uint8_t> block(SECTOR + 1, 0);
    std::memcpy(block.data(), "WDL ", 4);
    char date[64] = {};
    date_text(ctx.clock.now, ctx.clock.zone, date);
    std::memcpy(block.data() + 4, date, 25);
    std::string text = "talvane " TALVANE_VERSION;
    std::size_t length = 29 + text.size();
    std::memcpy(block.data() + 29, text.data(), text.size());

    int first_operand = ctx.opts.first_operand > 0 ? ctx.opts.first_operand : static_cast<int>(arguments.size());
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (length + arg.size() + 2 > SECTOR - 1) break;
        std::string out;
        if (ctx.opts.debug) {
            out = arg;
        } else if (static_cast<int>(i) < first_operand) {
            out = (!arg.empty() && arg[0] == '/') ? shorten_path(arg) : arg;
        } else {
            std::size_t eq = ctx.opts.graft_points ? graft_separator(arg) : std::string::npos;
            if (eq != std::string::npos)
                out = arg.substr(0, eq + 1) + shorten_path(arg.substr(eq + 1));
            else
                out = shorten_path(arg);
        }
        block[length++] = ' ';
        std::size_t n = out.size();
        if (length + n > SECTOR - 1) n = SECTOR - 1 - length;
        std::memcpy(block.data() + length, out.data(), n);
        length += n;
    }
    block[length] = 0;
    return block;
}

}  // namespace talvane
