#include "driver/run.h"

#include <cstdio>
#include <ctime>

#include "driver/messages.h"
#include "driver/run_context.h"

namespace talvane {

// The run, front to back.  Each numbered step is one stage of the sequence;
// the stage's own module does the work.
int run_program(int argc, char** argv) {
    install_out_of_memory_handler();
    run_context ctx;
    ctx.run_time = std::time(nullptr);

    // step 1: program name and saved arguments
    save_arguments(argc, argv);
    // step 2: no arguments at all -> short usage, status 1
    // step 3: defaults file
    // step 4: option parsing
    // step 5: derived settings and checks
    // step 6: character sets
    // step 7: previous session image
    // step 8: effective uid back to the real uid; remember the heap end
    // step 9: Joliet hide list switches Joliet on
    // step 10: Apple/HFS settings
    // step 11: rationalization request
    // step 12: version line at verbosity 2
    // step 13: multi-session option checks
    // step 14: path list
    // step 15: first operand
    // step 16: stream mode checks
    // step 17: Rock Ridge extension record
    // step 18: log file
    // step 19: command line echo at verbosity 2
    // step 20: first source path, boot catalog preparation, directory cache seed
    // step 21: root entry
    // step 22: previous-session start
    // step 23: image root
    // step 24: multiple-source note
    // step 25: operands
    // step 26: previous-session merge
    // step 27: release Apple directory information
    // step 28: hide relocation_dir when everything in it is hidden
    // step 29: boot catalog entry
    // step 30: release the match lists
    // step 31: finish the tree; Joliet sort
    // step 32: root self becomes its "." entry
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
