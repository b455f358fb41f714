#include "driver/run.h"

#include <cstdio>
#include <ctime>

#include <string>
#include <vector>

#include "driver/defaults_file.h"
#include "driver/graft.h"
#include "driver/derived_settings.h"
#include "core/failure.h"
#include "core/messages.h"
#include "driver/options.h"
#include "core/run_context.h"
#include "driver/reproducible.h"
#include "driver/startup.h"
#include "driver/image_output.h"
#include "driver/output_names.h"
#include "boot/boot_blocks.h"
#include "boot/eltorito.h"
#include "boot/sun_label.h"
#include "boot/hybrid_mbr.h"
#include "charset/charset.h"
#include "rockridge/susp.h"
#include "stream/stream.h"
#include "tree/finish.h"
#include "tree/attributes.h"
#include "tree/caches.h"
#include "tree/rules.h"
#include "tree/scan.h"
#include "tree/tree_ops.h"
#include "jigdo/jigdo_run.h"
#include "hfs/apple_formats.h"
#include "joliet/joliet_switch.h"
#include "joliet/joliet_tree.h"
#include "driver/driver_state.h"
#include "udf/dvd_layout.h"
#include "udf/udf_tree.h"
#include "sessions/session_steps.h"

namespace talvane {

namespace {

// Called under the former name, the program calls itself "talvane": the
// name and argument vector every later stage uses (arguments[0] may point
// into invocation_name).
void take_invocation_name(run_context& ctx, int argc, std::string& invocation_name, std::vector<char*>& arguments) {
    if (argc > 0 && is_former_name(invocation_name)) {
        ctx.state<driver_state>().called_as_former_name = true;
        invocation_name = "talvane";
        arguments[0] = invocation_name.data();
    }
}

// A loop back to the source root is a directory loop too.
void seed_directory_cache(run_context& ctx, bool have_first_operand) {
    struct stat source_root {};
    if (have_first_operand && read_attributes(ctx, ctx.state<driver_state>().first_source_path, source_root) == 0)
        directory_cache_add(ctx, static_cast<uint64_t>(source_root.st_dev), static_cast<uint64_t>(source_root.st_ino));
}

// The note that a failed tree sort adds when several sources were merged.
void note_multiple_sources(run_context& ctx, int argc) {
    if (argc - ctx.opts.first_operand > 1)
        ctx.state<driver_state>().multi_source_note =
            "NOTE: multiple source directories have been specified and merged into the root\n"
            "of the filesystem. Check your program arguments. talvane is not tar.\n";
}

// Every source operand into the image root (none with -check-session).
void add_source_operands(run_context& ctx, operand_source& operands) {
    if (ctx.opts.check_session) return;
    bool processed = false;
    while (const std::optional<std::string> operand = next_source_name(operands)) {
        if (result<> placed = process_operand(ctx, *operand, ctx.tree.root_entry); !placed) end_run(placed.error());
        ++operands.index;
        processed = true;
    }
    close_path_list(operands);
    if (!processed && !ctx.opts.stream_mode) print_short_usage(1);
}

// The relocation directory is hidden when everything in it is hidden.
void hide_emptied_relocation_dir(run_context& ctx) {
    dir_node* moved = ctx.tree.relocation_dir;
    if (!moved || !has_patterns(ctx, MATCH_HIDE_ISO)) return;
    bool all_hidden = true;
    for (const file_node* e = moved->entries; e && all_hidden; e = e->next)
        if (e->name != "." && e->name != ".." && !(e->flags & HIDE_ISO)) all_hidden = false;
    if (all_hidden) {
        moved->flags |= DIR_HIDE_ISO;
        moved->self->flags |= HIDE_ISO;
    }
}

// A tree sort failed: its message, the multiple-source note, status 1.
[[noreturn]] void stop_tree_sort(run_context& ctx, const char* failure) {
    message("%s", failure);
    if (!ctx.state<driver_state>().multi_source_note.empty())
        message("%s", ctx.state<driver_state>().multi_source_note.c_str());
    exit_run(1);
}

// The ISO 9660/Rock Ridge, Joliet and UDF trees finished and sorted.
void finish_trees(run_context& ctx) {
    const result<int> finished = finish_directories(ctx, ctx.tree.image_root);
    if (!finished) end_run(finished.error());
    ctx.state<driver_state>().finish_failures = *finished;
    if (ctx.state<driver_state>().finish_failures != 0) stop_tree_sort(ctx, "ISO9660/Rock Ridge tree sort failed.\n");
    if ((joliet_tree_on(ctx) || ctx.opts.udf) && finish_joliet_tree(ctx, ctx.opts.udf ? note_udf_directory : nullptr) != 0)
        stop_tree_sort(ctx, "Joliet tree sort failed. The -joliet-long switch may help you.\n");
    // UDF names that have to be cut to fit must stay distinct.
    if (ctx.opts.udf && check_udf_names(ctx) != 0) stop_tree_sort(ctx, "UDF tree sort failed.\n");
}

}  // namespace

// The run, front to back: each comment names one stage of the sequence; the
// stage's own module does the work.
int run_program(int argc, char** argv) {
    ensure_standard_descriptors();
    install_out_of_memory_handler();
    // The run's settings: the defaults file and the command line fill them,
    // derive_settings completes them, and from then on every stage reads
    // them through the context, which shows them const.  Nothing below the
    // derivation writes `opts`.
    settings opts;
    run_context ctx(opts);
    ctx.clock.refresh();

    // Program name and saved arguments.
    std::string invocation_name = argc > 0 && argv[0] ? argv[0] : "talvane";
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(nullptr);
    take_invocation_name(ctx, argc, invocation_name, arguments);
    argv = arguments.data();
    save_arguments(argc, argv);
    // No arguments at all: short usage, status 1.
    if (argc < 2) print_short_usage(1);
    // Defaults file, then the command line.
    read_defaults_file(opts, invocation_name);
    opts.first_operand = parse_command_line(ctx, opts, argc, argv);
    ctx.state<driver_state>().have_operands = opts.first_operand < argc;
    // Derived settings and checks.
    derive_settings(opts);
    // SOURCE_DATE_EPOCH: a fixed run time for a reproducible image
    apply_source_date_epoch(ctx);
    // -dvd-video: the scanner weights the DVD files, the file layout pads them.
    if (ctx.opts.dvd_video) install_dvd_video(ctx);
    if (result<> selected = select_charsets(ctx); !selected) end_run(selected.error());
    if (result<> opened = open_previous_session(ctx); !opened) end_run(opened.error());
    // Effective uid back to the real uid; remember the heap end.
    drop_privileges_and_mark_heap(ctx);
    if (result<> rules = switch_on_joliet_for_hide_list(ctx); !rules) end_run(rules.error());
    check_apple_settings(ctx);
    // Version line at verbosity 2.
    if (ctx.opts.verbose >= 2) print_version_line();
    check_multisession_options(ctx);
    // Path list.
    operand_source operands;
    operands.argc = argc;
    operands.argv = argv;
    operands.index = ctx.opts.first_operand;
    if (ctx.opts.path_list_given)
        if (result<> listed = open_path_list(ctx, operands); !listed) end_run(listed.error());
    // First operand.
    const std::optional<std::string> first_operand = next_source_name(operands);
    if (!first_operand && !ctx.opts.check_session && !ctx.opts.stream_mode) print_short_usage(1);
    if (first_operand && operands.index >= argc && !ctx.opts.stream_mode) operands.reuse = true;
    // Stream mode checks.
    check_stream_options(ctx);
    // The stream image holds standard input alone: operands would only
    // count in the path table, so they are refused.
    if (ctx.opts.stream_mode && first_operand)
        fatal_error(-1, "Cannot use source files or directories with -stream-media-size\n");
    // -isohybrid-mbr against the other users of the system area, built or not.
    if (result<> checked = check_hybrid_mbr_options(ctx.opts); !checked) end_run(checked.error());
    // Sun boot partitions: the list and the size of every image.
    if (result<> read = read_sun_boot_list(ctx); !read) end_run(read.error());
    // Rock Ridge extension record.
    if (ctx.opts.rock_ridge)
        if (result<int> record = build_extension_record(ctx, RRIP_IDENTIFIER, RRIP_DESCRIPTOR, RRIP_SOURCE); !record)
            end_run(record.error());
    // No output may name a file the run reads or another output: checked
    // before the first of them (the log file) is opened.
    refuse_clashing_outputs(ctx);
    open_log_file(ctx);
    // Command line echo at verbosity 2.
    if (ctx.opts.verbose >= 2) echo_command_line();
    // First source path, boot catalog preparation, directory cache seed.
    if (first_operand) ctx.state<driver_state>().first_source_path = operand_host_path(ctx, *first_operand);
    // El Torito: boot images weighted, a host file named like the catalog
    // excluded, the catalog's hide flags decided (before scanning).
    if (ctx.opts.eltorito)
        if (result<> r = prepare_boot_catalog(ctx, ctx.state<driver_state>().first_source_path); !r) end_run(r.error());
    if (ctx.opts.isohybrid_mbr_given)
        if (result<> r = prepare_hybrid_mbr(ctx); !r) end_run(r.error());
    if (!ctx.opts.appended_partitions.empty())
        if (result<> r = prepare_appended_partitions(ctx); !r) end_run(r.error());
    seed_directory_cache(ctx, first_operand.has_value());
    // The old image, should it lie inside a source tree, is no input.
    if (ctx.opts.output_given && ctx.opts.output != "-" && !ctx.opts.print_size)
        note_output_file(ctx, ctx.opts.output);
    // Root entry, previous-session start, image root.
    ctx.tree.root_entry = ctx.tree.new_file();
    ctx.tree.root_entry->owner_dir = ctx.tree.image_root;
    if (result<> started = start_previous_session(ctx); !started) end_run(started.error());
    if (result<dir_node*> root = ensure_child_directory(ctx, nullptr, "", ctx.tree.root_entry, true, nullptr); !root)
        end_run(root.error());
    if (ctx.opts.apple_processing && ctx.opts.root_info_given)
        if (result<> r = apple_root_info(ctx, ctx.opts.root_info_file); !r) end_run(r.error());
    note_multiple_sources(ctx, argc);
    add_source_operands(ctx, operands);
    if (result<> merged = merge_previous_session(ctx); !merged) end_run(merged.error());
    // Release the Apple directory information.
    if (ctx.opts.apple_processing) apple_release_dir_caches(ctx);
    hide_emptied_relocation_dir(ctx);
    // Boot catalog entry.
    if (ctx.opts.eltorito)
        if (result<> r = insert_boot_catalog(ctx); !r) end_run(r.error());
    release_all_rules(ctx);
    finish_trees(ctx);
    // The root's self becomes its "." entry.
    if (ctx.tree.image_root) ctx.tree.image_root->self = ctx.tree.image_root->entries;
    if (ctx.opts.eltorito)
        if (result<> r = check_boot_image_files(ctx); !r) end_run(r.error());
    // The boot blocks' files must be in the image (and the DEC loader
    // readable) before anything is written.
    if (result<> r = prepare_boot_blocks(ctx); !r) end_run(r.error());
    if (result<> r = check_generic_boot_file(ctx); !r) end_run(r.error());
    if (result<> r = check_stream_media_size(ctx); !r) end_run(r.error());
    open_image_output(ctx);
    if (result<> started = start_jigdo_export(ctx); !started) end_run(started.error());
    // Register the fragments, lay them out, add the late fragments.
    if (result<> laid = lay_out_image(ctx); !laid) end_run(laid.error());
    if (print_size_only(ctx)) return 0;
    // The write pass and its end check.
    if (result<> written = write_image(ctx); !written) end_run(written.error());
    if (result<> finished = finish_jigdo_export(ctx); !finished) end_run(finished.error());
    // Statistics.
    finish_image(ctx);
    // The jigdo files take their names once the image is complete.
    if (result<> committed = commit_jigdo_files(ctx); !committed) end_run(committed.error());
    return 0;
}

}  // namespace talvane
