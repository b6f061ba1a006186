#include "editions/brand/download.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/ascii.hpp"
#include "core/utf8_text.hpp"
#include "editions/brand/bootstrap.hpp"
#include "editions/brand/serve.hpp"
#include "engine/detect.hpp"
#include "engine/disk_room.hpp"
#include "engine/download.hpp"
#include "engine/portable.hpp"
#include "engine/tool_bounds.hpp"
#include "engine/unfinished.hpp"
#include "engine/unpack.hpp"
#include "engine/unpacked_copy.hpp"
#include "launcher/config.hpp"
#include "launcher/status.hpp"
#include "platform/env.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace orv::brand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::log_line;
using platform::os_error_text;

// The size probe limits itself to 20 s ("--max-time 20"); a probe that does
// not end on its own limit is stopped a little after it.
constexpr std::chrono::milliseconds kSizeProbeBound = 30s;

void remove_quietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::uint64_t size_or_zero(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// ---- the download's tools: each is recorded while it runs, so that shutdown
// can kill it; it is reaped and forgotten under the same lock.

Result<platform::Child> start_tool(BrandApp& app, const platform::SpawnOptions& options) {
    // Each tool leads a group of its own, so that it (and tar's own zstd)
    // ends with the launcher however the launcher ends
    // (platform/guardian.hpp).
    platform::SpawnOptions grouped = options;
    grouped.new_process_group = true;
    std::lock_guard g(app.tools.lock);
    if (shutdown_begun(app)) return fail("cierre en curso");
    auto child = platform::spawn_process(grouped);
    if (child) app.tools.value.insert(child->pid);
    return child;
}

// A tool past its bound: forgotten by shutdown's kill first, then stopped
// with what it started and reaped.
void stop_overdue_tool(BrandApp& app, pid_t pid) {
    {
        std::lock_guard g(app.tools.lock);
        app.tools.value.erase(pid);
    }
    platform::stop_overdue(pid);
}

// Waits for the tool to end, at most `bound` from now when one is given.
Result<int> wait_tool(BrandApp& app, pid_t pid, std::optional<std::chrono::milliseconds> bound = std::nullopt,
                      std::string_view name = {}) {
    Status ended = success();
    if (!bound) {
        ended = platform::wait_child_ended(pid);
    } else if (!platform::wait_child_ended_until(pid, std::chrono::steady_clock::now() + *bound)) {
        stop_overdue_tool(app, pid);
        return fail(platform::overdue_text(name, *bound));
    }
    std::lock_guard g(app.tools.lock);
    app.tools.value.erase(pid);
    if (!ended) return fail(ended.error());
    int status = platform::wait_child(pid);
    if (status == -1) return fail(std::strerror(ECHILD));
    return status;
}

Result<std::optional<int>> poll_tool(BrandApp& app, pid_t pid) {
    std::lock_guard g(app.tools.lock);
    std::optional<int> ended = platform::try_wait_child(pid);
    if (ended && *ended == -1) {
        const int err = errno;
        app.tools.value.erase(pid);
        return fail(std::strerror(err));
    }
    if (ended) app.tools.value.erase(pid);
    return ended;
}

// `curl -sI -L`: the total of the last response that gives one, else none.
std::optional<std::uint64_t> probe_size(BrandApp& app, const std::string& url) {
    platform::SpawnOptions o;
    o.argv = {"curl", "-sI", "-L", "--max-time", "20", url};
    o.extra_env = engine::system_curl_env(app.run.settings.download_ca_file);
    o.pipe_stdout = true;
    o.null_stdio = true;
    const auto until = std::chrono::steady_clock::now() + kSizeProbeBound;
    auto child = start_tool(app, o);
    if (!child) return std::nullopt;
    platform::CommandOutput headers;
    if (!platform::read_child_output(child.value(), headers, until)) {
        stop_overdue_tool(app, child->pid);
        return std::nullopt;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto status = wait_tool(app, child->pid, std::max(left, std::chrono::milliseconds(0)), "curl");
    if (!status || !exited_zero(status.value())) return std::nullopt;
    return probed_total(headers.out);
}

enum class Fetch { Done, Failed, Stopped };

// Steps from the cache folder to a verified archive at `archive`.
Fetch fetch_candidate(BrandApp& app, const launcher::DownloadSource& source, const std::string& archive,
                      std::string& message) {
    const launcher::ProductRun& run = app.run;
    const fs::path archive_path(archive);
    std::error_code ec;
    fs::create_directories(archive_path.parent_path(), ec);
    if (ec) {
        message = "no se pudo crear " + archive_path.parent_path().string() + ": " + os_error_text(ec);
        return Fetch::Failed;
    }
    const std::string partial = fs::path(archive_path).replace_extension("partial").string();
    remove_quietly(partial);

    const std::optional<std::uint64_t> total = probe_size(app, source.url);
    if (shutdown_begun(app)) return Fetch::Stopped;
    report_download_progress(app, 0, total);

    platform::SpawnOptions o;
    o.argv = {"curl", "-fL", "--retry", "3", "--retry-delay", "2", "--connect-timeout", "30", "-o", partial, source.url};
    o.extra_env = engine::system_curl_env(run.settings.download_ca_file);
    o.null_stdio = true;
    auto curl = start_tool(app, o);
    if (!curl) {
        if (shutdown_begun(app)) return Fetch::Stopped;
        message = "no se pudo ejecutar curl para descargar Ollama: " + curl.error();
        return Fetch::Failed;
    }
    const auto until = std::chrono::steady_clock::now() + engine::kTransferToolBound;
    int status = 0;
    for (;;) {
        if (std::chrono::steady_clock::now() >= until) {
            stop_overdue_tool(app, curl->pid);
            remove_quietly(partial);
            if (shutdown_begun(app)) return Fetch::Stopped;
            message = platform::overdue_text("curl", engine::kTransferToolBound);
            return Fetch::Failed;
        }
        auto polled = poll_tool(app, curl->pid);
        if (!polled) {
            ::kill(curl->pid, SIGKILL);
            message = "error esperando la descarga de Ollama: " + polled.error();
            return Fetch::Failed;
        }
        if (polled->has_value()) {
            status = *polled.value();
            break;
        }
        report_download_progress(app, size_or_zero(partial), total);
        run.settings.pacing.pause(400ms);
    }
    if (shutdown_begun(app)) {
        remove_quietly(partial);
        return Fetch::Stopped;
    }
    if (!exited_zero(status)) {
        remove_quietly(partial);
        message = "curl no pudo descargar Ollama (" + platform::describe_exit(status) + ") desde " + source.url;
        return Fetch::Failed;
    }
    const std::uint64_t received = size_or_zero(partial);
    report_download_progress(app, received, total ? total : std::optional<std::uint64_t>(received));
    if (received == 0) {
        remove_quietly(partial);
        message = "la descarga de Ollama llegó vacía";
        return Fetch::Failed;
    }
    remove_quietly(archive);
    fs::rename(partial, archive, ec);
    if (ec) {
        message = "no se pudo finalizar la descarga: " + os_error_text(ec);
        return Fetch::Failed;
    }

    // Nothing downloaded is unpacked or run unless the release's own digest
    // list vouches for it.
    const engine::DownloadClient client =
        engine::system_curl_client(kEngineUserAgent, run.settings.download_ca_file, source.digest_list_url,
                                   platform::env_get);
    Status verified = engine::verify_archive(source, archive, client);
    if (shutdown_begun(app)) return Fetch::Stopped;
    if (!verified) {
        remove_quietly(archive);
        message = verified.error();
        return Fetch::Failed;
    }
    return Fetch::Done;
}

bool skipped(const std::string& file_name) {
    const std::string lower = ascii_lower(file_name);
    return lower.find("setup") != std::string::npos || lower.ends_with(".msi");
}

// The command lines of the unpacking, into `folder`.
std::vector<std::string> tar_args(const std::string& archive, const std::string& folder) {
    return {"tar", "-xf", archive, "--no-same-owner", "--no-same-permissions", "-C", folder};
}

// `tar -xf` of the archive; true when it ran and exited 0.
bool unpack_with_tar(BrandApp& app, const std::string& archive, const std::string& folder) {
    platform::SpawnOptions tar;
    tar.argv = tar_args(archive, folder);
    auto child = start_tool(app, tar);
    if (!child) return false;
    auto status = wait_tool(app, child->pid, engine::kUnpackToolBound, "tar");
    return status && exited_zero(status.value());
}

// `zstd -d -c` piped into `tar -xf -`; true only when both ran and exited 0:
// a zstd that stops at a damaged frame after tar has taken what came before
// fails the unpacking too.
bool unpack_through_zstd(BrandApp& app, const std::string& archive, const std::string& folder) {
    platform::SpawnOptions zstd;
    zstd.argv = {"zstd", "-d", "-c", archive};
    zstd.pipe_stdout = true;
    auto decompress = start_tool(app, zstd);
    if (!decompress) return false;
    platform::SpawnOptions untar;
    untar.argv = tar_args("-", folder);
    untar.stdin_fd = decompress->stdout_fd;
    auto unpack = start_tool(app, untar);
    // The pipe's read end is the second tar's alone: without it, zstd ends on
    // a broken pipe instead of blocking.
    platform::close_fd(decompress->stdout_fd);
    bool unpacked = false;
    if (unpack) {
        auto status = wait_tool(app, unpack->pid, engine::kUnpackToolBound, "tar");
        unpacked = status && exited_zero(status.value());
    }
    auto decompressed = wait_tool(app, decompress->pid, engine::kUnpackToolBound, "zstd");
    return unpacked && decompressed && exited_zero(decompressed.value());
}

}  // namespace

std::optional<std::string> find_ollama_binary(const std::string& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return std::nullopt;
    for (const char* rel : {"bin/ollama", "ollama", "ollama/bin/ollama", "ollama/ollama"}) {
        const std::string p = (fs::path(root) / rel).string();
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
    }
    return find_ollama_recursive(root, 0);
}

std::optional<std::string> find_ollama_recursive(const std::string& folder, std::uint8_t depth) {
    if (depth > 4) return std::nullopt;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> folders;
    std::optional<std::string> found;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = (fs::path(folder) / name).string();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) && name == "ollama") {
            found = path;
            break;
        }
        if (S_ISDIR(st.st_mode) && name != "logs" && name != "cache" && name != "models") folders.push_back(path);
    }
    ::closedir(dir);
    if (found) return found;
    for (const auto& sub : folders)
        if (auto hit = find_ollama_recursive(sub, static_cast<std::uint8_t>(depth + 1))) return hit;
    return std::nullopt;
}

std::optional<std::uint64_t> probed_total(std::string_view headers) {
    const std::string text = utf8_lossy(headers);
    std::optional<std::uint64_t> total;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        static constexpr std::string_view kName = "content-length:";
        if (line.size() < kName.size() || ascii_lower(line.substr(0, kName.size())) != kName) continue;
        std::string_view value = line.substr(kName.size());
        value = value.substr(0, value.find(':'));
        value = trim_unicode_space(value);
        if (!value.empty() && value.front() == '+') value.remove_prefix(1);
        if (value.empty() || value.front() < '0' || value.front() > '9') continue;
        std::uint64_t n = 0;
        auto [stop, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && stop == value.data() + value.size()) total = n;
    }
    return total;
}

void report_download_progress(BrandApp& app, std::uint64_t received, std::optional<std::uint64_t> total) {
    std::string message;
    int percent = -1;
    if (total && *total > 0) {
        // Wide arithmetic: sizes near the 64-bit limit must not wrap.
        const unsigned __int128 done = std::min(received, *total);
        percent = static_cast<int>(done * 100 / *total);
        message = "Descargando Ollama — " + std::to_string(percent) + "%";
    } else {
        message = "Descargando Ollama (" + std::to_string(received) + " bytes)…";
    }
    publish_step(app, "download-engine", message, percent);
}

Status unpack_engine_archive(BrandApp& app, const std::string& archive, const std::string& destination) {
    publish_step(app, "extract", "Extrayendo Ollama…", -1);
    log_line(app.run, "Extrayendo " + archive + " en " + destination);
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail("no se pudo crear " + destination + ": " + os_error_text(ec));

    // tar is trusted with the bytes, not with where they go; and the folder
    // also holds the launcher's own files, which no entry may reach.
    const engine::CopyPlace place = engine::beside_launcher_files(destination);
    const bool accents = launcher::writes_accents(app.run);
    engine::CheckedEntries safe = engine::check_archive_entries(archive, {place.reserved}, accents);
    if (!safe) {
        remove_quietly(archive);
        return fail(safe.error());
    }
    // An archive too large for this disk is sound: it stays in the cache, for
    // a start after the user has made room.
    if (Status fits = engine::check_disk_room(destination, safe.value().declared, app.run.settings.unpack_room, accents);
        !fits)
        return fits;
    // tar writes into a fresh folder of its own, never beside the launcher's
    // files; the copy lands only once it has passed the check on disk.
    auto unpacking = engine::begin_unpacking(place, *app.run.product, find_ollama_binary);
    if (!unpacking) return fail(unpacking.error());
    bool unpacked = unpack_with_tar(app, archive, unpacking->staging);
    const std::string name = fs::path(archive).filename().string();
    if (!unpacked && is_valid_utf8(name) && ascii_lower(name).ends_with(".zst")) {
        // The fallback never builds on what the first pass left (a pass that
        // failed may have written what makes a second one over it succeed):
        // it unpacks into a fresh, empty staging folder of its own.
        engine::abandon_unpacking(unpacking->staging);
        unpacking = engine::begin_unpacking(place, *app.run.product, find_ollama_binary);
        if (!unpacking) return fail(unpacking.error());
        unpacked = unpack_through_zstd(app, archive, unpacking->staging);
    }
    const std::string& staging = unpacking->staging;
    if (!unpacked) {
        engine::abandon_unpacking(staging);
        return fail("no se pudo extraer " + archive + ", (tar/zstd no disponibles o archivo dañado)");
    }
    // A copy that fails the check goes as a refused archive does.
    const auto log = [&app](const std::string& line) { log_line(app.run, line); };
    if (Status sound = engine::settle_unpacked_copy(place, staging, safe.value().declared.file_bytes(), log, accents);
        !sound) {
        remove_quietly(archive);
        return sound;
    }
    return engine::finish_unpacking(place, unpacking.value(), find_ollama_binary, *app.run.product);
}

DownloadEnd download_portable_engine(BrandApp& app) {
    const launcher::ProductRun& run = app.run;
    const std::string destination = launcher::ollama_dir(run);
    std::string remembered = "no se encontró un archivo portable de Ollama";

    for (const auto& source : run.settings.download_sources) {
        log_line(run, "Probando archivo portable " + source.url);
        if (skipped(source.file_name)) continue;
        publish_step(app, "download-engine", "Descargando Ollama (" + source.file_name + ")…", 0);

        const std::string archive = (fs::path(destination) / "cache" / source.file_name).string();
        std::string message;
        const Fetch fetched = fetch_candidate(app, source, archive, message);
        if (fetched == Fetch::Stopped) return DownloadEnd::Stopped;
        if (fetched == Fetch::Failed) {
            log_line(run, "Descarga fallida (" + source.url + "): " + message);
            remembered = message;
            continue;
        }

        Status unpacked = unpack_engine_archive(app, archive, destination);
        if (shutdown_begun(app)) return DownloadEnd::Stopped;
        if (!unpacked) {
            log_line(run, "Extracción fallida: " + unpacked.error());
            remembered = unpacked.error();
            continue;
        }
        auto binary = find_ollama_binary(destination);
        if (!binary) {
            remembered = "el archivo de Ollama no contenía el binario esperado";
            continue;
        }
        engine::make_executable(*binary);
        log_line(run, "Binario portable listo: " + *binary);
        return start_ollama_serve(app, *binary, true) ? DownloadEnd::Answered : DownloadEnd::NotAnswered;
    }

    log_line(run, "No se pudo obtener Ollama portable: " + remembered);
    publish_step(app, "warning",
            "No se pudo preparar Ollama (" + remembered + "). La app abrirá; la IA quedará desconectada.", -1);
    return DownloadEnd::Failed;
}

}  // namespace orv::brand
