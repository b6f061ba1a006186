#include "engine/unfinished.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "launcher/status.hpp"
#include "platform/files.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;

std::string record_path(const std::string& folder) { return platform::join_path(folder, kUnpackingRecord); }

// A name the record may make us remove: one component, not the launcher's.
bool removable(const std::string& name, const std::vector<std::string>& reserved) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
    if (name == kUnpackingRecord) return false;
    return std::find(reserved.begin(), reserved.end(), name) == reserved.end();
}

}  // namespace

Status begin_unpacking(const std::string& folder, const std::vector<std::string>& names,
                       const std::vector<std::string>& reserved) {
    auto cleared = clear_unfinished_unpacking(folder, reserved);
    if (!cleared) return fail(cleared.error());
    // Names are kept apart by NUL, the one byte no file name holds.
    std::string text;
    for (const auto& n : names) {
        text += n;
        text.push_back('\0');
    }
    return platform::replace_file(record_path(folder), text);
}

Status finish_unpacking(const std::string& folder) {
    std::error_code ec;
    fs::remove(record_path(folder), ec);
    if (ec) return fail("no se pudo eliminar " + record_path(folder) + ": " + ec.message());
    return success();
}

Result<bool> clear_unfinished_unpacking(const std::string& folder, const std::vector<std::string>& reserved) {
    const std::string record = record_path(folder);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(record, ec))) return false;
    auto content = platform::read_regular_file(record);
    if (!content) return fail(content.error());
    const std::string& text = content.value().bytes;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\0', pos);
        if (end == std::string::npos) end = text.size();
        const std::string name = text.substr(pos, end - pos);
        pos = end + 1;
        if (!removable(name, reserved)) continue;
        const std::string path = platform::join_path(folder, name);
        fs::remove_all(path, ec);
        if (ec) return fail("no se pudo eliminar " + path + ": " + ec.message());
    }
    // The record goes last: a removal cut short is taken up again next time.
    fs::remove(record, ec);
    if (ec) return fail("no se pudo eliminar " + record + ": " + ec.message());
    return true;
}

std::vector<std::string> launcher_files_in_ollama_dir() {
    return {"owned.pid", "active_profile.json", "active_model.txt", "models", "download", "cache"};
}

bool clear_unfinished_copy(const launcher::ProductRun& run, const std::string& folder,
                           const std::vector<std::string>& reserved) {
    auto cleared = clear_unfinished_unpacking(folder, reserved);
    if (!cleared) {
        launcher::log_line(run, "No se pudo eliminar la copia incompleta de Ollama: " + cleared.error());
        return false;
    }
    if (cleared.value()) launcher::log_line(run, "Extraccion de Ollama sin terminar; copia incompleta eliminada");
    return true;
}

}  // namespace orv::engine
