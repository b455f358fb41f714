// The previous-session reader on any bytes: the search for the old primary
// volume descriptor, the signatures on the old root, every old directory
// with its System Use areas (continuations followed), translation tables,
// the merge into a small new tree, and the repair of the old relocation
// links that follows layout.  Bad input must come back as an error (the
// run's steps return it as their failure), never as a crash, a hang, an
// exit or an allocation beyond the input's size.
//
// The old Joliet tree is read as well (its descriptor, every directory and
// name), whether or not the old directories need its names, and each old
// directory is matched with it where they do.
//
// The first byte chooses the options: 1 Rock Ridge in the new session,
// 2 -check-oldnames, 4 -no-rr, 8 -T, 16 -XA, 32 -force-rr, 64 -old-root
// "dir"; the rest is the old image.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/encoding.h"
#include "core/run_context.h"
#include "sessions/merge.h"
#include "sessions/old_joliet.h"
#include "sessions/old_session.h"
#include "sessions/session_steps.h"
#include "sessions/sessions_state.h"
#include "tree/iso_names.h"
#include "tree/tree_ops.h"
#include "../lib/test_context.h"

using namespace talvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;

    test_context ctx;
    settings& o = ctx.opts;
    o.rock_ridge = mode & 1;
    o.check_oldnames = (mode >> 1) & 1;
    o.no_rr = (mode >> 2) & 1;
    o.translation_table = (mode >> 3) & 1;
    o.xa = (mode >> 4) & 1;
    o.force_rr = (mode >> 5) & 1;
    o.previous_session_given = true;
    o.check_session = 1;   // the previous session starts at sector 0
    o.old_root_given = (mode & 64) != 0;
    o.old_root_dir = "dir";

    sessions_state& s = ctx.state<sessions_state>();
    s.image = std::make_unique<memory_sector_source>(data, size);
    s.image_path = "fuzz";

    // The run's step: no descriptor, a damaged one or a bad old root is its
    // failure.  The root entry is made first, as the run makes it.
    ctx.tree.root_entry = ctx.tree.new_file();
    ctx.tree.root_entry->isorec.flags[0] = ISO_FLAG_DIRECTORY;
    if (!start_previous_session(ctx)) return 0;
    session_error error;
    bool joliet = false;
    if (!old_session_has_joliet(ctx, joliet, error)) return 0;

    // The new tree: a root with one file and one directory, named like the
    // entries of the seeds.
    result<dir_node*> made = ensure_child_directory(ctx, nullptr, "", ctx.tree.root_entry, true, nullptr);
    if (!made) return 0;
    dir_node* root = *made;
    file_node* file = ctx.tree.new_file();
    file->name = "a.txt";
    file->owner_dir = root;
    file->size = 1;
    set_32_both(file->isorec.size, 1);
    make_iso_name(ctx, file->name, *file, false);
    root->push_entry(file);
    // A name longer than a Joliet name may be, with a character Joliet
    // replaces, as the seeds hold one.
    file_node* long_name = ctx.tree.new_file();
    long_name->name = std::string(70, 'n') + ":";
    long_name->owner_dir = root;
    make_iso_name(ctx, long_name->name, *long_name, false);
    root->push_entry(long_name);
    if (!ensure_child_directory(ctx, root, "dir", nullptr, true, nullptr)) return 0;

    // The merge as the run does it (the old image is closed after it), then
    // what layout does to the old relocations.
    if (!merge_previous_session(ctx)) return 0;
    if (!repair_old_relocations(ctx)) return 0;
    return 0;
}
