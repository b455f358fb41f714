// Build-time generator of the manual page and the bash completion.  Both
// take their option lists from the program's own option table, so neither
// can fall behind it:
//
//   talvane_make_docs man TEMPLATE NOTES DATE OUTPUT
//   talvane_make_docs completion TEMPLATE OUTPUT
//
// The man template holds @OPTIONS@, @VERSION@ and @DATE@; the notes file
// adds paragraphs to chosen options ("@ -name" starts the notes of -name)
// and may use @CHARSETS@.  The completion template holds @LONG_OPTIONS@,
// @PATH_OPTIONS@, @CHARSET_OPTIONS@, @HFS_CHARSET_OPTIONS@,
// @ARGUMENT_OPTIONS@, @CHARSETS@ and @VALUE_CASES@.  A note
// or a value list for an option the table lacks stops the build.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "charset/builtin_tables.h"
#include "charset/charset.h"
#include "driver/option_table.h"
#include "driver/version.h"

namespace {

using talvane::option_record;

// One option as the page shows it: every record that shares a parser code
// (its aliases), in the place of the first of them.
struct option_group {
    int code = 0;
    std::vector<const option_record*> records;
    std::vector<std::string> names;   // "-L", "-allow-leading-dots", "-ldots", "--cap"
    bool takes_value = false;
    const char* argument = nullptr;
    const char* help = nullptr;
};

std::string form_of(const option_record& r) {
    if (!r.long_name) return std::string("-") + r.short_letter;
    return std::string(r.two_dashes ? "--" : "-") + r.long_name;
}

std::vector<option_group> option_groups() {
    std::vector<option_group> groups;
    std::map<int, std::size_t> by_code;
    for (const option_record& r : talvane::option_table()) {
        auto [it, fresh] = by_code.try_emplace(r.code, groups.size());
        if (fresh) groups.push_back({r.code, {}, {}, r.takes_value, nullptr, nullptr});
        option_group& g = groups[it->second];
        g.records.push_back(&r);
        if (!g.argument && r.takes_value) g.argument = r.argument_name;
        if (!g.help) g.help = r.help;
    }
    for (option_group& g : groups) {
        auto add = [&](const std::string& name) {
            for (const auto& n : g.names)
                if (n == name) return;
            g.names.push_back(name);
        };
        for (const option_record* r : g.records)
            if (r->short_letter) add(std::string("-") + r->short_letter);
        for (const option_record* r : g.records)
            if (r->long_name) add(form_of(*r));
    }
    return groups;
}

// The group one name ("-name", "--name" or "-x") belongs to, or nullptr.
const option_group* find_group(const std::vector<option_group>& groups, const std::string& name) {
    for (const option_group& g : groups)
        for (const auto& n : g.names)
            if (n == name || (n.rfind("--", 0) == 0 && n.substr(1) == name)) return &g;
    return nullptr;
}

[[noreturn]] void fail(const std::string& text) {
    std::cerr << "talvane_make_docs: " << text << "\n";
    std::exit(1);
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(std::string("cannot read ") + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) fail(std::string("cannot write ") + path);
}

void replace_all(std::string& text, const std::string& key, const std::string& value) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
}

std::string charset_names(const char* separator) {
    std::string out;
    for (const auto& c : talvane::builtin_charsets) {
        if (!out.empty()) out += separator;
        out += c.name;
    }
    out += separator;
    out += talvane::UTF8_CHARSET;
    return out;
}

// ---- manual page -------------------------------------------------------

// Text for a man page line: backslashes doubled, a dash that starts a word
// (an option name) written as a minus so that it can be copied, and a line
// that would start with a control character protected.
std::string roff_text(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '(' || s[i - 1] == '-')) {
            out += "\\-";
        } else {
            out += c;
        }
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string roff_option(const std::string& name) {
    std::string out = "\\fB";
    for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out + "\\fR";
}

// The help text as a sentence.
std::string sentence(const char* help) {
    std::string s = help;
    if (!s.empty() && s.back() != '.') s += '.';
    return s;
}

// Notes file: "@ -name" lines start the notes of an option; lines before
// the first marker and lines starting with .\" are dropped.
std::map<std::string, std::string> read_notes(const char* path, const std::vector<option_group>& groups) {
    std::map<std::string, std::string> notes;   // first name of the group -> text
    std::istringstream in(read_file(path));
    std::string line, current;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind(".\\\"", 0) == 0) continue;
        if (line.rfind("@ ", 0) == 0) {
            std::string name = line.substr(2);
            const option_group* g = find_group(groups, name);
            if (!g) fail(std::string(path) + ":" + std::to_string(number) + ": " + name + " is not an option");
            current = g->names.front();
            if (notes.count(current))
                fail(std::string(path) + ":" + std::to_string(number) + ": second note for " + name);
            notes[current];
            continue;
        }
        if (current.empty()) continue;
        notes[current] += line + "\n";
    }
    for (auto& [name, text] : notes) {
        while (text.size() > 1 && text[text.size() - 2] == '\n') text.pop_back();   // trailing blank lines
        replace_all(text, "@CHARSETS@", charset_names(",\n"));   // one name a line
    }
    return notes;
}

std::string man_options(const std::vector<option_group>& groups, const std::map<std::string, std::string>& notes) {
    std::string out;
    for (const option_group& g : groups) {
        std::string tag;
        for (const auto& n : g.names) {
            if (!tag.empty()) tag += ", ";
            tag += roff_option(n);
            if (g.takes_value) tag += std::string(" \\fI") + roff_text(g.argument ? g.argument : "VALUE") + "\\fR";
        }
        out += ".TP\n" + tag + "\n";
        auto note = notes.find(g.names.front());
        if (g.help) out += roff_text(sentence(g.help)) + "\n";
        if (note != notes.end()) {
            out += note->second;
        } else if (!g.help) {
            fail(g.names.front() + " has neither a help text nor a note");
        }
    }
    return out;
}

int make_man(const char* template_path, const char* notes_path, const char* date, const char* output) {
    auto groups = option_groups();
    std::string page = read_file(template_path);
    auto notes = read_notes(notes_path, groups);
    std::string version = talvane::version_text();
    version = version.substr(version.find(' ') + 1);
    replace_all(page, "@OPTIONS@\n", man_options(groups, notes));
    replace_all(page, "@VERSION@", version);
    replace_all(page, "@DATE@", date);
    write_file(output, page);
    return 0;
}

// ---- bash completion ---------------------------------------------------

// Options whose value is one of a few words.
const std::map<std::string, std::string> value_words = {
    {"-iso-level", "1 2 3 4"},
    {"-ucs-level", "1 2 3"},
    {"-sectype", "data xa1"},
    {"-jigdo-template-compress", "gzip bzip2"},
    {"-eltorito-platform", "x86 efi ppc mac"},
};

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A value that names a host file: FILE, FILES, LOG_FILE, MAPPING_FILE,
// GLOBFILE (a name or pattern of a host file).
bool names_a_file(const option_group& g) {
    if (!g.takes_value || !g.argument) return false;
    std::string a = g.argument;
    return ends_with(a, "FILE") || ends_with(a, "FILES");
}

std::string case_pattern(const option_group& g) {
    std::string out;
    for (const auto& n : g.names) {
        if (!out.empty()) out += '|';
        out += n;
    }
    return out;
}

int make_completion(const char* template_path, const char* output) {
    auto groups = option_groups();
    std::string script = read_file(template_path);
    std::string longs, paths, charsets, hfs_charsets, arguments, cases;
    for (const option_group& g : groups) {
        for (const option_record* r : g.records) {
            if (!r->long_name) continue;
            std::string form = form_of(*r);
            if ((" " + longs + " ").find(" " + form + " ") != std::string::npos) continue;
            if (!longs.empty()) longs += ' ';
            longs += form;
        }
        if (g.takes_value) arguments += (arguments.empty() ? "" : "|") + case_pattern(g);
        if (names_a_file(g)) paths += (paths.empty() ? "" : "|") + case_pattern(g);
        if (g.takes_value && g.argument && std::strcmp(g.argument, "CHARSET") == 0) {
            // HFS names also accept "mac-roman".
            std::string& list = g.names.back().find("hfs") != std::string::npos ? hfs_charsets : charsets;
            list += (list.empty() ? "" : "|") + case_pattern(g);
        }
    }
    for (const auto& [name, words] : value_words) {
        const option_group* g = find_group(groups, name);
        if (!g || !g->takes_value) fail(name + " is not an option that takes a value");
        cases += "        " + case_pattern(*g) + ")\n            COMPREPLY=($(compgen -W '" + words +
                 "' -- \"$cur\"))\n            return ;;\n";
    }
    replace_all(script, "@LONG_OPTIONS@", longs);
    replace_all(script, "@PATH_OPTIONS@", paths);
    if (paths.empty() || charsets.empty() || hfs_charsets.empty()) fail("the table has no path or charset options");
    replace_all(script, "@CHARSET_OPTIONS@", charsets);
    replace_all(script, "@HFS_CHARSET_OPTIONS@", hfs_charsets);
    replace_all(script, "@ARGUMENT_OPTIONS@", arguments);
    replace_all(script, "@CHARSETS@", "default " + charset_names(" "));
    replace_all(script, "@VALUE_CASES@\n", cases);
    write_file(output, script);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "man") == 0) return make_man(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 4 && std::strcmp(argv[1], "completion") == 0) return make_completion(argv[2], argv[3]);
    std::cerr << "usage: talvane_make_docs man TEMPLATE NOTES DATE OUTPUT\n"
                 "       talvane_make_docs completion TEMPLATE OUTPUT\n";
    return 2;
}
