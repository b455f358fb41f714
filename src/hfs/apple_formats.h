// Detection of the Apple file conventions that keep Macintosh files on other
// hosts (CAP, Netatalk, AppleDouble, EtherShare/UShare, PC Exchange, SGI/
// XINET, MacBinary, AppleSingle, DAVE, SFM, MacOS X AppleDouble and HFS):
// which host names are companion files, where a file's resource fork lies,
// and the Finder information, name and dates of every file and folder; the
// extension mapping covers everything else.  A reader that cannot fill an
// entry in returns its failure (the Apple report, status 1); nothing here
// ends the run.
#pragma once

#include <string>

#include "core/failure.h"

#include "core/image_tree.h"

namespace talvane {

struct run_context;

// Format numbers.
enum apple_format_number {
    TYPE_NONE = 0,
    TYPE_CAP = 1,
    TYPE_NETATALK = 2,
    TYPE_DBL = 3,
    TYPE_ESH = 4,
    TYPE_EXCHANGE_UPPER = 5,
    TYPE_EXCHANGE_LOWER = 6,
    TYPE_SGI = 7,
    TYPE_MBIN = 8,
    TYPE_SGL = 9,
    TYPE_DAVE = 10,
    TYPE_SFM = 11,
    TYPE_OSX_DBL = 12,
    TYPE_OSX_HFS = 13,
};

// Description of a format number ("None", "CAP", ... used in messages).
const char* apple_format_description(int number);

// Start-up: the selected formats, the default TYPE/CREATOR and the mapping
// file.  Fails when the mapping file cannot be opened.
result<> apple_init(run_context& ctx);

// True when a host directory entry is a companion file of a selected
// convention (never "." or "..").
bool apple_exclude(const run_context& ctx, const std::string& name);

// The resource fork of a regular file: the number of the first selected
// format whose companion files are there, with the fork's host path in
// `resource_path`; 0 for none.
int apple_find_resource(run_context& ctx, const std::string& path, const std::string& name,
                        std::string& resource_path);

// Fills the HFS information of a regular data entry; returns the format used
// (0 for an entry without HFS data).  Fails when the Apple header describes
// a resource fork but the entry has no resource-fork entry ("TYPE_DBL
// error - shouldn't happen!" and the like), or when a reader meets an entry
// without HFS data ("No HFS data for NAME").
result<int> apple_file_info(run_context& ctx, const std::string& path, const std::string& name, file_node& node);
// Fills the HFS information of a directory entry; returns the format used
// (0 for an entry without HFS data).  Fails when a reader meets an entry
// without HFS data.
result<int> apple_folder_info(run_context& ctx, const std::string& path, const std::string& name, file_node& node);
// -root-info: the root folder's information from that file.  Fails as
// apple_folder_info does.
result<> apple_root_info(run_context& ctx, const std::string& file);

// Verbose listing of an entry's Apple information.
void apple_print_info(const run_context& ctx, const file_node& node);

// Removes the resource-fork entry of a data entry when that fork is empty.
void apple_drop_rsrc(run_context& ctx, file_node& node);

// Releases a directory's info caches (the scan of it is over).
void apple_free_dir_cache(run_context& ctx, dir_node& dir);
// Releases every directory's info caches.
void apple_release_dir_caches(run_context& ctx);

// The failure report of the Apple/HFS component: "tessel: MESSAGE", then the
// system error text of `error`, status 1.
failure apple_failure(const char* text, int error);
// The same, with the system error text of the current errno.
failure apple_system_failure(const char* text);

}  // namespace talvane
