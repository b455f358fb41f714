/*
 * Ends the run when a file about to be written is also another output or one of the inputs, so
 * that writing cannot destroy it. The options are turned into two lists, outputs and inputs, whose
 * entries record what the path refers to on disk: device and inode for something that exists, the
 * resolved creation path for a new name. Outputs are then compared with one another and with the
 * inputs, and the first clash is fatal. The check reads the charset and boot state as well as the
 * settings, so these must be filled before it runs.
 */
#include "driver/fatal.h"
#include "driver/output_names.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_state.h"
#include "boot/sun_label.h"
#include "charset/charset_state.h"
#include "core/host_paths.h"
#include "core/messages.h"
#include "core/output_sink.h"

namespace talvane {

namespace {

// The root is a special case because paths are later compared as text: "/" and "a" must give "/a",
// not "//a".
std::string joined(const std::string& directory, const std::string& leaf) {
    return directory == "/" ? "/" + leaf : directory + "/" + leaf;
}

// The directory with every link resolved; as given (made absolute) when it
// cannot be resolved.
std::string resolved_directory(const std::string& directory) {
    char resolved[PATH_MAX];
    // realpath needs the whole directory to exist; when it fails, the steps below only make the
    // text absolute, so "out" under "/work" becomes "/work/out".
    if (::realpath(directory.c_str(), resolved) != nullptr) return resolved;
    if (!directory.empty() && directory[0] == '/') return directory;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return directory;
    return joined(cwd, directory);
}

// Where a name that does not exist would be created: a dangling link is
// written through (the file it names is created), the directory resolved.
std::string creation_path(std::string path) {
    // The hop limit ends the walk on links that point at each other.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char target[PATH_MAX];
        // readlink does not terminate its result, so one byte is kept back for the zero stored
        // below.
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) break;
        target[n] = '\0';
        // A relative target counts from the directory of the link, not from the current one:
        // "/a/l" pointing to "x/y" leads to "/a/x/y".
        path = target[0] == '/' ? std::string(target) : joined(directory_of(path), target);
    }
    // Only the directory goes through realpath, since the leaf does not exist yet and would make
    // the call fail.
    return joined(resolved_directory(directory_of(path)), leaf_of(path));
}

struct named_file {
    const char* option = "";
    std::string path;           // as given
    bool exists = false;
    bool regular = false;       // only a regular file (or a new name) can be destroyed
    // Device and inode are filled only when stat succeeded; they stay 0 for a new name and for a
    // link left alone.
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string created_at;     // a name that does not exist: where it would be made
    // Split output: the parts' directory (resolved) and "<leaf>_"; a new
    // name there that reads like a part is one of this output's files.
    bool split = false;
    std::string part_directory;
    std::string part_prefix;
};

// With links_stay, a link is recorded as existing but not regular, so the inode comparison in
// same_file can never match it.
named_file identify(const char* option, const std::string& path, bool links_stay = false) {
    named_file f;
    f.option = option;
    f.path = path;
    struct stat st {};
    if (links_stay && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        f.exists = true;   // a link of that name is left alone
        return f;
    }
    // stat follows links, so a link to an input gets the identity of the input itself.
    if (::stat(path.c_str(), &st) == 0) {
        f.exists = true;
        f.regular = S_ISREG(st.st_mode);
        f.device = static_cast<uint64_t>(st.st_dev);
        f.inode = static_cast<uint64_t>(st.st_ino);
        return f;
    }
    f.created_at = creation_path(path);
    return f;
}

// Covers only parts still to be created; existing ones are listed by add_image_outputs and matched
// by inode. With split output "/d/img" the prefix is "img_", so for a new "/d/img_01" the text
// "01" goes to split_part_number, where a negative result means it is not a part.
bool is_part_name(const named_file& split, const named_file& other) {
    if (!split.split || other.exists) return false;
    if (directory_of(other.created_at) != split.part_directory) return false;
    const std::string leaf = leaf_of(other.created_at);
    return leaf.compare(0, split.part_prefix.size(), split.part_prefix) == 0 &&
           split_part_number(leaf.c_str() + split.part_prefix.size()) >= 0;
}

// Two existing files match by inode, which also catches hard links under different names, while a
// shared device or pipe is allowed. Either argument may be the split output, hence the part test
// in both directions.
bool same_file(const named_file& a, const named_file& b) {
    if (a.exists && b.exists) return a.regular && b.regular && a.device == b.device && a.inode == b.inode;
    if (!a.exists && !b.exists && a.created_at == b.created_at) return true;
    return is_part_name(a, b) || is_part_name(b, a);
}

// The files -o writes: the file itself, or with split output the parts
// (those that exist now: one may be replaced or, left from a longer split,
// removed) and the name, which is removed when it is a regular file.
void add_image_outputs(const settings& o, std::vector<named_file>& outputs) {
    if (!o.split_output) {
        outputs.push_back(identify("-o", o.output));
        return;
    }
    named_file name = identify("-o", o.output, true);
    name.split = true;
    name.part_directory = resolved_directory(directory_of(o.output));
    name.part_prefix = leaf_of(o.output) + "_";
    outputs.push_back(name);
    const std::string directory = directory_of(o.output);
    DIR* dir = ::opendir(directory.c_str());
    // An unreadable or absent directory yields no parts, but the name pushed above still guards
    // new part names through its prefix.
    if (dir == nullptr) return;
    std::vector<std::string> parts;
    while (const dirent* d = ::readdir(dir)) {
        if (std::strncmp(d->d_name, name.part_prefix.c_str(), name.part_prefix.size()) == 0 &&
            split_part_number(d->d_name + name.part_prefix.size()) >= 0)
            parts.push_back(joined(directory, d->d_name));
    }
    ::closedir(dir);
    for (const std::string& part : parts) outputs.push_back(identify("-o", part));
}

// An empty path stands for an option or slot not in use and adds nothing.
void add_input(std::vector<named_file>& inputs, const char* option, const std::string& path) {
    if (!path.empty()) inputs.push_back(identify(option, path));
}

void add_inputs(const char* option, const std::vector<std::string>& paths, std::vector<named_file>& inputs) {
    for (const std::string& path : paths) add_input(inputs, option, path);
}

// The comparison is on the exact text, so a charset name counts as an input only if that same
// string was recorded as a file read.
bool was_read(const std::vector<std::string>& files, const std::string& name) {
    for (const std::string& f : files)
        if (f == name) return true;
    return false;
}

}  // namespace

void refuse_clashing_outputs(run_context& ctx) {
    const settings& o = ctx.opts;
    // Output to "-" or a size-only run writes no image file, and the jigdo outputs then drop out
    // too.
    const bool image_file = o.output_given && o.output != "-" && !o.print_size;

    std::vector<named_file> outputs;
    if (image_file) add_image_outputs(o, outputs);
    if (o.log_file_given && !o.log_file.empty()) outputs.push_back(identify("-log-file", o.log_file));
    const bool jigdo = image_file && !o.jigdo_template.empty();
    if (image_file && !o.jigdo_template.empty()) outputs.push_back(identify("-jigdo-template", o.jigdo_template));
    if (image_file && !o.jigdo_jigdo.empty()) outputs.push_back(identify("-jigdo-jigdo", o.jigdo_jigdo));
    if (outputs.empty()) return;

    std::vector<named_file> inputs;
    if (o.previous_session_given) add_input(inputs, "-M", o.previous_session);
    if (jigdo) add_input(inputs, "-md5-list", o.md5_list);
    add_input(inputs, "-sort", o.sort_file);
    if (o.path_list_given && o.path_list != "-") add_input(inputs, "-path-list", o.path_list);
    add_inputs("-exclude-list", o.exclude_list_files, inputs);
    add_inputs("-hide-list", o.hide_list_files, inputs);
    add_inputs("-hidden-list", o.hidden_list_files, inputs);
    add_inputs("-hide-joliet-list", o.hide_joliet_list_files, inputs);
    add_inputs("-hide-hfs-list", o.hide_hfs_list_files, inputs);
    if (o.hfs_map_given) add_input(inputs, "-map", o.hfs_map_file);
    if (o.root_info_given) add_input(inputs, "-root-info", o.root_info_file);
    const std::vector<std::string>& charset_files = ctx.state<charset_state>().files_read;
    const struct {
        const char* option;
        const std::string& name;
    } charsets[] = {{"-input-charset", o.input_charset},
                    {"-output-charset", o.output_charset},
                    {"-input-hfs-charset", o.input_hfs_charset},
                    {"-output-hfs-charset", o.output_hfs_charset}};
    for (const auto& c : charsets)
        if (was_read(charset_files, c.name)) add_input(inputs, c.option, c.name);
    add_input(inputs, "-generic-boot", o.generic_boot);
    if (o.isohybrid_mbr_given) add_input(inputs, "-isohybrid-mbr", o.isohybrid_mbr);
    if (o.boot_hfs_file_given) add_input(inputs, "-boot-hfs-file", o.boot_hfs_file);
    for (const appended_partition_options& part : o.appended_partitions)
        add_input(inputs, "-append_partition", part.path);
    const sun_boot_layout& sun = ctx.state<boot_state>().sun;
    for (const sun_slot& slot : sun.slots)
        add_input(inputs, sun.kind == sun_label_kind::x86 ? "-sunx86-boot" : "-sparc-boot", slot.path);

    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // Starting k below i compares each pair of outputs once.
        for (std::size_t k = 0; k < i; ++k) {
            // The name of split output and its parts are one output.
            if (std::strcmp(outputs[i].option, outputs[k].option) == 0) continue;
            if (same_file(outputs[k], outputs[i]))
                fatal_plain(1, "The output '%s' (%s) is the output '%s' (%s): writing one would destroy the other.\n",
                            outputs[i].path.c_str(), outputs[i].option, outputs[k].path.c_str(), outputs[k].option);
        }
        // An input that does not exist can clash too, when it and the output would be created at
        // the same path.
        for (const named_file& input : inputs) {
            if (!same_file(outputs[i], input)) continue;
            // This case must come first to get its own message, as the general one below would
            // also fit. Existing split parts carry "-o" as well, so it applies to them too.
            if (std::strcmp(outputs[i].option, "-o") == 0 && std::strcmp(input.option, "-M") == 0)
                fatal_plain(1,
                            "The output '%s' is the previous session image '%s': writing it would destroy the "
                            "previous session.\n",
                            outputs[i].path.c_str(), input.path.c_str());
            fatal_plain(1, "The output '%s' (%s) is the input '%s' (%s): writing it would destroy the input.\n",
                        outputs[i].path.c_str(), outputs[i].option, input.path.c_str(), input.option);
        }
    }
}

}  // namespace talvane
