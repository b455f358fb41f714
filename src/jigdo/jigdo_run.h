// The run's entry points into jigdo export: the options that build the
// pattern and mapping lists (each fails on a bad value), starting the
// exporter once the image output is open, and completing it after the last
// fragment is written.  Every failure is returned, for the driver to report.
#pragma once

#include "core/failure.h"

namespace talvane {

struct run_context;

// -jigdo-exclude P: "Failed to build jigdo-exclude list\n" when P does not
// compile.  -jigdo-force-md5 P: "Failed to build jigdo-include list\n".
// -jigdo-map L=P: "Failed to build jigdo mapping list\n" for a text without
// "=" or with an empty label or prefix; otherwise, at verbosity 1 or more,
// "Adding mapping from %s to %s for the jigdo file\n".  All status 1.
result<> add_jigdo_exclude(run_context& ctx, const char* pattern);
result<> add_jigdo_force(run_context& ctx, const char* pattern);
result<> add_jigdo_mapping(run_context& ctx, const char* text);

// With -o naming a file (not "-"): checks that -jigdo-template, -jigdo-jigdo
// and -md5-list come together when either output is asked for (-md5-list
// alone asks for nothing and is accepted), creates the .jigdo file and the template,
// starts the exporter and attaches it to the output sink.  Without such an
// -o, jigdo options are ignored with a warning.  Under -print-size the
// options are checked but no file is created.  Fails (status 1) for
// options that do not go together, files that cannot be created, and as
// jigdo_exporter::start.
result<> start_jigdo_export(run_context& ctx);
// Writes the last data block, the description block, the .jigdo file, and
// closes both files.  Does nothing when no exporter runs.  Fails when a
// file cannot be written.
result<> finish_jigdo_export(run_context& ctx);
// Gives the template and the .jigdo file their names, once the image is
// complete.  Does nothing when no exporter runs.  Fails when a rename fails.
result<> commit_jigdo_files(run_context& ctx);

}  // namespace talvane
