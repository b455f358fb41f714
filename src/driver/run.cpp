#include "driver/run.h"

#include <cstdio>
#include <ctime>

#include <string>
#include <vector>

#include "driver/defaults_file.h"
#include "driver/graft.h"
#include "driver/derived_settings.h"
#include "core/messages.h"
#include "driver/options.h"
#include "core/run_context.h"
#include "driver/reproducible.h"
#include "driver/startup.h"
#include "driver/unbuilt_features.h"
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

// The run, front to back.  Each numbered step is one stage of the sequence;
// the stage's own module does the work.
int run_program(int argc, char** argv) {
    ensure_standard_descriptors();
    install_out_of_memory_handler();
    run_context ctx;
    ctx.clock.refresh();

    // step 1: program name and saved arguments
    // Called under the former name, the program calls itself "talvane";
    // argv below is the (possibly renamed) vector every later step uses.
    std::string invocation_name = argc > 0 && argv[0] ? argv[0] : "talvane";
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(nullptr);
    if (argc > 0 && is_former_name(invocation_name)) {
        ctx.state<driver_state>().called_as_former_name = true;
        invocation_name = "talvane";
        arguments[0] = invocation_name.data();
    }
    argv = arguments.data();
    save_arguments(argc, argv);
    // step 2: no arguments at all -> short usage, status 1
    if (argc < 2) print_short_usage(1);
    // step 3: defaults file
    read_defaults_file(ctx.opts, invocation_name);
    // step 4: option parsing
    ctx.opts.first_operand = parse_command_line(ctx, argc, argv);
    ctx.state<driver_state>().have_operands = ctx.opts.first_operand < argc;
    // step 5: derived settings and checks
    derive_settings(ctx);
    // SOURCE_DATE_EPOCH: a fixed run time for a reproducible image
    apply_source_date_epoch(ctx);
    // -dvd-video: the scanner weights the DVD files, the file layout pads them.
    if (ctx.opts.dvd_video) install_dvd_video(ctx);
    // step 6: character sets
    select_charsets(ctx);
    // step 7: previous session image
    open_previous_session(ctx);
    // step 8: effective uid back to the real uid; remember the heap end
    drop_privileges_and_mark_heap(ctx);
    // step 9: Joliet hide list switches Joliet on
    switch_on_joliet_for_hide_list(ctx);
    // step 10: Apple/HFS settings
    check_apple_settings(ctx);
    // step 11: rationalization request
    apply_rationalize_request(ctx);
    // step 12: version line at verbosity 2
    if (ctx.opts.verbose >= 2) print_version_line();
    // step 13: multi-session option checks
    check_multisession_options(ctx);
    // step 14: path list
    operand_source operands;
    operands.argc = argc;
    operands.argv = argv;
    operands.index = ctx.opts.first_operand;
    if (ctx.opts.path_list_given) open_path_list(ctx, operands);
    // step 15: first operand
    const std::optional<std::string> first_operand = next_source_name(operands);
    if (!first_operand && !ctx.opts.check_session && !ctx.opts.stream_mode) print_short_usage(1);
    if (first_operand && operands.index >= argc && !ctx.opts.stream_mode) operands.reuse = true;
    // step 16: stream mode checks
    check_stream_options(ctx);
    // The stream image holds standard input alone: operands would only
    // count in the path table, so they are refused.
    if (ctx.opts.stream_mode && first_operand)
        fatal_error(-1, "Cannot use source files or directories with -stream-media-size\n");
    // -isohybrid-mbr against the other users of the system area, built or not.
    check_hybrid_mbr_options(ctx.opts);
    refuse_unbuilt_features(ctx);
    // Sun boot partitions: the list and the size of every image.
    read_sun_boot_list(ctx);
    // step 17: Rock Ridge extension record
    if (ctx.opts.rock_ridge) build_extension_record(ctx, RRIP_IDENTIFIER, RRIP_DESCRIPTOR, RRIP_SOURCE);
    // No output may name a file the run reads or another output: checked
    // before the first of them (the log file) is opened.
    refuse_clashing_outputs(ctx);
    // step 18: log file
    open_log_file(ctx);
    // step 19: command line echo at verbosity 2
    if (ctx.opts.verbose >= 2) echo_command_line();
    // step 20: first source path, boot catalog preparation, directory cache seed
    if (first_operand) ctx.state<driver_state>().first_source_path = operand_host_path(ctx, *first_operand);
    // El Torito: boot images weighted, a host file named like the catalog
    // excluded, the catalog's hide flags decided (before scanning).
    if (ctx.opts.eltorito) prepare_boot_catalog(ctx, ctx.state<driver_state>().first_source_path);
    if (ctx.opts.isohybrid_mbr_given) prepare_hybrid_mbr(ctx);
    {
        // A loop back to the source root is a directory loop too.
        struct stat source_root {};
        if (first_operand && read_attributes(ctx, ctx.state<driver_state>().first_source_path, source_root) == 0)
            directory_cache_add(ctx, static_cast<uint64_t>(source_root.st_dev),
                                static_cast<uint64_t>(source_root.st_ino));
    }
    // The old image, should it lie inside a source tree, is no input.
    if (ctx.opts.output_given && ctx.opts.output != "-" && !ctx.opts.print_size)
        note_output_file(ctx, ctx.opts.output);
    // step 21: root entry
    ctx.tree.root_entry = ctx.tree.new_file();
    ctx.tree.root_entry->owner_dir = ctx.tree.image_root;
    // step 22: previous-session start
    start_previous_session(ctx);
    // step 23: image root
    ensure_child_directory(ctx, nullptr, "", ctx.tree.root_entry, true, nullptr);
    if (ctx.opts.apple_processing && ctx.opts.root_info_given) apple_root_info(ctx, ctx.opts.root_info_file);
    // step 24: multiple-source note
    if (argc - ctx.opts.first_operand > 1)
        ctx.state<driver_state>().multi_source_note =
            "NOTE: multiple source directories have been specified and merged into the root\n"
            "of the filesystem. Check your program arguments. talvane is not tar.\n";
    // step 25: operands
    if (!ctx.opts.check_session) {
        bool processed = false;
        while (const std::optional<std::string> operand = next_source_name(operands)) {
            process_operand(ctx, *operand, ctx.tree.root_entry);
            ++operands.index;
            processed = true;
        }
        close_path_list(operands);
        if (!processed && !ctx.opts.stream_mode) print_short_usage(1);
    }
    // step 26: previous-session merge
    merge_previous_session(ctx);
    // step 27: release Apple directory information
    if (ctx.opts.apple_processing) apple_release_dir_caches(ctx);
    // step 28: hide relocation_dir when everything in it is hidden
    if (dir_node* moved = ctx.tree.relocation_dir; moved && has_patterns(ctx, MATCH_HIDE_ISO)) {
        bool all_hidden = true;
        for (const file_node* e = moved->entries; e && all_hidden; e = e->next)
            if (e->name != "." && e->name != ".." && !(e->flags & HIDE_ISO)) all_hidden = false;
        if (all_hidden) {
            moved->flags |= DIR_HIDE_ISO;
            moved->self->flags |= HIDE_ISO;
        }
    }
    // step 29: boot catalog entry
    if (ctx.opts.eltorito) insert_boot_catalog(ctx);
    // step 30: release the match lists
    release_all_rules(ctx);
    // step 31: finish the tree; Joliet sort
    ctx.state<driver_state>().finish_failures = finish_directories(ctx, ctx.tree.image_root);
    if (ctx.state<driver_state>().finish_failures != 0) {
        message("ISO9660/Rock Ridge tree sort failed.\n");
        if (!ctx.state<driver_state>().multi_source_note.empty()) message("%s", ctx.state<driver_state>().multi_source_note.c_str());
        exit_run(1);
    }
    // Joliet tree sort
    if ((ctx.opts.joliet || ctx.opts.udf) && finish_joliet_tree(ctx, ctx.opts.udf ? note_udf_directory : nullptr) != 0) {
        message("Joliet tree sort failed. The -joliet-long switch may help you.\n");
        if (!ctx.state<driver_state>().multi_source_note.empty()) message("%s", ctx.state<driver_state>().multi_source_note.c_str());
        exit_run(1);
    }
    // UDF names that have to be cut to fit must stay distinct.
    if (ctx.opts.udf && check_udf_names(ctx) != 0) {
        message("UDF tree sort failed.\n");
        if (!ctx.state<driver_state>().multi_source_note.empty()) message("%s", ctx.state<driver_state>().multi_source_note.c_str());
        exit_run(1);
    }
    // step 32: root self becomes its "." entry
    if (ctx.tree.image_root) ctx.tree.image_root->self = ctx.tree.image_root->entries;
    if (ctx.opts.eltorito) check_boot_image_files(ctx);
    // The boot blocks' files must be in the image (and the DEC loader
    // readable) before anything is written.
    prepare_boot_blocks(ctx);
    check_generic_boot_file(ctx);
    check_stream_media_size(ctx);
    // step 33: open the output
    open_image_output(ctx);
    // step 34: jigdo
    start_jigdo_export(ctx);
    // step 35: register fragments, layout, late fragments
    lay_out_image(ctx);
    // step 36: -print-size
    if (print_size_only(ctx)) return 0;
    // step 37: write pass
    // step 38: end check
    write_image(ctx);
    // step 39: jigdo completion
    finish_jigdo_export(ctx);
    // step 40: statistics
    finish_image(ctx);
    // The jigdo files take their names once the image is complete.
    commit_jigdo_files(ctx);
    // step 41: status 0
    return 0;
}

}  // namespace talvane
