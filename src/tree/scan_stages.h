// The stages of the scan of one host entry, in the order insert_entry goes
// through them: look up the host entry, resolve links and check it may
// enter, merge into a directory of the same name, enter the resource fork,
// make the entry, apply the hide rules, give it its sort weight, fill its
// records, relocate it when nested too deep, descend into it, complete its
// Apple information and build its SUSP area.  Each stage reads and updates
// one `entry_scan`; the ones that may end the entry's scan say so in their
// result (see each).  Declared here so that a test can drive a single
// stage; the scan itself goes through scan.h, and inlines the stages (a
// directory's own stages, listing, ordering and taking each name, stay
// inside scan.cpp).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "core/failure.h"
#include "core/image_tree.h"
#include "tree/attributes.h"
#include "tree/lookahead.h"

namespace talvane {

struct run_context;
struct scan_state;

namespace scan_stages {

// Where the scan finds the host object: an open directory and the name in
// it (fast, no path walk), or the full path alone.
struct host_location {
    int dir_fd = AT_FDCWD;
    const char* name = nullptr;   // relative to dir_fd; the full path when dir_fd is AT_FDCWD
    // The directory's file system checks permissions by the attributes
    // alone (see certainly_readable).
    bool permissions_by_attributes = false;
    // The scanned directory's path, kept by the tree: the entry's path is
    // it and the name (as the scan joins them).
    const std::string* dir_path = nullptr;
    // The lookup of the name without following a link, made ahead of the
    // scan (nullptr: look it up now).
    const link_lookup* first_lookup = nullptr;
    // The node made for the entry ahead of the scan (nullptr: make it now).
    file_node* placed = nullptr;
};

// What the stages know of the entry being scanned.
struct entry_scan {
    entry_scan(run_context& c, scan_state& s, dir_node* d, const std::string& p, const std::string& n, int fork,
               const host_location& a)
        : ctx(c), state(s), dir(d), path(p), name(n), fork_kind(fork), at(a), dots(is_dot_name(n)) {}

    run_context& ctx;
    scan_state& state;
    dir_node* dir;
    const std::string& path;
    const std::string& name;
    int fork_kind;   // 0, or the format number of the resource fork entered
    const host_location& at;
    bool dots;   // "." or ".."
    bool is_dot() const { return dots && name.size() == 1; }
    bool is_dotdot() const { return dots && name.size() == 2; }

    // The host attributes, followed (`st`) and of the name itself (`lst`),
    // with the status of each lookup.
    struct stat st {};
    struct stat lst {};
    int status = -1;
    int lstatus = -1;
    host_owner owner;   // of the followed object, as the host reports it

    bool apple = false;              // Apple processing on and not hidden from HFS
    file_node* fork_entry = nullptr;   // the resource fork's entry, entered first
    file_node* entry = nullptr;        // the entry made
    bool is_directory = false;
    bool relocated = false;
    // The attributes (set by fill_records) and flags the entry's SUSP area
    // is built from.
    struct stat susp_attributes;
    int susp_flags = 0;
};

// Both lookups of the host object (for anything but a symbolic link the
// followed one gives the same answer); false when neither succeeded.
bool look_up_host_entry(entry_scan& x);
// The root's "." and "..": ".." gets the attributes of the root itself.
void use_root_dot_attributes(entry_scan& x);
// Symbolic links (kept as links, followed, or left out) and the directory
// cache of followed directories; false when the entry is left out.
bool resolve_links(entry_scan& x);
// A regular file enters when it is not the output file, is readable and
// has a size the image can hold; false otherwise.  Fails when a file of
// 4 GiB or more meets ISO level 1 or 2 without -allow-limited-size.
result<bool> admit_regular_file(entry_scan& x);
// A directory seen twice (without -f) is reported as a loop.
void note_directory_loop(entry_scan& x);
// Unknown types and failed lookups are left out (false).
bool admit_type(entry_scan& x);
// A directory of a name already present is scanned into that one; true
// when it was.  Fails as the scan of that directory does.
result<bool> merge_into_existing_directory(entry_scan& x);
// Whether Apple processing applies: not to an entry hidden from HFS.
void decide_hfs_hiding(entry_scan& x);
// The resource fork of a file is entered first, so that it follows the
// file's entry in the list.  Fails as the fork's scan does.
result<> enter_resource_fork(entry_scan& x);
// The entry's node, named and put into its directory.
void make_entry(entry_scan& x);
// The ISO 9660 and Joliet hide rules and the hidden attribute.
void apply_hide_rules(entry_scan& x);
// DVD-Video files in disc order, then the sort rules.
void assign_sort_weight(entry_scan& x);
// The directory record (flags, date, host identity, name, size), the Apple
// data of the entry and the folder information of a directory.  Fails as
// the observers' folder_found does.
result<> fill_records(entry_scan& x);
// A directory nested deeper than the relocation depth moves into the
// relocation directory (and is scanned there); a placeholder stays.  Fails
// as the relocated directory's making or scan does.
result<> relocate_if_deep(entry_scan& x);
// The entry's line of the translation table.
void note_table_line(entry_scan& x);
// A directory entry is scanned into a child directory; one that turns out
// not to be a directory is removed again.  Fails as the child's making or
// scan does.
result<> descend(entry_scan& x);
// A file's Macintosh information; other non-directories have none.  Fails
// as the observers' file_complete does.
result<> complete_apple_info(entry_scan& x);
// The SUSP areas: the fork's again, now that the file's Apple information
// is known, then the entry's own.  Fails when an area cannot be laid out.
result<> build_susp_areas(entry_scan& x);

}  // namespace scan_stages

}  // namespace talvane
