#include "driver/run.h"

#include <cstdio>
#include <ctime>

#include <string>
#include <vector>

#include "driver/defaults_file.h"
#include "driver/derived_settings.h"
#include "driver/messages.h"
#include "driver/options.h"
#include "driver/run_context.h"
#include "driver/startup.h"
#include "boot/eltorito.h"
#include "charset/charset.h"
#include "rockridge/susp.h"
#include "tree/finish.h"

namespace talvane {

// The run, front to back.  Each numbered step is one stage of the sequence;
// the stage's own module does the work.
int run_program(int argc, char** argv) {
    install_out_of_memory_handler();
    run_context ctx;
    ctx.run_time = std::time(nullptr);

    // step 1: program name and saved arguments
    // Called under the former name, the program calls itself "talvane";
    // argv below is the (possibly renamed) vector every later step uses.
    std::string invocation_name = argc > 0 && argv[0] ? argv[0] : "talvane";
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(nullptr);
    if (argc > 0 && is_former_name(invocation_name)) {
        ctx.called_as_former_name = true;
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
    ctx.first_operand = parse_command_line(ctx, argc, argv);
    ctx.have_operands = ctx.first_operand < argc;
    // step 5: derived settings and checks
    derive_settings(ctx);
    // step 6: character sets
    select_charsets(ctx);
    // step 7: previous session image
    // step 8: effective uid back to the real uid; remember the heap end
    drop_privileges_and_mark_heap(ctx);
    // step 9: Joliet hide list switches Joliet on
    // step 10: Apple/HFS settings
    check_apple_settings(ctx);
    // step 11: rationalization request
    apply_rationalize_request(ctx);
    // step 12: version line at verbosity 2
    if (ctx.opts.verbose >= 2) print_version_line();
    // step 13: multi-session option checks
    check_multisession_options(ctx);
    // step 14: path list
    // step 15: first operand
    // step 16: stream mode checks
    check_stream_options(ctx);
    // step 17: Rock Ridge extension record
    if (ctx.opts.rock_ridge) build_extension_record(ctx, RRIP_IDENTIFIER, RRIP_DESCRIPTOR, RRIP_SOURCE);
    // step 18: log file
    open_log_file(ctx);
    // step 19: command line echo at verbosity 2
    if (ctx.opts.verbose >= 2) echo_command_line();
    // step 20: first source path, boot catalog preparation, directory cache seed
    // (El Torito) boot images weighted, host catalog file excluded: before scanning
    if (ctx.opts.eltorito) prepare_boot_catalog(ctx, ctx.first_source_path);
    // step 21: root entry
    // step 22: previous-session start
    // step 23: image root
    // step 24: multiple-source note
    // step 25: operands
    // step 26: previous-session merge
    // step 27: release Apple directory information
    // step 28: hide relocation_dir when everything in it is hidden
    // step 29: boot catalog entry
    if (ctx.opts.eltorito) insert_boot_catalog(ctx);
    // step 30: release the match lists
    // step 31: finish the tree; Joliet sort
    ctx.finish_failures = finish_directories(ctx, ctx.tree.image_root);
    if (ctx.finish_failures != 0) {
        message("ISO9660/Rock Ridge tree sort failed.\n");
        if (!ctx.multi_source_note.empty()) message("%s", ctx.multi_source_note.c_str());
        exit_run(1);
    }
    // Joliet tree sort
    // step 32: root self becomes its "." entry
    if (ctx.tree.image_root) ctx.tree.image_root->self = ctx.tree.image_root->entries;
    // step 33: open the output
    // step 34: jigdo
    // step 35: register fragments, layout, late fragments
    // step 36: -print-size
    // step 37: write pass
    // step 38: end check
    // step 39: jigdo completion
    // step 40: statistics
    std::fprintf(stderr, "talvane: image writing is not built yet.\n");
    return 1;
    // step 41: status 0
}

}  // namespace talvane
