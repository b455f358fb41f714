// ISO 9660 names.  The host name is walked once: the part before the last dot
// becomes the base, the part after it the extension, each with its own
// length limit; characters outside the allowed set become "_"; files get a
// trailing period and a ";1" version unless the options drop them.
#include "tree/iso_names.h"

#include <cstring>

#include "charset/charset.h"
#include "core/messages.h"
#include "core/iso9660_layout.h"
#include "core/run_context.h"
#include "charset/charset_state.h"

namespace talvane {

// Both forms return a view into the caller's bytes, so the result lasts only as long as the
// identifier passed in.
std::string_view iso_name_part(std::string_view identifier, bool versions_written) {
    if (!versions_written) return identifier;
    const std::size_t semicolon = identifier.rfind(';');
    if (semicolon == std::string_view::npos) return identifier;
    // Five digits give at most 99999, so the sum below cannot overflow. An empty tail passes too:
    // "A.TXT;" yields "A.TXT".
    if (identifier.size() - semicolon - 1 > 5) return identifier;
    unsigned value = 0;
    for (std::size_t i = semicolon + 1; i < identifier.size(); ++i) {
        if (identifier[i] < '0' || identifier[i] > '9') return identifier;
        value = value * 10 + static_cast<unsigned>(identifier[i] - '0');
    }
    // "A.TXT;1" yields "A.TXT", but "A.TXT;40000" is over the range and counts as a whole, version
    // included.
    return value <= 32767 ? identifier.substr(0, semicolon) : identifier;
}

// Untranslated names and level 4 switch on the same group of relaxations. The limit, translate and
// use_fileversion are copied from their own options and are not touched by either. With relaxed
// set, translate has no effect, because iso_name_for then skips is_kept_strict.
iso_name_rules iso_rules_from(const settings& o) {
    iso_name_rules r;
    const bool l4 = o.iso_level >= 4;
    const bool u = o.untranslated_filenames != 0;
    r.level = o.iso_level;
    r.limit = o.iso_name_limit;
    r.full_length = o.full_iso9660_filenames || o.max_iso9660_filenames || u || l4;
    r.omit_period = o.omit_period || u || l4;
    r.omit_version = o.omit_version_number || o.max_iso9660_filenames || u || l4;
    r.allow_lowercase = o.allow_lowercase || u || l4;
    r.allow_multidot = o.allow_multidot || u || l4;
    r.allow_leading_dots = o.allow_leading_dots || u || l4;
    r.relaxed = o.relaxed_filenames || u || l4;
    r.translate = !o.no_iso_translate;
    r.use_fileversion = o.use_fileversion != 0;
    return r;
}

namespace {

constexpr size_t MAX_ISO_NAME = sizeof(iso_directory_record::name) - 1;   // 207

// ";" followed by nothing, or by 1 to 5 digits and nothing else, the value
// at most 32767.
bool is_version_tail(const std::string& s, size_t semicolon) {
    // The tail is measured from the given ";" to the end of the string, so the index must lie
    // inside s. The length test keeps the value from overflowing.
    size_t n = s.size() - semicolon - 1;
    if (n > 5) return false;
    unsigned value = 0;
    for (size_t i = semicolon + 1; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return value <= 32767;
}

// Asked only when the rules are not relaxed; a false answer makes the caller write "_". Dots do
// not get this far, since iso_name_for handles them first.
bool is_kept_strict(uint8_t b, const iso_name_rules& r) {
    if (b >= '0' && b <= '9') return true;
    if (b >= 'A' && b <= 'Z') return true;
    if (b >= 'a' && b <= 'z') return r.allow_lowercase;
    if (b == '_' || b == 0x7f || b >= 0x80) return true;
    if (b == '#' || b == '-' || b == '~') return !r.translate;
    return b == 0;   // only bytes 0x01..0x7e are translated
}

// The one character a host character above ASCII becomes in an ISO name
// (input UTF-8, or output UTF-8 at level 4): "_" up to level 3; at level 4
// the 8-bit output table's code for it, else (UTF-8 output) the ASCII
// letter of an accented Latin letter; "_" when there is none.
uint8_t level4_char(const host_char& c, const charset_table* output, const iso_name_rules& r) {
    if (r.level < 4 || !c.valid || !output) return '_';
    uint8_t b = 0;
    // The 8-bit lookup takes a 16-bit code, so anything above 0xFFFF is treated as having no
    // equivalent instead of being cut to a wrong character.
    if (!is_utf8(output))
        b = c.code <= 0xFFFF ? unicode_to_char(static_cast<uint16_t>(c.code), output) : 0;
    else
        b = ascii_transliteration(c.code);
    if (b == 0 || b == '/') return '_';
    // Rules from iso_rules_from allow lower case at level 4, so this folding matters only for
    // rules filled in another way.
    if (b < 0x80 && !r.allow_lowercase && b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
    return b;
}

}  // namespace

// Characters are copied one at a time under three limits: one for the base, one for the extension
// and one for the whole output. Characters beyond a part's limit are dropped while the walk goes
// on, so a long base still gets its extension.
std::string iso_name_for(const run_context& ctx, const iso_name_rules& r, const std::string& host_name,
                         bool is_directory) {
    if (host_name == ".") return std::string(1, '\0');
    if (host_name == "..") return std::string(1, '\1');

    // The last dot; a dot at the very end or before "~" does not count, the
    // one before it does.
    size_t last_dot = host_name.rfind('.');
    // In "a.b.~1~" the dot before "~" is passed over and the one after "a" separates; "file." ends
    // up with no separator. The test for position 0 is needed because last_dot - 1 would wrap
    // around and search the whole name again.
    if (last_dot != std::string::npos &&
        (last_dot + 1 == host_name.size() || host_name[last_dot + 1] == '~'))
        last_dot = last_dot == 0 ? std::string::npos : host_name.rfind('.', last_dot - 1);
    // UTF-8 host names: a character of several bytes counts as one.
    const charset_table* input = ctx.state<charset_state>().input;
    const charset_table* output = ctx.state<charset_state>().output;
    const bool utf8 = is_utf8(input);
    // The length includes the dot: ".txt" counts 4.
    const size_t ext_len =
        last_dot == std::string::npos
            ? 0
            : (utf8 ? host_char_count(reinterpret_cast<const uint8_t*>(host_name.data()) + last_dot,
                                      host_name.size() - last_dot, input)
                    : host_name.size() - last_dot);

    const int limit = r.limit;
    int base_limit = 8;
    int ext_limit = 3;
    if (r.full_length || r.level > 1) {
        base_limit = limit;
        ext_limit = limit - 1;
        if (!is_directory) {
            const int half = limit / 2;
            // With limit 31, "name.txt" has ext_len 4, which leaves 27 for the base. An ext_len of
            // 20 exceeds half + 1 = 16, so the base gets 15 and the output limit cuts the
            // extension: 15 + 1 + 15 = 31.
            if (static_cast<size_t>(half + 1) >= ext_len) {
                ext_limit = static_cast<int>(ext_len);
                base_limit = limit - static_cast<int>(ext_len);
            } else {
                base_limit = half;
                ext_limit = static_cast<int>(ext_len);
            }
        }
    }

    // A copy, because the double extensions below are rewritten in place.
    std::string src = host_name;
    std::string out;
    out.reserve(src.size() + 4);
    int base_n = 0, ext_n = 0;
    bool dot_written = false, in_version = false, version_written = false;
    // A zero or negative limit becomes 0; cast directly, a negative one would turn into a huge
    // size.
    const size_t out_limit = limit > 0 ? static_cast<size_t>(limit) : 0;

    for (size_t i = 0; i < src.size() && out.size() < out_limit; ++i) {
        const char c = src[i];
        if (in_version) {
            if (c >= '0' && c <= '9') out += c;
            continue;
        }
        // A version is recognised only after the separating dot: "a.txt;5" becomes "A.TXT;5",
        // while the ";" in "a;5" is treated as an ordinary character.
        if (r.use_fileversion && dot_written && c == ';' && is_version_tail(src, i)) {
            in_version = version_written = true;
            out += ';';
            continue;
        }
        if (c == '.') {
            if (!r.allow_multidot) {
                // Well-known double extensions keep their meaning in 8.3 form.
                const size_t tail = src.size() - i;
                // "backup.tar.gz" becomes "BACKUP.TGZ" at level 1; otherwise the first dot would
                // turn into "_" and give "BACKUP_T.GZ". Moving last_dot to i makes this dot the
                // separator in the test that follows.
                if (tail == 7 && src.compare(i, 7, ".tar.gz") == 0) {
                    src.replace(i, 7, ".tgz");
                    last_dot = i;
                } else if (tail == 6 && src.compare(i, 6, ".ps.gz") == 0) {
                    src.replace(i, 6, ".psz");
                    last_dot = i;
                }
            }
            if (i == last_dot) {
                // A leading dot is replaced and counted in the base, and dot_written stays false,
                // so the rest of ".profile" also goes to the base: "_PROFILE".
                if (base_n == 0 && !r.allow_leading_dots) {
                    out += '_';
                    ++base_n;
                } else if (dot_written) {
                    break;   // stop mark
                } else {
                    out += '.';
                    dot_written = true;
                }
            } else {
                // Dots other than the separator: "a.b.c" becomes "A_B.C", or "A.B.C" when several
                // dots are allowed.
                const char repl = (base_n == 0 && !r.allow_leading_dots) ? '_' : (r.allow_multidot ? '.' : '_');
                // A dot counts against the limit of the part it stands in.
                int& count = dot_written ? ext_n : base_n;
                if (count < (dot_written ? ext_limit : base_limit)) {
                    out += repl;
                    ++count;
                }
            }
            continue;
        }
        int& count = dot_written ? ext_n : base_n;
        uint8_t b = static_cast<uint8_t>(c);
        if (utf8 && b >= 0x80) {
            const host_char hc = next_host_char(reinterpret_cast<const uint8_t*>(src.data()) + i, src.size() - i, input);
            // The remaining bytes are skipped before the limit is tested; otherwise a dropped
            // character would leave its trailing bytes to be read as characters of their own.
            i += hc.size - 1u;
            if (count >= (dot_written ? ext_limit : base_limit)) continue;   // dropped
            out += static_cast<char>(level4_char(hc, output, r));
            ++count;
            continue;
        }
        if (count >= (dot_written ? ext_limit : base_limit)) continue;   // dropped
        // For single-byte input, level 4 converts the byte when both tables exist and leaves it
        // unchanged otherwise.
        if (b >= 0x80) {
            if (r.level < 4)
                b = '_';
            else if (input && output)
                b = is_utf8(output) ? level4_char(next_host_char(&b, 1, input), output, r)
                                    : convert_char(b, input, output);
        } else if (!r.allow_lowercase && b >= 'a' && b <= 'z') {
            b = static_cast<uint8_t>(b - 'a' + 'A');
        }
        // Relaxed names keep everything except the path separator.
        if (r.relaxed) {
            if (b == '/') b = '_';
        } else if (!is_kept_strict(b, r)) {
            b = '_';
        }
        out += static_cast<char>(b);
        ++count;
    }

    if (!is_directory) {
        if (!dot_written && !r.omit_period) {
            // The period has to fit within the limit: a base of 31 characters at limit 31 loses
            // its last one. The version added below is not counted, so that name ends up 33 long.
            if (base_n >= limit - 1 && !out.empty()) out.pop_back();
            out += '.';
        }
        if (!version_written && !r.omit_version) out += ";1";
    }
    // The cut leaves room for the terminating zero in the record's name area.
    if (out.size() > MAX_ISO_NAME) out.resize(MAX_ISO_NAME);
    return out;
}

// Reading stops at the first zero byte, so the identifier of "." comes back empty although its
// length is 1.
std::string iso_name_of(const file_node& entry) {
    const char* p = reinterpret_cast<const char*>(entry.isorec.name.data());
    return std::string(p, strnlen(p, iso_name_bytes::capacity));
}

void set_iso_name(file_node& entry, const std::string& name) {
    const size_t n = std::min(name.size(), MAX_ISO_NAME);
    entry.isorec.name.assign(std::string_view(name.data(), n));
}

// The rules are derived anew on each call. The returned length is that of the made name, so "."
// gives 1.
int make_iso_name(run_context& ctx, const std::string& host_name, file_node& entry, bool is_directory) {
    const std::string name = iso_name_for(ctx, iso_rules_from(ctx.opts), host_name, is_directory);
    give_made_iso_name(entry, name);
    return static_cast<int>(name.size());
}

void give_made_iso_name(file_node& entry, const std::string& made) {
    // Only a priority of 0 is replaced; one set earlier survives a new name.
    if (entry.priority == 0) entry.priority = 32767;
    set_iso_name(entry, made);
}

// The old name is treated like a host name and sent through the current rules. Versions are
// removed before and after: "README.TXT;1" is made from "README.TXT" and compared as "README.TXT".
// The scratch entry's name is overwritten, and its priority is set if it was 0.
int check_old_name(run_context& ctx, const uint8_t* old_record, file_node& scratch) {
    const int len = old_record[iso_dr::NAME_LEN];
    const std::string old_full(reinterpret_cast<const char*>(old_record + iso_dr::NAME), static_cast<size_t>(len));
    const std::string old_base = old_full.substr(0, old_full.find(';'));
    const bool is_dir = (old_record[iso_dr::FLAGS] & ISO_FLAG_DIRECTORY) != 0;
    const int n = make_iso_name(ctx, old_base, scratch, is_dir);
    // Taken by length and not up to a zero, so an identifier containing a zero byte is compared
    // whole.
    const std::string made(reinterpret_cast<const char*>(scratch.isorec.name.data()), static_cast<size_t>(n));
    if (made.substr(0, made.find(';')) == old_base) return 0;
    message("Old session has illegal name '%.*s' length %d\n", len, old_full.c_str(), len);
    message("New session will use    name '%s'\n", made.c_str());
    return 1;
}

}  // namespace talvane
