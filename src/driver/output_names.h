// The run's outputs never name a file the run reads or another output.
// Before anything is opened for writing (the log file comes first), every
// output that will be written (-o, -log-file, -jigdo-template,
// -jigdo-jigdo) is compared with the other outputs and with every file the
// run reads (-M, -md5-list, -sort, -path-list, the exclude and hide lists,
// the HFS map file, -root-info, character set mapping files, the boot files
// named by host path).  Files that exist are compared by device and inode,
// names that do not exist yet by the path they would be created at (links
// followed); split output counts its parts, those that exist and those a
// name would become.  Only regular files, and names still to be created,
// can be destroyed: devices, FIFOs and terminals are never refused.
//
// A clash ends the run with status 1 before any file is touched:
//   -o against -M: "The output '%s' is the previous session image '%s':
//                   writing it would destroy the previous session.\n"
//   another output against an input: "The output '%s' (%s) is the input
//                   '%s' (%s): writing it would destroy the input.\n"
//   two outputs:    "The output '%s' (%s) is the output '%s' (%s): writing
//                   one would destroy the other.\n"
// with the names as given and the options that gave them.
#pragma once

#include "core/run_context.h"

namespace talvane {

void refuse_clashing_outputs(run_context& ctx);

}  // namespace talvane
