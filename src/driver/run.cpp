#include "driver/fatal.h"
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
result<> add_source_operands(run_context& ctx, operand_source& operands) {
    if (ctx.opts.check_session) return {};
    bool processed = false;
    while (const std::optional<std::string> operand = next_source_name(operands)) {
        TALVANE_TRY(process_operand(ctx, *operand, ctx.tree.root_entry));
        ++operands.index;
        processed = true;
    }
    close_path_list(operands);
    if (!processed && !ctx.opts.stream_mode) print_short_usage(1);
    return {};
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
failure tree_sort_failed(run_context& ctx, const char* text) {
    return failure{1, text + ctx.state<driver_state>().multi_source_note};
}

// The ISO 9660/Rock Ridge, Joliet and UDF trees finished and sorted.
result<> finish_trees(run_context& ctx) {
    const result<int> finished = finish_directories(ctx, ctx.tree.image_root);
    if (!finished) return finished.error();
    ctx.state<driver_state>().finish_failures = *finished;
    if (ctx.state<driver_state>().finish_failures != 0)
        return tree_sort_failed(ctx, "ISO9660/Rock Ridge tree sort failed.\n");
    if ((joliet_tree_on(ctx) || ctx.opts.udf) && finish_joliet_tree(ctx, ctx.opts.udf ? note_udf_directory : nullptr) != 0)
        return tree_sort_failed(ctx, "Joliet tree sort failed. The -joliet-long switch may help you.\n");
    // UDF names that have to be cut to fit must stay distinct.
    if (ctx.opts.udf && check_udf_names(ctx) != 0) return tree_sort_failed(ctx, "UDF tree sort failed.\n");
    return {};
}

}  // namespace

namespace {
result<> make_image(run_context& ctx, int argc, char** argv);
}  // namespace

// The run, front to back: each comment names one stage of the sequence; the
// stage's own module does the work.  A failure a stage returns is reported
// here, in one place, and ends the run with its status.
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
    if (result<> made = make_image(ctx, argc, argv); !made) end_run(made.error());
    return 0;
}

namespace {

// The stages after the settings are derived; the first failure ends them
// and goes back to run_program, which reports it.
result<> make_image(run_context& ctx, int argc, char** argv) {
    TALVANE_TRY(select_charsets(ctx));
    TALVANE_TRY(open_previous_session(ctx));
    // Effective uid back to the real uid; remember the heap end.
    drop_privileges_and_mark_heap(ctx);
    TALVANE_TRY(switch_on_joliet_for_hide_list(ctx));
    TALVANE_TRY(check_apple_settings(ctx));
    // Version line at verbosity 2.
    if (ctx.opts.verbose >= 2) print_version_line();
    check_multisession_options(ctx);
    // Path list.
    operand_source operands;
    operands.argc = argc;
    operands.argv = argv;
    operands.index = ctx.opts.first_operand;
    if (ctx.opts.path_list_given)
        TALVANE_TRY(open_path_list(ctx, operands));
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
    TALVANE_TRY(check_hybrid_mbr_options(ctx.opts));
    // Sun boot partitions: the list and the size of every image.
    TALVANE_TRY(read_sun_boot_list(ctx));
    // Rock Ridge extension record.
    if (ctx.opts.rock_ridge)
        if (result<int> record = build_extension_record(ctx, RRIP_IDENTIFIER, RRIP_DESCRIPTOR, RRIP_SOURCE); !record)
            return std::move(record).error();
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
        TALVANE_TRY(prepare_boot_catalog(ctx, ctx.state<driver_state>().first_source_path));
    if (ctx.opts.isohybrid_mbr_given)
        TALVANE_TRY(prepare_hybrid_mbr(ctx));
    if (!ctx.opts.appended_partitions.empty())
        TALVANE_TRY(prepare_appended_partitions(ctx));
    seed_directory_cache(ctx, first_operand.has_value());
    // The old image, should it lie inside a source tree, is no input.
    if (ctx.opts.output_given && ctx.opts.output != "-" && !ctx.opts.print_size)
        note_output_file(ctx, ctx.opts.output);
    // Root entry, previous-session start, image root.
    ctx.tree.root_entry = ctx.tree.new_file();
    ctx.tree.root_entry->owner_dir = ctx.tree.image_root;
    TALVANE_TRY(start_previous_session(ctx));
    if (result<dir_node*> root = ensure_child_directory(ctx, nullptr, "", ctx.tree.root_entry, true, nullptr); !root)
        return std::move(root).error();
    if (ctx.opts.apple_processing && ctx.opts.root_info_given) TALVANE_TRY(apple_root_info(ctx, ctx.opts.root_info_file));
    note_multiple_sources(ctx, argc);
    TALVANE_TRY(add_source_operands(ctx, operands));
    TALVANE_TRY(merge_previous_session(ctx));
    // Release the Apple directory information.
    if (ctx.opts.apple_processing) apple_release_dir_caches(ctx);
    hide_emptied_relocation_dir(ctx);
    // Boot catalog entry.
    if (ctx.opts.eltorito)
        TALVANE_TRY(insert_boot_catalog(ctx));
    release_all_rules(ctx);
    TALVANE_TRY(finish_trees(ctx));
    // The root's self becomes its "." entry.
    if (ctx.tree.image_root) ctx.tree.image_root->self = ctx.tree.image_root->entries;
    if (ctx.opts.eltorito)
        TALVANE_TRY(check_boot_image_files(ctx));
    // The boot blocks' files must be in the image (and the DEC loader
    // readable) before anything is written.
    TALVANE_TRY(prepare_boot_blocks(ctx));
    TALVANE_TRY(check_generic_boot_file(ctx));
    TALVANE_TRY(check_stream_media_size(ctx));
    open_image_output(ctx);
    TALVANE_TRY(start_jigdo_export(ctx));
    // Register the fragments, lay them out, add the late fragments.
    TALVANE_TRY(lay_out_image(ctx));
    if (print_size_only(ctx)) return {};
    // The write pass and its end check.
    TALVANE_TRY(write_image(ctx));
    TALVANE_TRY(finish_jigdo_export(ctx));
    // Statistics.
    TALVANE_TRY(finish_image(ctx));
    // The jigdo files take their names once the image is complete.
    TALVANE_TRY(commit_jigdo_files(ctx));
    return {};
}

}  // namespace

}  // namespace talvane
