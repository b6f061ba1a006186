#pragma once
// The Spanish locale, where the C library writes "6,9" for 6.9: what GTK's
// start selects for a user with LANG=es_ES.UTF-8. scripts/setup.sh generates it.
#include <clocale>
#include <cstdio>
#include <string>

namespace orv::test {

inline constexpr const char* kCommaLocale = "es_ES.UTF-8";

// Empty when the locale is there and writes a decimal comma; otherwise what is
// wrong (a test without it would prove nothing, so it fails rather than skips).
inline std::string comma_locale_problem() {
    const std::string before = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, kCommaLocale))
        return std::string("the locale ") + kCommaLocale + " is not generated on this machine; scripts/setup.sh generates it";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", 6.9);
    std::setlocale(LC_ALL, before.c_str());
    return std::string(buf) == "6,9" ? "" : std::string("the locale ") + kCommaLocale + " writes 6.9 as " + buf;
}

// The C library's locale is the comma locale while the record lives.
struct InCommaLocale {
    std::string before = std::setlocale(LC_ALL, nullptr);
    InCommaLocale() { std::setlocale(LC_ALL, kCommaLocale); }
    ~InCommaLocale() { std::setlocale(LC_ALL, before.c_str()); }
    InCommaLocale(const InCommaLocale&) = delete;
    InCommaLocale& operator=(const InCommaLocale&) = delete;
};

}  // namespace orv::test
