/*
 * Keeps a process-wide copy of the environment, read from environ on first use and guarded by one
 * mutex, which every read and change goes through. Folders prepended for services are held apart
 * from PATH and joined in front of it only when service_path or a service env_block asks, so a
 * later env_set or env_unset of PATH drops them. env_block yields the name=value strings of the
 * overlay plus extra pairs.
 */
#include "platform/env.hpp"

#include <limits.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "core/utf8_text.hpp"

extern char** environ;

namespace orv::platform {
namespace {

struct Overlay {
    std::mutex lock;
    std::map<std::string, std::string> vars;
    std::string service_prefix;  // prepended folders joined by ':'; empty: none
    // Set on the first locked call so that environ is copied only once; later changes made to the
    // real environment are not seen.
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
        // Entries without '=' or with an empty name are skipped; for a repeated name emplace keeps
        // the first value.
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
    // An absent or empty PATH gives the prefix alone, with no empty trailing entry; prefix /a:/b
    // and PATH /usr/bin give /a:/b:/usr/bin.
    if (it == o.vars.end() || it->second.empty()) return o.service_prefix;
    return o.service_prefix + ":" + it->second;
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
    // A PATH set by name is then used as it stands, without the earlier service folders.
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
    // Each call goes in front of the earlier ones: /x and then /y give /y:/x.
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
        // Copied under the lock; the extra pairs are merged after it is released, override any
        // name, PATH included, and the result comes out sorted by name.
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
    // Falls back to "." when HOME is missing, empty or not valid UTF-8.
    if (!home || home->empty() || !is_valid_utf8(*home)) return ".";
    return *home;
}

std::string current_folder() {
    char buf[PATH_MAX];
    // Empty when getcwd fails, for example for a path longer than the buffer.
    if (!::getcwd(buf, sizeof buf)) return {};
    return buf;
}

}  // namespace orv::platform
