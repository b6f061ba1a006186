#include "engine/unfinished.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "launcher/status.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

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

std::string cause_of(const std::error_code& ec, const launcher::Product& product) {
    return platform::os_cause(ec.value(), product.accents);
}

std::string not_removed(const std::string& path, const std::error_code& ec, const launcher::Product& product) {
    return "no se pudo eliminar " + path + ": " + cause_of(ec, product);
}

// The names a record lists; none when it is not a regular file that can be
// read (it is never followed, and a FIFO is never waited on).
std::optional<std::vector<std::string>> listed_names(const std::string& record) {
    auto content = platform::read_regular_file(record);
    if (!content) return std::nullopt;
    // Names are kept apart by NUL, the one byte no file name holds.
    const std::string& text = content.value().bytes;
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\0', pos);
        if (end == std::string::npos) end = text.size();
        names.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return names;
}

// Every name in `folder`, for a record that names nothing we can trust.
Result<std::vector<std::string>> all_names(const std::string& folder, const launcher::Product& product) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) return fail("no se pudo leer la carpeta " + folder + ": " + cause_of(ec, product));
    return names;
}

}  // namespace

Status begin_unpacking(const std::string& folder, const std::vector<std::string>& names,
                       const std::vector<std::string>& reserved, const launcher::Product& product) {
    auto cleared = clear_unfinished_unpacking(folder, reserved, product);
    if (!cleared) return fail(cleared.error());
    std::string text;
    for (const auto& n : names) {
        text += n;
        text.push_back('\0');
    }
    // Whatever appeared at the record's place since is replaced, never written through.
    return platform::replace_file(record_path(folder), text);
}

Status finish_unpacking(const std::string& folder) {
    std::error_code ec;
    fs::remove(record_path(folder), ec);
    if (ec) return fail("no se pudo eliminar " + record_path(folder) + ": " + ec.message());
    return success();
}

Result<bool> clear_unfinished_unpacking(const std::string& folder, const std::vector<std::string>& reserved,
                                        const launcher::Product& product) {
    const std::string record = record_path(folder);
    std::error_code ec;
    const fs::file_status found = fs::symlink_status(record, ec);
    if (found.type() == fs::file_type::not_found) return false;
    if (ec) return fail("no se pudo leer " + record + ": " + cause_of(ec, product));

    std::optional<std::vector<std::string>> names = listed_names(record);
    if (!names) {
        // A link, a folder, a FIFO or a file that cannot be read at the
        // record's place: which names the copy holds is unknown, so the
        // whole folder but the launcher's own files is the copy.
        auto everything = all_names(folder, product);
        if (!everything) return fail(everything.error());
        names = std::move(everything.value());
    }
    for (const auto& name : *names) {
        if (!removable(name, reserved)) continue;
        const std::string path = platform::join_path(folder, name);
        // Links are removed as links, inside a folder too.
        fs::remove_all(path, ec);
        if (ec) return fail(not_removed(path, ec, product));
    }
    // The record goes last: a removal cut short is taken up again next
    // time. Whatever it is, it is removed as it is.
    fs::remove_all(record, ec);
    if (ec) return fail(not_removed(record, ec, product));
    return true;
}

std::vector<std::string> launcher_files_in_ollama_dir() {
    return {"owned.pid", "active_profile.json", "active_model.txt", "models", "download", "cache"};
}

bool clear_unfinished_copy(const launcher::ProductRun& run, const std::string& folder,
                           const std::vector<std::string>& reserved) {
    auto cleared = clear_unfinished_unpacking(folder, reserved, *run.product);
    if (!cleared) {
        launcher::log_line(run, "No se pudo eliminar la copia incompleta de Ollama: " + cleared.error());
        return false;
    }
    if (cleared.value()) launcher::log_line(run, "Extraccion de Ollama sin terminar; copia incompleta eliminada");
    return true;
}

}  // namespace orv::engine
