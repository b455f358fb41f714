// The boot catalog as a file of the tree: prepared before scanning (boot
// image weights, exclusion of a host file of the same name, hide decision)
// and inserted after scanning as a generated 2048-byte entry.
#include <sys/stat.h>

#include <climits>
#include <cstring>

#include "boot/eltorito.h"
#include "core/run_context.h"
#include "rockridge/susp.h"
#include "tree/iso_names.h"
#include "tree/rules.h"
#include "tree/tree_ops.h"
#include "core/encoding.h"
#include "boot/boot_state.h"

namespace talvane {

namespace {

// A host path as a pattern that matches exactly that path.
std::string literal_pattern(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The host path of a path inside the image, spelled as the scanner spells
// the paths it reads (no doubled "/" after a source root that ends in "/",
// none from a leading or repeated "/" in the image path).
std::string host_path_of(const std::string& source_root, const std::string& image_path) {
    std::string out = source_root;
    bool need_slash = out.empty() || out.back() != '/';
    for (char c : image_path) {
        if (c == '/') {
            need_slash = out.empty() || out.back() != '/';
            continue;
        }
        if (need_slash) out += '/';
        need_slash = false;
        out += c;
    }
    return out;
}

int32_t weight_plus(int32_t weight, int32_t add) {
    int64_t w = int64_t(weight) + add;
    return w > INT32_MAX ? INT32_MAX : static_cast<int32_t>(w);
}

// The directory named by a relative image path ("" is the root).
dir_node* find_directory(dir_node* root, const std::string& path) {
    dir_node* dir = root;
    std::size_t pos = 0;
    while (dir && pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        if (slash > pos) dir = dir->find_child(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return dir;
}

}  // namespace

result<> prepare_boot_catalog(run_context& ctx, const std::string& source_root) {
    const settings& o = ctx.opts;
    for (const boot_entry_options& entry : o.boot_entries) {
        if (entry.efi_partition) continue;   // an appended partition, not a file of the tree
        if (entry.boot_image.empty())
            return error_failure(-1, "Missing boot image name, use -eltorito-boot option.\n");
        // Boot images go first in the data area unless the sort rules place
        // them otherwise.
        std::string host = host_path_of(source_root, entry.boot_image);
        add_sort_rule(ctx, literal_pattern(host), sort_weight_of(ctx, host, 1));
    }
    // Known now, so the run stops before anything is scanned or written.
    if (plan_catalog(o.boot_entries, o.eltorito_sections).size() > static_cast<std::size_t>(MAX_BOOT_ENTRIES))
        return plain_failure(1, "Too many El Torito boot entries\n");

    boot_state& b = ctx.state<boot_state>();
    b.catalog_host_path = host_path_of(source_root, o.boot_catalog);
    add_match_pattern(ctx, literal_pattern(b.catalog_host_path), MATCH_EXCLUDE);

    b.catalog_flags = 0;
    if (match_name_or_path(ctx, o.boot_catalog, b.catalog_host_path, MATCH_HIDE_ISO)) b.catalog_flags |= HIDE_ISO;
    if (match_name_or_path(ctx, o.boot_catalog, b.catalog_host_path, MATCH_HIDE_JOLIET))
        b.catalog_flags |= HIDE_JOLIET;
    b.catalog_prepared = true;
    return {};
}

result<> insert_boot_catalog(run_context& ctx) {
    const settings& o = ctx.opts;
    boot_state& b = ctx.state<boot_state>();

    const std::string& name = o.boot_catalog;
    std::size_t slash = name.rfind('/');
    std::string dir_part = slash == std::string::npos ? std::string() : name.substr(0, slash);
    std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    dir_node* dir = find_directory(ctx.tree.image_root, dir_part);
    if (!dir)
        return failure_with_hint(
            1, "-c names a file inside the image, relative to its root; its directory must be in the image",
            "Uh oh, I cant find the boot catalog directory '%s'!\n", dir_part.c_str());

    const struct stat& defaults = default_stat(ctx);
    file_node* e = ctx.tree.new_file();
    e->name = leaf;
    e->owner_dir = dir;
    e->inode = GENERATED_INODE;
    e->device = NO_HOST_DEVICE;
    e->flags = b.catalog_flags;
    e->size = BOOT_CATALOG_SIZE;
    e->real_size = BOOT_CATALOG_SIZE;
    e->sort_weight = weight_plus(dir->sort_weight, 2);
    if (o.sorting) e->sort_weight = sort_weight_of(ctx, b.catalog_host_path, e->sort_weight);

    entry_record& r = e->isorec;
    r.flags[0] = 0;
    r.ext_attr_length[0] = 0;
    iso_record_date(r.date, defaults.st_mtime, ctx.clock);
    set_16_both(r.volume_sequence_number, static_cast<uint32_t>(o.volume_sequence_number));
    set_32_both(r.size, BOOT_CATALOG_SIZE);
    r.name_len[0] = static_cast<uint8_t>(make_iso_name(ctx, leaf, *e, false));

    const bool hidden = (e->flags & HIDE_ISO) != 0;
    if ((o.rock_ridge || o.xa) && !hidden) {
        struct stat st = defaults;
        st.st_mode = S_IFREG | 0444;
        st.st_nlink = 1;
        st.st_size = BOOT_CATALOG_SIZE;
        TALVANE_TRY(build_susp_area(ctx, std::string(), leaf, *e, st, 0));
    }
    e->generated_contents().assign(BOOT_CATALOG_SIZE, 0);
    if (o.translation_table && !hidden) {
        e->set_table_line("F\t" + leaf + "\n");
    }
    dir->push_entry(e);
    b.catalog_entry = e;
    return {};
}

}  // namespace talvane
