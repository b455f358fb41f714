#include "joliet/joliet_names.h"

#include <unordered_map>

#include "charset/charset.h"
#include "charset/charset_state.h"
#include "core/iso9660_layout.h"
#include "core/run_context.h"
#include "joliet/joliet_state.h"
#include "rockridge/rockridge_state.h"
#include "joliet/joliet_switch.h"

namespace talvane {

namespace {

// Characters a Joliet name may not hold, and the UTF-16 surrogate values,
// which are no characters on their own.
bool forbidden_in_joliet(uint16_t u) {
    switch (u) {
    case 0:
    case '*':
    case '/':
    case ':':
    case ';':
    case '?':
    case '\\':
        return true;
    default:
        return u >= 0xD800 && u <= 0xDFFF;
    }
}

}  // namespace

uint16_t joliet_char(uint8_t c, const charset_table* table) {
    uint16_t u = 0;
    if (c != 0) {
        u = char_to_unicode(c, table);
        // A byte is kept only when its character leads back to the same byte
        // and it is a printable code.
        if (u == 0 || unicode_to_char(u, table) != c || c < 32 || c == 127) c = 0;
    }
    // The test applies to the value written (a loaded map may give any byte
    // any value) and, as ever, to the host byte itself.
    if (c == 0 || forbidden_in_joliet(static_cast<uint8_t>(c)) || forbidden_in_joliet(u)) {
        // A loaded table may lack "_", or map it to a value that is no
        // better; the replacement stays "_" then.
        const uint16_t underscore = char_to_unicode('_', table);
        return underscore != 0 && !forbidden_in_joliet(underscore) ? underscore : u'_';
    }
    return u;
}

namespace {

// The Joliet form of one decoded UTF-8 character, appended unless it would
// pass max_units (a surrogate pair is never cut); false when it did not fit.
bool append_joliet_char(std::u16string& out, const host_char& c, const charset_table* table, bool pairs,
                        std::size_t max_units) {
    if (out.size() >= max_units) return false;
    if (!c.valid) {
        out.push_back(u'_');
    } else if (c.code < 0x80) {
        out.push_back(static_cast<char16_t>(joliet_char(static_cast<uint8_t>(c.code), table)));
    } else if (c.code < 0x10000) {
        out.push_back(static_cast<char16_t>(c.code));
    } else if (!pairs) {
        out.push_back(u'_');   // UCS-2 levels have no characters beyond U+FFFF
    } else {
        if (out.size() + 2 > max_units) return false;
        const uint32_t v = c.code - 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
    return true;
}

// Joliet characters of UTF-8 text, at most max_units UTF-16 units.
std::u16string utf8_joliet_characters(const uint8_t* p, std::size_t size, std::size_t max_units,
                                      const charset_table* table, bool pairs, bool* invalid) {
    std::u16string out;
    out.reserve(size < max_units ? size : max_units);
    for (std::size_t i = 0; i < size;) {
        const host_char c = next_host_char(p + i, size - i, table);
        if (!c.valid && invalid) *invalid = true;
        if (!append_joliet_char(out, c, table, pairs, max_units)) break;
        i += c.size;
    }
    return out;
}

// True when the bytes from p on are the start of a UTF-8 character that
// the end of the text cut off.
bool cut_character(const uint8_t* p, std::size_t left) {
    std::size_t need = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC2 ? 2 : 0;
    if (need == 0 || left >= need) return false;
    for (std::size_t k = 1; k < left; ++k)
        if ((p[k] & 0xC0) != 0x80) return false;
    return true;
}

}  // namespace

void convert_to_ucs2(uint8_t* out, std::size_t out_len, const uint8_t* in, std::size_t in_len,
                     const charset_table* table, bool pairs) {
    if (is_utf8(table)) {
        // A descriptor field: its text, then spaces, as the primary field is
        // padded; a character cut by the field's end counts as padding.
        std::size_t end = in_len;
        for (std::size_t i = 0; i < in_len;) {
            const host_char c = next_host_char(in + i, in_len - i, table);
            if (!c.valid && cut_character(in + i, in_len - i)) {
                end = i;
                break;
            }
            i += c.size;
        }
        std::u16string units = utf8_joliet_characters(in, end, out_len / 2, table, pairs, nullptr);
        units.resize(out_len / 2, u' ');
        for (std::size_t i = 0; i < units.size(); ++i) {
            out[2 * i] = static_cast<uint8_t>(units[i] >> 8);
            out[2 * i + 1] = static_cast<uint8_t>(units[i] & 0xff);
        }
        if (out_len % 2 == 1) out[out_len - 1] = 0;
        return;
    }
    std::size_t i = 0;
    for (; 2 * i + 1 < out_len; ++i) {
        uint16_t u = joliet_char(i < in_len ? in[i] : 0, table);
        out[2 * i] = static_cast<uint8_t>(u >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(u & 0xff);
    }
    if (out_len % 2 == 1) out[out_len - 1] = 0;
}

std::u16string joliet_characters(const std::string& host_name, std::size_t max_chars,
                                 const charset_table* table, bool pairs, bool* invalid) {
    if (is_utf8(table))
        return utf8_joliet_characters(reinterpret_cast<const uint8_t*>(host_name.data()), host_name.size(),
                                      max_chars, table, pairs, invalid);
    std::size_t n = host_name.size() < max_chars ? host_name.size() : max_chars;
    std::u16string out(n, u'\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char16_t>(joliet_char(static_cast<uint8_t>(host_name[i]), table));
    return out;
}

namespace {

// The Macintosh name of an entry with -mac-name, when it has one.
bool mac_name_of(const run_context& ctx, const file_node& entry, std::string& name) {
    if (!ctx.opts.mac_name || !entry.hfs_entry()) return false;
    const apple_data_source* apple = ctx.state<rockridge_state>().apple.get();
    return apple && apple->mac_name(entry, name) && !name.empty();
}

bool is_dot(const file_node& e) { return e.name == "."; }
bool is_dotdot(const file_node& e) { return e.name == ".."; }

// The entry's Joliet name: the units are kept in the tree's text store,
// which outlives every entry.
void set_joliet_units(const run_context& ctx, file_node& entry, std::u16string_view units) {
    entry.joliet_units = ctx.tree.joliet_text.store_counted(units.data(), units.size());
}

void set_record_length(file_node& entry) {
    // The fixed bytes, the identifier bytes and the pad byte after them (a
    // UCS-2 identifier has an even length); only meaningful while the
    // identifier fits a record (the 255-character UDF-only limit never
    // writes Joliet records).
    std::size_t length = iso_dr::FIXED + 1 + 2 * entry.joliet_name().size();
    entry.joliet_record_length = static_cast<uint8_t>(length > 254 ? 254 : length);
}

}  // namespace

void make_joliet_name(const run_context& ctx, file_node& entry) {
    if (is_dot(entry) || is_dotdot(entry)) {
        entry.joliet_units = nullptr;
        entry.joliet_record_length = 34;
        return;
    }
    set_joliet_units(ctx, entry, joliet_name_units(ctx, entry, static_cast<std::size_t>(joliet_name_limit(ctx))));
    set_record_length(entry);
}

std::u16string joliet_name_units(const run_context& ctx, const file_node& entry, std::size_t limit) {
    const joliet_state& js = ctx.state<joliet_state>();
    if (!js.renamed.empty()) {
        auto it = js.renamed.find(&entry);
        if (it != js.renamed.end()) return it->second;
    }
    std::string mac;
    const bool use_mac = mac_name_of(ctx, entry, mac);
    const charset_state& cs = ctx.state<charset_state>();
    bool invalid = false;
    std::u16string units = joliet_characters(use_mac ? mac : entry.name, limit, use_mac ? cs.hfs_input : cs.input,
                                             ctx.opts.ucs_level >= 3, &invalid);
    // A Mac name made from a host name that is no UTF-8 has its "_" already
    // (the HFS name's own conversion warned); it is made unique the same way.
    if (use_mac && !invalid && is_utf8(cs.input))
        invalid = !valid_utf8(reinterpret_cast<const uint8_t*>(entry.name.data()), entry.name.size());
    if (invalid) {
        const std::string whole = entry.whole_name();
        report_invalid_utf8(ctx, whole.empty() ? entry.name : whole);
        js.invalid_utf8.insert(&entry);
    }
    return units;
}

namespace {

// The first Joliet character of host text that stands for a ";" (npos when
// none does): host byte i is character i for an 8-bit table; UTF-8 text is
// walked, each character giving one unit, or two for a surrogate pair.
std::size_t semicolon_unit(const std::string& host, const charset_table* table, bool pairs) {
    const std::size_t at = host.find(';');
    if (at == std::string::npos || !is_utf8(table)) return at;
    const auto* p = reinterpret_cast<const uint8_t*>(host.data());
    std::size_t unit = 0;
    for (std::size_t i = 0; i < at;) {
        const host_char c = next_host_char(p + i, at - i, table);
        unit += (c.valid && c.code >= 0x10000 && pairs) ? 2 : 1;
        i += c.size;
    }
    return unit;
}

}  // namespace

std::size_t first_semicolon_unit(const run_context& ctx, const file_node& entry) {
    std::string mac;
    const bool use_mac = mac_name_of(ctx, entry, mac);
    const charset_state& cs = ctx.state<charset_state>();
    return semicolon_unit(use_mac ? mac : entry.name, use_mac ? cs.hfs_input : cs.input, ctx.opts.ucs_level >= 3);
}

bool semicolons_matter(const run_context& ctx, const std::vector<file_node*>& entries) {
    const charset_state& cs = ctx.state<charset_state>();
    if (!is_utf8(cs.input) && !is_utf8(cs.hfs_input)) return true;
    std::string mac;
    for (const file_node* e : entries) {
        if (is_dot(*e) || is_dotdot(*e)) continue;
        const std::string& name = mac_name_of(ctx, *e, mac) ? mac : e->name;
        if (name.find(';') != std::string::npos) return true;
    }
    return false;
}

int compare_joliet_records(const run_context& ctx, const file_node& a, const file_node& b,
                           bool dvd_video, bool semicolons) {
    if (is_dot(a)) return is_dot(b) ? 0 : -1;
    if (is_dot(b)) return 1;
    if (is_dotdot(a)) return is_dotdot(b) ? 0 : -1;
    if (is_dotdot(b)) return 1;
    if (dvd_video) {
        bool a_ifo = a.name == "VIDEO_TS.IFO";
        bool b_ifo = b.name == "VIDEO_TS.IFO";
        if (a_ifo || b_ifo) return a_ifo == b_ifo ? 0 : (a_ifo ? -1 : 1);
    }
    const std::u16string_view ua = a.joliet_name();
    const std::u16string_view ub = b.joliet_name();
    std::size_t n = ua.size() < ub.size() ? ua.size() : ub.size();
    if (!semicolons) {
        for (std::size_t i = 0; i < n; ++i)
            if (ua[i] != ub[i]) return ua[i] < ub[i] ? -1 : 1;
        if (ua.size() != ub.size()) return ua.size() < ub.size() ? -1 : 1;
        return 0;
    }
    std::string mac_a, mac_b;
    const bool use_mac_a = mac_name_of(ctx, a, mac_a);
    const bool use_mac_b = mac_name_of(ctx, b, mac_b);
    const std::string& ra = use_mac_a ? mac_a : a.name;
    const std::string& rb = use_mac_b ? mac_b : b.name;
    const charset_state& cs = ctx.state<charset_state>();
    const charset_table* ta = use_mac_a ? cs.hfs_input : cs.input;
    const charset_table* tb = use_mac_b ? cs.hfs_input : cs.input;
    if (is_utf8(ta) || is_utf8(tb)) {
        // A ";" in both at the same place ends the comparison, one in one
        // name only sorts it first.  A ";" has become "_": the host text is
        // looked at only when a "_" is met.
        const bool pairs = ctx.opts.ucs_level >= 3;
        constexpr std::size_t UNKNOWN = std::string::npos - 1;
        std::size_t semi_a = UNKNOWN, semi_b = UNKNOWN;
        auto semicolon_at = [&](std::size_t i, std::u16string_view u, const std::string& r,
                                const charset_table* t, std::size_t& semi) {
            if (!is_utf8(t)) return i < r.size() && r[i] == ';';
            if (u[i] == u'_' && semi == UNKNOWN) semi = semicolon_unit(r, t, pairs);
            return i == semi;
        };
        for (std::size_t i = 0; i < n; ++i) {
            const bool sa = semicolon_at(i, ua, ra, ta, semi_a);
            const bool sb = semicolon_at(i, ub, rb, tb, semi_b);
            if (sa && sb) return 0;
            if (sa) return -1;
            if (sb) return 1;
            if (ua[i] != ub[i]) return ua[i] < ub[i] ? -1 : 1;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            bool sa = i < ra.size() && ra[i] == ';';
            bool sb = i < rb.size() && rb[i] == ';';
            if (sa && sb) return 0;
            if (sa) return -1;
            if (sb) return 1;
            if (ua[i] != ub[i]) return ua[i] < ub[i] ? -1 : 1;
        }
    }
    if (ua.size() != ub.size()) return ua.size() < ub.size() ? -1 : 1;
    return 0;
}

namespace {

// The name with "~N" put before its extension (the text from its last "."
// on, when that is not its first character), the rest cut so that the whole
// fits `limit` units; a surrogate pair is never cut.
std::u16string numbered_name(const std::u16string& name, unsigned number, std::size_t limit) {
    std::u16string suffix = u"~";
    for (char d : std::to_string(number)) suffix.push_back(static_cast<char16_t>(d));
    std::size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos || dot == 0) dot = name.size();
    std::u16string ext = name.substr(dot);
    if (ext.size() + suffix.size() >= limit) {
        ext.clear();
        dot = name.size();
    }
    std::size_t keep = limit > ext.size() + suffix.size() ? limit - ext.size() - suffix.size() : 0;
    if (keep > dot) keep = dot;
    if (keep > 0 && name[keep - 1] >= 0xD800 && name[keep - 1] <= 0xDBFF) --keep;
    return name.substr(0, keep) + suffix + ext;
}

}  // namespace

void make_replaced_names_unique(run_context& ctx, const std::vector<file_node*>& entries) {
    joliet_state& js = ctx.state<joliet_state>();
    if (js.invalid_utf8.empty()) return;
    std::vector<file_node*> replaced;
    for (file_node* e : entries)
        if (js.invalid_utf8.count(e)) replaced.push_back(e);
    if (replaced.empty()) return;
    std::unordered_map<std::u16string, unsigned> count;
    count.reserve(entries.size());
    for (const file_node* e : entries)
        if (!is_dot(*e) && !is_dotdot(*e)) ++count[std::u16string(e->joliet_name())];
    const std::size_t limit = static_cast<std::size_t>(joliet_name_limit(ctx));
    // From the last one back: the first of several alike keeps its name.
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
        file_node* e = *it;
        const std::u16string name(e->joliet_name());
        unsigned& same = count[name];
        if (same < 2) continue;
        --same;
        std::u16string fresh;
        for (unsigned number = 1;; ++number) {
            fresh = numbered_name(name, number, limit);
            if (!count.count(fresh)) break;
        }
        count[fresh] = 1;
        // A placeholder of a relocated directory shares its name with that
        // directory, whose entry names it in the path table.
        file_node* relocated = nullptr;
        if (e->flags & RELOCATED_STUB) {
            auto r = js.relocated_of_stub.find(e);
            if (r != js.relocated_of_stub.end()) relocated = r->second;
        }
        for (file_node* x : {e, relocated}) {
            if (!x) continue;
            js.renamed[x] = fresh;
            // Directory entries named already have their path table bytes.
            if (x->is_dir() && !x->joliet_name().empty())
                js.path_table_bytes += 2 * static_cast<uint32_t>(fresh.size()) -
                                       2 * static_cast<uint32_t>(x->joliet_name().size());
            if (x == e || !x->joliet_name().empty()) {
                set_joliet_units(ctx, *x, fresh);
                set_record_length(*x);
            }
        }
    }
}

}  // namespace talvane
