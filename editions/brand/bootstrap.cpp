/*
 * Runs the engine bootstrap on its own thread: a memory gate that can block the app, a probe of
 * the engine's API, a check of the pid kept in owned.pid, then start attempts, model fetches and
 * the final status. check_ownership decides whether an answering engine is used, adopted or left
 * alone, or whether a start is needed; start_sequence then tries the portable copy, the engine on
 * PATH, the portable copy again and finally a download. register_owned_ollama records the engine
 * this run owns both in owned.pid and in app.ollama under its lock. Between long steps the thread
 * checks shutdown_begun and returns at once when it reads true.
 */
#include "editions/brand/bootstrap.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <mutex>

#include "core/utf8_text.hpp"
#include "editions/brand/download.hpp"
#include "editions/brand/processes.hpp"
#include "editions/brand/serve.hpp"
#include "editions/brand/setup.hpp"
#include "engine/detect.hpp"
#include "engine/unfinished.hpp"
#include "launcher/config.hpp"
#include "launcher/engine_endpoint.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/setup.hpp"
#include "launcher/status.hpp"
#include "platform/files.hpp"

namespace orv::brand {
namespace {

using launcher::log_line;

// How the ownership check leaves the engine.
enum class Ownership { Usable, StartNeeded };

// Cases: no record and an answering API gives a system engine, used but never owned. An answering
// API with the recorded pid naming the engine is adopted. An answering API with the pid naming
// something else drops the record. No answer with our engine still alive kills it before a fresh
// start.
Ownership check_ownership(BrandApp& app, bool api, const std::optional<OwnedPidFile>& owned) {
    const launcher::ProductRun& run = app.run;
    if (!owned) {
        if (api)
            log_line(run, "Ollama de sistema ya escuchaba en " + std::to_string(launcher::kDefaultEnginePort) +
                              "; no se detendrá al salir.");
        return api ? Ownership::Usable : Ownership::StartNeeded;
    }
    const std::uint32_t pid = owned->pid;
    const EngineCheck checked = engine_named_at(run, pid, owned->written);
    const bool engine = checked == EngineCheck::Engine;
    if (checked == EngineCheck::Unknown) say_left_unchecked(run, pid);
    // Perhaps an engine of an earlier run: it is used, never stopped, and its
    // record kept for the next start to check again.
    if (api && checked == EngineCheck::Unknown) return Ownership::Usable;
    // Adoption writes owned.pid afresh and stores the engine in app.ollama, where shutdown will
    // find it.
    if (api && engine) {
        log_line(run, "Reutilizando Ollama portable ya en ejecución (PID " + std::to_string(pid) + ").");
        register_owned_ollama(app, OwnedOllama{OwnedOllama::Kind::Adopted, static_cast<pid_t>(pid)});
        return Ownership::Usable;
    }
    if (api) {
        remove_owned_pid(run);
        log_line(run, "Ollama de sistema ya escuchaba en " + std::to_string(launcher::kDefaultEnginePort) +
                          "; no se tomará posesión.");
        return Ownership::Usable;
    }
    // Killed so that the restart does not leave two engines competing for the fixed port.
    if (engine) {
        log_line(run, "PID propio " + std::to_string(pid) + " sigue vivo pero la API no responde; se reinicia.");
        kill_pid(pid, run.settings.pacing);
    }
    remove_owned_pid(run);
    return Ownership::StartNeeded;
}

// Clears away a copy whose unpacking was cut short, before the search could
// find and start it; false when it could not be removed (no copy is reused).
bool clear_unfinished_copy(BrandApp& app, const std::string& folder) {
    // A value of true means an unfinished copy was found and removed; only that case is logged.
    auto cleared = engine::clear_unfinished_unpacking(engine::beside_launcher_files(folder), *app.run.product);
    if (!cleared) {
        log_line(app.run, "No se pudo eliminar la copia incompleta de Ollama: " + cleared.error());
        return false;
    }
    if (cleared.value()) log_line(app.run, "Extracción de Ollama sin terminar; copia incompleta eliminada.");
    return true;
}

// The start attempts in order; true when an engine answers (go on with the
// models), false for the final step.
bool start_sequence(BrandApp& app) {
    const launcher::ProductRun& run = app.run;
    const std::string folder = launcher::ollama_dir(run);
    // When the cleanup failed, both portable searches are skipped, so only PATH or a download
    // remain.
    const bool reusable = clear_unfinished_copy(app, folder);

    // The third argument is true for a portable binary and false for the one on PATH.
    if (auto portable = reusable ? find_ollama_binary(folder) : std::nullopt) {
        engine::make_executable(*portable);
        if (start_ollama_serve(app, *portable, true)) return true;
    }
    // Checked between attempts so that no engine is started once shutdown has begun.
    if (shutdown_begun(app)) return false;

    if (engine::binary_runs("ollama")) {
        log_line(run, "Ollama está en PATH; se arranca sin instalador MSI.");
        if (start_ollama_serve(app, "ollama", false)) return true;
    }
    if (shutdown_begun(app)) return false;

    // A copy found on this second search is started and its result is final; only when none is
    // found does the download run.
    if (auto portable = reusable ? find_ollama_binary(folder) : std::nullopt) {
        engine::make_executable(*portable);
        log_line(run, "Binario portable reutilizado: " + *portable);
        return start_ollama_serve(app, *portable, true);
    }
    // Stopped, NotAnswered and Failed all give false, so no models are fetched.
    return download_portable_engine(app) == DownloadEnd::Answered;
}

void ensure_models(BrandApp& app, const platform::HttpOptions& agent) {
    const launcher::ProductRun& run = app.run;
    log_line(run, "Servicio Ollama disponible (API HTTP).");
    // Memory is measured anew: the profile may differ from the first choice.
    launcher::ActiveProfile profile = launcher::choose_profile(run);
    // The profile is written only after its main model is ensured; the extras follow, each one
    // skipped once shutdown begins.
    ensure_model(app, agent, profile.model);
    launcher::write_active_profile(run, profile);
    log_line(run, "Modelo activo (RAM): " + profile.model + " extras=" + launcher::debug_list(profile.extraModels));
    for (const auto& extra : profile.extraModels) {
        if (shutdown_begun(app)) return;
        ensure_model(app, agent, extra);
    }
}

void finish(BrandApp& app, std::uint16_t backend_port) {
    // Waits for backend health only when the splash cannot continue yet; the phase becomes "ready"
    // only when continuing is allowed and a backend URL is known.
    if (!current_status(app).can_continue && wait_backend_health(app.run, backend_port, 600))
        mark_backend_ready(app, backend_port);
    change_status(app, [](SplashStatus& s) {
        s.ollama_done = true;
        if (s.can_continue && s.backend_url) s.phase = "ready";
    });
}

}  // namespace

platform::HttpOptions ollama_http_agent() {
    platform::HttpOptions o;
    o.user_agent = kEngineUserAgent;
    o.connect_timeout_ms = 30'000;
    o.read_timeout_ms = 180'000;
    o.write_timeout_ms = 60'000;
    return o;
}

// The 3 s total is set on a copy, so the caller's agent keeps its unlimited total.
bool ollama_api_ok(const platform::HttpOptions& agent) {
    platform::HttpOptions o = agent;
    o.total_timeout_ms = 3000;
    auto r = platform::http_get(launcher::EngineEndpoint{}.url() + "/api/tags", o);
    return r && r->status == 200;
}

std::optional<std::uint32_t> parse_owned_pid(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::string_view t = trim_unicode_space(text);
    // The "+" is removed by hand because from_chars rejects it; "++5" still fails, since "+5"
    // fails the digit check.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
    std::uint32_t pid = 0;
    // Trace: " 1234\n" trims to "1234" and gives 1234; "12a" fails the end check; "4294967296" is
    // out of range and gives none.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return pid;
}

std::optional<OwnedPidFile> read_owned_pid(const launcher::ProductRun& run) {
    const std::string path = launcher::owned_pid_path(run);
    // A link, a FIFO or a folder there counts as no pid.
    auto file = platform::read_regular_file(path);
    if (!file) return std::nullopt;
    auto pid = parse_owned_pid(file->bytes);
    if (!pid) return std::nullopt;
    // The modification time is carried as a system_clock time so that engine_named_at can weigh
    // the pid by when it was written.
    const timespec m = file->modified;
    const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(m.tv_sec) + std::chrono::nanoseconds(m.tv_nsec)));
    return OwnedPidFile{*pid, written};
}

// The unlink result is ignored: a missing file is already the wanted state.
void remove_owned_pid(const launcher::ProductRun& run) { ::unlink(launcher::owned_pid_path(run).c_str()); }

bool register_owned_ollama(BrandApp& app, OwnedOllama engine) {
    const launcher::ProductRun& run = app.run;
    const std::string path = launcher::owned_pid_path(run);
    platform::create_dir_all(std::filesystem::path(path).parent_path().string());
    // A failed write leaves the engine ours for this run all the same.
    if (auto written = platform::replace_file(path, std::to_string(engine.pid) + "\n"); !written)
        log_line(run, written.error());
    // The in-memory time is taken now, after the write, whether or not the write succeeded.
    engine.written = std::chrono::system_clock::now();
    log_line(run, "Ollama propio registrado (PID " + std::to_string(engine.pid) + ").");

    std::optional<OwnedOllama> earlier;
    bool refused = false;
    {
        std::lock_guard g(app.ollama.lock);
        // Shutdown sets its flag before it takes this lock: an engine stored
        // while the flag still reads false is one shutdown will find.
        if (shutdown_begun(app)) {
            refused = true;
        } else {
            earlier = std::move(app.ollama.value);
            app.ollama.value = engine;
        }
    }
    // Stopped outside the lock, because stopping an engine can take time.
    if (refused) {
        stop_owned_engine(app, engine, true);
        return false;
    }
    // A re-registration of the same pid is the same process, so it is not stopped.
    if (earlier && earlier->pid != engine.pid) stop_owned_engine(app, *earlier, false);
    return true;
}

void bootstrap_thread(BrandApp& app, std::uint16_t backend_port) {
    const launcher::ProductRun& run = app.run;

    const double ram = launcher::total_ram_gb(run);
    launcher::ActiveProfile profile = launcher::choose_profile(run);
    // Even a blocked run writes its active profile before the blocked text is published.
    if (launcher::access_level(run, ram) == "block") {
        launcher::write_active_profile(run, profile);
        const std::string text = launcher::blocked_text(ram);
        log_line(run, text);
        publish_blocked(app, text);
        return;
    }

    publish_step(app, "ollama", "Verificando el motor de IA (Ollama)…", -1);
    log_line(run, "== " + run.config.productName + ": preparando el motor de IA (Ollama portable) ==");

    const platform::HttpOptions agent = ollama_http_agent();
    const bool api = ollama_api_ok(agent);
    // The probe and the pid file are both read before any decision, so check_ownership sees a
    // single snapshot.
    const std::optional<OwnedPidFile> owned = read_owned_pid(run);

    bool usable = check_ownership(app, api, owned) == Ownership::Usable;
    if (!usable) usable = start_sequence(app);
    // Once shutdown has begun nothing more is started or shown.
    if (shutdown_begun(app)) return;
    if (usable) ensure_models(app, agent);
    if (shutdown_begun(app)) return;
    finish(app, backend_port);
}

}  // namespace orv::brand
