#include "joliet/joliet_names.h"

#include "charset/charset.h"
#include "core/run_context.h"
#include "charset/charset_state.h"
#include "joliet/joliet_state.h"
#include "rockridge/rockridge_state.h"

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

void convert_to_ucs2(uint8_t* out, std::size_t out_len, const uint8_t* in, std::size_t in_len,
                     const charset_table* table) {
    std::size_t i = 0;
    for (; 2 * i + 1 < out_len; ++i) {
        uint16_t u = joliet_char(i < in_len ? in[i] : 0, table);
        out[2 * i] = static_cast<uint8_t>(u >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(u & 0xff);
    }
    if (out_len % 2 == 1) out[out_len - 1] = 0;
}

std::u16string joliet_characters(const std::string& host_name, std::size_t max_chars,
                                 const charset_table* table) {
    std::size_t n = host_name.size() < max_chars ? host_name.size() : max_chars;
    std::u16string out(n, u'\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char16_t>(joliet_char(static_cast<uint8_t>(host_name[i]), table));
    return out;
}

namespace {

// The Macintosh name of an entry with -mac-name, when it has one.
bool mac_name_of(const run_context& ctx, const file_node& entry, std::string& name) {
    if (!ctx.opts.mac_name || !entry.hfs_entry) return false;
    const auto& hook = ctx.state<rockridge_state>().apple_mac_name;
    return hook && hook(entry, name) && !name.empty();
}

}  // namespace

std::string joliet_source_name(const run_context& ctx, const file_node& entry) {
    std::string mac;
    return mac_name_of(ctx, entry, mac) ? mac : entry.name;
}

const charset_table* joliet_source_table(const run_context& ctx, const file_node& entry) {
    std::string mac;
    return mac_name_of(ctx, entry, mac) ? ctx.state<charset_state>().hfs_input : ctx.state<charset_state>().input;
}

namespace {

bool is_dot(const file_node& e) { return e.name == "."; }
bool is_dotdot(const file_node& e) { return e.name == ".."; }

}  // namespace

namespace {

// joliet_char of every byte through `table`, made on first use.
const std::array<uint16_t, 256>& char_map_of(const run_context& ctx, const charset_table* table) {
    auto& maps = ctx.state<joliet_state>().char_maps;
    for (auto& m : maps)
        if (m.ready && m.table == table) return m.value;
    auto& m = maps[maps[0].ready ? 1 : 0];
    if (maps[0].ready && maps[1].ready) maps[0] = maps[1];
    m.table = table;
    for (int c = 0; c < 256; ++c) m.value[static_cast<std::size_t>(c)] = joliet_char(static_cast<uint8_t>(c), table);
    m.ready = true;
    return m.value;
}

}  // namespace

void make_joliet_name(const run_context& ctx, file_node& entry) {
    if (is_dot(entry) || is_dotdot(entry)) {
        entry.joliet_name = {};
        entry.joliet_record_length = 34;
        return;
    }
    std::size_t limit = static_cast<std::size_t>(ctx.opts.joliet_name_limit);
    std::string mac;
    const bool by_mac = mac_name_of(ctx, entry, mac);
    const std::string& source = by_mac ? mac : entry.name;
    const std::array<uint16_t, 256>& map =
        char_map_of(ctx, by_mac ? ctx.state<charset_state>().hfs_input : ctx.state<charset_state>().input);
    const std::size_t n = source.size() < limit ? source.size() : limit;
    char16_t chars[256];
    std::u16string long_chars;
    char16_t* out = chars;
    if (n > 256) {
        long_chars.resize(n);
        out = long_chars.data();
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(map[static_cast<uint8_t>(source[i])]);
    entry.joliet_name = ctx.tree.joliet_text.store(out, n);
    // 34 + the identifier bytes; only meaningful while the identifier fits a
    // record (the 255-character UDF-only limit never writes Joliet records).
    std::size_t length = 34 + 2 * entry.joliet_name.size();
    entry.joliet_record_length = static_cast<uint8_t>(length > 254 ? 254 : length);
}

int compare_joliet_records(const run_context& ctx, const file_node& a, const file_node& b,
                           bool dvd_video) {
    if (is_dot(a)) return is_dot(b) ? 0 : -1;
    if (is_dot(b)) return 1;
    if (is_dotdot(a)) return is_dotdot(b) ? 0 : -1;
    if (is_dotdot(b)) return 1;
    if (dvd_video) {
        bool a_ifo = a.name == "VIDEO_TS.IFO";
        bool b_ifo = b.name == "VIDEO_TS.IFO";
        if (a_ifo || b_ifo) return a_ifo == b_ifo ? 0 : (a_ifo ? -1 : 1);
    }
    std::string mac_a, mac_b;
    const std::string& ra = mac_name_of(ctx, a, mac_a) ? mac_a : a.name;
    const std::string& rb = mac_name_of(ctx, b, mac_b) ? mac_b : b.name;
    const std::u16string_view ua = a.joliet_name;
    const std::u16string_view ub = b.joliet_name;
    std::size_t n = ua.size() < ub.size() ? ua.size() : ub.size();
    for (std::size_t i = 0; i < n; ++i) {
        bool sa = i < ra.size() && ra[i] == ';';
        bool sb = i < rb.size() && rb[i] == ';';
        if (sa && sb) return 0;
        if (sa) return -1;
        if (sb) return 1;
        if (ua[i] != ub[i]) return ua[i] < ub[i] ? -1 : 1;
    }
    if (ua.size() != ub.size()) return ua.size() < ub.size() ? -1 : 1;
    return 0;
}

}  // namespace talvane
