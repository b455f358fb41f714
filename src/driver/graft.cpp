// Operands: graft points, -root, and the path-list file.
#include "driver/graft.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/messages.h"
#include "core/run_context.h"
#include "tree/attributes.h"
#include "tree/scan.h"
#include "tree/tree_ops.h"

namespace talvane {

namespace {

// process_operand looks at the host object twice through this helper, so both looks agree on
// whether a symbolic link is followed. 0 means success; after a failure the caller reads errno.
int lookup(run_context& ctx, const std::string& path, struct stat& st) {
    return ctx.opts.follow_links ? read_attributes(ctx, path, st) : read_link_attributes(ctx, path, st);
}

}  // namespace

std::optional<std::string> next_source_name(operand_source& src) {
    // The repeat is good for one call. buffer is filled from the path list and not from argv, so
    // what comes back is the last list line.
    if (src.reuse) {
        src.reuse = false;
        return src.buffer;
    }
    // Does not move index: until the caller does, each call returns the same argument. With argc 5
    // and index 3, argv[3] and argv[4] come before the first list line.
    if (src.index < src.argc) return std::string(src.argv[src.index]);
    if (src.lines) {
        if (!next_path_list_line(*src.lines, src.buffer)) return std::nullopt;
        return src.buffer;
    }
    return std::nullopt;
}

bool next_path_list_line(line_reader& lines, std::string& out) {
    std::string piece;
    if (!lines.next_piece(piece)) return false;
    std::string_view line = up_to_nul(piece);
    // A last line without a line feed is returned whole. An empty line gives an empty string and
    // true, so it does not end the list.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    out.assign(line);
    return true;
}

std::size_t find_graft_separator(const std::string& text) {
    // Starting at 1 keeps text[i - 1] in range. In "a\=b=c" the '=' at 2 follows a backslash and
    // is passed over, so the result is 4.
    for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i] == '=' && text[i - 1] != '\\') return i;
    return std::string::npos;
}

std::string unescape_graft_text(const run_context& ctx, const std::string& source) {
    if (ctx.opts.debug >= 1) message("FROM: '%s'\n", source.c_str());
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] != '\\') {
            out.push_back(source[i]);
            continue;
        }
        if (i + 1 == source.size()) break;   // a trailing backslash is dropped
        const char next = source[i + 1];
        // Both characters are consumed as a pair, so the second cannot open another escape:
        // "a\=b\c\" becomes "a=b\c".
        if (next != '\\' && next != '=') out.push_back('\\');
        out.push_back(next);
        ++i;
    }
    if (ctx.opts.debug >= 1) message("ESC:  '%s'\n", out.c_str());
    return out;
}

std::string operand_host_path(const run_context& ctx, const std::string& operand) {
    if (!ctx.opts.graft_points) return operand;
    const std::size_t sep = find_graft_separator(operand);
    if (sep == std::string::npos) return operand;
    return unescape_graft_text(ctx, operand.substr(sep + 1));
}

result<> open_path_list(const run_context& ctx, operand_source& src) {
    const std::string& name = ctx.opts.path_list;
    if (name == "-") {
        src.path_list = stdin;
        src.path_list_is_stdin = true;
    } else {
        src.path_list = std::fopen(name.c_str(), "r");
        if (!src.path_list) return plain_failure(1, "Unable to open pathname list %s.\n", name.c_str());
        src.path_list_is_stdin = false;
    }
    src.lines = std::make_unique<line_reader>(src.path_list, PATH_LIST_PIECE);
    return {};
}

// The reader goes first because it works on the stream that is closed next. Standard input was not
// opened here and stays open. With the pointer cleared, a second call does nothing.
void close_path_list(operand_source& src) {
    src.lines.reset();
    if (src.path_list && !src.path_list_is_stdin) std::fclose(src.path_list);
    src.path_list = nullptr;
}

// Works in two steps: the graft path, if there is one, is walked to find or make graft_dir, then
// the host object is scanned into it as a directory or inserted as a single entry. Without a graft
// path graft_dir stays the image root.
result<> process_operand(run_context& ctx, const std::string& operand, file_node* root_entry) {
    const settings& o = ctx.opts;
    const int debug = o.debug;
    dir_node* graft_dir = ctx.tree.image_root;
    const std::size_t sep = o.graft_points ? find_graft_separator(operand) : std::string::npos;
    std::string host;
    std::string short_name;
    bool have_short_name = false;

    if (sep != std::string::npos || o.root_given) {
        std::string graft;
        // -root comes before the graft path: with root_dir "/data", "docs/=/src" gives
        // "/data/docs/", which the loop below strips to "data/docs/".
        if (o.root_given) graft = o.root_dir + "/";
        if (sep != std::string::npos) graft += unescape_graft_text(ctx, operand.substr(0, sep));
        for (;;) {
            if (graft.compare(0, 2, "./") == 0)
                graft.erase(0, 2);
            else if (!graft.empty() && graft[0] == '/')
                graft.erase(0, 1);
            else
                break;
        }
        host = sep != std::string::npos ? unescape_graft_text(ctx, operand.substr(sep + 1)) : operand;

        struct stat host_st {};
        // A failed lookup counts as "not a directory" here; the second lookup below reports the
        // failure.
        const bool host_is_dir = lookup(ctx, host, host_st) == 0 && S_ISDIR(host_st.st_mode);
        // A directory's graft path always ends in "/", however long it is:
        // otherwise its last component would be taken as a file name and the
        // directory's contents would land in its parent.
        if (host_is_dir && (graft.empty() || graft.back() != '/')) graft.push_back('/');
        if (debug >= 1) message("GRAFT:'%s'\n", graft.c_str());

        std::size_t pos = 0;
        while (pos < graft.size()) {
            if (graft[pos] == '/') {
                ++pos;
                continue;
            }
            if (graft.compare(pos, 2, "./") == 0) {
                pos += 2;
                continue;
            }
            if (graft.compare(pos, 3, "../") == 0) {
                // At the image root "../" stays there instead of leaving the image.
                if (graft_dir != ctx.tree.image_root) graft_dir = graft_dir->parent;
                pos += 3;
                continue;
            }
            const std::size_t slash = graft.find('/', pos);
            // Text after the last slash is the entry's own name: "a/b=/src/f" puts f into
            // directory a as b.
            if (slash == std::string::npos) {
                short_name = graft.substr(pos);
                have_short_name = true;
                break;
            }
            const std::string component = graft.substr(pos, slash - pos);
            // Slashes alone after the component still make it the last one, as in "a/b//". Only
            // that directory stands for the host directory, so only it is given host_st.
            const bool last = graft.find_first_not_of('/', slash) == std::string::npos;
            if (debug >= 1)
                message("GRAFT Point:'%s' in '%s : %s' (%s)\n", component.c_str(), graft_dir->whole_name.c_str(),
                        graft_dir->leaf_name.c_str(), graft.c_str());
            const result<dir_node*> made = ensure_child_directory(ctx, graft_dir, graft.substr(0, slash), nullptr,
                                                                  true, last && host_is_dir ? &host_st : nullptr);
            if (!made) return made.error();
            graft_dir = *made;
            pos = slash + 1;
        }
    } else {
        host = o.graft_points ? unescape_graft_text(ctx, operand) : operand;
    }

    struct stat st {};
    if (lookup(ctx, host, st) != 0) return failure_because(1, host, errno, "Invalid node - '%s'.\n", host.c_str());

    if (S_ISDIR(st.st_mode)) {
        if (debug >= 1)
            message("graft_dir: '%s : %s', node: '%s', (scan)\n", graft_dir->whole_name.c_str(),
                    graft_dir->leaf_name.c_str(), host.c_str());
        const result<int> scanned = scan_directory(ctx, graft_dir, host, root_entry);
        if (!scanned) return scanned.error();
        // Not a directory after all: the message is out, the run ends.
        if (*scanned == 0) return failure{1, ""};
        if (debug >= 1) message("scan done\n");
        return {};
    }
    // No name came from the graft path, as in "docs/=/src/a.txt", so the host's last component,
    // "a.txt", is used.
    if (!have_short_name) {
        const std::size_t slash = host.rfind('/');
        short_name = slash == std::string::npos ? host : host.substr(slash + 1);
    }
    if (debug >= 1)
        message("graft_dir: '%s : %s', node: '%s', short_name: '%s'\n", graft_dir->whole_name.c_str(),
                graft_dir->leaf_name.c_str(), host.c_str(), short_name.c_str());
    const result<int> inserted = insert_entry(ctx, graft_dir, host, short_name, 0);
    if (!inserted) return inserted.error();
    return {};
}

}  // namespace talvane
