#include "rockridge/susp.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "charset/charset.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "core/encoding.h"
#include "core/iso9660_layout.h"
#include "charset/charset_state.h"
#include "rockridge/rockridge_state.h"

namespace talvane {

const char* const RRIP_IDENTIFIER = "RRIP_1991A";
const char* const RRIP_DESCRIPTOR =
    "THE ROCK RIDGE INTERCHANGE PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS";
const char* const RRIP_SOURCE =
    "PLEASE CONTACT DISC PUBLISHER FOR SPECIFICATION SOURCE.  SEE PUBLISHER IDENTIFIER IN "
    "PRIMARY VOLUME DESCRIPTOR FOR CONTACT INFORMATION.";

namespace {

constexpr int RECORD_LIMIT = 254;         // record length limit while filling the record part
constexpr int CONTINUATION_LIMIT = 2040;  // space of one continuation area
constexpr int MIN_BASE_FOR_SPACE = 70;    // leaves room for a later, longer ISO name
constexpr int MAX_PIECE = 248;            // name bytes of one NM / one SL component record
constexpr uint8_t SUSP_VERSION = 1;

// Space needed before each entry: the entry plus a CE that may follow it.
constexpr int NEED_AA = rr_aa::SIZE + SUSP_CE_SIZE;
constexpr int NEED_RR = rr_rr::SIZE + SUSP_CE_SIZE;
constexpr int NEED_NM = 6 + SUSP_CE_SIZE;
constexpr int NEED_PX = rr_px::SIZE + SUSP_CE_SIZE;
constexpr int NEED_PN = rr_pn::SIZE + SUSP_CE_SIZE;
constexpr int NEED_SL = 20 + SUSP_CE_SIZE;
constexpr int NEED_TF = rr_tf::SIZE_THREE_TIMES + SUSP_CE_SIZE;
constexpr int NEED_RE = susp::HEADER + SUSP_CE_SIZE;
constexpr int NEED_PL = rr_link::SIZE + SUSP_CE_SIZE;
constexpr int NEED_CL = rr_link::SIZE + SUSP_CE_SIZE;
constexpr int NEED_ZF = rr_zf::SIZE + SUSP_CE_SIZE;

constexpr uint8_t ZISOFS_MAGIC[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};

// The builder of one entry's area.  The buffer only grows at its end, so
// entries are remembered by offset.
class susp_builder {
public:
    susp_builder(std::vector<uint8_t>& buffer, const std::string& entry_name)
        : buf_(buffer), entry_name_(entry_name) {
        buf_.clear();
    }

    size_t fill() const { return buf_.size(); }
    int used() const { return static_cast<int>(fill() - cont_start_) + base_length_; }
    int limit() const { return limit_; }
    bool in_continuation() const { return cont_start_ != 0; }
    size_t record_part_end() const { return first_ce_end_; }
    uint8_t* at(size_t offset) { return buf_.data() + offset; }

    void set_base_length(int base) { base_length_ = base; }

    // Appends n zero bytes; returns their offset.
    size_t append(size_t n) {
        size_t offset = buf_.size();
        buf_.resize(offset + n, 0);
        return offset;
    }
    // Appends a SUSP header (signature, length, version); returns its offset.
    size_t header(char s0, char s1, int length, uint8_t version = SUSP_VERSION) {
        size_t offset = append(static_cast<size_t>(length));
        buf_[offset + susp::SIGNATURE] = static_cast<uint8_t>(s0);
        buf_[offset + susp::SIGNATURE + 1] = static_cast<uint8_t>(s1);
        buf_[offset + susp::LENGTH] = static_cast<uint8_t>(length);
        buf_[offset + susp::VERSION] = version;
        return offset;
    }
    void truncate(size_t size) { buf_.resize(size); }

    // The space rule: an entry needing `need` bytes (itself plus a CE) that no
    // longer fits moves to a new continuation area.
    result<> make_room(int need, int line) {
        if (used() + need > limit_) return add_continuation_entry(line);
        return {};
    }

    result<> add_continuation_entry(int line) {
        if (used() + SUSP_CE_SIZE > limit_) {
            error_message(-1, "Panic: no space, cannot add RR CE entry (%d bytes mising) for %s line %d.\n",
                          used() + SUSP_CE_SIZE - limit_, entry_name_.c_str(), line);
            error_message(-1, "currlen: %d ipnt: %d, recstart: %d\n", base_length_,
                          static_cast<int>(fill()), static_cast<int>(cont_start_));
            error_message(-1, "Send  bug report to the maintainer.\n");
            return error_failure(-1, "Aborting.\n");
        }
        // Each continuation area ends with the CE of the next one.
        if (in_continuation())
            set_32_both(at(last_ce_ + susp_ce::LENGTH), static_cast<uint32_t>(fill() - cont_start_ + SUSP_CE_SIZE));
        last_ce_ = header('C', 'E', SUSP_CE_SIZE);
        cont_start_ = fill();
        base_length_ = 0;
        limit_ = CONTINUATION_LIMIT;
        if (first_ce_end_ == 0) first_ce_end_ = fill();
        return {};
    }

    // Gives the open continuation area its length.
    void close() {
        if (in_continuation())
            set_32_both(at(last_ce_ + susp_ce::LENGTH), static_cast<uint32_t>(fill() - cont_start_));
    }

private:
    std::vector<uint8_t>& buf_;
    const std::string& entry_name_;
    size_t cont_start_ = 0;   // start of the current continuation area; 0 in the record part
    int base_length_ = 0;     // record bytes before the SUSP area (for the space rule)
    int limit_ = RECORD_LIMIT;
    size_t first_ce_end_ = 0;
    size_t last_ce_ = 0;
};

uint16_t xa_attributes(mode_t mode) {
    uint16_t a = 0x0800;   // mode 2 form 1 data
    if (mode & S_IRUSR) a |= 0x0001;
    if (mode & S_IXUSR) a |= 0x0004;
    if (mode & S_IRGRP) a |= 0x0010;
    if (mode & S_IXGRP) a |= 0x0040;
    if (mode & S_IROTH) a |= 0x0100;
    if (mode & S_IXOTH) a |= 0x0400;
    if (S_ISDIR(mode)) a |= 0x8000;
    return a;
}

void write_xa_record(susp_builder& b, const struct stat& st) {
    size_t p = b.append(SUSP_XA_SIZE);
    set_16_be(b.at(p + cd_xa::GROUP_ID), static_cast<uint32_t>(st.st_gid));
    set_16_be(b.at(p + cd_xa::USER_ID), static_cast<uint32_t>(st.st_uid));
    set_16_be(b.at(p + cd_xa::ATTRIBUTES), xa_attributes(st.st_mode));
    b.at(p)[cd_xa::SIGNATURE] = 'X';
    b.at(p)[cd_xa::SIGNATURE + 1] = 'A';
    // file number 0 and five reserved bytes stay zero
}

}  // namespace

std::string rock_ridge_name(run_context& ctx, const std::string& name, const file_node& entry) {
    std::string source = name;
    if (const apple_data_source* apple = ctx.state<rockridge_state>().apple.get();
        ctx.opts.mac_name && entry.hfs_entry() && apple) {
        std::string mac;
        if (apple->mac_name(entry, mac) && !mac.empty()) source = mac;
    }
    const std::string_view text(source.data(), std::min(source.size(), source.find('\0')));
    const charset_state& cs = ctx.state<charset_state>();
    if (cs.rr_names_copied) return convert_name(text, nullptr, nullptr);
    bool invalid = false;
    std::string out = convert_name(text, cs.input, cs.output, &invalid);
    if (invalid) {
        const std::string whole = entry.whole_name();
        report_invalid_utf8(ctx, whole.empty() ? name : whole);
    }
    return out;
}

namespace {

result<> write_nm(susp_builder& b, const std::string& nm) {
    TALVANE_TRY(b.make_room(NEED_NM, __LINE__));
    size_t done = 0;
    while (done < nm.size()) {
        int left = static_cast<int>(nm.size() - done);
        int piece = left;
        bool needs_ce = false;
        if (left + b.used() + rr_nm::NAME + SUSP_CE_SIZE > b.limit()) {
            piece = b.limit() - b.used() - rr_nm::NAME - SUSP_CE_SIZE;
            if (piece < 0) return error_failure(-1, "Negative RR name length residual: %d\n", piece);
            needs_ce = true;
        }
        if (piece > MAX_PIECE) {
            piece = MAX_PIECE;
            needs_ce = false;
        }
        size_t p = b.header('N', 'M', rr_nm::NAME + piece);
        b.at(p)[rr_nm::FLAGS] = (left > piece) ? 0x01 : 0x00;
        std::memcpy(b.at(p + rr_nm::NAME), nm.data() + done, static_cast<size_t>(piece));
        done += static_cast<size_t>(piece);
        if (needs_ce) TALVANE_TRY(b.add_continuation_entry(__LINE__));
    }
    return {};
}

// Reads a symbolic link's target; empty when it cannot be read.
std::string read_link_text(const std::string& path) {
    if (path.empty()) return {};
    std::vector<char> text(PATH_MAX + 1);
    ssize_t n = readlink(path.c_str(), text.data(), text.size() - 1);
    if (n <= 0) return {};
    return std::string(text.data(), static_cast<size_t>(n));
}

// One SL component: the text and its kind (0 plain, 0x02 ".", 0x04 "..",
// 0x08 the root).
struct sl_component {
    std::string text;
    uint8_t kind = 0;
};

std::vector<sl_component> split_link(const std::string& target) {
    std::vector<sl_component> parts;
    std::string_view rest(target);
    if (!rest.empty() && rest.front() == '/') {
        parts.push_back({"", 0x08});
        rest.remove_prefix(1);
        if (rest.empty()) return parts;
    } else if (rest.empty()) {
        return parts;
    }
    while (true) {
        size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        sl_component c;
        if (piece == ".")
            c.kind = 0x02;
        else if (piece == "..")
            c.kind = 0x04;
        else
            c.text = std::string(piece);
        parts.push_back(std::move(c));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return parts;
}

// Writes the SL entries of a link.  Components are split into records of at
// most 248 bytes; an SL entry never exceeds 255 bytes; a record that does not
// fit ends the SL entry (continue flag) and the next one follows a CE.
result<> write_sl(run_context& ctx, susp_builder& b, const std::string& target) {
    const settings& o = ctx.opts;
    if (!o.split_symlink_fields) {
        int estimate = 0;
        for (char c : target) estimate += (c == '/') ? 4 : 1;
        if (estimate > 250)
            message("symbolic link ``%s'' to long for one SL System Use Field, splitting", target.c_str());
        TALVANE_TRY(b.make_room(estimate, __LINE__));
    }

    size_t sl = 0;
    auto open_sl = [&]() -> result<> {
        TALVANE_TRY(b.make_room(NEED_SL, __LINE__));
        sl = b.header('S', 'L', rr_sl::COMPONENTS);
        return {};
    };
    auto entry_length = [&] { return static_cast<int>(b.fill() - sl); };
    auto close_sl = [&](bool more) {
        b.at(sl)[susp::LENGTH] = static_cast<uint8_t>(entry_length());
        b.at(sl)[rr_sl::FLAGS] = more ? 0x01 : 0x00;
    };
    // Ends the current SL entry and starts the next, after a CE when the
    // reason is space.  An SL entry that holds nothing yet is dropped instead.
    auto break_sl = [&](bool for_space) -> result<> {
        if (entry_length() == rr_sl::COMPONENTS)
            b.truncate(sl);
        else
            close_sl(true);
        if (for_space) TALVANE_TRY(b.add_continuation_entry(__LINE__));
        return open_sl();
    };

    TALVANE_TRY(open_sl());
    const std::vector<sl_component> parts = split_link(target);
    for (size_t index = 0; index < parts.size(); ++index) {
        const sl_component& c = parts[index];
        size_t length = c.text.size();
        if (length == 0) {
            // root, ".", ".." or an empty component: a bare 2-byte record
            int room = b.limit() - b.used() - 30;
            if (room < 0)
                TALVANE_TRY(break_sl(true));
            else if (entry_length() + 2 > 255)
                TALVANE_TRY(break_sl(false));
            size_t p = b.append(rr_sl::COMPONENT_TEXT);
            b.at(p)[rr_sl::COMPONENT_FLAGS] = c.kind;
            continue;
        }
        int need = o.split_symlink_components ? 34 : static_cast<int>(length) + 34;
        if (b.used() + need > b.limit())
            TALVANE_TRY(break_sl(true));
        else if (!o.split_symlink_components && length <= MAX_PIECE &&
                 entry_length() + 2 + static_cast<int>(length) > 255)
            TALVANE_TRY(break_sl(false));   // keep the component whole in the next SL entry
        size_t done = 0;
        while (done < length) {
            int room = b.limit() - b.used() - 30;
            int room_in_entry = 255 - entry_length() - 2;
            if (room < 1) {
                TALVANE_TRY(break_sl(true));
                continue;
            }
            if (room_in_entry < 1) {
                TALVANE_TRY(break_sl(false));
                continue;
            }
            int piece = static_cast<int>(std::min<size_t>(length - done, MAX_PIECE));
            piece = std::min({piece, room, room_in_entry});
            bool more = done + static_cast<size_t>(piece) < length;
            // Readers disagree on whether a new SL entry after a whole
            // component starts a new component (the kernel adds a "/",
            // libarchive does not): when the next component could not start
            // in this SL entry, the last byte of this one moves on with the
            // next SL entry so that the boundary lies inside a component.
            bool move_on = false, move_for_space = false;
            if (!more && o.split_symlink_components && piece >= 2 && index + 1 < parts.size()) {
                bool next_bare = parts[index + 1].text.empty();
                bool entry_full = room_in_entry - 2 - piece < (next_bare ? 0 : 1);
                int used_after = b.used() + 2 + piece;
                move_for_space = used_after + (next_bare ? 30 : 34) > b.limit();
                if (entry_full || move_for_space) {
                    --piece;
                    more = true;
                    move_on = true;
                }
            }
            size_t p = b.append(rr_sl::COMPONENT_TEXT + static_cast<size_t>(piece));
            b.at(p)[rr_sl::COMPONENT_FLAGS] = more ? 0x01 : 0x00;
            b.at(p)[rr_sl::COMPONENT_LENGTH] = static_cast<uint8_t>(piece);
            std::memcpy(b.at(p + rr_sl::COMPONENT_TEXT), c.text.data() + done, static_cast<size_t>(piece));
            done += static_cast<size_t>(piece);
            if (move_on) TALVANE_TRY(break_sl(move_for_space));
        }
    }
    close_sl(false);
    return {};
}

// The zisofs header of a host file: true with its fields when the file starts
// with one.
bool read_zisofs_header(const std::string& path, uint8_t header[16]) {
    if (path.empty()) return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < 16) {
        ssize_t n = read(fd, header + got, 16 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return got == 16 && std::memcmp(header, ZISOFS_MAGIC, sizeof ZISOFS_MAGIC) == 0;
}

}  // namespace

result<int> build_susp_area(run_context& ctx, const std::string& host_path, const std::string& name,
                            file_node& entry, const struct stat& st, int relocation_flags) {
    const settings& o = ctx.opts;
    susp_builder b(ctx.state<rockridge_state>().scratch, name);
    entry.rr_area.clear();
    entry.rr_area_length = 0;
    entry.rr_total_length = 0;

    if (o.xa) write_xa_record(b, st);
    if (entry.flags & HIDE_ISO) return 0;

    // The record bytes before the SUSP area.
    bool dot = name == "." || name == "..";
    int base;
    if (dot) {
        entry.isorec.name_len[0] = 1;
        base = iso_dr::DOT_RECORD;
    } else {
        // The identifier as made so far: while scanning only its zero-ended
        // bytes are there (the length byte is set when the directory is
        // finished), and long level-4 names must count in full here.
        const auto id = static_cast<int>(
            strnlen(reinterpret_cast<const char*>(entry.isorec.name.data()), iso_name_bytes::capacity));
        base = ISO_RECORD_FIXED + std::max<int>(entry.isorec.name_len[0], id);
        base += base & 1;
    }
    entry.isorec.length[0] = static_cast<uint8_t>(base);
    b.set_base_length(std::max(base, MIN_BASE_FOR_SPACE));

    if (const apple_data_source* apple = ctx.state<rockridge_state>().apple.get();
        o.apple && entry.hfs_entry() && S_ISREG(st.st_mode) && apple) {
        apple_aa_data aa;
        if (apple->entry_data(entry, aa)) {
            TALVANE_TRY(b.make_room(NEED_AA, __LINE__));
            size_t p = b.header('A', 'A', rr_aa::SIZE, 2);
            std::memcpy(b.at(p + rr_aa::TYPE), aa.type, rr_aa::TYPE_LEN);
            std::memcpy(b.at(p + rr_aa::CREATOR), aa.creator, rr_aa::CREATOR_LEN);
            set_16_be(b.at(p + rr_aa::FINDER_FLAGS), aa.finder_flags);
        }
    }

    if (o.rock_ridge) {
        uint8_t rr_flags = 0;
        if (relocation_flags & SUSP_SP) {
            size_t p = b.header('S', 'P', susp_sp::SIZE);
            b.at(p)[susp_sp::CHECK] = 0xBE;
            b.at(p)[susp_sp::CHECK + 1] = 0xEF;
            b.at(p)[susp_sp::SKIP] = o.xa ? SUSP_XA_SIZE : 0;
        }

        TALVANE_TRY(b.make_room(NEED_RR, __LINE__));
        size_t rr = b.header('R', 'R', rr_rr::SIZE);

        if (!dot) {
            std::string nm = rock_ridge_name(ctx, name, entry);
            if (!nm.empty()) {
                TALVANE_TRY(write_nm(b, nm));
                rr_flags |= RR_FLAG_NM;
            }
        }

        TALVANE_TRY(b.make_room(NEED_PX, __LINE__));
        {
            size_t p = b.header('P', 'X', rr_px::SIZE);
            set_32_both(b.at(p + rr_px::MODE), static_cast<uint32_t>(st.st_mode));
            set_32_both(b.at(p + rr_px::LINKS), static_cast<uint32_t>(st.st_nlink));
            set_32_both(b.at(p + rr_px::UID), static_cast<uint32_t>(st.st_uid));
            set_32_both(b.at(p + rr_px::GID), static_cast<uint32_t>(st.st_gid));
            rr_flags |= RR_FLAG_PX;
        }

        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            TALVANE_TRY(b.make_room(NEED_PN, __LINE__));
            size_t p = b.header('P', 'N', rr_pn::SIZE);
            set_32_both(b.at(p + rr_pn::HIGH), static_cast<uint32_t>(major(st.st_rdev)));
            set_32_both(b.at(p + rr_pn::LOW), static_cast<uint32_t>(minor(st.st_rdev)));
            rr_flags |= RR_FLAG_PN;
        }

        if (S_ISLNK(st.st_mode)) {
            std::string target = read_link_text(host_path);
            set_32_both(entry.isorec.size, 0);
            TALVANE_TRY(write_sl(ctx, b, target));
            rr_flags |= RR_FLAG_SL;
        }

        TALVANE_TRY(b.make_room(NEED_TF, __LINE__));
        {
            size_t p = b.header('T', 'F', rr_tf::SIZE_THREE_TIMES);
            b.at(p)[rr_tf::FLAGS] = 0x0E;   // modification, access, attribute change
            iso_record_date(b.at(p + rr_tf::TIMES), st.st_mtime, ctx.clock);
            iso_record_date(b.at(p + rr_tf::TIMES + rr_tf::TIME_LEN), st.st_atime, ctx.clock);
            iso_record_date(b.at(p + rr_tf::TIMES + 2 * rr_tf::TIME_LEN), st.st_ctime, ctx.clock);
            rr_flags |= RR_FLAG_TF;
        }

        if (relocation_flags & SUSP_RE) {
            TALVANE_TRY(b.make_room(NEED_RE, __LINE__));
            b.header('R', 'E', susp::HEADER);
            rr_flags |= RR_FLAG_RE;
        }
        if (relocation_flags & SUSP_PL) {
            TALVANE_TRY(b.make_room(NEED_PL, __LINE__));
            b.header('P', 'L', rr_link::SIZE);   // location completed after layout
            rr_flags |= RR_FLAG_PL;
        }
        if (relocation_flags & SUSP_CL) {
            TALVANE_TRY(b.make_room(NEED_CL, __LINE__));
            b.header('C', 'L', rr_link::SIZE);   // location completed after layout
            rr_flags |= RR_FLAG_CL;
        }

        if (o.transparent_compression && S_ISREG(st.st_mode)) {
            uint8_t zh[16];
            if (read_zisofs_header(host_path, zh)) {
                TALVANE_TRY(b.make_room(NEED_ZF, __LINE__));
                size_t p = b.header('Z', 'F', rr_zf::SIZE);
                b.at(p)[rr_zf::ALGORITHM] = 'p';
                b.at(p)[rr_zf::ALGORITHM + 1] = 'z';
                b.at(p)[rr_zf::HEADER_SIZE] = zh[12];   // header size in 4-byte units
                b.at(p)[rr_zf::BLOCK_SIZE_LOG2] = zh[13];   // log2 of the block size
                set_32_both(b.at(p + rr_zf::UNCOMPRESSED_SIZE), get_32_le(zh + 8));
            }
        }

        if (relocation_flags & SUSP_ER_CE) b.header('C', 'E', SUSP_CE_SIZE);   // filled by layout

        b.at(rr)[rr_rr::FLAGS] = rr_flags;
        b.close();
    }

    const std::vector<uint8_t>& area = ctx.state<rockridge_state>().scratch;
    entry.rr_area.assign(ctx.tree.susp_bytes, area.data(), area.size());
    entry.rr_total_length = static_cast<uint32_t>(area.size());
    entry.rr_area_length =
        static_cast<uint32_t>(b.record_part_end() ? b.record_part_end() : area.size());
    return static_cast<int>(entry.rr_total_length);
}

result<int> build_extension_record(run_context& ctx, const std::string& identifier,
                                   const std::string& descriptor, const std::string& source) {
    size_t length = susp_er::TEXTS + identifier.size() + descriptor.size() + source.size();
    // The entry's own length field is one byte.
    if (length > 255 || length > 2048) return plain_failure(1, "Extension record too long\n");
    std::vector<uint8_t>& sector = ctx.state<rockridge_state>().extension_record;
    sector.assign(2048, 0);
    sector[susp::SIGNATURE] = 'E';
    sector[susp::SIGNATURE + 1] = 'R';
    sector[susp::LENGTH] = static_cast<uint8_t>(length);
    sector[susp::VERSION] = 1;
    sector[susp_er::ID_LEN] = static_cast<uint8_t>(identifier.size());
    sector[susp_er::DESCRIPTOR_LEN] = static_cast<uint8_t>(descriptor.size());
    sector[susp_er::SOURCE_LEN] = static_cast<uint8_t>(source.size());
    sector[susp_er::EXTENSION_VERSION] = 1;
    uint8_t* p = sector.data() + susp_er::TEXTS;
    std::memcpy(p, identifier.data(), identifier.size());
    p += identifier.size();
    std::memcpy(p, descriptor.data(), descriptor.size());
    p += descriptor.size();
    std::memcpy(p, source.data(), source.size());
    ctx.state<rockridge_state>().extension_record_length = static_cast<uint32_t>(length);
    return static_cast<int>(length);
}

void point_root_at_extension_record(run_context& ctx, uint32_t sector) {
    ctx.state<rockridge_state>().extension_record_sector = sector;
    dir_node* root = ctx.tree.image_root;
    if (!root) return;
    file_node* dot = nullptr;
    for (file_node* e = root->entries; e; e = e->next)
        if (e->name == ".") {
            dot = e;
            break;
        }
    if (!dot) return;
    susp_area& area = dot->rr_area;
    size_t end = std::min<size_t>(dot->rr_total_length, area.size());
    if (end < SUSP_CE_SIZE) return;
    uint8_t* ce = area.data() + end - SUSP_CE_SIZE;
    if (!susp_signature_is(ce, 'C', 'E') || ce[susp::LENGTH] != SUSP_CE_SIZE) return;
    set_32_both(ce + susp_ce::BLOCK, sector);
    set_32_both(ce + susp_ce::LENGTH, ctx.state<rockridge_state>().extension_record_length);
}

}  // namespace talvane
