/*
 * Installs the portable engine when nothing else serves. Each configured download source is tried
 * in turn: downloaded to a partial file, checked against the release's SHA-256 list, unpacked into
 * the runtime folder and test-run. The first executable that runs goes to start_ollama_serve.
 * install_candidate takes one source through these steps and returns the executable's path or a
 * message. publish writes phase, message and percent together, with -1 meaning no percent.
 */
#include "engine/portable.hpp"

#include <filesystem>
#include <future>
#include <system_error>

#include "engine/detect.hpp"
#include "engine/digest.hpp"
#include "engine/download.hpp"
#include "engine/serve.hpp"
#include "engine/unpack.hpp"
#include "launcher/config.hpp"
#include "launcher/status.hpp"
#include "platform/files.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;

void publish(launcher::App& app, const std::string& phase, const std::string& message, int percent) {
    launcher::change_status(app, [&](launcher::DesktopStatus& s) {
        s.phase = phase;
        s.message = message;
        s.percent = percent;
    });
}

bool remove_file_if_present(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link with the archive's name is left alone and
    // its target is never removed. A missing or unreadable path also gives false.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
    return fs::remove(path, ec);
}

// One candidate from download to a tested executable; the path or a message.
Result<std::string> install_candidate(launcher::App& app, const launcher::DownloadSource& candidate,
                                      const std::string& download_dir) {
    // Only the user agent and the run's CA file are set. There is no CA folder and no proxy, so
    // libcurl reads the process's proxy variables itself. The same client later fetches the digest
    // list.
    const DownloadClient client{download_user_agent(app.run), app.run.settings.download_ca_file};
    publish(app, "downloading", "Descargando Ollama (motor de IA portatil)...", -1);
    fs::path archive_path = fs::path(download_dir) / candidate.file_name;
    const std::string archive = archive_path.string();
    platform::create_dir_all(archive_path.parent_path().string());
    launcher::log_line(app.run, "Descargando " + candidate.url);

    // The partial file sits beside the archive, so "x.tgz" in the download folder becomes
    // "x.partial" there.
    const std::string partial = (archive_path.parent_path() / partial_name(archive_path.filename().string())).string();
    Status received = download_archive(candidate.url, partial, archive,
                                       [&](const std::string& message, int percent) {
                                           publish(app, "downloading", message, percent);
                                       },
                                       client);
    if (!received) {
        // A failed download also clears any file under the archive's final name, so nothing from a
        // broken transfer keeps that name.
        remove_file_if_present(archive);
        return fail(received.error());
    }

    // The entry list is read while the digest is computed: both passes read
    // the whole archive, and neither writes anything.
    std::future<CheckedEntries> entries;
    try {
        entries = std::async(std::launch::async, [&archive] { return check_archive_entries(archive); });
    } catch (const std::system_error&) {
        // No thread to spare: the check runs after the digest instead.
    }
    Status verified = verify_archive(candidate, archive, client);
    // The entry list is taken before `verified` is looked at, so a running check has always
    // finished before this function returns. Without a spare thread, the check runs here on the
    // same file.
    CheckedEntries entries_checked = entries.valid() ? entries.get() : check_archive_entries(archive);
    if (!verified) return fail(verified.error());

    const std::string runtime = launcher::runtime_dir(app.run);
    publish(app, "ollama", "Extrayendo Ollama...", -1);
    launcher::log_line(app.run, "Extrayendo " + archive + " -> " + runtime);
    // The unpacking gets the entries checked beforehand, a callback that copies each of its lines
    // into the run's log, and the run's unpack_room setting.
    Status unpacked = extract_into_runtime(archive, runtime, &entries_checked,
                                           [&app](const std::string& line) { launcher::log_line(app.run, line); },
                                           app.run.settings.unpack_room);
    if (!unpacked) return fail(unpacked.error());

    auto binary = find_ollama_binary(runtime);
    if (!binary) return fail("el archivo no contiene el binario ollama");
    // A binary that is found but does not run fails only this candidate, and the caller moves on
    // to the next source.
    make_executable(*binary);
    if (!binary_runs(*binary)) return fail("binario extraido no ejecuta: " + *binary);

    // The archive goes only once the executable it held has proved to run.
    std::error_code ec;
    fs::remove(archive, ec);
    return *binary;
}

}  // namespace

Status verify_archive(const launcher::DownloadSource& candidate, const std::string& archive,
                      const DownloadClient& client) {
    const std::string prefix = "verificacion SHA-256: ";
    if (candidate.digest_list_url.empty())
        return fail(prefix + "no hay lista SHA-256 publicada para " + candidate.file_name);
    auto list = fetch_small_text(candidate.digest_list_url, client);
    if (!list)
        return fail(prefix + "no se pudo obtener la lista " + candidate.digest_list_url + ": " + list.error());
    // Only the last path component of file_name is looked up, so a name given with folders still
    // matches its listed entry.
    auto expected = find_listed_sha256(list.value(), fs::path(candidate.file_name).filename().string());
    if (!expected) return fail(prefix + "la lista publicada no incluye " + candidate.file_name);
    auto actual = sha256_file(archive);
    if (!actual) return fail(prefix + "no se pudo leer " + archive + ": " + actual.error());
    if (actual.value() != *expected) {
        remove_file_if_present(archive);
        return fail(prefix + candidate.file_name + " no coincide con la lista publicada (esperado " + *expected +
                    ", recibido " + actual.value() + "); archivo eliminado");
    }
    return success();
}

std::string download_user_agent(const launcher::ProductRun& run) { return run.config.productName + "-HVN portable-ollama"; }

void install_portable_ollama(launcher::App& app, const launcher::EngineEndpoint& engine) {
    publish(app, "downloading", "Ollama no esta instalado. Descargando motor de IA portatil...", -1);
    const std::string download_dir = platform::join_path(launcher::ollama_dir(app.run), "download");
    platform::create_dir_all(download_dir);

    std::string last_error = "no hay motor portatil para esta plataforma";
    // The first source that installs ends the function. Each failure overwrites last_error, so
    // only the last source's message is logged. With no sources, the initial message is logged.
    for (const auto& candidate : app.run.settings.download_sources) {
        auto installed = install_candidate(app, candidate, download_dir);
        if (installed) {
            launcher::log_line(app.run, "Ollama portable listo: " + installed.value());
            start_ollama_serve(app, engine, installed.value(), "Iniciando el servicio de IA...");
            return;
        }
        last_error = installed.error();
    }
    launcher::log_line(app.run, "No se pudo instalar Ollama portable: " + last_error);
    publish(app, "warning", "No se pudo descargar Ollama. La app abrira sin IA.", -1);
}

}  // namespace orv::engine
