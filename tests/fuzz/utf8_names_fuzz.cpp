// UTF-8 host names through every name converter: any bytes as a name give
// Joliet characters within the limit that form valid UTF-16 without a
// character Joliet forbids, Rock Ridge names that are the bytes (copied) or
// valid UTF-8 (converted), HFS names within 31 bytes, and ISO names within
// their limits, and a Rock Ridge area whose NM entries hold the Rock Ridge
// name, or a failure when the record has no room for it (a long ISO name
// beside the XA record).  The first byte picks the limits, the rest is the
// name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include "charset/charset.h"
#include "charset/charset_state.h"
#include "core/run_context.h"
#include "hfs/apple_names.h"
#include "joliet/joliet_names.h"
#include "rockridge/susp.h"
#include "tree/iso_names.h"
#include "../lib/test_context.h"

namespace {

using namespace talvane;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_joliet(const std::u16string& units, std::size_t limit, bool pairs) {
    check(units.size() <= limit);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        check(u != 0 && u != '/' && u != '\\' && u != '*' && u != ':' && u != ';' && u != '?' && u >= 0x20 &&
              u != 0x7f);
        if (u >= 0xD800 && u <= 0xDBFF) {
            check(pairs && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF);
            ++i;
        } else {
            check(u < 0xDC00 || u > 0xDFFF);
        }
    }
}

// The Rock Ridge area of an entry of that name and ISO name, in a run of
// its own (the area's bytes and the names reported stay with the run).
void check_rock_ridge_area(const std::string& name, const std::string& iso, bool xa) {
    test_context rr;
    rr.opts.verbose = 0;
    rr.opts.input_charset = "utf-8";
    rr.opts.rock_ridge = true;
    rr.opts.xa = xa;
    check(select_charsets(rr).ok());
    file_node& e = *rr.tree.new_file();
    e.name = name;
    give_made_iso_name(e, iso);
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    const result<int> area = build_susp_area(rr, std::string(), name, e, st, 0);
    if (!area) {
        check(!area.error().text.empty() && area.error().status != 0);
        return;
    }
    check(static_cast<uint32_t>(*area) == e.rr_total_length && e.rr_total_length == e.rr_area.size());
    std::string nm;
    std::size_t pos = xa ? SUSP_XA_SIZE : 0;
    while (pos + 4 <= e.rr_area.size()) {
        const uint8_t* p = e.rr_area.data() + pos;
        const std::size_t length = p[2];
        check(length >= 4 && pos + length <= e.rr_area.size());
        if (p[0] == 'N' && p[1] == 'M') nm.append(reinterpret_cast<const char*>(p + 5), length - 5);
        pos += length;
    }
    const bool dots = name == "." || name == "..";
    check(nm == (dots ? std::string() : rock_ridge_name(rr, name, e)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const uint8_t knobs = data[0];
    const std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
    static test_context* ctx = [] {
        auto* c = new test_context;
        c->opts.verbose = 0;
        c->opts.input_charset = "utf-8";
        if (!select_charsets(*c)) std::abort();
        return c;
    }();
    const charset_state& cs = ctx->state<charset_state>();
    const charset_table* utf8 = cs.input;
    const charset_table* latin1 = find_charset(cs, "iso8859-1");
    const charset_table* roman = find_charset(cs, "cp10000");

    const std::size_t limits[] = {64, 103, 255, 1};
    const std::size_t limit = limits[knobs & 3];
    const bool pairs = (knobs & 4) != 0;
    bool invalid = false;
    const std::u16string units = joliet_characters(name, limit, utf8, pairs, &invalid);
    check_joliet(units, limit, pairs);
    // Invalid bytes are reported where the name keeps them: all of them
    // when nothing is cut (a character never gives more units than bytes).
    const bool valid = valid_utf8(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    if (invalid) check(!valid);
    if (limit >= name.size()) check(invalid == !valid);

    // A descriptor field of the name's bytes.
    uint8_t field[37];
    const std::size_t n = name.size() < sizeof field ? name.size() : sizeof field;
    convert_to_ucs2(field, sizeof field, reinterpret_cast<const uint8_t*>(name.data()), n, utf8, pairs);
    check(field[36] == 0);

    // Rock Ridge: copied, or converted into valid text of the output.
    const std::string copied = convert_name(name, utf8, utf8);
    check(copied.size() == name.size() && copied.find('/') == std::string::npos);
    const std::string to_latin1 = convert_name(name, utf8, latin1);
    check(to_latin1.size() <= name.size());
    const std::string to_utf8 = convert_name(name, latin1, utf8);
    check(valid_utf8(reinterpret_cast<const uint8_t*>(to_utf8.data()), to_utf8.size()));

    char hfs[32];
    hfs_name_from_host(hfs, name, 31, utf8, roman);
    check(std::string(hfs).size() <= 31);
    hfs_name_from_host(hfs, name, 31, latin1, utf8);
    check(std::string(hfs).size() <= 31);

    iso_name_rules rules;
    rules.level = (knobs & 8) ? 4 : 1;
    rules.limit = rules.level == 4 ? 207 : 31;
    rules.relaxed = rules.allow_lowercase = rules.allow_multidot = rules.level == 4;
    const std::string iso = iso_name_for(*ctx, rules, name, (knobs & 16) != 0);
    check(iso.size() <= 207);
    if (rules.level < 4)
        for (char c : iso) check(static_cast<uint8_t>(c) < 0x80);

    check_rock_ridge_area(name, iso, (knobs & 32) != 0);
    return 0;
}
