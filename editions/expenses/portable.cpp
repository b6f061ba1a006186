#include "editions/expenses/portable.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "editions/expenses/bootstrap.hpp"
#include "editions/expenses/unpack.hpp"
#include "engine/detect.hpp"
#include "engine/download.hpp"
#include "engine/portable.hpp"
#include "engine/tool_bounds.hpp"
#include "launcher/process_stops.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace orv::expenses {

using platform::os_error_text;

namespace {

using namespace std::chrono_literals;

enum class Fetched { Whole, Stopped };

// Runs `curl` until it ends, looking every 400 ms whether shutdown has begun
// (a download may take hours): then `curl` is killed and its file deleted.
// While it runs it is listed among the stops, so a shutdown waits for that
// before the launcher ends. A `curl` that outlives its own time limit is
// stopped at the transfer's bound. The error is the downloader's failure.
Result<Fetched> fetch_with_curl(launcher::App& app, const std::string& url, const std::string& part) {
    if (launcher::shutdown_begun(app)) return Fetched::Stopped;
    platform::SpawnOptions o;
    o.argv = curl_arguments(url, part);
    o.extra_env = engine::system_curl_env(app.run.settings.download_ca_file);
    o.null_stdio = true;
    // A group of its own, so that it ends with the launcher however the
    // launcher ends (platform/guardian.hpp).
    o.new_process_group = true;
    auto curl = platform::spawn_process(o);
    if (!curl) return fail("no se pudo ejecutar curl: " + curl.error());
    const launcher::PendingStop download{"curl", curl->pid, std::nullopt};
    launcher::add_pending_stop(app, download);
    const auto until = std::chrono::steady_clock::now() + engine::kTransferToolBound;

    std::optional<int> status;
    while (!(status = platform::try_wait_child(curl->pid))) {
        if (std::chrono::steady_clock::now() >= until) {
            platform::stop_overdue(curl->pid);
            ::unlink(part.c_str());
            launcher::remove_pending_stop(app, download);
            return fail(platform::overdue_text("curl", engine::kTransferToolBound));
        }
        if (launcher::shutdown_begun(app)) {
            // The file goes first: the stop counts as over once curl is dead.
            ::unlink(part.c_str());
            ::kill(curl->pid, SIGKILL);
            platform::wait_child(curl->pid);
            ::unlink(part.c_str());
            launcher::remove_pending_stop(app, download);
            return Fetched::Stopped;
        }
        app.run.settings.pacing.pause(400ms);
    }
    launcher::remove_pending_stop(app, download);
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return fail("curl termino con " + platform::describe_exit(*status));

    struct stat st {};
    if (::stat(part.c_str(), &st) != 0) return fail(part + " no fue creado: " + os_error_text(errno));
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return fail(part + " quedo vacio");
    return Fetched::Whole;
}

// Puts the finished download in the archive's place, replacing a file left
// there by an earlier run.
Status place_archive(const std::string& part, const std::string& archive) {
    struct stat st {};
    if (::lstat(archive.c_str(), &st) == 0 && ::unlink(archive.c_str()) != 0)
        return fail("No se pudo reemplazar " + archive + ": " + os_error_text(errno));
    if (std::rename(part.c_str(), archive.c_str()) != 0) return fail("rename: " + os_error_text(errno));
    return success();
}

// The digest list is trusted and reached like the archive that `curl` fetched.
engine::DownloadClient digest_client(const launcher::ProductRun& run, const launcher::DownloadSource& source) {
    return engine::system_curl_client(engine::download_user_agent(run), run.settings.download_ca_file,
                                      source.digest_list_url, platform::env_get);
}

}  // namespace

std::string part_path(const std::string& archive_path) {
    return std::filesystem::path(archive_path).replace_extension("part").string();
}

std::vector<std::string> curl_arguments(const std::string& url, const std::string& part) {
    return {"curl",
            "--fail", "--location", "--silent", "--show-error",
            "--proto", "=https", "--proto-redir", "=https",
            "--connect-timeout", "30", "--max-time", "21600",
            "--retry", "2", "--retry-delay", "2",
            "--output", part, url};
}

Result<std::optional<std::string>> install_portable_engine(launcher::App& app, const std::string& data_dir) {
    const std::string destination = platform::join_path(data_dir, "ollama");
    const std::string download_dir = platform::join_path(destination, "download");
    if (!platform::create_dir_all(download_dir))
        return fail("No se pudo crear " + download_dir + ": " + os_error_text(errno));

    std::optional<std::string> archive;
    std::string last_failure = "no hay motor portatil para esta plataforma";
    for (const auto& source : app.run.settings.download_sources) {
        set_status(app, "download", -1, "Descargando Ollama (copia portable)...");
        const std::string path = platform::join_path(download_dir, source.file_name);
        const std::string part = part_path(path);
        ::unlink(part.c_str());
        set_status(app, "download", -1, "Descargando Ollama con curl...");

        auto fetched = fetch_with_curl(app, source.url, part);
        std::string failure;
        if (!fetched) {
            ::unlink(part.c_str());
            failure = "fallaron los descargadores del sistema: " + fetched.error();
        } else if (fetched.value() == Fetched::Stopped) {
            return std::optional<std::string>();
        } else if (Status placed = place_archive(part, path); !placed) {
            failure = placed.error();
        } else if (Status verified = engine::verify_archive(source, path, digest_client(app.run, source)); !verified) {
            // Nothing unverified is kept to be unpacked by a later run.
            ::unlink(path.c_str());
            failure = verified.error();
        } else {
            archive = path;
            break;
        }
        last_failure = source.url + ": " + failure;
    }
    if (!archive) return fail("No se pudo descargar Ollama (" + last_failure + ")");

    set_status(app, "extract", 0, "Extrayendo Ollama...");
    if (!platform::create_dir_all(destination)) return fail(os_error_text(errno));
    Status unpacked = extract_ollama_archive(
        *archive, destination,
        [&app](int percent, const std::string& message) { set_status(app, "extract", percent, message); },
        [&app](const std::string& line) { launcher::log_line(app.run, line); }, app.run.settings.unpack_room);
    if (!unpacked) return fail(unpacked.error());
    ::unlink(archive->c_str());

    auto executable = extracted_binary_or_error(find_ollama_binary(data_dir), destination);
    if (!executable) return fail(executable.error());
    engine::make_executable(executable.value());
    return std::optional<std::string>(executable.value());
}

}  // namespace orv::expenses
