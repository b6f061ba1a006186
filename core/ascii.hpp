#pragma once
// ASCII letter case: names from configuration, headers and archive entries
// are compared with A-Z folded and every other byte (UTF-8 included) as is.
#include <string>
#include <string_view>

namespace orv {

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace orv
