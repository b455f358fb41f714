/*
 * Builds the ISO 9660 volume descriptor sectors: each fragment class fills one 2048-byte sector
 * and passes it to the output sink. The primary fragment works in two steps: generating builds the
 * root directory record in the writer state, and writing copies that record into the descriptor
 * together with the settings, path table places and volume size. The finished primary sector stays
 * in the writer state, where the enhanced fragment takes its copy, so the primary one has to be
 * written first. The field helpers work on plain byte buffers, and the version block is put
 * together from the clock and the command arguments.
 */
#include "writer/descriptors.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/messages.h"
#include "core/run_context.h"
#include "core/encoding.h"
#include "core/iso9660_layout.h"
#include "core/output_sink.h"
#include "writer/writer_state.h"

namespace talvane {

const char* const DEFAULT_APPLICATION_ID =
    "TALVANE ISO 9660/HFS FILESYSTEM CREATOR (C) THE TALVANE DEVELOPERS - TALVANE " TALVANE_VERSION;

namespace {

constexpr std::size_t SECTOR = 2048;

void set_standard_header(uint8_t* sector, uint8_t type, uint8_t version) {
    sector[iso_vd::TYPE] = type;
    std::memcpy(sector + iso_vd::STANDARD_ID, "CD001", iso_vd::STANDARD_ID_LEN);
    sector[iso_vd::VERSION] = version;
}

class primary_descriptor_fragment final : public fixed_size_fragment {
public:
    primary_descriptor_fragment() : fixed_size_fragment(1) {}
    const char* name() const override { return "Primary Volume Descriptor"; }
    // Has to run before write_step, which copies the root record made here, and after the root
    // directory has its extent and size.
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
        // The clock is read again, so the descriptor dates follow the time of writing and can be
        // later than the default stat times set in generate_step.
        ctx.clock.refresh();
        // Cleared first because build_primary_descriptor does not set the unused and reserved
        // bytes between its fields.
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
        // A copy by value: the changes below leave the saved primary sector as it was. Everything
        // but the type and the two version bytes, such as dates, root record and path tables, is
        // the same as in the primary descriptor.
        std::array<uint8_t, SECTOR> evd = ctx.state<writer_state>().primary_descriptor;
        evd[iso_vd::TYPE] = iso_vd::TYPE_SUPPLEMENTARY;
        evd[iso_vd::VERSION] = 2;
        evd[iso_vd::FILE_STRUCTURE_VERSION] = 2;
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
        set_standard_header(sector, iso_vd::TYPE_TERMINATOR, 1);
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
        // Only the presence of the variable counts, not its value. Without it the sector is still
        // written, as zeros, so the sectors after it keep their places.
        if (std::getenv("ISODEBUG") != nullptr) block = build_version_block(ctx, saved_arguments());
        write_image_sectors(ctx, sink, block.data(), 1, true);
        return {};
    }
};

// The first "=" that is neither the first character nor preceded by a
// backslash (the graft-point separator), or npos.
std::size_t graft_separator(const std::string& text) {
    // Starting at 1 keeps text[i - 1] in range and passes over a leading "="; an empty text never
    // enters the loop. For "=a=b" the result is 2.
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

// Text longer than the field is cut without notice, and no terminating zero is written: "AB" in a
// field of 5 becomes "AB" and three spaces.
void set_text_field(uint8_t* field, std::size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

void put_root_directory_record(uint8_t* r, uint32_t extent, uint32_t size, const uint8_t* date,
                               int volume_sequence_number) {
    std::memset(r, 0, iso_dr::DOT_RECORD);
    r[iso_dr::LENGTH] = iso_dr::DOT_RECORD;
    r[iso_dr::EXT_ATTR_LENGTH] = 0;
    set_32_both(r + iso_dr::EXTENT, extent);
    // Rounds up to whole sectors: 2048 stays 2048, 2049 becomes 4096, and 0 stays 0.
    set_32_both(r + iso_dr::DATA_LENGTH, (size + 2047u) & ~2047u);
    if (date) std::memcpy(r + iso_dr::DATE, date, iso_dr::DATE_LEN);
    r[iso_dr::FLAGS] = ISO_FLAG_DIRECTORY;
    r[iso_dr::FILE_UNIT_SIZE] = 0;
    r[iso_dr::INTERLEAVE_GAP] = 0;
    set_16_both(r + iso_dr::VOLUME_SEQUENCE_NUMBER, static_cast<uint32_t>(volume_sequence_number));
    r[iso_dr::NAME_LEN] = 1;
    r[iso_dr::NAME] = 0;
}

void build_root_record(run_context& ctx) {
    const dir_node* root = ctx.tree.image_root;
    // Without a root directory the extent and size are 0, and without its own entry the date stays
    // zero, so the record is well formed in either case.
    put_root_directory_record(ctx.state<writer_state>().root_record.data(), root ? root->extent : 0, root ? root->size : 0,
                              root && root->self ? root->self->isorec.date : nullptr,
                              ctx.opts.volume_sequence_number);
}

// The size is stored in both byte orders, but each table location only in the byte order of the
// table it points to: little-endian for L, big-endian for M. A location of 0 means that there is
// no optional copy.
void set_descriptor_path_tables(uint8_t* d, uint32_t bytes, uint32_t l_sector, uint32_t m_sector) {
    set_32_both(d + iso_vd::PATH_TABLE_SIZE, bytes);
    set_32_le(d + iso_vd::L_PATH_TABLE, l_sector);
    set_32_le(d + iso_vd::OPTIONAL_L_PATH_TABLE, 0);
    set_32_be(d + iso_vd::M_PATH_TABLE, m_sector);
    set_32_be(d + iso_vd::OPTIONAL_M_PATH_TABLE, 0);
}

void build_primary_descriptor(run_context& ctx, uint8_t* d) {
    const settings& o = ctx.opts;
    uint8_t date[iso_vd::DATE_LEN];
    iso_descriptor_date(date, ctx.clock.now, ctx.clock.zone);

    set_standard_header(d, iso_vd::TYPE_PRIMARY, 1);
    set_text_field(d + iso_vd::SYSTEM_ID, iso_vd::SYSTEM_ID_LEN, o.system_id);
    set_text_field(d + iso_vd::VOLUME_ID, iso_vd::VOLUME_ID_LEN, o.volume_id);
    // A volume end that was set explicitly wins; 0 means unset, and then the next free sector is
    // the end.
    const uint32_t volume_end = ctx.volume_space_end ? ctx.volume_space_end : ctx.next_free_sector;
    // The size counts from the start of this session: an end of 10500 with a first extent of 10000
    // gives 500. The end must not lie before the first extent, as the unsigned difference would
    // wrap.
    set_32_both(d + iso_vd::VOLUME_SPACE_SIZE, volume_end - ctx.session_first_extent);
    set_16_both(d + iso_vd::VOLUME_SET_SIZE, static_cast<uint32_t>(o.volume_set_size));
    set_16_both(d + iso_vd::VOLUME_SEQUENCE_NUMBER, static_cast<uint32_t>(o.volume_sequence_number));
    set_16_both(d + iso_vd::LOGICAL_BLOCK_SIZE, SECTOR);
    set_descriptor_path_tables(d, ctx.path_table_bytes, ctx.state<writer_state>().path_tables.l_sector,
                               ctx.state<writer_state>().path_tables.m_sector);
    std::memcpy(d + iso_vd::ROOT_RECORD, ctx.state<writer_state>().root_record.data(), iso_vd::ROOT_RECORD_LEN);
    set_text_field(d + iso_vd::VOLUME_SET_ID, iso_vd::VOLUME_SET_ID_LEN, o.volume_set_id);
    set_text_field(d + iso_vd::PUBLISHER_ID, iso_vd::PUBLISHER_ID_LEN, o.publisher);
    set_text_field(d + iso_vd::PREPARER_ID, iso_vd::PREPARER_ID_LEN, o.preparer);
    set_text_field(d + iso_vd::APPLICATION_ID, iso_vd::APPLICATION_ID_LEN,
                   o.application_id.empty() ? std::string(DEFAULT_APPLICATION_ID) : o.application_id);
    set_text_field(d + iso_vd::COPYRIGHT_FILE, iso_vd::COPYRIGHT_FILE_LEN, o.copyright_file);
    set_text_field(d + iso_vd::ABSTRACT_FILE, iso_vd::ABSTRACT_FILE_LEN, o.abstract_file);
    set_text_field(d + iso_vd::BIBLIOGRAPHIC_FILE, iso_vd::BIBLIOGRAPHIC_FILE_LEN, o.biblio_file);
    std::memcpy(d + iso_vd::CREATION_DATE, date, iso_vd::DATE_LEN);
    std::memcpy(d + iso_vd::MODIFICATION_DATE, date, iso_vd::DATE_LEN);
    iso_descriptor_date_unspecified(d + iso_vd::EXPIRATION_DATE);
    std::memcpy(d + iso_vd::EFFECTIVE_DATE, date, iso_vd::DATE_LEN);
    d[iso_vd::FILE_STRUCTURE_VERSION] = 1;
    d[iso_vd::UNUSED_882] = 0;
    // The spaces have to come before the XA signature, which lies inside this area and would be
    // overwritten otherwise.
    std::memset(d + iso_vd::APPLICATION_USE, ' ', iso_vd::APPLICATION_USE_LEN);
    if (o.xa) {
        std::memcpy(d + iso_vd::XA_SIGNATURE, "CD-XA001", iso_vd::XA_SIGNATURE_LEN);
        std::memset(d + iso_vd::XA_RESERVED, 0, iso_vd::XA_RESERVED_LEN);
    }
}

std::string shorten_path(const std::string& path) {
    std::size_t slash = path.rfind('/');
    // A trailing slash does not count as the separator, so the search goes on before it. The test
    // for 0 keeps slash - 1 from wrapping: "/" comes back unchanged, as does "tree/", while "/usr"
    // becomes ".../usr", three characters longer than it was.
    if (slash != std::string::npos && slash + 1 == path.size())
        slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1);
    if (slash == std::string::npos) return path;
    return "..." + path.substr(slash);
}

// The block starts with a 4-byte tag and 25 bytes of date, so the program text begins at 29. The
// arguments follow, each after a space, and a zero byte ends the text.
std::vector<uint8_t> build_version_block(const run_context& ctx, const std::vector<std::string>& arguments) {
    std::vector<uint8_t> block(SECTOR + 1, 0);
    std::memcpy(block.data(), "WDL ", 4);
    char date[64] = {};
    date_text(ctx.clock.now, ctx.clock.zone, date);
    std::memcpy(block.data() + 4, date, 25);
    std::string text = "talvane " TALVANE_VERSION;
    std::size_t length = 29 + text.size();
    std::memcpy(block.data() + 29, text.data(), text.size());

    // With no operand position set, the arguments all count as options.
    int first_operand = ctx.opts.first_operand > 0 ? ctx.opts.first_operand : static_cast<int>(arguments.size());
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // Tests the full argument, not its shortened form, and ends the list at the first one that
        // does not fit, even if a later one would. At length 2000 an argument of 45 characters is
        // accepted and one of 46 stops the loop.
        if (length + arg.size() + 2 > SECTOR - 1) break;
        std::string out;
        if (ctx.opts.debug) {
            out = arg;
        } else if (static_cast<int>(i) < first_operand) {
            // Of the options, only those starting with "/" are shortened; something like "-o" or a
            // relative path stays whole.
            out = (!arg.empty() && arg[0] == '/') ? shorten_path(arg) : arg;
        } else {
            // With graft points on, the part up to and including "=" is kept and only the path
            // after it is shortened: "x=/usr/src/tree" becomes "x=.../tree".
            std::size_t eq = ctx.opts.graft_points ? graft_separator(arg) : std::string::npos;
            if (eq != std::string::npos)
                out = arg.substr(0, eq + 1) + shorten_path(arg.substr(eq + 1));
            else
                out = shorten_path(arg);
        }
        block[length++] = ' ';
        std::size_t n = out.size();
        // Needed because shortening can add three characters after the test above. With length
        // 2000 and an argument of 45 that grows to 48, the space makes length 2001 and n is cut to
        // 46. Length thus never passes 2047, and the final zero falls inside the written sector.
        if (length + n > SECTOR - 1) n = SECTOR - 1 - length;
        std::memcpy(block.data() + length, out.data(), n);
        length += n;
    }
    block[length] = 0;
    return block;
}

}  // namespace talvane
