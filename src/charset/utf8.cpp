// UTF-8 host names: decoding into code points, encoding code points into a
// table, name conversion between tables, the ASCII letters of accented
// Latin letters, and the once-per-name report of bytes that are no UTF-8.
#include <cstdint>
#include <string>

#include "charset/charset.h"
#include "charset/charset_state.h"
#include "core/messages.h"
#include "core/run_context.h"

namespace talvane {

namespace {

// True for the bytes 80..BF, whose top two bits are 10.
bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Size 1 makes a caller that adds the size step over just the offending byte and try again at the
// next one.
const host_char INVALID{0, 1, false};

}  // namespace

// The first byte is read before left is looked at, so the caller must have at least one byte.
// Nothing past left is read.
host_char decode_utf8(const uint8_t* p, std::size_t left) {
    const uint8_t b0 = p[0];
    if (b0 < 0x80) return host_char{b0, 1, true};
    // Lead bytes C0, C1 and F5..FF never start a character; each lead byte
    // allows its own range of second bytes (no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    std::size_t size;
    uint32_t code;
    // Range allowed for the second byte. Four lead bytes narrow it below; the later bytes may use
    // all of 80..BF.
    uint8_t low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3;
        code = b0 & 0x0F;
        // E0 followed by 80..9F would encode a value below U+0800, which has a two-byte form.
        if (b0 == 0xE0) low = 0xA0;
        // ED followed by A0..BF would give the surrogates U+D800 to U+DFFF.
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4;
        code = b0 & 0x07;
        // F0 followed by 80..8F would give a value below U+10000, and F4 followed by 90..BF one
        // above U+10FFFF.
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return INVALID;
    }
    // This must come before p[1] is read, as a text can end in the middle of a character.
    if (left < size) return INVALID;
    if (p[1] < low || p[1] > high) return INVALID;
    // Each later byte adds six bits. For E2 82 AC the code goes from 0x2 to 0x82 and then to
    // 0x20AC.
    code = (code << 6) | (p[1] & 0x3F);
    for (std::size_t i = 2; i < size; ++i) {
        if (!continuation(p[i])) return INVALID;
        code = (code << 6) | (p[i] & 0x3F);
    }
    return host_char{code, static_cast<uint8_t>(size), true};
}

// Stops at the first invalid byte. An empty text is valid.
bool valid_utf8(const uint8_t* p, std::size_t size) {
    for (std::size_t i = 0; i < size;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const host_char c = decode_utf8(p + i, size - i);
        if (!c.valid) return false;
        i += c.size;
    }
    return true;
}

std::size_t host_char_count(const uint8_t* p, std::size_t size, const charset_table* table) {
    // A null table also ends here, so without a table the bytes are counted.
    if (!is_utf8(table)) return size;
    std::size_t n = 0;
    // Each step moves at least one byte, even on invalid input, so the loop ends. The bytes 61 C3
    // A9 FF count as three characters: one ASCII, one two-byte, one invalid.
    for (std::size_t i = 0; i < size; ++n) i += p[i] < 0x80 ? 1 : decode_utf8(p + i, size - i).size;
    return n;
}

// The code is not checked, so the caller keeps it within U+10FFFF, and out needs room for four
// bytes. U+00E9 gives C3 (C0 with the top bits, 3) and A9 (80 with the low six bits, 29).
std::size_t encode_utf8(uint32_t code, uint8_t* out) {
    if (code < 0x80) {
        out[0] = static_cast<uint8_t>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (code >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | (code >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xF0 | (code >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (code & 0x3F));
    return 4;
}

std::size_t encode_in_charset(uint32_t code, const charset_table* table, uint8_t* out) {
    if (table->utf8) {
        if (code != 0) return encode_utf8(code, out);
        // U+0000 is no character of a name.
    } else {
        // The range is tested before the cast, which would otherwise cut U+10041 down to U+0041
        // and find the byte of "A". A result of 0 means no mapping, so code 0 ends as "_" here
        // too.
        const uint8_t b = code <= 0xFFFF ? unicode_to_char(static_cast<uint16_t>(code), table) : 0;
        if (b != 0) {
            out[0] = b;
            return 1;
        }
    }
    out[0] = '_';
    return 1;
}

void append_in_charset(std::string& out, uint32_t code, const charset_table* table) {
    // Four bytes hold the longest form that encode_in_charset writes.
    uint8_t bytes[4];
    const std::size_t n = encode_in_charset(code, table, bytes);
    out.append(reinterpret_cast<const char*>(bytes), n);
}

uint8_t ascii_transliteration(uint32_t code) {
    // Generated from the canonical decompositions (the base letter of a
    // letter with marks), plus the letters with strokes, which have none.
    static const char letters[0x180 - 0xC0] = {
        'A', 'A', 'A', 'A', 'A', 'A', 0, 'C', 'E', 'E', 'E', 'E', 'I', 'I', 'I', 'I',   // U+00C0
        'D', 'N', 'O', 'O', 'O', 'O', 'O', 0, 'O', 'U', 'U', 'U', 'U', 'Y', 0, 0,       // U+00D0
        'a', 'a', 'a', 'a', 'a', 'a', 0, 'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',   // U+00E0
        0, 'n', 'o', 'o', 'o', 'o', 'o', 0, 'o', 'u', 'u', 'u', 'u', 'y', 0, 'y',       // U+00F0
        'A', 'a', 'A', 'a', 'A', 'a', 'C', 'c', 'C', 'c', 'C', 'c', 'C', 'c', 'D', 'd', // U+0100
        'D', 'd', 'E', 'e', 'E', 'e', 'E', 'e', 'E', 'e', 'E', 'e', 'G', 'g', 'G', 'g', // U+0110
        'G', 'g', 'G', 'g', 'H', 'h', 'H', 'h', 'I', 'i', 'I', 'i', 'I', 'i', 'I', 'i', // U+0120
        'I', 'i', 0, 0, 'J', 'j', 'K', 'k', 'k', 'L', 'l', 'L', 'l', 'L', 'l', 0,       // U+0130
        0, 'L', 'l', 'N', 'n', 'N', 'n', 'N', 'n', 0, 0, 0, 'O', 'o', 'O', 'o',         // U+0140
        'O', 'o', 0, 0, 'R', 'r', 'R', 'r', 'R', 'r', 'S', 's', 'S', 's', 'S', 's',     // U+0150
        'S', 's', 'T', 't', 'T', 't', 'T', 't', 'U', 'u', 'U', 'u', 'U', 'u', 'U', 'u', // U+0160
        'U', 'u', 'U', 'u', 'W', 'w', 'Y', 'y', 'Y', 'Z', 'z', 'Z', 'z', 'Z', 'z', 0,   // U+0170
    };
    // The range test guards the index. U+00E9 reads entry 0x29, which is "e"; U+00C6 is in range
    // but its entry is 0, as no single letter stands for it.
    if (code < 0xC0 || code >= 0x180) return 0;
    return static_cast<uint8_t>(letters[code - 0xC0]);
}

std::string convert_name(std::string_view name, const charset_table* from, const charset_table* to,
                         bool* invalid, int max_bytes) {
    std::size_t n = name.size();
    // The sign is tested first, because a negative limit cast to size_t would become a huge
    // number.
    if (max_bytes >= 0 && static_cast<std::size_t>(max_bytes) < n) n = static_cast<std::size_t>(max_bytes);
    std::string out;
    out.reserve(n);
    const auto* p = reinterpret_cast<const uint8_t*>(name.data());
    // A missing table is treated like equal tables. The bytes are not decoded on this path, so
    // *invalid stays as it was even for malformed UTF-8. Replacing single bytes cannot damage a
    // UTF-8 character, since 2F does not occur inside a multi-byte sequence.
    if (from == to || !from || !to) {
        out.assign(name.data(), n);
        for (std::size_t at = out.find('/'); at != std::string::npos; at = out.find('/', at + 1)) out[at] = '_';
        return out;
    }
    if (!from->utf8 && !to->utf8) {
        for (std::size_t i = 0; i < n; ++i) {
            const uint8_t c = convert_char(p[i], from, to);
            // The converted byte is tested, not the source byte, since the slash matters in the
            // output.
            out.push_back(c == '/' ? '_' : static_cast<char>(c));
        }
        return out;
    }
    for (std::size_t i = 0; i < n;) {
        const host_char c = next_host_char(p + i, n - i, from);
        // The step comes before the validity test, so that the continue below cannot loop on the
        // same byte.
        i += c.size;
        if (!c.valid) {
            // The flag is set here but never cleared, so the caller initialises it and can gather
            // the result of several names in it.
            if (invalid) *invalid = true;
            out.push_back('_');
            continue;
        }
        const std::size_t at = out.size();
        append_in_charset(out, c.code, to);
        // Only a character that produced one byte can be a slash; the position taken before the
        // append finds that byte.
        if (out.size() == at + 1 && out[at] == '/') out[at] = '_';
    }
    return out;
}

void report_invalid_utf8(const run_context& ctx, const std::string& host_path) {
    if (ctx.opts.verbose < 1) return;
    const charset_state& cs = ctx.state<charset_state>();
    // The insert both tests and records the path: second is false when it was already there. At
    // verbosity 0 the function has returned earlier and nothing is recorded.
    if (!cs.invalid_names_reported.insert(host_path).second) return;
    message("Warning: the name of %s is not valid UTF-8; each invalid byte is written as \"_\"\n",
            host_path.c_str());
}

}  // namespace talvane
