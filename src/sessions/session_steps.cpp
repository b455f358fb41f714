#include "sessions/session_steps.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/encoding.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "rockridge/rockridge_state.h"
#include "sessions/merge.h"
#include "sessions/old_session.h"
#include "sessions/sessions_state.h"
#include "tree/tree_ops.h"

namespace talvane {

namespace {

// The failure a session error ends the run with: its text, then the
// "Cannot merge" line where the merge could not go on.
failure stop(const session_error& error) {
    failure f{error.status != 0 ? error.status : 1, error.text};
    if (error.cannot_merge && !error.last_word) f.text += "Cannot merge previous session.\n";
    return f;
}

}  // namespace

result<> open_previous_session(run_context& ctx) {
    const settings& o = ctx.opts;
    if (!o.previous_session_given) return {};
    sessions_state& s = ctx.state<sessions_state>();
    auto image = std::make_unique<file_sector_source>(o.previous_session);
    if (!image->ok())
        return failure_because(1, o.previous_session, image->open_error(),
                               "Unable to open previous session image '%s'.\n", o.previous_session.c_str());
    // The new session holds only its own sectors: written over the old
    // image, it would destroy the session it builds on.
    struct stat old_st {}, out_st {};
    if (o.output_given && o.output != "-" && ::stat(o.previous_session.c_str(), &old_st) == 0 &&
        ::stat(o.output.c_str(), &out_st) == 0 && S_ISREG(out_st.st_mode) && old_st.st_dev == out_st.st_dev &&
        old_st.st_ino == out_st.st_ino)
        return plain_failure(1,
                             "The output '%s' is the previous session image '%s': writing it would destroy the "
                             "previous session.\n",
                             o.output.c_str(), o.previous_session.c_str());
    s.image = std::move(image);
    s.image_path = o.previous_session;
    return {};
}

result<> start_previous_session(run_context& ctx) {
    const settings& o = ctx.opts;
    session_error error;
    if (!o.previous_session_given) {
        if (o.session_params_given && !session_start_from_params(ctx, nullptr, error)) return stop(error);
        return {};
    }
    const int found = find_previous_pvd(ctx, error);
    if (found < 0) return stop(error);
    if (found == 0) return plain_failure(1, "Unable to find previous session PVD '%s'.\n", o.previous_session.c_str());
    sessions_state& s = ctx.state<sessions_state>();
    if (ctx.tree.root_entry) set_32_both(ctx.tree.root_entry->isorec.extent, s.old_root.start_sector);
    if (!examine_old_root(ctx, error)) return stop(error);
    return {};
}

result<> merge_previous_session(run_context& ctx) {
    const settings& o = ctx.opts;
    if (!o.previous_session_given) return {};
    sessions_state& s = ctx.state<sessions_state>();
    std::string old_root = o.old_root_dir;
    session_error error;
    // A boot image that gets a boot information table is patched for this
    // session: its old copy would point at the old session.
    for (const boot_entry_options& boot : o.boot_entries) {
        if (!boot.boot_info_table) continue;
        std::string path = boot.boot_image;
        path.erase(0, std::min(path.size(), path.find_first_not_of('/')));
        if (const file_node* e = search_tree_file(ctx, ctx.tree.image_root, path)) s.always_written.insert(e);
    }
    if (!merge_old_session(ctx, ctx.tree.image_root, s.old_root, o.root_given ? &o.root_dir : nullptr,
                           o.old_root_given ? &old_root : nullptr, error))
        return stop(error);
    s.image.reset();
    match_old_relocations(ctx);
    drop_replaced_boot_catalog(ctx);
    return {};
}

}  // namespace talvane
