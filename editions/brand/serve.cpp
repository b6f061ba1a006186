/*
 * Starts the engine's `serve` process and makes sure the chosen model is present.
 * start_ollama_serve builds the child's environment with engine_launch, which uses
 * join_search_path for PATH and LD_LIBRARY_PATH. It stops an earlier unanswering child of this
 * run, spawns the new one, registers it as owned, and waits in two phases: connection checks, then
 * API probes. ensure_model reads /api/tags and checks the body with tags_list_model. Only a model
 * not listed there is pulled, with each progress line logged and published until shutdown begins.
 */
#include "editions/brand/serve.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "editions/brand/bootstrap.hpp"
#include "editions/brand/processes.hpp"
#include "engine/pull.hpp"
#include "launcher/config.hpp"
#include "launcher/engine_endpoint.hpp"
#include "launcher/status.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/local_ports.hpp"
#include "platform/process.hpp"

namespace orv::brand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::log_line;

// Body cap for /api/tags alone: 10 MiB, 10485760 bytes. It overrides the agent's max_body_bytes on
// a copy, so the pull request keeps the agent's own limit.
constexpr std::size_t kTagsMaxBytes = 10 * 1024 * 1024;

// stat follows symbolic links, so a link to a folder counts. A failing stat, such as a missing
// path or one without permission, reads as not a folder.
bool is_folder(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An engine this run started earlier that never answered: it goes before the
// next one starts, so that the port and the slot are the new engine's.
void stop_earlier_child(BrandApp& app) {
    // Only a Child engine is taken; an adopted engine stays in the slot. Emptying the slot under
    // its lock before the stop means shutdown_services, which empties the same slot under the same
    // lock, cannot stop this engine a second time.
    std::optional<OwnedOllama> earlier;
    {
        std::lock_guard g(app.ollama.lock);
        if (app.ollama.value && app.ollama.value->kind == OwnedOllama::Kind::Child) {
            earlier = app.ollama.value;
            app.ollama.value.reset();
        }
    }
    if (earlier) stop_owned_engine(app, *earlier, true);
}

// The first phase makes up to 40 connection checks 500 ms apart, about 20 s, until the port stops
// refusing. A port that still refuses after them skips the probes and gives false. The second
// phase makes up to 41 API probes with a pause only between them, about 20 s more.
bool wait_for_engine(BrandApp& app) {
    const platform::Pacing& pacing = app.run.settings.pacing;
    const launcher::EngineEndpoint engine;
    bool listening = false;
    for (int attempt = 0; attempt < 40 && !listening; ++attempt) {
        listening = !platform::loopback_connection_refused(engine.port);
        if (!listening) pacing.pause(500ms);
    }
    if (!listening) return false;
    const platform::HttpOptions agent = ollama_http_agent();
    for (int probe = 0; probe < 41; ++probe) {
        if (ollama_api_ok(agent)) return true;
        if (probe < 40) pacing.pause(500ms);
    }
    return false;
}

// For m = "llama3", the names "llama3", "llama3:8b" and "llama3-instruct" match, but "llama30"
// does not, because the character after the prefix must be '-' or ':'. Failing the name, the
// "model" field must equal m exactly. A non-object entry, or a field that is not a string, never
// matches.
bool entry_names(const nlohmann::json& entry, const std::string& m) {
    if (!entry.is_object()) return false;
    if (auto name = entry.find("name"); name != entry.end() && name->is_string()) {
        const std::string& n = name->get_ref<const std::string&>();
        if (n == m) return true;
        if (n.size() > m.size() && n.compare(0, m.size(), m) == 0 && (n[m.size()] == '-' || n[m.size()] == ':'))
            return true;
    }
    auto model = entry.find("model");
    return model != entry.end() && model->is_string() && model->get_ref<const std::string&>() == m;
}

}  // namespace

// Each part is split on ':' and its non-empty pieces are appended, with ':' between them. pos runs
// up to part.size() inclusive, so the last piece is taken and an empty part adds nothing. Example:
// {"/a", "", "b::c:"} gives "/a:b:c".
std::string join_search_path(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        std::size_t pos = 0;
        while (pos <= part.size()) {
            std::size_t end = part.find(':', pos);
            if (end == std::string::npos) end = part.size();
            if (end > pos) {
                if (!out.empty()) out.push_back(':');
                out.append(part, pos, end - pos);
            }
            pos = end + 1;
        }
    }
    return out;
}

// Every launch gets OLLAMA_HOST. For "/opt/e/bin/ollama", dir is "/opt/e/bin" and parent is
// "/opt/e". PATH then begins "/opt/e/bin:/opt/e" before the inherited PATH, and LD_LIBRARY_PATH
// begins "/opt/e/lib" when that folder exists. A bare executable name stops after OLLAMA_MODELS
// and gets no working folder.
EngineLaunch engine_launch(const launcher::ProductRun& run, const std::string& executable, bool portable) {
    const launcher::EngineEndpoint engine;
    EngineLaunch launch;
    launch.env.emplace_back("OLLAMA_HOST", engine.host());
    if (!portable) return launch;

    launch.env.emplace_back("OLLAMA_MODELS", launcher::models_dir(run));
    const fs::path dir = fs::path(executable).parent_path();
    if (dir.empty()) return launch;
    const fs::path parent = dir.parent_path();
    launch.env.emplace_back("PATH", join_search_path({dir.string(), parent.string(),
                                                      platform::env_get("PATH").value_or("")}));
    if (!parent.empty() && is_folder(parent / "lib")) {
        launch.env.emplace_back("LD_LIBRARY_PATH", join_search_path({(parent / "lib").string(),
                                                                     platform::env_get("LD_LIBRARY_PATH").value_or("")}));
    }
    launch.cwd = dir.string();
    return launch;
}

bool start_ollama_serve(BrandApp& app, const std::string& executable, bool portable) {
    if (shutdown_begun(app)) return false;
    const launcher::ProductRun& run = app.run;
    publish_step(app, "start", "Iniciando el servicio de IA…", -1);
    log_line(run, "Iniciando '" + executable + "' serve en " + launcher::EngineEndpoint{}.host() + " (portable=" +
                      (portable ? "true" : "false") + ")");

    // The models folder is created before the spawn, so the OLLAMA_MODELS folder the engine is
    // given already exists.
    if (portable) platform::create_dir_all(launcher::models_dir(run));
    EngineLaunch launch = engine_launch(run, executable, portable);
    platform::SpawnOptions o;
    o.argv = {executable, "serve"};
    o.extra_env = std::move(launch.env);
    o.cwd = std::move(launch.cwd);
    o.service = true;
    o.new_process_group = true;
    o.null_stdio = true;
    // The engine outlives a launcher that crashes: the next run finds it
    // through owned.pid and takes it over.
    o.end_with_launcher = false;

    stop_earlier_child(app);
    auto child = platform::spawn_process(o);
    if (!child) {
        log_line(run, "No se pudo iniciar ollama serve: " + child.error());
        return false;
    }
    // The child is registered before the wait, so a shutdown that begins during the up to 40 s
    // wait finds it in the slot and stops it.
    if (!register_owned_ollama(app, OwnedOllama{OwnedOllama::Kind::Child, child->pid})) return false;

    // On false, the child is left running and registered as a Child. A later start_ollama_serve
    // stops it through stop_earlier_child before it spawns again.
    if (wait_for_engine(app)) return true;
    log_line(run, "Ollama arrancó pero la API HTTP no respondió a tiempo.");
    return false;
}

// Any body that is not a JSON object with a "models" array gives false.
bool tags_list_model(const std::string& body, const std::string& m) {
    nlohmann::json doc = parse_received_json(body);
    if (!doc.is_object()) return false;
    auto models = doc.find("models");
    if (models == doc.end() || !models->is_array()) return false;
    for (const auto& entry : *models)
        if (entry_names(entry, m)) return true;
    return false;
}

void ensure_model(BrandApp& app, const platform::HttpOptions& agent, const std::string& m) {
    const launcher::ProductRun& run = app.run;
    const launcher::EngineEndpoint engine;

    platform::HttpOptions tags_options = agent;
    tags_options.max_body_bytes = kTagsMaxBytes;
    // A failed request, a status other than 200, or a list without the model all lead to the pull
    // below.
    auto tags = platform::http_get(engine.url() + "/api/tags", tags_options);
    if (tags && tags->status == 200 && tags_list_model(tags->body, m)) {
        publish_step(app, "downloading", "Modelo " + m + " listo.", 100);
        log_line(run, "Modelo '" + m + "' ya estaba descargado.");
        return;
    }

    publish_step(app, "downloading", "Descargando el modelo " + m + " (solo la primera vez)…", -1);
    // A false from the callback ends the stream, so a shutdown stops the pull at its next progress
    // line.
    engine::PullOutcome outcome = engine::read_pull_stream(run, engine, m, agent, [&](const engine::PullLine& l) {
        // Once shutdown has begun the pull is left and nothing more is shown.
        if (shutdown_begun(app)) return false;
        // A negative percent shows the engine's status text instead and is published as it came.
        const std::string message = l.percent >= 0
                                        ? "Descargando el modelo " + m + " — " + std::to_string(l.percent) + "%"
                                        : "Preparando el modelo " + m + " (" + l.status + ")…";
        log_line(run, message);
        publish_step(app, "downloading", message, l.percent);
        return true;
    });
    // After shutdown nothing more is logged or shown, even when the pull completed.
    if (shutdown_begun(app)) return;
    if (outcome.available()) {
        log_line(run, "Modelo '" + m + "' listo.");
        // Only the message and percent change here, so the phase stays as the last progress step
        // left it.
        change_status(app, [&](SplashStatus& s) {
            s.message = "Modelo " + m + " listo.";
            s.percent = 100;
        });
        return;
    }
    log_line(run, "No se pudo descargar '" + m + "' automáticamente.");
    publish_step(app, "warning", "No se pudo descargar " + m + " automáticamente; podrás reintentar desde la app.", -1);
}

}  // namespace orv::brand
