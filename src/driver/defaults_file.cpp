/*
 * Presets text members of the settings from the first defaults file that can be read to its end.
 * The search tries one path after another; an opened file is split into pieces, and each piece is
 * parsed on its own and stored through a table of names and member pointers. A bad line costs a
 * message, a failed file sends the search on. Options must be parsed afterwards, or these values
 * would overwrite theirs.
 */
#include "driver/defaults_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/line_reader.h"
#include "core/messages.h"

namespace talvane {

namespace {

struct field_entry {
    const char* name;
    std::string settings::*target;
};

// Only the text is stored: HFS_TYPE and HFS_CREATOR leave the hfs_*_given flags false, so they do
// not turn on HFS as the options do.
constexpr field_entry fields[] = {
    {"PREP", &settings::preparer},
    {"PUBL", &settings::publisher},
    {"APPI", &settings::application_id},
    {"COPY", &settings::copyright_file},
    {"BIBL", &settings::biblio_file},
    {"ABST", &settings::abstract_file},
    {"VOLS", &settings::volume_set_id},
    {"VOLI", &settings::volume_id},
    {"SYSI", &settings::system_id},
    {"HFS_TYPE", &settings::hfs_type},
    {"HFS_CREATOR", &settings::hfs_creator},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void report_with_path(const std::string& path, int error) {
    message("%s: %s\n", path.c_str(), std::strerror(error));
}

// Paths longer than this are not searched (the program's path buffer).
constexpr std::size_t path_limit = 999;

}  // namespace

void apply_defaults_line(settings& opts, const char* line, const std::string& path, int line_number) {
    const char* p = line;
    while (is_blank(*p)) p++;
    if (*p == '\0' || *p == '\n' || *p == '\r' || *p == '#') return;
    if (!(std::isalpha(static_cast<unsigned char>(*p)) || *p == '_')) {
        message("%s:%d: name required\n", path.c_str(), line_number);
        return;
    }
    std::string name;
    // Digits end the name: "VOL1=x" yields VOL and then fails the equals check.
    while (std::isalpha(static_cast<unsigned char>(*p)) || *p == '_') {
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        p++;
    }
    while (is_blank(*p)) p++;
    if (*p != '=') {
        message("%s:%d: equals sign required after '%.*s'\n", path.c_str(), line_number,
                static_cast<int>(name.size()), name.c_str());
        return;
    }
    p++;
    while (is_blank(*p)) p++;
    // Only a line end stops the value, so trailing blanks and '#' belong to it: "voli = A #1 "
    // stores "A #1 ".
    std::size_t length = std::strcspn(p, "\n\r");
    for (const auto& f : fields) {
        if (name == f.name) {
            // A repeated name overwrites, and an empty value clears the default. Length limits are
            // checked later, in derive_settings.
            opts.*(f.target) = std::string(p, length);
            return;
        }
    }
    message("%s:%d: field name '%s' unknown\n", path.c_str(), line_number, name.c_str());
}

void apply_defaults_text(settings& opts, line_reader& lines, const std::string& path) {
    // Lines are taken in pieces of at most 255 characters; each piece is a line.
    std::string piece;
    // Counts pieces: a 300-character first line takes numbers 1 and 2, so the next line is
    // reported as 3.
    int line_number = 0;
    while (lines.next_piece(piece)) {
        line_number++;
        apply_defaults_line(opts, piece.c_str(), path, line_number);
    }
}

bool read_defaults_from(settings& opts, const std::string& path) {
    if (path.empty()) return false;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        // A missing file is normal during the search and stays silent.
        if (errno != ENOENT) report_with_path(path, errno);
        return false;
    }
    message("Using \"%s\"\n", path.c_str());
    line_reader lines(file, DEFAULTS_PIECE);
    apply_defaults_text(opts, lines, path);
    bool ok = !lines.failed() && !std::ferror(file);
    // Saved before fclose, which may change errno.
    int error = lines.failed() ? lines.error() : errno;
    std::fclose(file);
    if (!ok) {
        report_with_path(path, error);
        return false;
    }
    return true;
}

std::string read_defaults_file(settings& opts, const std::string& invocation_name) {
    for (const char* variable : {"TALVANERC", "WENDALRC"}) {
        const char* named = std::getenv(variable);
        if (named && read_defaults_from(opts, named)) return named;
    }
    for (const char* local : {".talvanerc", ".wendalrc"})
        if (read_defaults_from(opts, local)) return local;
    // With 15 added, a HOME of 984 characters is still searched, one of 985 is not.
    if (const char* home = std::getenv("HOME"); home && std::strlen(home) + 15 <= path_limit) {
        for (const char* name : {"/.talvanerc", "/.wendalrc"}) {
            std::string path = std::string(home) + name;
            if (read_defaults_from(opts, path)) return path;
        }
    }
    if (read_defaults_from(opts, "/etc/talvanerc")) return "/etc/talvanerc";
    std::size_t slash = invocation_name.rfind('/');
    // Without a slash the program's directory is unknown, so this place is skipped.
    if (slash != std::string::npos && invocation_name.size() + 15 <= path_limit) {
        std::string path = invocation_name.substr(0, slash + 1) + "talvanerc";
        if (read_defaults_from(opts, path)) return path;
    }
    return {};
}

}  // namespace talvane
