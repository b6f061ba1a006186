/*
 * Makes one model available: a text search of the engine's /api/tags body first, then a streamed
 * pull whose progress lines become "downloading" statuses. The listing counts only for a reply
 * below 400 whose body is valid UTF-8 and names the model exactly; any failed or malformed reply
 * falls through to the pull rather than failing.
 */
#include "editions/expenses/models.hpp"

#include "core/utf8_text.hpp"
#include "editions/expenses/bootstrap.hpp"
#include "engine/pull.hpp"
#include "launcher/engine_endpoint.hpp"
#include "platform/http.hpp"

namespace orv::expenses {

bool tags_list_model(const std::string& body, const std::string& model) {
    // The closing quote is part of the search, so "llama3" does not match "llama3:8b"; only these
    // two spacings are recognised.
    return body.find("\"name\":\"" + model + "\"") != std::string::npos ||
           body.find("\"name\": \"" + model + "\"") != std::string::npos;
}

bool ensure_model(launcher::App& app, std::uint16_t engine_port, const std::string& model) {
    const launcher::EngineEndpoint engine{engine_port};

    platform::HttpOptions list;
    list.total_timeout_ms = static_cast<long>(app.run.settings.model_list_timeout.count());
    auto tags = platform::http_get(engine.url() + "/api/tags", list);
    if (tags && tags->status < 400 && is_valid_utf8(tags->body) && tags_list_model(tags->body, model)) {
        set_status(app, "downloading", 100, "Modelo " + model + " ya estaba disponible.");
        return true;
    }

    platform::HttpOptions pull;
    pull.connect_timeout_ms = 30'000;
    // 21,600,000 ms is six hours, the same bound curl's --max-time 21600 gives the engine
    // download.
    pull.total_timeout_ms = 21'600'000;
    engine::PullOutcome outcome =
        engine::read_pull_stream(app.run, engine, model, pull, [&](const engine::PullLine& line) {
            // Shutdown stops the engine under this stream: read no further.
            if (launcher::shutdown_begun(app)) return false;
            // A percent of 42 gives "Descargando el modelo <model> — 42%"; a negative one shows
            // the line's status text instead.
            set_status(app, "downloading", line.percent,
                       line.percent >= 0 ? "Descargando el modelo " + model + " — " + std::to_string(line.percent) + "%"
                                         : "Preparando el modelo " + model + " (" + line.status + ")...");
            return true;
        });
    return outcome.available();
}

}  // namespace orv::expenses
