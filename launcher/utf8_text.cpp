/*
 * Checks, repairs and trims UTF-8 byte strings; sequence_at decodes for both is_valid_utf8 and
 * utf8_lossy, which differ only in stopping at the first bad sequence or replacing it and skipping
 * its bad subpart.
 */
#include "launcher/utf8_text.hpp"

namespace orv::launcher {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length
// of its maximal ill-formed subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes C0, C1 and F5 to FF reach the final return with bad 1; the narrowed second-byte
    // ranges after E0, ED, F0 and F4 reject overlong forms, surrogates and values above U+10FFFF,
    // as the UTF-8 standard requires.
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of input is one bad subpart of k bytes: E2 82 at the end
        // gives bad 2 and a single replacement.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The wrong byte at position k is left out of the bad subpart, so it is read again as a
        // new start: E2 41 gives bad 1, then A.
        if (t < l || t > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) {
            out += kReplacement;
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string utf8_head(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0, count = 0;
    // Each byte that is not a continuation byte starts one character: for C3 B1 61 62 and max 2, i
    // stops at 3, keeping two characters; max 0 gives an empty string.
    while (i < text.size() && count < max_chars) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return std::string(text.substr(0, i));
}

}  // namespace orv::launcher
