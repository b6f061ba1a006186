/*
 * Locates an engine executable inside a folder, makes it runnable, checks that it starts and that
 * the engine's HTTP API answers, and extends the service PATH.
 */
#include "engine/detect.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/ascii.hpp"
#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"

namespace orv::engine {
namespace fs = std::filesystem;

bool ollama_api_ok(const launcher::EngineEndpoint& engine) {
    platform::HttpOptions o;
    o.total_timeout_ms = 3000;
    auto r = platform::http_get(engine.url() + "/api/tags", o);
    // Any transport failure, a timeout or a status other than 200 counts as not available.
    return r.ok() && r.value().status == 200;
}

bool is_ollama_file(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes; the name comparison ignores
    // case.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ascii_lower(fs::path(path).filename().string()) == "ollama";
}

std::optional<std::string> find_ollama_recursive(const std::string& folder, std::uint8_t depth) {
    // Depth 0 searches nothing, and each call spends one level.
    if (depth == 0) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    // Every file of this folder is tried before any sub-folder is entered.
    std::vector<std::string> subfolders;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        // A failing step ends this folder's listing, but the sub-folders gathered so far are still
        // searched.
        if (ec) break;
        std::string p = it->path().string();
        if (is_ollama_file(p)) return p;
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subfolders.push_back(p);
    }
    for (const auto& sub : subfolders) {
        if (auto found = find_ollama_recursive(sub, static_cast<std::uint8_t>(depth - 1))) return found;
    }
    return std::nullopt;
}

std::optional<std::string> find_ollama_binary(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    for (const char* rel : {"ollama", "bin/ollama", "Ollama/ollama"}) {
        std::string p = (fs::path(folder) / rel).string();
        if (is_ollama_file(p)) return p;
    }
    // Depth 5 covers the folder itself and four levels of sub-folders below it.
    return find_ollama_recursive(folder, 5);
}

// Existing mode bits are kept. The owner gains read, write and execute, and group and others gain
// read and execute.
void make_executable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    ::chmod(path.c_str(), (st.st_mode & 07777) | 0755);
}

bool binary_runs(const std::string& path) {
    platform::SpawnOptions o;
    o.argv = {path, "--version"};
    o.service = true;
    o.null_stdio = true;
    auto child = platform::spawn_process(o);
    if (!child.ok()) return false;
    int status = platform::wait_child(child.value().pid);
    // Only a normal exit with code 0 counts; a failed wait or a death by signal means the binary
    // does not run.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void prepend_to_path(const std::string& folder) { platform::env_prepend_service_path(folder); }

}  // namespace orv::engine
