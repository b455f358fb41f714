// Character set registry, mapping-file loading, selection and conversion.
#include "charset/charset.h"

#include <sys/stat.h>

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "charset/builtin_tables.h"
#include "charset/charset_state.h"
#include "core/line_reader.h"
#include "core/messages.h"
#include "core/run_context.h"

namespace talvane {

// Must be called again after any change to byte_to_unicode. Old pages are dropped first, so no
// stale reverse entry stays behind.
void build_reverse_pages(charset_table& table) {
    for (auto& page : table.unicode_to_byte_pages) page.reset();
    for (int code = 0; code < 256; ++code) {
        uint16_t u = table.byte_to_unicode[code];
        // An undefined code (Unicode 0 for any code but 0) has no reverse
        // entry: it must not turn U+0000 into a printable byte.
        if (u == 0 && code != 0) continue;
        // The high byte picks the page and the low byte the place in it: U+20AC is at 0xAC in page
        // 0x20. Pages are allocated only when a code needs them, so a page that is not used stays
        // null.
        auto& page = table.unicode_to_byte_pages[u >> 8];
        if (!page) page = std::make_unique<std::array<uint8_t, 256>>();
        (*page)[u & 0xff] = static_cast<uint8_t>(code);   // later codes overwrite
    }
}

int register_charset(charset_state& cs, charset_table* table) {
    if (!table) return -14;
    // A table may be linked only once: linking it again would overwrite its next pointer and could
    // close the list into a loop.
    for (charset_table* t = cs.registry; t; t = t->next)
        if (t == table) return -7;
    // New tables go to the front, so searches and listings meet the latest one first. The list
    // does not own its tables; cs.owned does that for the tables created in this code.
    table->next = cs.registry;
    cs.registry = table;
    return 0;
}

int unregister_charset(charset_state& cs, charset_table* table) {
    // Walking the links instead of the tables lets the head be removed like any other entry. The
    // table itself is not freed.
    for (charset_table** link = &cs.registry; *link; link = &(*link)->next) {
        if (*link == table) {
            *link = table->next;
            table->next = nullptr;
            return 0;
        }
    }
    return -14;
}

void register_builtin_charsets(charset_state& cs) {
    if (cs.builtins_registered) return;
    cs.builtins_registered = true;
    {
        // Its 8-bit maps hold ASCII; longer characters are decoded.
        auto table = std::make_unique<charset_table>();
        table->charset = UTF8_CHARSET;
        table->utf8 = true;
        for (int i = 0; i < 0x80; ++i) table->byte_to_unicode[i] = static_cast<uint16_t>(i);
        build_reverse_pages(*table);
        // The registry keeps the raw pointer. It stays valid after the move below, because moving
        // a unique_ptr does not move the table it owns.
        register_charset(cs, table.get());
        cs.owned.push_back(std::move(table));
    }
    for (const builtin_charset& b : builtin_charsets) {
        auto table = std::make_unique<charset_table>();
        table->charset = b.name;
        for (int i = 0; i < 256; ++i) table->byte_to_unicode[i] = b.map[i];
        build_reverse_pages(*table);
        register_charset(cs, table.get());
        cs.owned.push_back(std::move(table));
    }
}

charset_table* find_charset(const charset_state& cs, const std::string& name) {
    // Names are compared exactly, including case. The alias matches only a table marked utf8.
    for (charset_table* t = cs.registry; t; t = t->next)
        if (t->charset == name || (t->utf8 && name == UTF8_CHARSET_ALIAS)) return t;
    return nullptr;
}

void list_charsets(const charset_state& cs) {
    for (charset_table* t = cs.registry; t; t = t->next) message("%s\n", t->charset.c_str());
}

namespace {

// Parses one hexadecimal number (optional "0x"/"0X") after blanks; returns
// false when there is none.
bool parse_hex(const std::string& s, size_t& pos, unsigned long& value) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\r' || s[pos] == '\v' ||
                              s[pos] == '\f'))
        ++pos;
    // The prefix is skipped only when a hex digit follows it. A bare "0x" is read as the number 0
    // and leaves pos at the "x", which parse_charset_map then rejects after a code.
    if (pos + 1 < s.size() && s[pos] == '0' && (s[pos + 1] == 'x' || s[pos + 1] == 'X') &&
        pos + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[pos + 2])))
        pos += 2;
    size_t start = pos;
    value = 0;
    while (pos < s.size() && std::isxdigit(static_cast<unsigned char>(s[pos]))) {
        // The limit keeps value * 16 + 15 within 32 bits. Once saturated, the value is above the
        // limit and stays saturated however many digits follow.
        if (value <= 0xffffffUL) {
            char c = s[pos];
            // Setting bit 0x20 turns an upper-case letter into lower case, so "B" and "b" both
            // give 11.
            int d = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
            value = value * 16 + static_cast<unsigned long>(d);
        } else {
            value = 0xffffffffUL;   // saturate: far out of range anyway
        }
        ++pos;
    }
    return pos > start;
}

}  // namespace

std::unique_ptr<charset_table> parse_charset_map(line_reader& lines) {
    auto table = std::make_unique<charset_table>();
    // Control codes map to themselves unless the file says otherwise; all other codes are
    // undefined until a line sets them.
    for (int code = 0; code < 256; ++code)
        table->byte_to_unicode[code] = (code < 32 || code == 127) ? static_cast<uint16_t>(code) : 0;

    bool accepted = false;
    std::string line;
    // Only the first CHARSET_MAP_LINE bytes of a line count; the rest of a
    // longer line is read past without being kept.
    while (lines.next_cut_line(line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        size_t pos = 0;
        unsigned long code = 0, value = 0;
        // Lines that do not fit are skipped without a message. "0x80 0x20AC # text" sets code 0x80
        // to U+20AC, while "80zz 20AC" is dropped because the code must be followed by white
        // space. Text after the second number is ignored, and a later line for the same code
        // replaces the earlier one.
        if (!parse_hex(line, pos, code)) continue;
        if (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos]))) continue;
        if (!parse_hex(line, pos, value)) continue;
        if (code > 0xff || value > 0xffff) continue;
        table->byte_to_unicode[code] = static_cast<uint16_t>(value);
        accepted = true;
    }
    // A file without a single usable line is not a mapping, and the caller must be able to tell.
    if (!accepted) return nullptr;
    build_reverse_pages(*table);
    return table;
}

void load_charset_file(charset_state& cs, const std::string& name) {
    if (name.empty() || find_charset(cs, name)) return;
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (!file) return;
    // A mapping file is a text file (or a pipe that delivers one); a device
    // such as /dev/zero would be read for ever and counts as not opened.
    struct stat st {};
    if (::fstat(fileno(file), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
        std::fclose(file);
        return;
    }
    cs.files_read.push_back(name);
    line_reader lines(file, CHARSET_MAP_LINE);
    std::unique_ptr<charset_table> table = parse_charset_map(lines);
    std::fclose(file);
    if (!table) return;
    table->charset = name;
    register_charset(cs, table.get());
    cs.owned.push_back(std::move(table));
}

const charset_table* default_charset(charset_state& cs) {
    // Built on first use and kept in the state, so every caller gets the same pointer and
    // convert_char can compare tables by address. The table is not in the registry: listings do
    // not show it and find_charset does not return it.
    if (!cs.default_table) {
        auto table = std::make_unique<charset_table>();
        table->charset = "default";
        auto page = std::make_unique<std::array<uint8_t, 256>>();
        for (int b = 0; b < 256; ++b) {
            table->byte_to_unicode[b] = static_cast<uint16_t>(b);
            (*page)[b] = static_cast<uint8_t>(b);
        }
        table->unicode_to_byte_pages[0] = std::move(page);
        cs.default_table = std::move(table);
    }
    return cs.default_table.get();
}

uint8_t convert_char(uint8_t c, const charset_table* from, const charset_table* to) {
    // With the same table on both sides even undefined bytes pass unchanged. Otherwise a result of
    // 0 counts as no match and becomes an underscore.
    if (from == to) return c;
    uint8_t out = unicode_to_char(from->byte_to_unicode[c], to);
    return out ? out : static_cast<uint8_t>('_');
}

namespace {

// One of the two plain tables: no name -> fallback, "default" -> the default
// table, otherwise the registered table of that name (nullptr if none).
const charset_table* pick(charset_state& cs, const std::string& name, const charset_table* fallback) {
    if (name.empty()) return fallback;
    if (name == "default") return default_charset(cs);
    return find_charset(cs, name);
}

// The refusal, followed by the list of the known tables as list_charsets
// prints it.
failure unknown_charset(const charset_state& cs, const char* text) {
    failure f{1, text};
    for (charset_table* t = cs.registry; t; t = t->next) f.text += t->charset + "\n";
    return f;
}

}  // namespace

result<> select_charsets(run_context& ctx) {
    charset_state& cs = ctx.state<charset_state>();
    const settings& o = ctx.opts;
    register_builtin_charsets(cs);
    load_charset_file(cs, o.input_charset);
    load_charset_file(cs, o.output_charset);
    load_charset_file(cs, o.input_hfs_charset);
    load_charset_file(cs, o.output_hfs_charset);

    cs.input = pick(cs, o.input_charset, find_charset(cs, "cp437"));
    cs.output = cs.input ? pick(cs, o.output_charset, cs.input) : nullptr;
    if (!cs.input || !cs.output) return unknown_charset(cs, "Unknown charset\nKnown charsets are:\n");

    const charset_table* mac_roman = find_charset(cs, "cp10000");
    const std::string& hin = o.input_hfs_charset;
    cs.hfs_input = (hin == "mac-roman") ? mac_roman : pick(cs, hin, mac_roman);
    const std::string& hout = o.output_hfs_charset;
    if (cs.hfs_input) cs.hfs_output = (hout == "mac-roman") ? mac_roman : pick(cs, hout, cs.hfs_input);
    if (!cs.hfs_input || !cs.hfs_output)
        return unknown_charset(cs, "Unknown HFS charset\nKnown charsets are:\n");
    // A UTF-8 system that names only the output keeps its names as they are.
    cs.rr_names_copied =
        cs.input == cs.output || (cs.output->utf8 && (cs.input->utf8 || o.input_charset.empty()));
    cs.utf8_names_advice = o.input_charset.empty() && o.verbose >= 1 && locale_is_utf8();
    return {};
}

bool locale_is_utf8() {
    // The locale the environment names, read without making it the
    // program's own (names and messages must not depend on it).
    if (locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
        const std::string codeset = ::nl_langinfo_l(CODESET, loc);
        ::freelocale(loc);
        return codeset == "UTF-8";
    }
    // A locale the system lacks: its name still tells what its users type.
    const char* name = nullptr;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        name = std::getenv(variable);
        if (name && *name) break;
        name = nullptr;
    }
    if (!name) return false;
    std::string lowered;
    for (const char* p = std::strchr(name, '.'); p && *++p && *p != '@';) lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
    return lowered == "utf-8" || lowered == "utf8";
}

void watch_for_utf8_names(run_context& ctx, const std::string* names, std::size_t count) {
    charset_state& cs = ctx.state<charset_state>();
    if (!cs.utf8_names_advice) return;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& n = names[i];
        const auto* p = reinterpret_cast<const uint8_t*>(n.data());
        bool high = false;
        for (std::size_t k = 0; k < n.size() && !high; ++k) high = p[k] >= 0x80;
        if (!high || !valid_utf8(p, n.size())) continue;
        message("Warning: file names look like UTF-8 but are read as cp437; use -input-charset utf-8 for correct "
                "Joliet, UDF and HFS names\n");
        cs.utf8_names_advice = false;
        return;
    }
}

}  // namespace talvane
