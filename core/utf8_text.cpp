/*
 * Validates, repairs, shortens and trims UTF-8 text. One decoder, sequence_at, checks each
 * sequence against the well-formed byte ranges of the Unicode standard. It reports either the
 * sequence's length and code point, or the length of the ill-formed part to skip. is_valid_utf8,
 * utf8_lossy and trim_unicode_space all step through text with it. utf8_head counts characters by
 * lead bytes alone, so it relies on its input already being valid.
 */
#include "core/utf8_text.hpp"

namespace orv {
namespace {

// U+FFFD as its three UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, with its code point in `cp`; or
// 0 with `bad` set to the length of its maximal ill-formed subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // Narrowed second-byte ranges reject what is not well-formed: E0 needs A0..BF (no overlong
    // forms), ED needs 80..9F (no surrogates), F0 needs 90..BF and F4 needs 80..8F (nothing above
    // U+10FFFF); C0, C1, F5..FF and stray continuation bytes fail with bad 1.
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return 0;
    // Keeps the lead byte's payload bits: need 2 gives mask 0x0F, so E2 82 AC builds 0x2, then
    // 0x82, then 0x20AC.
    cp = c & (0x3F >> need);
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the text counts the lead and the continuations seen so
        // far: E2 82 at the end gives bad 2.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) {
            bad = k;
            return 0;
        }
        cp = (cp << 6) | (t & 0x3F);
    }
    return need + 1;
}

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0, bad = 0;
    char32_t cp;
    while (i < bytes.size()) {
        std::size_t n = sequence_at(bytes, i, cp, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, bad = 0;
    char32_t cp;
    while (i < bytes.size()) {
        std::size_t n = sequence_at(bytes, i, cp, bad);
        if (n == 0) {
            out += kReplacement;
            // Skipping `bad` bytes gives one U+FFFD per maximal subpart: E2 41 gives bad 1, so
            // U+FFFD is followed by a kept 'A'.
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Each step takes one byte and then skips the continuation bytes after it; max_chars 0 gives an
// empty string.
std::string utf8_head(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < max_chars) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return std::string(text.substr(0, i));
}

// Returns a view into `text`, valid only while the caller's text lives.
std::string_view trim_unicode_space(std::string_view text) {
    char32_t cp;
    std::size_t bad;
    // Front: walk characters forward.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len = sequence_at(text, start, cp, bad);
        if (len == 0 || !is_white_space(cp)) break;
        start += len;
    }
    // Back: step to the start of each last character.
    std::size_t end = text.size();
    // Steps back to the nearest lead byte not before `start`; begin + len != end stops trimming at
    // stray continuation bytes that no sequence covers.
    while (end > start) {
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        std::size_t len = sequence_at(text, begin, cp, bad);
        if (len == 0 || begin + len != end || !is_white_space(cp)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

}  // namespace orv
