#include "platform/env.hpp"

#include <limits.h>
#include <unistd.h>

#include <map>
#include <mutex>

extern char** environ;

namespace orv::platform {
namespace {

struct Overlay {
    std::mutex lock;
    std::map<std::string, std::string> vars;
    std::string service_prefix;  // prepended folders joined by ':'; empty: none
    bool loaded = false;
};

Overlay& overlay() {
    static Overlay o;
    return o;
}

// Caller holds the lock.
void load_once(Overlay& o) {
    if (o.loaded) return;
    o.loaded = true;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        o.vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
}

// Caller holds the lock.
std::optional<std::string> service_path_locked(const Overlay& o) {
    auto it = o.vars.find("PATH");
    if (o.service_prefix.empty()) {
        if (it == o.vars.end()) return std::nullopt;
        return it->second;
    }
    if (it == o.vars.end() || it->second.empty()) return o.service_prefix;
    return o.service_prefix + ":" + it->second;
}

// Well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF.
bool valid_utf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

}  // namespace

std::optional<std::string> env_get(const std::string& name) {
    auto& o = overlay();
    std::lock_guard g(o.lock);
    load_once(o);
    auto it = o.vars.find(name);
    if (it == o.vars.end()) return std::nullopt;
    return it->second;
}

void env_set(const std::string& name, const std::string& value) {
    auto& o = overlay();
    std::lock_guard g(o.lock);
    load_once(o);
    o.vars[name] = value;
    if (name == "PATH") o.service_prefix.clear();
}

void env_unset(const std::string& name) {
    auto& o = overlay();
    std::lock_guard g(o.lock);
    load_once(o);
    o.vars.erase(name);
    if (name == "PATH") o.service_prefix.clear();
}

void env_prepend_service_path(const std::string& folder) {
    auto& o = overlay();
    std::lock_guard g(o.lock);
    load_once(o);
    o.service_prefix = o.service_prefix.empty() ? folder : folder + ":" + o.service_prefix;
}

std::optional<std::string> service_path() {
    auto& o = overlay();
    std::lock_guard g(o.lock);
    load_once(o);
    return service_path_locked(o);
}

std::vector<std::string> env_block(const EnvPairs& extra, bool service) {
    std::map<std::string, std::string> vars;
    {
        auto& o = overlay();
        std::lock_guard g(o.lock);
        load_once(o);
        vars = o.vars;
        if (service) {
            if (auto path = service_path_locked(o)) vars["PATH"] = *path;
        }
    }
    for (const auto& [k, v] : extra) vars[k] = v;
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

std::string home_dir() {
    auto home = env_get("HOME");
    if (!home || home->empty() || !valid_utf8(*home)) return ".";
    return *home;
}

std::string current_folder() {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return {};
    return buf;
}

}  // namespace orv::platform
