// The previous session reader: the session numbers of -C, the search for
// the old primary volume descriptor, the signatures on the old root, and
// the conversion of one old directory into old entries (file_node records
// that keep the old extents) with their names from Rock Ridge NM entries,
// from the old translation table, from the old Joliet tree (old_joliet.h)
// or from the ISO 9660 identifiers.
//
// An old entry is ready to stand in the new session as it is: the
// continuation areas of its System Use bytes are brought into its own bytes
// (laid out as build_susp_area lays out a new entry's, so that the directory
// writer places them in the new session), and the records of a multi-extent
// file become one entry with its further extents hanging from it
// (file_node::next_extent).
//
// The old image is untrusted input.  Every routine here parses bytes read
// through a bounds-checked sector_source and reports bad input by returning
// false with a session_error (the run's steps return it as their failure);
// nothing here ends the process.  Names read from it are untrusted too: one
// that could not be a name in the new session ("/", a zero byte, "." or
// "..") is damage.  Warnings and the reader's progress lines go to the error
// stream as they arise, without the program-name prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <string>

#include "core/image_tree.h"
#include "sessions/sessions_state.h"

namespace talvane {

struct run_context;

// Signature bits of old_rr_flags.
constexpr uint32_t OLD_RR_PX = 0x01, OLD_RR_PN = 0x02, OLD_RR_SL = 0x04, OLD_RR_NM = 0x08, OLD_RR_CL = 0x10,
                   OLD_RR_PL = 0x20, OLD_RR_RE = 0x40, OLD_RR_TF = 0x80, OLD_RR_SP = 0x400, OLD_RR_AA = 0x800,
                   OLD_RR_XA = 0x1000;

// A call on each SUSP entry of a walk (true: go on), referred to, not
// copied: it lives as long as the call that is given it.
class susp_visitor {
public:
    template <class F>
    susp_visitor(F&& f)   // NOLINT(google-explicit-constructor): made from any callable
        : object_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, const uint8_t* p) {
              return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(o))(p));
          }) {}
    bool operator()(const uint8_t* p) const { return call_(object_, p); }

private:
    void* object_;
    bool (*call_)(void*, const uint8_t*);
};

// Formats a message text (printf rules).
std::string session_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reads `count` sectors into `out`; a failure is status 10 with " Read error
// on old image\n" after a line that names the sectors.
bool read_old_sectors(run_context& ctx, uint32_t sector, uint32_t count, uint8_t* out, session_error& error);

// -C "a,b": sets session_first_extent, next_free_sector and write_extent to
// b and returns a through `previous_start` (when given).  Without -C the
// session starts at 0 under -check-session and is an error otherwise.
bool session_start_from_params(run_context& ctx, uint32_t* previous_start, session_error& error);

// Finds the old primary volume descriptor in the 100 sectors from the
// previous session's start and keeps its root directory record in the
// state.  1: found; 0: not found (a warning may have said why); -1: error.
int find_previous_pvd(run_context& ctx, session_error& error);

// Signature bits of a SUSP area (the old root's "." record): OLD_RR_*.
// Returns false on a damaged area.
bool old_rr_flags(run_context& ctx, const uint8_t* area, std::size_t length, uint32_t directory_sector,
                  uint32_t& bits, session_error& error);

// The start-up look at the old root: reads its first sector, applies
// old_rr_flags to its "." record and prints what was found; switches the
// reading of old Rock Ridge data off where the signatures say so.
bool examine_old_root(run_context& ctx, session_error& error);

// Reads the directory the record describes (its extent and data length)
// into `out`: one old entry per record, in record order.
bool read_old_directory(run_context& ctx, const file_node& directory, old_directory& out, session_error& error);
// The same for a directory given by its extent, data length and name.
bool read_old_directory(run_context& ctx, uint32_t extent, uint32_t length, const std::string& name,
                        old_directory& out, session_error& error);

// Empties a slot, keeping its entry for release with the directory.
void release_old_slot(old_directory& dir, std::size_t slot);
// Returns every entry still in the directory (and every released one) to
// the pool and empties the directory.
void free_old_entries(run_context& ctx, old_directory& dir);

// Position of the first entry still in the directory whose name is `name`
// ("." and ".." skipped); failing that, when `by_identifier`, of the first
// one known only by its ISO identifier (no Rock Ridge name, no table line,
// no Joliet name) whose identifier, without its version, is `name` itself
// up to letter case (exactly, in a directory whose identifiers keep lower
// case); -1 for none.
long find_old_entry(old_directory& dir, const std::string& name, bool by_identifier = false);

// Walks the SUSP entries of an old entry's kept area (a leading XA record
// skipped, continuation areas followed), calling visit for each until it
// returns false.  A version other than 1 or 2 prints "**BAD RRVERSION" and
// returns 0 when `stop_at_bad_version`; 1 when walked; -1 on damage.
int walk_old_entry_susp(run_context& ctx, const file_node& entry, bool stop_at_bad_version,
                        const susp_visitor& visit, session_error& error);

// The directory an old relocation placeholder leads to: the sector its CL
// entry names, with the length the "." record there gives, as a directory
// record in `target`.  `found` is false when the entry has no child link.
// False (error set) on damage.
bool old_child_link_target(run_context& ctx, const file_node& stub, file_node& target, bool& found,
                           session_error& error);

// Adds the entry's CL entries to cl_links and its RE entry to re_links.
bool collect_relocation_links(run_context& ctx, file_node& entry, session_error& error);

// The old SUSP bytes of an entry made fit for the new session's records:
// a leading XA record is dropped when the new session writes none, and
// added when it does.
void adapt_old_susp(run_context& ctx, file_node& entry);

}  // namespace talvane
