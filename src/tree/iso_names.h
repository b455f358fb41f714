// ISO 9660 file identifiers derived from host names: the 8.3 form of level 1
// and the longer forms of levels 2 to 4 and the relaxation options, and the
// check of names read from a previous session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/image_tree.h"

namespace talvane {

struct run_context;
struct settings;

// The naming rules in effect, derived from the settings (each relaxation can
// come from its own option, from -U or from level 4).
struct iso_name_rules {
    int level = 1;
    int limit = 31;                 // iso_name_limit
    bool full_length = false;
    bool omit_period = false;
    bool omit_version = false;
    bool allow_lowercase = false;
    bool allow_multidot = false;
    bool allow_leading_dots = false;
    bool relaxed = false;
    bool translate = true;          // "#", "-", "~" become "_"
    bool use_fileversion = false;
};
iso_name_rules iso_rules_from(const settings& opts);

// The part of an ISO identifier that tells records apart: where no version
// numbers are written (omit_version), the whole identifier, byte for byte;
// else the identifier up to the ";" that starts a version at its end (a ";"
// followed by at most five digits and nothing else, the value at most
// 32767: the versions names are given).  Two visible records of one
// directory must differ in it; the unique-name step renames every pair that
// does not.
std::string_view iso_name_part(std::string_view identifier, bool versions_written);

// Writes the ISO 9660 name of the entry (zero-terminated) into its record's
// name area, sets its priority, returns the name length.
int make_iso_name(run_context& ctx, const std::string& host_name, file_node& entry, bool is_directory);
// The same with the name iso_name_for made already.
void give_made_iso_name(file_node& entry, const std::string& made);

// The name alone, for the given rules (no entry is touched).  At level 4,
// bytes from 0x80 are converted with ctx's input/output tables.
std::string iso_name_for(const run_context& ctx, const iso_name_rules& rules, const std::string& host_name,
                         bool is_directory);

// The ISO name of an entry as text (up to its terminating zero).
std::string iso_name_of(const file_node& entry);
// Stores a name (at most 207 bytes) zero-terminated in the entry's record.
void set_iso_name(file_node& entry, const std::string& name);

// -check-oldnames: makes the name the old record (raw directory record
// bytes: name length at offset 32, identifier from 33) would get now and
// reports when it differs from the old one.  Returns 0 when equal, 1 when not.
int check_old_name(run_context& ctx, const uint8_t* old_record, file_node& scratch);

}  // namespace talvane
