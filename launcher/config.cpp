/*
 * Reads the embedded product configuration into an AppConfig and derives this run's data paths,
 * memory-based profile and access level from it. parse_app_config turns JSON text into the
 * configuration, refusing syntax errors, repeated keys and wrong types with a message that names
 * the problem. The folder helpers build on app_data_dir, so each path follows HOME as it is at the
 * call. choose_profile feeds total_ram_gb into pick_tier, and write_active_profile stores the
 * chosen profile, together with access_level, as two files in the ollama folder.
 */
#include "launcher/config.hpp"

#include <charconv>
#include <cmath>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "launcher/run.hpp"
#include "launcher/status.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/system_info.hpp"

namespace orv::launcher {
namespace {

using nlohmann::json;

// Thrown only by the readers below and caught only inside parse_app_config, which turns its text
// into a failed result; JSON syntax errors travel separately as json::exception.
struct ReadError {
    std::string text;
};

// Gives the value under `key` or throws a message naming both the key and where it was expected,
// e.g. "falta la clave requerida `model` en un nivel de `ollamaTiers`".
const json& require(const json& obj, const char* key, const char* where) {
    auto it = obj.find(key);
    if (it == obj.end()) throw ReadError{std::string("falta la clave requerida `") + key + "` en " + where};
    return *it;
}

std::string read_text(const json& v, const char* key) {
    if (!v.is_string()) throw ReadError{std::string("`") + key + "` debe ser un texto"};
    return v.get<std::string>();
}

// is_number accepts integers too, so `"maxRamGb": 8` reads as 8.0.
double read_number(const json& v, const char* key) {
    if (!v.is_number()) throw ReadError{std::string("`") + key + "` debe ser un número"};
    return v.get<double>();
}

// Every element must be text: the first element that is not fails the whole list under the list's
// key; an empty array gives an empty list.
std::vector<std::string> read_names(const json& v, const char* key) {
    if (!v.is_array()) throw ReadError{std::string("`") + key + "` debe ser una lista de textos"};
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(read_text(e, key));
    return out;
}

void expect_object(const json& v, const char* where) {
    if (!v.is_object()) throw ReadError{std::string(where) + " debe ser un objeto"};
}

// maxRamGb and model are required; extraModels, id and label stay empty when absent, and pick_tier
// later fills in id and label.
Tier read_tier(const json& v) {
    expect_object(v, "cada nivel de `ollamaTiers`");
    Tier t;
    t.maxRamGb = read_number(require(v, "maxRamGb", "un nivel de `ollamaTiers`"), "maxRamGb");
    t.model = read_text(require(v, "model", "un nivel de `ollamaTiers`"), "model");
    if (auto it = v.find("extraModels"); it != v.end()) t.extraModels = read_names(*it, "extraModels");
    if (auto it = v.find("id"); it != v.end()) t.id = read_text(*it, "id");
    if (auto it = v.find("label"); it != v.end()) t.label = read_text(*it, "label");
    return t;
}

// An unset variable gives an empty string, which counts as off; blanks (space and tab through
// carriage return) are cut from both ends before lowering, so " Yes\n" becomes "yes".
std::string read_env_flag(const std::string& name) {
    auto v = platform::env_get(name);
    if (!v) return {};
    std::string s = *v;
    auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t start = 0;
    while (start < s.size() && is_space(static_cast<unsigned char>(s[start]))) ++start;
    s = s.substr(start);
    return ascii_lower(s);
}

// Only these four spellings enable an override; "0", "off" or an empty value leave it disabled.
bool override_allows(const std::string& name) {
    std::string v = read_env_flag(name);
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace

// A syntax error is reported before a repeated key, and a repeated key before any missing or
// mistyped field.
Result<AppConfig> parse_app_config(const std::string& text) {
    // nlohmann keeps the last of two equal keys; a callback sees every key so
    // that a repeated one can be refused.
    std::vector<std::set<std::string>> seen;
    std::string duplicate;
    // `seen` holds one key set per open object, so the same key in two different objects is
    // allowed; only the first repetition is kept for the message, and returning true keeps every
    // value.
    auto callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: seen.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case json::parse_event_t::key:
                if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && duplicate.empty())
                    duplicate = parsed.get<std::string>();
                break;
            default: break;
        }
        return true;
    };
    json doc;
    try {
        doc = json::parse(text, callback);
    } catch (const json::exception& e) {
        return fail(std::string("JSON mal formado: ") + e.what());
    }
    if (!duplicate.empty()) return fail("clave duplicada `" + duplicate + "`");
    try {
        expect_object(doc, "el documento");
        AppConfig c;
        c.productName = read_text(require(doc, "productName", "el documento"), "productName");
        c.dataDirName = read_text(require(doc, "dataDirName", "el documento"), "dataDirName");
        const json& tiers = require(doc, "ollamaTiers", "el documento");
        if (!tiers.is_array()) throw ReadError{"`ollamaTiers` debe ser una lista"};
        // Tiers keep their written order, which pick_tier depends on.
        for (const auto& t : tiers) c.ollamaTiers.push_back(read_tier(t));
        if (auto it = doc.find("extraModels"); it != doc.end()) c.extraModels = read_names(*it, "extraModels");
        if (auto it = doc.find("access"); it != doc.end()) {
            expect_object(*it, "`access`");
            if (auto b = it->find("blockBelowGb"); b != it->end()) c.access.blockBelowGb = read_number(*b, "blockBelowGb");
            if (auto w = it->find("warnBelowGb"); w != it->end()) c.access.warnBelowGb = read_number(*w, "warnBelowGb");
        }
        return c;
    } catch (const ReadError& e) {
        return fail(e.text);
    }
}

// A relative HOME is placed under the start folder, e.g. HOME "me" with start folder "/s" gives
// "/s/me/Library/Application Support/<dataDirName>"; HOME "." becomes the start folder itself.
std::string app_data_dir(const ProductRun& run) {
    using platform::join_path;
    std::string home = platform::home_dir();
    if (!home.empty() && home.front() != '/' && !run.start_folder.empty())
        home = home == "." ? run.start_folder : join_path(run.start_folder, home);
    return join_path(join_path(join_path(home, "Library"), "Application Support"), run.config.dataDirName);
}

std::string ollama_dir(const ProductRun& run) { return platform::join_path(app_data_dir(run), "ollama"); }
std::string runtime_dir(const ProductRun& run) { return platform::join_path(ollama_dir(run), "runtime"); }
std::string models_dir(const ProductRun& run) { return platform::join_path(ollama_dir(run), "models"); }

// A memory size in the settings takes precedence over the measured one; dividing by 2^30 gives
// GiB, e.g. 17179869184 bytes gives 16.0.
double total_ram_gb(const ProductRun& run) {
    double bytes = run.settings.memory_bytes ? *run.settings.memory_bytes
                                             : static_cast<double>(platform::total_ram_bytes());
    return bytes / 1073741824.0;
}

std::string format_gb(double gb) {
    // Not printf: GTK's start sets the C library's locale from the
    // environment, and a Spanish one would write "6,9".
    char buf[400];
    // Fixed notation with one decimal and always a point, e.g. 6.94 gives "6.9"; a conversion
    // error gives "?".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, gb, std::chars_format::fixed, 1);
    return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

// Only quotes and backslashes are escaped, so a name a"b is written as "a\"b"; an empty list gives
// "[]".
std::string debug_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : names[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// The first tier, in list order, with a positive maxRamGb above `ram` wins; e.g. limits 8, 16, 0
// with 12 GiB pick the 16 tier, and with 20 GiB nothing matches and the last tier is used. An
// empty list gives the built-in default, whose id is already set; "auto" fills only a list tier's
// missing id, and the model name fills any missing label.
ActiveProfile pick_tier(const std::vector<Tier>& tiers, double ram) {
    ActiveProfile p;
    bool from_list = false;
    for (const auto& t : tiers) {
        if (t.maxRamGb > 0 && ram < t.maxRamGb) {
            p = t;
            from_list = true;
            break;
        }
    }
    if (!from_list && !tiers.empty()) {
        p = tiers.back();
        from_list = true;
    }
    if (!from_list) p = Tier{0, "llama3.2:3b", {}, "estandar", "Estándar"};
    if (from_list && p.id.empty()) p.id = "auto";
    if (p.label.empty()) p.label = p.model;
    return p;
}

ActiveProfile choose_profile(const ProductRun& run) {
    double ram = total_ram_gb(run);
    ActiveProfile p = pick_tier(run.config.ollamaTiers, ram);
    log_line(run, "perfil " + p.label + " (" + format_gb(ram) + " GB RAM) modelo=" + p.model +
             " extras=" + debug_list(p.extraModels));
    return p;
}

// Either override variable wins over everything; an unknown figure (zero or below) is never
// restricted. Thresholds of zero or less fall back to 7 and 13, and block is tested before warn,
// so with defaults 6.5 GiB gives "block" and 10 GiB gives "warn".
std::string access_level(const ProductRun& run, double ram) {
    if (override_allows("ORVANTA_ALLOW_LOW_RAM") || override_allows(run.product->low_ram_variable)) return "ok";
    if (ram <= 0) return "ok";
    const AccessPolicy& a = run.config.access;
    double block = a.blockBelowGb > 0 ? a.blockBelowGb : 7;
    if (ram < block) return "block";
    double warn = a.warnBelowGb > 0 ? a.warnBelowGb : 13;
    if (ram < warn) return "warn";
    return "ok";
}

std::string active_profile_json(const ActiveProfile& profile, const std::string& access, double ram_gb) {
    // A sorted object (nlohmann::json keeps its keys in order), two-space
    // indent, no line feed at the end; a memory figure that is not finite is null.
    json doc{{"access", access},
             {"extraModels", profile.extraModels},
             {"id", profile.id},
             {"label", profile.label},
             {"model", profile.model},
             {"ramGb", std::isfinite(ram_gb) ? json(ram_gb) : json(nullptr)}};
    // The replace handler substitutes invalid UTF-8 in names instead of throwing.
    return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

// Memory and access level are worked out again at write time, so the JSON follows the current
// settings and override variables.
void write_active_profile(const ProductRun& run, const ActiveProfile& profile, bool model_line_feed) {
    std::string dir = ollama_dir(run);
    platform::create_dir_all(dir);
    // A failed write stops nothing; the log says which file was not written.
    auto written = platform::replace_file(platform::join_path(dir, "active_model.txt"),
                                          profile.model + (model_line_feed ? "\n" : ""));
    if (!written) log_line(run, written.error());
    double ram = total_ram_gb(run);
    written = platform::replace_file(platform::join_path(dir, "active_profile.json"),
                                     active_profile_json(profile, access_level(run, ram), ram));
    if (!written) log_line(run, written.error());
}

}  // namespace orv::launcher
