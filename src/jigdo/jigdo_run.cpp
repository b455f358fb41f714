/*
 * Ties the run's options to one jigdo_exporter kept in jigdo_state. The option functions fill the
 * pattern and mapping lists there; starting checks the file options, builds the exporter with
 * pointers to those lists and makes it the sink's observer. Finishing and committing pass on to
 * the exporter, and its absence means that no jigdo files were asked for or that they were
 * ignored.
 */
#include "jigdo/jigdo_run.h"

#include "core/messages.h"
#include "core/run_context.h"
#include "jigdo/jigdo_state.h"
#include "writer/writer_state.h"

namespace talvane {

result<> add_jigdo_exclude(run_context& ctx, const char* pattern) {
    if (!ctx.state<jigdo_state>().exclude.add(pattern)) return plain_failure(1, "Failed to build jigdo-exclude list\n");
    return {};
}

result<> add_jigdo_force(run_context& ctx, const char* pattern) {
    if (!ctx.state<jigdo_state>().force.add(pattern)) return plain_failure(1, "Failed to build jigdo-include list\n");
    return {};
}

result<> add_jigdo_mapping(run_context& ctx, const char* text) {
    std::optional<jigdo_mapping> m = parse_jigdo_mapping(text);
    if (!m) return plain_failure(1, "Failed to build jigdo mapping list\n");
    if (ctx.opts.verbose >= 1)
        message("Adding mapping from %s to %s for the jigdo file\n", m->prefix.c_str(), m->label.c_str());
    // The message above has to come first, as the strings are moved away here.
    ctx.state<jigdo_state>().mappings.push_back(std::move(*m));
    return {};
}

result<> start_jigdo_export(run_context& ctx) {
    const settings& o = ctx.opts;
    const bool any = !o.jigdo_template.empty() || !o.jigdo_jigdo.empty() || !o.md5_list.empty();
    if (!any) return {};
    if (!o.output_given || o.output == "-") {
        if (!o.print_size)
            message("Warning: jigdo files are written only beside an image file (-o FILE); "
                "ignoring the jigdo options.\n");
        return {};
    }
    // The MD5 list alone asks for no jigdo files: it is read only for them.
    if (o.jigdo_template.empty() && o.jigdo_jigdo.empty()) return {};
    if (o.jigdo_template.empty() || o.jigdo_jigdo.empty() || o.md5_list.empty())
        return plain_failure(1, "Bad options - need to specify output names for jigdo and template file, "
                                "and also the md5-list input file!\n");
    // -print-size writes nothing: the jigdo files are left as they are.
    if (o.print_size) return {};

    jigdo_state& j = ctx.state<jigdo_state>();
    jigdo_settings s;
    s.template_path = o.jigdo_template;
    s.jigdo_path = o.jigdo_jigdo;
    s.md5_list_path = o.md5_list;
    // For -o out/disc.iso this gives disc.iso; a name without a slash is used whole.
    std::size_t slash = o.output.rfind('/');
    s.image_name = slash == std::string::npos ? o.output : o.output.substr(slash + 1);
    s.min_file_size = o.jigdo_min_file_size;
    // Any value other than bzip2 selects gzip.
    s.compression = o.jigdo_compress == "bzip2" ? jigdo_compression::bzip2 : jigdo_compression::gzip;
    s.verbose = o.verbose;
    // The exporter keeps pointers, not copies, so the three lists have to stay in place in
    // jigdo_state for as long as it is used.
    s.exclude = &j.exclude;
    s.force = &j.force;
    s.mappings = &j.mappings;
    j.exporter = std::make_unique<jigdo_exporter>(std::move(s));
    if (!j.exporter->create_files()) return plain_failure(1, "Unable to open jigdo template image file\n");
    TALVANE_TRY(j.exporter->start());
    // Attached only after start has succeeded, so the sink does not report to an exporter that is
    // half set up. The sink gets a plain pointer; jigdo_state remains the owner.
    ctx.state<writer_state>().sink->set_observer(j.exporter.get());
    return {};
}

result<> finish_jigdo_export(run_context& ctx) {
    jigdo_state& j = ctx.state<jigdo_state>();
    if (!j.exporter) return {};
    return j.exporter->finish();
}

result<> commit_jigdo_files(run_context& ctx) {
    jigdo_state& j = ctx.state<jigdo_state>();
    if (j.exporter) return j.exporter->commit_files();
    return {};
}

}  // namespace talvane
