/*
 * Reads the directories of an earlier ISO 9660 session out of an image and turns their records
 * into file_node entries for a new session. The order of calls matters: find_previous_pvd locates
 * the volume descriptor and stores the old root, examine_old_root then settles whether System Use
 * data is kept, and read_old_directory builds one directory at a time, drawing names from Rock
 * Ridge, a translation table, the Joliet tree or the bare identifier. Entries are then looked up
 * with find_old_entry, taken out with release_old_slot and handed back with free_old_entries. The
 * image, the no_old_rr switch, the read counts and the node pool live in sessions_state; failures
 * travel in session_error.
 */
#include "sessions/old_session.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/iso9660_layout.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "sessions/old_joliet.h"
#include "tree/iso_names.h"

namespace talvane {

// Formats in two passes: the first vsnprintf only measures, the second writes into a string of
// exactly that size. The arguments are copied beforehand because the measuring pass uses them up.
// A format that gives nothing, or fails with a negative count, yields an empty string.
std::string session_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

namespace {

constexpr uint32_t SECTOR = OLD_SECTOR;
// Continuation areas one SUSP area may chain; Rock Ridge needs a handful
// for the longest names and link targets.
constexpr int CONTINUATION_LIMIT = 32;
// How often one directory extent may be read during a run (the old root and
// the -old-root path are legitimately read more than once).
constexpr uint32_t DIRECTORY_READ_LIMIT = 4;
// Directories are read in pieces of this size, so that a claimed length
// costs memory only as far as the image really holds it.
constexpr uint32_t READ_PIECE_SECTORS = 512;
// SUSP sizes: the CD-XA record, a CE entry, and the room of one continuation
// area as this program fills it.
constexpr std::size_t SUSP_XA_BYTES = cd_xa::SIZE, SUSP_CE_BYTES = susp_ce::SIZE, CONTINUATION_AREA_BYTES = 2040;

sessions_state& state_of(run_context& ctx) { return ctx.state<sessions_state>(); }

// Rounds up to whole sectors: with 2048-byte sectors 0 bytes need 0, 2048 need 1 and 2049 need 2.
// The 64-bit type keeps the addition from wrapping for lengths near the top of 32 bits.
uint64_t sectors_for(uint64_t bytes) { return (bytes + SECTOR - 1) / SECTOR; }

// The result is false in every case, so a caller can fill the error and leave in one statement.
bool fail(session_error& error, int status, std::string text) {
    error.status = status;
    error.text = std::move(text);
    return false;
}

// Damage of the image's structures: status 10, like a read error.
bool damaged(session_error& error, const std::string& what) {
    return fail(error, 10, "Damaged previous session: " + what + ".\n");
}

// Damage of a System Use area: status 1, and the way around it.
bool damaged_susp(session_error& error, const std::string& where, const std::string& what) {
    error.last_word = true;
    return fail(error, 1,
                "Damaged previous session: " + what + " in the System Use area of " + where +
                    ".\nTry again using the -no-rr option.\n");
}

// The identifier as recorded, version suffix included. The caller must have checked that the name
// length fits the record, since it is taken from the record unchecked here.
std::string identifier_of(const uint8_t* record) {
    return std::string(reinterpret_cast<const char*>(record + iso_dr::NAME), record[iso_dr::NAME_LEN]);
}

// Old identifiers can hold bytes that would upset a terminal. The directory's own two records come
// out as \0 and \1, other control characters as a question mark; bytes from 0x80 up pass through
// unchanged.
std::string printable(std::string_view id) {
    std::string out;
    for (unsigned char c : id) {
        if (c == 0) out += "\\0";
        else if (c == 1) out += "\\1";
        else if (c < 0x20 || c == 0x7f) out += '?';
        else out += static_cast<char>(c);
    }
    return out;
}

// Where a SUSP area lies, for messages (made into text only when needed).
struct susp_origin {
    // A view, not a copy: the identifier it points to must outlive the origin and every message
    // made from it.
    std::string_view id;
    uint32_t offset = 0;
    uint32_t directory_sector = 0;
    bool in_directory = true;   // false: an old entry, known by its extent
    std::string text() const {
        if (in_directory)
            return session_text("'%s' (byte %u of the directory at sector %u)", printable(id).c_str(), offset,
                                directory_sector);
        // For an entry known by its extent, directory_sector holds the entry's own first sector
        // instead of that of a directory.
        return session_text("the old entry '%s' (extent %u)", printable(id).c_str(), directory_sector);
    }
};

susp_origin record_origin(std::string_view id, uint32_t offset, uint32_t directory_sector) {
    return {id, offset, directory_sector, true};
}

// The view points into the entry's own record, so the entry must stay in place while the origin is
// in use.
susp_origin entry_origin(const file_node& e) {
    return {std::string_view(reinterpret_cast<const char*>(e.isorec.name.data()), e.isorec.name_len[0]), 0, e.start_sector,
            false};
}

void hex_dump(const char* label, const uint8_t* p, std::size_t n) {
    std::string line = label;
    for (std::size_t i = 0; i < n; ++i) line += session_text(" %02X", p[i]);
    message("%s\n", line.c_str());
}

void character_dump(const char* label, const uint8_t* p, std::size_t n) {
    std::string line = std::string(label) + " ";
    for (std::size_t i = 0; i < n; ++i) line += (p[i] >= 0x20 && p[i] < 0x7f) ? static_cast<char>(p[i]) : '.';
    message("%s\n", line.c_str());
}

// Skips a leading CD-XA record of an old SUSP area.  A corrupt area (an
// entry length of 0 where the first entry should be) stops the run.
bool skip_xa_record(run_context& ctx, const uint8_t*& p, std::size_t& len, const file_node* entry,
                    session_error& error) {
    sessions_state& s = state_of(ctx);
    // The signature test looks at a full 14-byte XA record, so a shorter area is passed over
    // without being examined.
    if (len > 13) {
        if (is_cd_xa_record(p)) {
            // Pointer and length are the caller's own variables and move together; the walk that
            // follows starts at the first real SUSP entry.
            p += cd_xa::SIZE;
            len -= cd_xa::SIZE;
            if (!s.xa_record_warned) {
                s.xa_record_warned = true;
                message("Found XA directory extension record.\n");
            }
        } else if (p[susp::LENGTH] == 0) {
            // The record is put back together from its fixed part and identifier, so the dump
            // shows the bytes around the bad area as well as the area itself.
            if (entry) {
                std::vector<uint8_t> record(ISO_RECORD_FIXED + entry->isorec.name_len[0]);
                entry->isorec.put_record(record.data());
                hex_dump("ISOREC:", record.data(), record.size());
                character_dump("ISOREC:", record.data(), record.size());
                hex_dump("XA REC:", p, len);
                character_dump("XA REC:", p, len);
            }
            if (!s.no_old_rr) {
                message("Disabling RR / XA / AA.\n");
                s.no_old_rr = true;
            }
            // With the length at 0 a caller finds nothing left to walk, even if it looked at the
            // area after the failure.
            len = 0;
            if (entry)
                message("Problems with old ISO directory entry for file: '%s'.\n",
                        printable(std::string_view(reinterpret_cast<const char*>(entry->isorec.name.data()),
                                                   entry->isorec.name_len[0]))
                            .c_str());
            message("Illegal extended directory attributes found (bad XA disk?).\n");
            error.last_word = true;
            return fail(error, 1, "Try again using the -no-rr option.\n");
        }
    }
    // This only reports. Whether an odd version ends the walk is decided in walk_susp by its
    // stop_at_bad_version argument.
    if (len > 3 && p[susp::VERSION] != 1 && p[susp::VERSION] != 2) hex_dump("BAD RR ATTRIBUTES:", p, len);
    return true;
}

// Walks the SUSP entries of one area and of the continuation areas its CE
// entries name (each continuation is walked when the area before it ends).
// 1: walked (or stopped by the visitor); 0: stopped at a bad version; -1:
// damaged (error set).
// With `follow_continuations` false the area alone is walked (an entry
// whose continuation areas were brought into its own bytes).
int walk_susp(run_context& ctx, const uint8_t* area, std::size_t length, bool stop_at_bad_version,
              const susp_origin& origin, const susp_visitor& visit, session_error& error,
              bool follow_continuations = true) {
    // Holds the sector of the continuation being walked. It stays empty while the record's own
    // area is walked, which is how the messages below tell which base a byte position counts from.
    std::vector<uint8_t> continuation;
    // Sector and offset of the areas already entered, so that a chain leading back to one of them
    // is noticed at once and not only at the hop limit.
    std::set<std::pair<uint32_t, uint32_t>> visited;
    const uint8_t* p = area;
    std::size_t left = length;
    uint32_t in_continuation = 0;   // sector of the continuation area being walked, 0: the record's own
    auto where = [&]() {
        return in_continuation ? session_text("the continuation area at sector %u of %s", in_continuation,
                                              origin.text().c_str())
                               : origin.text();
    };
    // A CE entry may stand anywhere in its area, so its target is only noted here and entered
    // after the rest of the area has been seen.
    bool pending = false;
    uint32_t ce_sector = 0, ce_offset = 0, ce_length = 0;
    int hops = 0;
    for (;;) {
        // An entry header takes four bytes; up to three bytes left over are padding and end the
        // area.
        while (left > 3) {
            const uint32_t n = p[susp::LENGTH];
            // A length below the header size would leave the walk standing still or inside the
            // same entry, so it ends the walk as damage.
            if (n < susp::HEADER) {
                damaged_susp(error, where(),
                             session_text("the entry '%c%c' at byte %u has length %u", p[0], p[1],
                                          static_cast<unsigned>(p - (continuation.empty() ? area : continuation.data())),
                                          n));
                return -1;
            }
            // Checked before the visitor sees the entry, so a visitor can rely on the full stated
            // length being readable. It still has to check that this length covers the fields it
            // wants.
            if (n > left) {
                damaged_susp(error, where(),
                             session_text("the entry '%c%c' of length %u runs past the end of its area (%zu bytes left)",
                                          p[0], p[1], n, left));
                return -1;
            }
            // Without stop_at_bad_version the entry is reported and then handled like the others.
            if (p[susp::VERSION] != 1 && p[susp::VERSION] != 2) {
                message("**BAD RRVERSION (%d) for %c%c\n", p[susp::VERSION], p[0], p[1]);
                if (stop_at_bad_version) return 0;
            }
            // ST ends this area alone: a continuation noted before it is still followed. The
            // visitor never gets to see an ST entry.
            if (susp_signature_is(p, 'S', 'T')) break;
            if (susp_signature_is(p, 'C', 'E')) {
                if (n < susp_ce::SIZE) {
                    damaged_susp(error, where(), session_text("the continuation entry has length %u, not 28", n));
                    return -1;
                }
                // A second CE in the same area replaces the first, so one area leads to at most
                // one continuation.
                pending = true;
                ce_sector = get_32_le(p + susp_ce::BLOCK);
                ce_offset = get_32_le(p + susp_ce::OFFSET);
                ce_length = get_32_le(p + susp_ce::LENGTH);
            }
            // CE entries reach the visitor too. The pointer is good only during the call, because
            // the continuation buffer is refilled for the next area. Returning false ends the
            // whole walk, and a noted continuation is then not read.
            if (!visit(p)) return 1;
            p += n;
            left -= n;
        }
        if (!pending || !follow_continuations) return 1;
        // Cleared before entering the next area, so that the walk goes on past that area only if
        // it has a CE of its own.
        pending = false;
        if (ce_length == 0) return 1;
        // The 32nd continuation is still walked; a 33rd is damage.
        if (++hops > CONTINUATION_LIMIT) {
            damaged_susp(error, origin.text(),
                         session_text("the continuation entries chain more than %d areas", CONTINUATION_LIMIT));
            return -1;
        }
        // The pair is the key, since several entries may keep their continuations in one sector at
        // different offsets.
        if (!visited.emplace(ce_sector, ce_offset).second) {
            damaged_susp(error, origin.text(),
                         session_text("the continuation entries loop back to sector %u, byte %u", ce_sector,
                                      ce_offset));
            return -1;
        }
        // The offset is tested first so that the subtraction cannot wrap. With 2048-byte sectors,
        // offset 2000 and length 48 just fit, while length 49 is refused.
        if (ce_offset >= SECTOR || ce_length > SECTOR - ce_offset) {
            damaged_susp(error, origin.text(),
                         session_text("the continuation area at sector %u, byte %u, %u bytes long, crosses the end "
                                      "of its sector",
                                      ce_sector, ce_offset, ce_length));
            return -1;
        }
        // Asked before reading, so that a bad pointer is reported as damage of this entry and not
        // as a read error of the image.
        if (!state_of(ctx).image || !state_of(ctx).image->holds(ce_sector, 1)) {
            damaged_susp(error, origin.text(),
                         session_text("the continuation area at sector %u lies outside the image", ce_sector));
            return -1;
        }
        // Refilling the buffer ends the life of the pointers given out for the area before.
        continuation.assign(SECTOR, 0);
        if (!read_old_sectors(ctx, ce_sector, 1, continuation.data(), error)) return -1;
        p = continuation.data() + ce_offset;
        left = ce_length;
        in_continuation = ce_sector;
    }
}

// The kept SUSP area of an entry, its XA record skipped, then walked.
int walk_entry_area(run_context& ctx, const file_node& e, const susp_origin& origin, bool stop_at_bad_version,
                    const susp_visitor& visit, session_error& error) {
    const uint8_t* p = e.rr_area.data();
    std::size_t len = e.rr_area.size();
    // An entry without SUSP bytes counts as walked, so callers need no test of their own. This is
    // also the case for entries read while no_old_rr is set.
    if (len == 0) return 1;
    if (!skip_xa_record(ctx, p, len, &e, error)) return -1;
    // Continuation areas brought in (see inline_old_continuations) follow
    // their CE entries in the entry's own bytes.
    const bool inlined = e.rr_total_length > e.rr_area_length;
    return walk_susp(ctx, p, len, stop_at_bad_version, origin, visit, error, !inlined);
}

bool has_xa_record(const uint8_t* p, std::size_t len) { return len > 13 && is_cd_xa_record(p); }

// The continuation areas of an old entry brought into its own SUSP bytes,
// in the layout of the areas this program builds: the record part ends in a
// CE entry, the continuation area follows that entry, and each area ends in
// the CE of the next.  The directory writer then places the areas in the new
// session; kept as they were, the CE entries would lead readers back into
// the previous session, and readers of the new session drop such entries.
// The entries keep their order; CE and ST entries are made anew or dropped.
bool inline_old_continuations(run_context& ctx, file_node& e, const susp_origin& origin, session_error& error) {
    const uint8_t* const area = e.rr_area.data();
    const std::size_t size = e.rr_area.size();
    // An XA record is no SUSP entry, so it is set aside first; the scan and the walk below both
    // start behind it.
    const std::size_t xa = has_xa_record(area, size) ? SUSP_XA_BYTES : 0;
    bool continued = false;
    // A cheap look for a CE entry in the record's own bytes. It stops at a length below the header
    // size, and damage is left for walk_susp to report. Without a CE the area is kept byte for
    // byte.
    for (std::size_t at = xa; at + susp::HEADER <= size && area[at + susp::LENGTH] >= susp::HEADER;
         at += area[at + susp::LENGTH])
        if (susp_signature_is(area + at, 'C', 'E')) continued = true;
    if (!continued) return true;

    std::vector<uint8_t> record(area, area + xa);   // the record part
    std::vector<std::vector<uint8_t>> moved;        // entries of the continuation areas
    const int walked = walk_susp(
        ctx, area + xa, size - xa, false, origin,
        [&](const uint8_t* p) {
            // Old CE entries point into the previous session and are left out here; new ones are
            // made below.
            if (susp_signature_is(p, 'C', 'E')) return true;
            // The visitor is not told which area an entry came from, so its address decides:
            // inside the entry's own bytes it stays in the record part, otherwise it came from a
            // continuation buffer and must be copied before that buffer is refilled.
            if (p >= area && p < area + size) record.insert(record.end(), p, p + p[susp::LENGTH]);
            else moved.emplace_back(p, p + p[susp::LENGTH]);
            return true;
        },
        error);
    if (walked < 0) return false;
    // Without Rock Ridge in the new session no continuation area is written.
    if (!ctx.opts.rock_ridge) moved.clear();

    std::vector<uint8_t> bytes = record;
    std::size_t last_ce = 0;
    // Appends a CE entry whose fields are zero except signature, length and version, and returns
    // its position. A position and not a pointer is kept because later insertions can move the
    // bytes.
    auto add_ce = [&]() {
        const std::size_t at = bytes.size();
        bytes.resize(at + SUSP_CE_BYTES, 0);
        bytes[at + susp::SIGNATURE] = 'C';
        bytes[at + susp::SIGNATURE + 1] = 'E';
        bytes[at + susp::LENGTH] = SUSP_CE_BYTES;
        bytes[at + susp::VERSION] = 1;
        return at;
    };
    // Writes into the CE at `ce` the length of the area that starts right behind it and ends at
    // `end`. Sector and offset stay zero here.
    auto close_area = [&](std::size_t ce, std::size_t end) {
        set_32_both(bytes.data() + ce + susp_ce::LENGTH, static_cast<uint32_t>(end - (ce + SUSP_CE_BYTES)));
    };
    // The CE that opens the first continuation still belongs to the record part, so it is counted
    // in. When nothing was moved, record part and whole area are equal, and walk_entry_area reads
    // that as nothing brought in.
    const std::size_t record_part = moved.empty() ? bytes.size() : bytes.size() + SUSP_CE_BYTES;
    if (!moved.empty()) last_ce = add_ce();
    std::size_t used = 0;   // bytes of the open continuation area
    for (std::size_t i = 0; i < moved.size(); ++i) {
        const std::size_t n = moved[i].size();
        const bool last = i + 1 == moved.size();
        // Except for the last entry, room for a closing CE is kept free. With entries of 250
        // bytes, eight take 2000 and 2028 with the CE, which fits in 2040; a ninth would not, so a
        // new area begins with it. The CE added here therefore fits into the area it closes.
        if (used + n + (last ? 0 : SUSP_CE_BYTES) > CONTINUATION_AREA_BYTES) {
            const std::size_t ce = add_ce();
            // The CE just added is the last entry of the old area, so that area's length includes
            // it.
            close_area(last_ce, ce + SUSP_CE_BYTES);
            last_ce = ce;
            used = 0;
        }
        bytes.insert(bytes.end(), moved[i].begin(), moved[i].end());
        used += n;
    }
    // The last area ends where the bytes end and has no CE of its own.
    if (!moved.empty()) close_area(last_ce, bytes.size());
    e.rr_area.assign_own(bytes.data(), bytes.size());
    // The two lengths must be set together: a total above the record length is the mark by which
    // later walks go straight through the bytes and do not follow the CE entries.
    e.rr_area_length = static_cast<uint32_t>(record_part);
    e.rr_total_length = static_cast<uint32_t>(bytes.size());
    return true;
}

// Reads `bytes` bytes of the extent from `sector` in pieces.
bool read_old_extent(run_context& ctx, uint32_t sector, uint64_t bytes, std::vector<uint8_t>& out,
                     session_error& error) {
    // Whole sectors are read, so `out` can be longer than `bytes`; callers must keep to the length
    // they asked for.
    const uint64_t total = sectors_for(bytes);
    out.clear();
    uint64_t done = 0;
    while (done < total) {
        // For example, 1100 sectors are read as 512, 512 and 76. A read that fails ends the loop
        // before memory for the next piece is taken.
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(READ_PIECE_SECTORS, total - done));
        const std::size_t at = out.size();
        out.resize(at + std::size_t(piece) * SECTOR);
        if (!read_old_sectors(ctx, static_cast<uint32_t>(sector + done), piece, out.data() + at, error)) return false;
        done += piece;
    }
    return true;
}

// Prefers a node given back by recycle and lets the pool grow only when there is none. The pool
// owns the nodes; directories hold plain pointers to them.
file_node* new_old_entry(sessions_state& s) {
    if (!s.free_nodes.empty()) {
        file_node* e = s.free_nodes.back();
        s.free_nodes.pop_back();
        return e;
    }
    return &s.pool.emplace_back();
}

void recycle(sessions_state& s, file_node* e) {
    // Made anew in place: cheaper than assigning a fresh node.
    std::destroy_at(e);
    std::construct_at(e);
    // The address stays in use: a pointer kept to this node from before now sees a blank entry,
    // and later whatever entry new_old_entry hands it to.
    s.free_nodes.push_back(e);
}

// The identifier of the directory's own records is a single byte, 0 for "." and 1 for "..".
bool is_dot_record(const uint8_t* r) { return r[iso_dr::NAME_LEN] == 1 && r[iso_dr::NAME] <= 1; }

// NM names of an entry (continuations followed); the ISO identifier up to
// its first ";" when there is none.  0 on success, -1 on a bad version,
// -2 on damage.
int old_rr_name(run_context& ctx, file_node& e, const std::string& identifier, const susp_origin& origin,
                session_error& error) {
    std::string name;
    // Kept apart from the text, because an NM entry may be empty: the entry then still counts as
    // named by Rock Ridge, and read_old_directory puts the identifier in place of the empty name.
    bool named = false;
    const int r = walk_entry_area(ctx, e, origin, true,
                                  [&](const uint8_t* p) {
                                      if (susp_signature_is(p, 'N', 'M') && p[susp::LENGTH] >= rr_nm::NAME) {
                                          // A long name may be spread over several NM entries;
                                          // their pieces are joined in the order walked, so
                                          // "long_" and "name" give "long_name".
                                          name.append(reinterpret_cast<const char*>(p + rr_nm::NAME),
                                                      p[susp::LENGTH] - static_cast<unsigned>(rr_nm::NAME));
                                          named = true;
                                      }
                                      return true;
                                  },
                                  error);
    if (r < 0) return -2;
    if (r == 0) return -1;
    if (named) {
        e.name = std::move(name);
        // This flag makes the later sources, translation table and Joliet tree, leave the name
        // alone.
        e.flags |= OLD_RR_NAMED;
    } else {
        e.name = identifier.substr(0, identifier.find(';'));
    }
    return 0;
}

// Names read from the old image name entries of the new session: one that
// could not be a name there (a path, a zero byte, "." or ".." beside the
// directory's own two records) is damage, like any other impossible value.
bool check_old_entry_names(const old_directory& dir, const std::vector<uint32_t>& offsets, session_error& error) {
    // Slots 0 and 1 are the directory's own records, which read_old_directory has already checked.
    // Slots and offsets must still match one to one here, before extents are gathered.
    for (std::size_t i = 2; i < dir.slots.size(); ++i) {
        const file_node& e = *dir.slots[i];
        const std::string_view id(reinterpret_cast<const char*>(e.isorec.name.data()), e.isorec.name_len[0]);
        // Gives the reason a name cannot be used, as the end of the message below, or null when it
        // can.
        auto unfit = [](std::string_view name) -> const char* {
            if (name == "." || name == "..") return "is the name of the directory itself or of its parent";
            if (name.find('/') != std::string_view::npos) return "holds a '/'";
            if (name.find('\0') != std::string_view::npos) return "holds a zero byte";
            return nullptr;
        };
        const char* what = "identifier";
        std::string_view shown = id;
        const char* why = nullptr;
        // The one-byte identifiers 0 and 1 are tested first, so that a further such record gets
        // its own message and not the one about a zero byte.
        if (id.size() == 1 && static_cast<uint8_t>(id[0]) <= 1)
            why = "is that of the directory's own '.' or '..' record";
        else if ((why = unfit(id.substr(0, id.find(';')))) == nullptr && (why = unfit(e.name)) != nullptr) {
            what = "name";
            shown = e.name;
        }
        if (why)
            return damaged(error, session_text("the record at byte %u of the directory at sector %u has the %s '%s', "
                                               "which %s",
                                               offsets[i], dir.sector, what, printable(shown).c_str(), why));
    }
    return true;
}

// A multi-extent file: its records follow each other with one identifier,
// the multi-extent flag set on all but the last.  The first stands for the
// file in the directory; the others hang from it (next_extent), in order,
// and leave the directory's slots.  A flag that no further record of the
// name follows, or a directory in several extents, is damage.
bool gather_old_extents(old_directory& dir, const std::vector<std::string>& ids, const std::vector<uint32_t>& offsets,
                        session_error& error) {
    constexpr uint8_t MULTI_EXTENT = 0x80;
    bool any = false;
    // Most directories hold no such file, and they are left untouched without building new lists.
    for (const file_node* e : dir.slots) any = any || (e->isorec.flags[0] & MULTI_EXTENT);
    if (!any) return true;
    // The slots and what is kept by slot position.
    std::vector<file_node*> slots;
    std::vector<uint8_t> iso_named, joliet_named;
    for (std::size_t i = 0; i < dir.slots.size(); ++i) {
        file_node* first = dir.slots[i];
        // The new list is built beside the old one. If damage turns up halfway, dir.slots still
        // holds every node, and free_old_entries can hand them all back.
        slots.push_back(first);
        iso_named.push_back(i < dir.iso_named.size() ? dir.iso_named[i] : 0);
        joliet_named.push_back(i < dir.joliet_named.size() ? dir.joliet_named[i] : 0);
        uint64_t total = first->size;
        // Follows the chain while it grows: the body hangs the next record on `last`, and the loop
        // step then moves to it and tests its flag. A file of three extents has the flag on the
        // first two records, so two records are taken in and the third ends the loop.
        for (file_node* last = first; last->isorec.flags[0] & MULTI_EXTENT; last = last->next_extent()) {
            const char* why = nullptr;
            if (first->is_dir() || i < 2) why = "is a directory";
            else if (i + 1 == dir.slots.size()) why = "ends the directory";
            else if (ids[i + 1] != ids[i] || dir.slots[i + 1]->is_dir()) why = "is followed by no further extent of it";
            if (why)
                return damaged(error, session_text("the record at byte %u of the directory at sector %u ('%s') has the "
                                                   "multi-extent flag but %s",
                                                   offsets[i], dir.sector, printable(ids[i]).c_str(), why));
            // Moves the outer index along as well, so that the records taken in are not given
            // slots of their own.
            ++i;
            last->set_next_extent(dir.slots[i]);
            total += dir.slots[i]->size;
        }
        // The sum over the extents; `size` stays the length of the first extent alone, matching
        // its record.
        first->real_size = total;
    }
    dir.slots = std::move(slots);
    dir.iso_named = std::move(iso_named);
    // An empty list means no Joliet name was given in this directory and stays empty, not filled
    // with zeros.
    if (!dir.joliet_named.empty()) dir.joliet_named = std::move(joliet_named);
    return true;
}

// Associated files: each is tied to the first ordinary entry whose
// identifier starts with the associated entry's identifier.  The settings
// stay as they are: forks of a previous session are provided for when the
// settings are derived (resource_fork_entries).
void link_associated_files(old_directory& dir, const std::vector<std::string>& ids) {
    // Positions into dir.slots, which are also positions into ids, so this has to run before
    // multi-extent files are gathered.
    std::vector<uint32_t> assoc, plain;
    for (uint32_t i = 0; i < dir.slots.size(); ++i)
        ((dir.slots[i]->isorec.flags[0] & ISO_FLAG_ASSOCIATED) ? assoc : plain).push_back(i);
    if (assoc.empty() || plain.empty()) return;
    // Sorted by identifier, the entries sharing a given beginning lie side by side, so each
    // associated file needs two binary searches and not a pass over the directory.
    std::sort(plain.begin(), plain.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
    // Smallest record position in a range of the sorted list: a sparse table.
    const std::size_t n = plain.size();
    // Row k holds the minimum of each run of 2^k neighbours, built from two runs of the row
    // before. Five entries give rows of 5, 4 and 2 values.
    std::vector<std::vector<uint32_t>> least{plain};
    for (std::size_t w = 1; 2 * w <= n; w *= 2) {
        const std::vector<uint32_t>& prev = least.back();
        std::vector<uint32_t> next(n - 2 * w + 1);
        for (std::size_t i = 0; i < next.size(); ++i) next[i] = std::min(prev[i], prev[i + w]);
        least.push_back(std::move(next));
    }
    // Covers the range with two overlapping runs of the largest power of two that fits. For [2,
    // 7), five entries long, the level is 2, and the runs 2 to 5 and 3 to 6 together cover it; the
    // overlap does no harm to a minimum.
    auto range_min = [&](std::size_t lo, std::size_t hi) {   // [lo, hi), hi > lo
        std::size_t level = 0;
        while ((std::size_t(2) << level) <= hi - lo) ++level;
        return std::min(least[level][lo], least[level][hi - (std::size_t(1) << level)]);
    };
    for (uint32_t a : assoc) {
        const std::string& prefix = ids[a];
        // The first entry not below the prefix; if an entry starts with the prefix at all, the
        // matching ones begin here.
        auto lo = std::lower_bound(plain.begin(), plain.end(), prefix,
                                   [&](uint32_t x, const std::string& p) { return ids[x] < p; });
        auto hi = std::partition_point(lo, plain.end(),
                                       [&](uint32_t x) { return ids[x].compare(0, prefix.size(), prefix) == 0; });
        // An associated entry without an ordinary partner stays in the directory as it is.
        if (lo == hi) continue;
        // Of the matching entries the one recorded first is taken, not the first in sorted order,
        // hence the minimum over positions.
        file_node* owner = dir.slots[range_min(static_cast<std::size_t>(lo - plain.begin()),
                                               static_cast<std::size_t>(hi - plain.begin()))];
        file_node* fork = dir.slots[a];
        owner->set_resource_fork_entry(fork);
        fork->flags |= HIDE_JOLIET;
    }
}

// Names and table lines from the directory's old translation table.
bool apply_translation_table(run_context& ctx, old_directory& dir, const std::vector<std::string>& ids,
                             session_error& error) {
    std::vector<uint8_t> table;
    // Asked before reading, since the table's sector and size come straight from its directory
    // record.
    if (!state_of(ctx).image->holds(dir.table_extent, sectors_for(dir.table_size)))
        return damaged(error, session_text("the translation table of the directory at sector %u (sector %u, %u bytes) "
                                           "lies past the end of the image",
                                           dir.sector, dir.table_extent, dir.table_size));
    if (!read_old_extent(ctx, dir.table_extent, dir.table_size, table, error)) return false;
    // Cuts off the rest of the last sector, which is not part of the table.
    table.resize(dir.table_size);

    // First entry by identifier; the identifier lengths that occur.
    std::unordered_map<std::string_view, uint32_t> first;
    std::vector<bool> length_used(256, false);
    for (uint32_t i = 0; i < ids.size(); ++i) {
        // Records sharing an identifier, such as the extents of one file, keep the first of them
        // as the target of the line.
        first.try_emplace(std::string_view(ids[i]), i);
        // An identifier's length is stored in one byte, so 256 places are enough.
        length_used[ids[i].size()] = true;
    }
    std::size_t pos = 0;
    while (pos < table.size()) {
        std::size_t end = pos;
        while (end < table.size() && table[end] != '\n' && table[end] != '\r' && table[end] != 0) ++end;
        const std::string_view line(reinterpret_cast<const char*>(table.data() + pos), end - pos);
        // Steps over the one character that ended the line. A carriage return followed by a
        // newline thus gives an extra empty line, which the length test drops.
        pos = end + 1;
        if (line.size() < 3) continue;
        long best = -1;
        std::size_t best_length = 0;
        // A line is a type letter, a space, the identifier padded with spaces, a tab and the host
        // name. As an identifier may itself hold spaces, each length that occurs is tried. For "F
        // README.TXT;1" and padding, length 12 matches because position 14 is a space.
        for (std::size_t k = 1; k + 2 < line.size() && k < length_used.size(); ++k) {
            if (!length_used[k] || line[k + 2] != ' ') continue;
            auto it = first.find(line.substr(2, k));
            // When several lengths match, the entry recorded earliest wins, not the longest
            // identifier.
            if (it != first.end() && (best < 0 || it->second < static_cast<uint32_t>(best))) {
                best = it->second;
                best_length = k;
            }
        }
        if (best < 0) continue;
        // The search starts behind the identifier, so a tab inside it cannot be taken for the
        // separator.
        const std::size_t tab = line.find('\t', best_length + 2);
        if (tab == std::string_view::npos) continue;
        file_node& e = *dir.slots[static_cast<std::size_t>(best)];
        const std::string_view text = line.substr(tab + 1);
        if (!text.empty()) {
            // The whole rest of the line is kept, including what follows a further tab, so that
            // link targets and device numbers survive into a new table. Padding between identifier
            // and tab is dropped.
            e.set_table_line(session_text("%c\t%.*s\n", line[0], static_cast<int>(text.size()), text.data()));
        }
        // The host name ends at the next tab: link targets and device
        // numbers follow it.
        const std::string_view host = text.substr(0, text.find('\t'));
        // A Rock Ridge name outranks the table, but the table line above is kept for such an entry
        // as well.
        if (!(e.flags & OLD_RR_NAMED) && !host.empty()) e.name = std::string(host);
    }
    return true;
}

// Names from the old Joliet tree for the entries that have neither a Rock
// Ridge name nor a translation table line.
bool name_from_old_joliet_where_unnamed(run_context& ctx, old_directory& dir, session_error& error) {
    std::vector<uint8_t> wanted(dir.slots.size(), 0);
    bool any = false;
    const std::string& table = ctx.opts.table_name;
    for (std::size_t i = 2; i < dir.slots.size(); ++i) {
        const file_node& e = *dir.slots[i];
        // The translation table's own record has been given its fixed name already and must not be
        // renamed.
        if ((e.flags & OLD_RR_NAMED) || e.has_table_line() || (!table.empty() && e.name == table)) continue;
        wanted[i] = 1;
        any = true;
    }
    // With nothing to name, the Joliet lookup is not called for this directory.
    if (!any) return true;
    std::vector<uint8_t> named;
    return name_from_old_joliet(ctx, dir, wanted, named, error);
}

}  // namespace

bool read_old_sectors(run_context& ctx, uint32_t sector, uint32_t count, uint8_t* out, session_error& error) {
    sessions_state& s = state_of(ctx);
    count &= 0xffffff;
    // This text stands when no image is open, since the read is then not attempted; otherwise it
    // is handed to the read for the cause of a failure.
    std::string why = "no previous session image is open";
    if (s.image && s.image->read(sector, count, out, why)) return true;
    return fail(error, 10,
                session_text("Cannot read %u sector(s) at sector %u of the previous session image '%s': %s.\n", count,
                             sector, s.image_path.c_str(), why.c_str()) +
                    " Read error on old image\n");
}

// Takes the sector of the previous session and the start of the new one from the "a,b" text of -C:
// "0,12000" gives 0 and 12000. The extents are zeroed first and stay zero on failure.
// `previous_start` may be null when the caller has no use for it.
bool session_start_from_params(run_context& ctx, uint32_t* previous_start, session_error& error) {
    ctx.write_extent = ctx.next_free_sector = ctx.session_first_extent = 0;
    if (previous_start) *previous_start = 0;
    const settings& o = ctx.opts;
    if (!o.session_params_given) {
        // A mere check of an old session needs no new start, so the previous session is then
        // looked for from sector 0.
        if (o.check_session) return true;
        return fail(error, 1, "Special parameters for scribal not specified with -C\n");
    }
    const std::string& text = o.session_params;
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) return fail(error, 1, "Malformed scribal parameters\n");
    // Two plain decimal sector numbers; a number that is no number, or
    // one past what an image can address, is as malformed as a missing comma.
    auto number = [](std::string_view t, uint32_t& out) {
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        // Ten digits are the most a 32-bit number can have, and this limit also keeps the 64-bit
        // sum below from overflowing.
        if (t.empty() || t.size() > 10) return false;
        uint64_t v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        // The largest sector accepted is 2147483647.
        if (v > 0x7fffffffu) return false;
        out = static_cast<uint32_t>(v);
        return true;
    };
    uint32_t a = 0, b = 0;
    if (!number(std::string_view(text).substr(0, comma), a) || !number(std::string_view(text).substr(comma + 1), b))
        return fail(error, 1, "Malformed scribal parameters\n");
    if (previous_start) *previous_start = a;
    ctx.write_extent = ctx.next_free_sector = ctx.session_first_extent = b;
    return true;
}

// Returns 1 with the old root stored, 0 when no usable previous session is found, and -1 with the
// error set. Settings from -C are applied on the way, so write_extent and its companions are valid
// after a result of 0 too.
int find_previous_pvd(run_context& ctx, session_error& error) {
    sessions_state& s = state_of(ctx);
    uint32_t a = 0;
    if (!session_start_from_params(ctx, &a, error)) return -1;
    s.previous_start = a;
    uint8_t d[SECTOR];
    // The descriptors of an ISO 9660 session begin 16 sectors after its start, so 100 sectors
    // leave room for other descriptors. A failing read ends the search at once.
    for (uint32_t i = 0; i < 100; ++i) {
        // Added in 64 bits, so that a start near the top of the range ends the search and does not
        // wrap to sector 0.
        const uint64_t at = uint64_t(a) + i;
        if (at > std::numeric_limits<uint32_t>::max()) return 0;
        if (!read_old_sectors(ctx, static_cast<uint32_t>(at), 1, d, error)) return -1;
        if (d[iso_vd::TYPE] != iso_vd::TYPE_PRIMARY ||
            std::memcmp(d + iso_vd::STANDARD_ID, "CD001", iso_vd::STANDARD_ID_LEN) != 0)
            continue;

        const uint32_t sector = static_cast<uint32_t>(at);
        // The first primary descriptor decides. One with another block size or a larger volume set
        // ends the search with 0, and later sectors are not tried.
        const uint32_t block = get_16_le(d + iso_vd::LOGICAL_BLOCK_SIZE);
        if (block != SECTOR) {
            message("Previous session has incompatible sector size %d.\n", static_cast<int>(block));
            return 0;
        }
        const uint32_t set_size = get_16_le(d + iso_vd::VOLUME_SET_SIZE);
        if (set_size != 1) {
            message("Previous session has volume set size %d (must be 1).\n", static_cast<int>(set_size));
            return 0;
        }
        // The root's record lies inside the descriptor and its identifier is one byte long; a
        // record without the directory flag could not be read as a tree later.
        const uint8_t* root = d + iso_vd::ROOT_RECORD;
        if (root[iso_dr::LENGTH] < iso_dr::DOT_RECORD || root[iso_dr::NAME_LEN] != 1 ||
            !(root[iso_dr::FLAGS] & ISO_FLAG_DIRECTORY))
        {
            damaged(error, session_text("the root directory record of its primary volume descriptor (sector %u) "
                                        "is no directory record",
                                        sector));
            return -1;
        }
        const uint32_t table_bytes = get_32_le(d + iso_vd::PATH_TABLE_SIZE);
        // The standard keeps two copies of the path table, one with little-endian and one with
        // big-endian numbers, and their locations are stored in the matching byte order.
        const uint32_t tables[2] = {get_32_le(d + iso_vd::L_PATH_TABLE), get_32_be(d + iso_vd::M_PATH_TABLE)};
        for (uint32_t t : tables) {
            // A location of 0 means that the copy is absent, so there is nothing to check.
            if (t == 0 || table_bytes == 0) continue;
            if (!s.image->holds(t, sectors_for(table_bytes))) {
                damaged(error, session_text("its path table at sector %u (%u bytes, named by the primary volume "
                                            "descriptor at sector %u) lies past the end of the image (%llu sectors)",
                                            t, table_bytes, sector,
                                            static_cast<unsigned long long>(s.image->sector_count())));
                return -1;
            }
        }
        // The new session must not be written over the old one.
        if (ctx.opts.session_params_given && !ctx.opts.check_session && sector >= ctx.session_first_extent) {
            fail(error, 1,
                 session_text("The new session cannot start at sector %u (-C): the previous session's volume "
                              "descriptor lies at sector %u.\n",
                              ctx.session_first_extent, sector));
            return -1;
        }
        // Stored only now that the checks have passed: after a result of 0 or -1 the old root and
        // have_old_root are as they were before.
        s.old_pvd_sector = sector;
        s.old_root = file_node{};
        s.old_root.isorec.take_record(root, 1);
        s.old_root.start_sector = get_32_le(root + iso_dr::EXTENT);
        s.old_root.size = get_32_le(root + iso_dr::DATA_LENGTH);
        s.old_root.name = ".";
        s.have_old_root = true;
        return 1;
    }
    return 0;
}

// Gathers one bit for each kind of entry seen in the area of a "." record. The XA record is tested
// by hand here and not through skip_xa_record, so it is reported as a bit and prints no message.
bool old_rr_flags(run_context& ctx, const uint8_t* area, std::size_t length, uint32_t directory_sector,
                  uint32_t& bits, session_error& error) {
    bits = 0;
    const uint8_t* p = area;
    std::size_t left = length;
    // The XA record comes before the SUSP entries and must be stepped over, or the walk would take
    // it for one.
    if (left >= cd_xa::SIZE && is_cd_xa_record(p)) {
        p += cd_xa::SIZE;
        left -= cd_xa::SIZE;
        bits |= OLD_RR_XA;
    }
    uint32_t found = 0;
    const int r = walk_susp(ctx, p, left, true, record_origin(std::string(1, '\0'), 0, directory_sector),
                            [&](const uint8_t* e) {
                                const char a = static_cast<char>(e[susp::SIGNATURE]),
                                           b = static_cast<char>(e[susp::SIGNATURE + 1]);
                                if (a == 'P' && b == 'X') found |= OLD_RR_PX;
                                else if (a == 'P' && b == 'N') found |= OLD_RR_PN;
                                else if (a == 'S' && b == 'L') found |= OLD_RR_SL;
                                else if (a == 'N' && b == 'M') found |= OLD_RR_NM;
                                else if (a == 'C' && b == 'L') found |= OLD_RR_CL;
                                else if (a == 'P' && b == 'L') found |= OLD_RR_PL;
                                else if (a == 'R' && b == 'E') found |= OLD_RR_RE;
                                else if (a == 'T' && b == 'F') found |= OLD_RR_TF;
                                else if (a == 'S' && b == 'P') found |= OLD_RR_SP;
                                else if (a == 'A' && b == 'A') found |= OLD_RR_AA;
                                return true;
                            },
                            error);
    // Bits stay 0 on damage, as set at the top.
    if (r < 0) return false;
    // A bad version voids the whole finding, the XA bit included, so the caller sees an area
    // without any known signature.
    bits = r == 0 ? 0 : bits | found;
    return true;
}

// Decides for the whole old tree whether System Use areas are kept, by looking at the first record
// of the root. It needs old_root from find_previous_pvd and has to run before read_old_directory,
// which reads no_old_rr for each directory.
bool examine_old_root(run_context& ctx, session_error& error) {
    sessions_state& s = state_of(ctx);
    // Only ever switched on here, so an earlier decision against the old attributes stands.
    s.no_old_rr = s.no_old_rr || ctx.opts.no_rr;
    const file_node& root = s.old_root;
    if (root.size == 0)
        return damaged(error, session_text("its root directory (sector %u) has no records", root.start_sector));
    if (!s.image->holds(root.start_sector, 1))
        return damaged(error, session_text("its root directory (sector %u) lies past the end of the image (%llu "
                                           "sectors)",
                                           root.start_sector,
                                           static_cast<unsigned long long>(s.image->sector_count())));
    if (!ctx.opts.no_rr) {
        uint8_t sector[SECTOR];
        if (!read_old_sectors(ctx, root.start_sector, 1, sector, error)) return false;
        const uint32_t length = sector[iso_dr::LENGTH];
        const uint32_t id = sector[iso_dr::NAME_LEN];
        // The record's length byte also bounds the System Use area passed on below, so it is
        // checked before use. It is at most 255 and so cannot leave the sector buffer.
        if (length < iso_dr::DOT_RECORD || ISO_RECORD_FIXED + id > length)
            return damaged(error, session_text("the first record of its root directory (sector %u) is no directory "
                                               "record",
                                               root.start_sector));
        // A padding byte follows an identifier of even length, so that the area begins at an even
        // position. For the "." record, with its one-byte identifier, that is 33 + 1 = 34.
        const uint32_t start = ISO_RECORD_FIXED + id + ((id & 1) == 0 ? 1 : 0);
        uint32_t bits = 0;
        if (!old_rr_flags(ctx, sector + start, start < length ? length - start : 0, root.start_sector, bits, error))
            return false;
        const bool xa = bits & OLD_RR_XA, aa = bits & OLD_RR_AA;
        if (xa) message("XA signatures found\n");
        if (aa) message("AA signatures found\n");
        if ((bits & ~(OLD_RR_XA | OLD_RR_AA)) == 0) {
            message("NO Rock Ridge present\n");
            // XA or AA data alone is reason enough to keep the areas, even though Rock Ridge names
            // will not be found in them.
            if (!xa && !aa && !ctx.opts.force_rr) s.no_old_rr = true;
        } else if (!(bits & OLD_RR_SP)) {
            message("Bad Rock Ridge signatures found (SU record missing)\n");
            // Without SP the entries do not count as Rock Ridge, unless force_rr asks to trust the
            // other signatures.
            if (!ctx.opts.force_rr) s.no_old_rr = true;
        } else {
            message("Rock Ridge signatures found\n");
        }
    }
    if (s.no_old_rr) message("Disabling Rock Ridge / XA / AA\n");
    return true;
}

bool read_old_directory(run_context& ctx, const file_node& directory, old_directory& out, session_error& error) {
    // Extent and length are taken from the record itself and not from start_sector and size, so an
    // entry built by hand must have its record filled in too.
    return read_old_directory(ctx, get_32_le(directory.isorec.extent), get_32_le(directory.isorec.size),
                              directory.name, out, error);
}

// Fills `out` with one entry per record. The steps depend on each other: record bounds first, then
// entries with their Rock Ridge names, then table and Joliet names, then the adapted SUSP bytes,
// and last the gathering of extents, which breaks the match between slots, ids and offsets. On
// failure `out` may be partly filled and still holds its nodes, to be given back by
// free_old_entries.
bool read_old_directory(run_context& ctx, uint32_t extent, uint32_t length, const std::string& name,
                        old_directory& out, session_error& error) {
    sessions_state& s = state_of(ctx);
    const std::string shown = printable(name);
    out.sector = extent;
    if (length == 0)
        return damaged(error, session_text("the directory '%s' at sector %u has no records", shown.c_str(), extent));
    if (!s.image->holds(extent, sectors_for(length)))
        return damaged(error, session_text("the directory '%s' at sector %u (%u bytes) reaches past the end of the "
                                           "image (%llu sectors)",
                                           shown.c_str(), extent, length,
                                           static_cast<unsigned long long>(s.image->sector_count())));
    // Counted by extent over the run: four reads pass and the fifth is taken for a loop, which
    // also ends a tree whose directories contain each other.
    if (++s.directory_reads[extent] > DIRECTORY_READ_LIMIT)
        return damaged(error, session_text("the directory at sector %u is reached again and again (a directory loop)",
                                           extent));
    std::vector<uint8_t> buffer;
    if (!read_old_extent(ctx, extent, length, buffer, error)) return false;

    // The records: a length byte of 0 ends the records of a sector.
    std::vector<uint32_t> offsets;
    for (uint32_t pos = 0; pos < length;) {
        const uint32_t n = buffer[pos];
        if (n == 0) {
            // Records do not cross sectors, so a zero length leads to the next sector: from byte
            // 2010 the search goes on at 2048.
            pos = (pos / SECTOR + 1) * SECTOR;
            continue;
        }
        // Close to the end of the buffer the name length byte may lie outside it; 0 then makes the
        // record fail the test below.
        const uint32_t id = pos + iso_dr::NAME_LEN < buffer.size() ? buffer[pos + iso_dr::NAME_LEN] : 0;
        if (n < iso_dr::DOT_RECORD || (pos % SECTOR) + n > SECTOR || pos + n > length || id == 0 ||
            ISO_RECORD_FIXED + id > n)
            return damaged(error, session_text("the record at byte %u of the directory at sector %u has length %u "
                                               "(identifier length %u), which %s",
                                               pos, extent, n, id,
                                               n < iso_dr::DOT_RECORD            ? "is too short for a record"
                                               : (pos % SECTOR) + n > SECTOR      ? "crosses the end of its sector"
                                               : pos + n > length                 ? "overruns the directory"
                                                                                  : "leaves no room for the identifier"));
        offsets.push_back(pos);
        pos += n;
    }
    if (offsets.size() < 2 || !is_dot_record(buffer.data() + offsets[0]) || buffer[offsets[0] + iso_dr::NAME] != 0 ||
        !is_dot_record(buffer.data() + offsets[1]) || buffer[offsets[1] + iso_dr::NAME] != 1)
        return damaged(error, session_text("the directory '%s' at sector %u does not begin with its '.' and '..' "
                                           "records",
                                           shown.c_str(), extent));

    // The switch is read once, so a change during the loop does not affect this directory.
    const bool keep_susp = !s.no_old_rr;
    // Only a real new session has a start that old data could collide with; with check_session
    // nothing is compared.
    const bool check_data = ctx.opts.session_params_given && !ctx.opts.check_session;
    std::vector<std::string> ids;
    // ids, offsets and out.slots run in parallel: position i means the same record in all three
    // until gather_old_extents.
    ids.reserve(offsets.size());
    out.slots.reserve(offsets.size());
    for (uint32_t pos : offsets) {
        const uint8_t* r = buffer.data() + pos;
        const uint32_t n = r[iso_dr::LENGTH];
        const uint32_t id_len = r[iso_dr::NAME_LEN];
        ids.push_back(identifier_of(r));
        const std::string& id = ids.back();

        file_node* e = new_old_entry(s);
        out.slots.push_back(e);
        // Identifiers longer than 207 bytes are cut in the entry, while `ids` keeps the full text
        // for matching and for messages.
        const uint32_t kept = std::min<uint32_t>(id_len, 207);
        e->isorec.take_record(r, kept);
        e->isorec.name_len[0] = static_cast<uint8_t>(kept);
        e->start_sector = get_32_le(r + iso_dr::EXTENT);
        e->size = get_32_le(r + iso_dr::DATA_LENGTH);
        e->real_size = e->size;
        e->flags = KEEP_OLD_EXTENT;
        // Two records naming the same extent thereby get the same device and inode pair.
        e->inode = e->start_sector;
        e->device = PREVIOUS_SESSION_DEVICE;
        const bool dot = is_dot_record(r);
        const bool is_dir = (r[iso_dr::FLAGS] & ISO_FLAG_DIRECTORY) != 0;

        // Directories are checked when they are read themselves, and an empty file's sector says
        // nothing, so only files with data are tested.
        if (!is_dir && e->size != 0) {
            if (e->start_sector == 0)
                return damaged(error, session_text("the file '%s' in the directory at sector %u has %u bytes of data "
                                                   "at sector 0",
                                                   printable(id).c_str(), extent, e->size));
            if (!s.image->holds(e->start_sector, sectors_for(e->size)))
                return damaged(error, session_text("the data of '%s' in the directory at sector %u (sector %u, %u "
                                                   "bytes) lies past the end of the image (%llu sectors)",
                                                   printable(id).c_str(), extent, e->start_sector, e->size,
                                                   static_cast<unsigned long long>(s.image->sector_count())));
            // Data may end right where the new session begins. A file of 4097 bytes at sector 100
            // fills sectors 100 to 102, so a start of 103 is accepted and 102 is refused.
            if (check_data && uint64_t(e->start_sector) + sectors_for(e->size) > ctx.session_first_extent)
                return fail(error, 1,
                            session_text("The new session cannot start at sector %u (-C): the data of '%s' in the "
                                         "previous session lies at sectors %u to %llu.\n",
                                         ctx.session_first_extent, printable(id).c_str(), e->start_sector,
                                         static_cast<unsigned long long>(e->start_sector + sectors_for(e->size) - 1)));
        }

        // Uses the recorded length and not the cut one, because the area's place depends on the
        // old record. Identifiers of 4 and 5 bytes both put it at 38, the shorter one through its
        // padding byte.
        const uint32_t susp_start = ISO_RECORD_FIXED + id_len + ((id_len & 1) == 0 ? 1 : 0);
        if (keep_susp && susp_start < n) {
            e->rr_area.assign_own(r + susp_start, n - susp_start);
            // Equal lengths mean that continuation areas are still outside, so the name lookup
            // below follows the CE entries into the old image.
            e->rr_area_length = e->rr_total_length = static_cast<uint32_t>(e->rr_area.size());
            out.has_rock_ridge = true;
        }

        // Identifiers of up to 31 characters are taken over unchecked unless check_oldnames is
        // set; the directory's own two records are exempt.
        if (!dot && (id_len > 31 || ctx.opts.check_oldnames)) {
            if (check_old_name(ctx, r, *e) == 0) {
                // The old name conforms: it stays exactly as it was.
                e->isorec.name.assign(r + iso_dr::NAME, kept);
            }
            e->priority = 0;
        }

        const susp_origin origin = record_origin(id, pos, extent);
        const int named = old_rr_name(ctx, *e, id, origin, error);
        if (named == -2) return false;
        if (named == -1)
            return fail(error, 1, session_text("Cannot parse Rock Ridge attributes for '%s'.\n", printable(id).c_str()));
        // Comes after the name has been read, and before the SUSP bytes are adapted below, while
        // the CE entries still lead to valid places in the old image.
        if (!inline_old_continuations(ctx, *e, origin, error)) return false;

        // Overrides whatever name an NM entry may have given, since later steps recognise these
        // two records by "." and "..".
        if (dot) {
            e->name = r[iso_dr::NAME] == 0 ? "." : "..";
            e->real_size = 2048;
        }
        const std::string& table = ctx.opts.table_name;
        // Compared as a prefix, because the recorded identifier carries a version such as ";1"
        // after the table's name.
        if (!table.empty() && id.compare(0, table.size(), table) == 0) {
            e->name = table;
            if (e->start_sector != 0) {
                out.table_extent = e->start_sector;
                out.table_size = e->size;
            }
        }
    }

    // Runs while slots and ids still match by position, as do the table and the name checks below.
    link_associated_files(out, ids);
    // A table is used even beside Rock Ridge, for its lines; the warning is for a directory with
    // neither source, and it is given once a run.
    if (out.table_extent != 0) {
        if (!apply_translation_table(ctx, out, ids, error)) return false;
    } else if (!out.has_rock_ridge && !s.translation_warned) {
        // A session with a Joliet tree has names beside its ISO 9660 ones.
        bool joliet = false;
        if (!old_session_has_joliet(ctx, joliet, error)) return false;
        if (!joliet) {
            s.translation_warned = true;
            message("Warning: Neither Rock Ridge (-R) nor TRANS.TBL (-T) \n");
            message("name translations were found on previous session.\n");
            message("ISO-9660 file names have been used instead.\n");
        }
    }
    // The last source of names, asked for those entries that the sources before it left without
    // one.
    if (!name_from_old_joliet_where_unnamed(ctx, out, error)) return false;
    // Every entry needs a name to be matched and listed by: an empty one
    // (an empty NM entry or table text) falls back to the ISO identifier.
    out.iso_named.assign(out.slots.size(), 0);
    for (std::size_t i = 0; i < out.slots.size(); ++i) {
        file_node& e = *out.slots[i];
        // The identifier without its version, the same cut old_rr_name makes, so the comparison
        // below recognises a name that came from nowhere else.
        const std::string base = ids[i].substr(0, ids[i].find(';'));
        if (e.name.empty()) e.name = base;
        // Marks entries known by their identifier alone. find_old_entry uses the mark to let host
        // names match these entries in either letter case, which would be wrong for a true name.
        out.iso_named[i] = !(e.flags & OLD_RR_NAMED) && !e.has_table_line() &&
                           !(i < out.joliet_named.size() && out.joliet_named[i]) && e.name == base;
        // Reached when the identifier has nothing before its semicolon, as in ";1".
        if (e.name.empty()) e.name = "_";
        // Must follow the reading of names: in a session without SUSP this drops the very area
        // that held them.
        adapt_old_susp(ctx, e);
    }
    if (!check_old_entry_names(out, offsets, error)) return false;
    // Last, because it takes records out of dir.slots and so ends the match with ids and offsets.
    return gather_old_extents(out, ids, offsets, error);
}

// The slot is emptied but not removed, since the name indexes store positions. The node itself
// stays valid in `released` until free_old_entries. An empty slot or one out of range is ignored.
void release_old_slot(old_directory& dir, std::size_t slot) {
    if (slot < dir.slots.size() && dir.slots[slot]) {
        dir.released.push_back(dir.slots[slot]);
        dir.slots[slot] = nullptr;
    }
}

// Hands the nodes back to the pool. Pointers to entries of this directory must not be used
// afterwards, because the nodes are blanked and given out again.
void free_old_entries(run_context& ctx, old_directory& dir) {
    sessions_state& s = state_of(ctx);
    // The indexes hold slot positions, so they go together with the slots, and the flags make the
    // next lookup build them anew.
    dir.by_name.clear();
    dir.next_same_name.clear();
    dir.indexed = false;
    dir.by_identifier.clear();
    dir.identifier_indexed = false;
    dir.identifier_case_kept = false;
    dir.joliet_named.clear();
    dir.by_joliet_name.clear();
    dir.joliet_indexed = false;
    for (file_node* e : dir.slots)
        if (e) recycle(s, e);
    for (file_node* e : dir.released) recycle(s, e);
    dir.slots.clear();
    dir.released.clear();
}

namespace {

// The text an old entry known by its ISO identifier is found by: the
// identifier without its version and, for a file, without the period that
// stands for a missing extension; in upper case unless the directory's
// identifiers keep the case of their names.
std::string identifier_key(const file_node& e, bool fold) {
    std::string key = e.name;
    // "README." becomes "README", so the host name "readme" finds it. The length test keeps a name
    // that is a lone period.
    if (!e.is_dir() && key.size() > 1 && key.back() == '.') key.pop_back();
    if (fold)
        for (char& c : key)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

// Folds the same ASCII letters as identifier_key, since the two keys are compared for equality,
// but leaves a trailing period for find_old_entry to deal with.
std::string host_name_key(const std::string& name, bool fold) {
    std::string key = name;
    if (fold)
        for (char& c : key)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

// Finds the place of a name in the open hash table: either the slot that holds it or the free slot
// where it belongs. The table must have been sized first, because an empty one would give a mask
// of all ones.
std::size_t name_slot_of(const old_directory& dir, std::string_view name) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    // Works as a remainder only because the table size is a power of two.
    const std::size_t mask = dir.by_name.size() - 1;
    // The upper bits are mixed in as the mask keeps only low ones. Probing goes on to the next
    // slot on a clash and comes to an end because at least half of the table is free.
    std::size_t i = static_cast<std::size_t>(h ^ (h >> 29)) & mask;
    while (dir.by_name[i].first != UINT32_MAX && dir.by_name[i].name != name) i = (i + 1) & mask;
    return i;
}

}  // namespace

// Returns the slot of the first entry of that name still in the directory, or -1. Exact names are
// tried first; with `by_identifier` a second index of bare identifiers is tried after them. Both
// indexes are built on first use, so entries must have their final names by then.
long find_old_entry(old_directory& dir, const std::string& name, bool by_identifier) {
    constexpr uint32_t NONE = UINT32_MAX;
    if (!dir.indexed) {
        // Twice the number of slots, rounded up to a power of two: 10 slots give a table of 32.
        std::size_t size = 16;
        while (size < 2 * dir.slots.size()) size *= 2;
        dir.by_name.assign(size, old_directory::name_slot{});
        dir.next_same_name.assign(dir.slots.size(), NONE);
        // Goes backwards so that each chain runs upwards. With one name in slots 3 and 7, slot 7
        // is entered first, then 3 takes its place and points on to 7.
        for (std::size_t i = dir.slots.size(); i-- > 0;) {
            const file_node* e = dir.slots[i];
            if (!e || e->name == "." || e->name == "..") continue;
            old_directory::name_slot& s = dir.by_name[name_slot_of(dir, e->name)];
            if (s.first != NONE) dir.next_same_name[i] = s.first;
            s.name = e->name;
            s.first = static_cast<uint32_t>(i);
        }
        dir.indexed = true;
    }
    const old_directory::name_slot& s = dir.by_name[name_slot_of(dir, name)];
    // Released entries stay in the chain as empty slots and are skipped, so the index need not be
    // rebuilt after release_old_slot. A name not in the table starts at NONE and the loop does not
    // run.
    for (uint32_t i = s.first; i != NONE; i = dir.next_same_name[i])
        if (dir.slots[i]) return static_cast<long>(i);
    if (!by_identifier) return -1;
    // Entries known by their ISO identifiers alone: only a host name that is
    // the identifier itself (up to letter case) names the same entry.  A
    // name the ISO rules had to shorten or translate says nothing: another
    // name can give the same identifier.
    if (!dir.identifier_indexed) {
        // Identifiers in upper case may stand for names in any case; a
        // directory whose identifiers hold lower-case letters was written
        // with the names' own case, and only that case is the name.
        dir.identifier_case_kept = false;
        // A single lower-case letter in one such identifier settles it for the whole directory.
        for (std::size_t i = 0; i < dir.slots.size() && !dir.identifier_case_kept; ++i) {
            const file_node* e = dir.slots[i];
            if (!e || i >= dir.iso_named.size() || !dir.iso_named[i] || is_dot_name(e->name)) continue;
            for (char c : e->name)
                if (c >= 'a' && c <= 'z') dir.identifier_case_kept = true;
        }
        for (std::size_t i = 0; i < dir.slots.size(); ++i) {
            const file_node* e = dir.slots[i];
            if (!e || i >= dir.iso_named.size() || !dir.iso_named[i] || is_dot_name(e->name)) continue;
            // Filled in rising order, so the search below meets the earliest record first.
            dir.by_identifier[identifier_key(*e, !dir.identifier_case_kept)].push_back(static_cast<uint32_t>(i));
        }
        dir.identifier_indexed = true;
    }
    // The first entry under this key that has not been released; with `files_only` directories are
    // passed over.
    auto first_left = [&](const std::string& key, bool files_only) -> long {
        auto it = dir.by_identifier.find(key);
        if (it == dir.by_identifier.end()) return -1;
        for (uint32_t i : it->second)
            if (dir.slots[i] && !(files_only && dir.slots[i]->is_dir())) return static_cast<long>(i);
        return -1;
    };
    std::string key = host_name_key(name, !dir.identifier_case_kept);
    long found = first_left(key, false);
    if (found < 0 && key.size() > 1 && key.back() == '.') {
        // "readme." is the identifier "README." too
        key.pop_back();
        // Only files, because identifier_key takes the trailing period from files alone; a
        // directory "README" is another name than "readme.".
        found = first_left(key, true);
    }
    return found;
}

int walk_old_entry_susp(run_context& ctx, const file_node& entry, bool stop_at_bad_version,
                        const susp_visitor& visit, session_error& error) {
    // The result is that of walk_susp: 1 walked, 0 stopped at a bad version, -1 damaged.
    return walk_entry_area(ctx, entry, entry_origin(entry), stop_at_bad_version, visit, error);
}

// Follows the CL entry of a stub to the directory that was moved elsewhere and makes `target`
// stand for it under the stub's name. No CL entry is no error: the result is true with `found`
// false. `found` means something only when the result is true, as it is set before the place is
// checked.
bool old_child_link_target(run_context& ctx, const file_node& stub, file_node& target, bool& found,
                           session_error& error) {
    found = false;
    uint32_t sector = 0;
    const int walked = walk_old_entry_susp(ctx, stub, false,
                                           [&](const uint8_t* p) {
                                               // The length test makes sure that the four bytes
                                               // read from LOCATION lie inside the entry.
                                               if (susp_signature_is(p, 'C', 'L') &&
                                                   p[susp::LENGTH] >= rr_link::LOCATION + 4) {
                                                   sector = get_32_le(p + rr_link::LOCATION);
                                                   found = true;
                                               }
                                               // Stops the walk at the first CL entry.
                                               return !found;
                                           },
                                           error);
    if (walked < 0) return false;
    if (!found) return true;
    sessions_state& s = state_of(ctx);
    const std::string shown = printable(stub.name);
    if (!s.image->holds(sector, 1))
        return damaged(error, session_text("the child link of '%s' leads to sector %u, past the end of the image (%llu "
                                           "sectors)",
                                           shown.c_str(), sector,
                                           static_cast<unsigned long long>(s.image->sector_count())));
    uint8_t buffer[SECTOR];
    if (!read_old_sectors(ctx, sector, 1, buffer, error)) return false;
    // The place must begin with a "." record that is flagged as a directory, or the link would
    // make read_old_directory take other data for records.
    if (buffer[iso_dr::LENGTH] < iso_dr::DOT_RECORD || !is_dot_record(buffer) || buffer[iso_dr::NAME] != 0 ||
        !(buffer[iso_dr::FLAGS] & ISO_FLAG_DIRECTORY))
        return damaged(error, session_text("the child link of '%s' leads to sector %u, where no directory begins",
                                           shown.c_str(), sector));
    target = file_node{};
    target.isorec.take_record(buffer, 1);
    // The extent is set to the sector followed, as read_old_directory goes by the record and not
    // by start_sector.
    set_32_both(target.isorec.extent, sector);
    target.start_sector = sector;
    target.size = get_32_le(buffer + iso_dr::DATA_LENGTH);
    target.name = stub.name;
    return true;
}

// Collects both ends of relocated directories: a CL entry is stored with the sector it points to,
// an RE entry with the entry's own start sector, so that the two lists can be matched by sector.
// Both keep the address of `entry`, which must stay in place as long as the lists are used.
bool collect_relocation_links(run_context& ctx, file_node& entry, session_error& error) {
    sessions_state& s = state_of(ctx);
    const int r = walk_old_entry_susp(ctx, entry, false,
                                      [&](const uint8_t* p) {
                                          if (susp_signature_is(p, 'C', 'L') &&
                                              p[susp::LENGTH] >= rr_link::LOCATION + 4)
                                              s.cl_links.push_back({get_32_le(p + rr_link::LOCATION), &entry});
                                          else if (susp_signature_is(p, 'R', 'E'))
                                              s.re_links.push_back({entry.start_sector, &entry});
                                          // Goes through the whole area, as opposed to
                                          // old_child_link_target.
                                          return true;
                                      },
                                      error);
    return r >= 0;
}

// Fits the kept SUSP bytes to the options of the new session: dropped without Rock Ridge and XA,
// otherwise with the XA record removed or added in front. Names must have been read before. The
// record part and the total change by the same amount, so the mark for continuation areas brought
// in survives.
void adapt_old_susp(run_context& ctx, file_node& e) {
    susp_area& a = e.rr_area;
    if (a.empty()) return;
    const bool xa_now = ctx.opts.xa != 0;
    if (!ctx.opts.rock_ridge && !xa_now) {
        // Nothing of the old area could be read in a session without SUSP.
        a.clear();
        e.rr_area_length = e.rr_total_length = 0;
        return;
    }
    // The record part: continuation areas brought in follow it.
    uint32_t record_part = std::min<uint32_t>(e.rr_area_length, static_cast<uint32_t>(a.size()));
    const bool has_xa = a.size() >= cd_xa::SIZE && is_cd_xa_record(a.data());
    if (has_xa && !xa_now) {
        // Copied out first, because the source lies inside the area that is about to be replaced.
        const std::vector<uint8_t> rest(a.data() + cd_xa::SIZE, a.data() + a.size());
        a.assign_own(rest.data(), rest.size());
        record_part = record_part >= cd_xa::SIZE ? record_part - cd_xa::SIZE : 0;
    } else if (!has_xa && xa_now) {
        const uint32_t id = e.isorec.name_len[0];
        // Where the System Use area begins in the record, padding byte included: 33 + 12 + 1 = 46
        // for a 12-byte identifier.
        const uint32_t base = ISO_RECORD_FIXED + id + ((id & 1) == 0 ? 1 : 0);
        // A directory record has a one-byte length and must be even, so 254 is its limit. With the
        // area at 46 and 14 bytes of XA, up to 194 bytes of other entries fit; beyond that the
        // entry goes without an XA record. Continuation areas are not counted, as they lie outside
        // the record.
        if (base + cd_xa::SIZE + record_part <= 254) {
            std::vector<uint8_t> bytes(cd_xa::SIZE + a.size(), 0);
            uint16_t attributes = 0x0800 | 0x0001 | 0x0010 | 0x0100;   // form 1, readable
            // Adds the directory mark and the execute bits: a file gets 0x0911, a directory
            // 0x8D55.
            if (e.is_dir()) attributes |= 0x8000 | 0x0004 | 0x0040 | 0x0400;
            set_16_be(bytes.data() + cd_xa::ATTRIBUTES, attributes);
            bytes[cd_xa::SIGNATURE] = 'X';
            bytes[cd_xa::SIGNATURE + 1] = 'A';
            std::copy(a.data(), a.data() + a.size(), bytes.begin() + cd_xa::SIZE);
            a.assign_own(bytes.data(), bytes.size());
            record_part += cd_xa::SIZE;
        }
    }
    // Written back even when nothing changed; the record length is then at most cut to the size of
    // the area.
    e.rr_area_length = record_part;
    e.rr_total_length = static_cast<uint32_t>(a.size());
}

}  // namespace talvane
