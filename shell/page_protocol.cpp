/*
 * Carries out the page protocol. handle_page_message wraps gate_and_dispatch in a catch, so every
 * message gets an answer. The gate checks trust, nesting depth, token and message shape. It then
 * sends granted "plugin:" commands to run_builtin and every other command to the launcher as a
 * Command that answers later. The listener table is the shared state: listen and unlisten change
 * it, and emit turns it into delivery scripts through page_event_scripts. The remaining functions
 * build answers, drop payloads, the per-run token and asset content types.
 */
#include "shell/page_protocol.hpp"

#include <cctype>
#include <exception>
#include <random>
#include <sstream>

#include "core/ascii.hpp"
#include "core/json_text.hpp"

namespace orv::shell {
namespace {

using json = nlohmann::json;

// Splices already serialised JSON text without re-parsing it, so value_json must be valid JSON;
// for example, ok with "3" gives {"ok":true,"value":3}.
std::string answer_text(bool ok, const std::string& value_json) {
    return std::string(ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":") + value_json + "}";
}

// Whether plugin:event|emit_to's target names the main window: its label as
// a string, or a record of kind "Any" or with the label.
bool target_reaches_main(const json& args) {
    // A missing target, or one that is neither string nor object, never reaches main.
    // {"kind":"Any"} does reach it, while {"label":"other"} does not, and non-string fields read
    // as empty.
    auto t = args.find("target");
    if (t == args.end()) return false;
    if (t->is_string()) return t->get<std::string>() == kMainWindow;
    if (!t->is_object()) return false;
    auto field = [&](const char* key) {
        auto f = t->find(key);
        return f != t->end() && f->is_string() ? f->get<std::string>() : std::string();
    };
    return field("kind") == "Any" || field("label") == kMainWindow;
}

// The shell's own commands; false when `cmd` is not one of them.
bool run_builtin(const std::string& cmd, const json& args, const PageGrants& grants, PageListeners& listeners,
                 const PageMessageIo& io) {
    auto reply = [&](bool ok, const json& v) { io.answer(page_answer(ok, v)); };
    auto text = [&](const char* key) -> std::string {
        auto it = args.find(key);
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (cmd == "plugin:app|name") {
        reply(true, grants.app_name);
    } else if (cmd == "plugin:app|version") {
        reply(true, grants.app_version);
    } else if (cmd == "plugin:app|identifier") {
        reply(true, grants.app_identifier);
    } else if (cmd == "plugin:event|listen") {
        std::string event = text("event");
        auto h = args.find("handler");
        if (!valid_event_name(event)) {
            reply(false, "nombre de evento no válido");
        } else if (h == args.end() || !h->is_number_integer()) {
            reply(false, "manejador no válido");
        } else {
            // next_id only grows, so an identifier freed by unlisten is never handed out again;
            // the handler number is the page's own and is stored as given.
            std::int64_t id = listeners.next_id++;
            listeners.by_id[id] = PageListener{event, h->get<std::int64_t>()};
            reply(true, id);
        }
    } else if (cmd == "plugin:event|unlisten") {
        auto e = args.find("eventId");
        if (e == args.end() || !e->is_number_integer()) {
            reply(false, "identificador de escucha no válido");
        } else {
            // Erasing an unknown identifier is not an error: the answer is still ok with null.
            listeners.by_id.erase(e->get<std::int64_t>());
            reply(true, nullptr);
        }
    } else if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
        std::string event = text("event");
        if (!valid_event_name(event)) {
            reply(false, "nombre de evento no válido");
            return true;
        }
        // emit always reaches the main window; emit_to does only when its target names it. The
        // sender gets ok either way, even when no script runs.
        bool reaches_main = cmd == "plugin:event|emit" || target_reaches_main(args);
        auto p = args.find("payload");
        // A missing payload is delivered as null.
        json payload = p != args.end() ? *p : json(nullptr);
        if (reaches_main && io.run_in_page)
            for (const auto& script : page_event_scripts(listeners, event, payload)) io.run_in_page(script);
        reply(true, nullptr);
    } else {
        // A granted command that is not built in returns here, and the caller refuses it as not
        // permitted.
        return false;
    }
    return true;
}

void gate_and_dispatch(const std::optional<std::string>& text, const PageGrants& grants, PageListeners& listeners,
                       const PageMessageIo& io) {
    auto refuse = [&](const std::string& error) { io.answer(page_answer(false, error)); };
    // Trust is checked before anything is parsed, so a foreign page gets the same refusal whatever
    // it sends.
    if (!io.trusted) {
        refuse("comando rechazado: la página no pertenece a la aplicación");
        return;
    }
    json msg;
    if (text) {
        // Parsing is iterative, but writing a value back out is not: a page
        // must not be able to exhaust the stack.
        if (!json_nesting_within(*text)) {
            refuse("comando rechazado: argumentos no válidos");
            return;
        }
        // Without exceptions, bad text yields a discarded value, which fails the is_object test
        // below; a non-string message leaves msg null and is refused too.
        msg = json::parse(*text, nullptr, false);
    }
    if (!msg.is_object() || !msg.contains("token") || !msg["token"].is_string() ||
        msg["token"].get<std::string>() != grants.token || !msg.contains("cmd") || !msg["cmd"].is_string()) {
        refuse("comando rechazado: mensaje no válido");
        return;
    }
    std::string cmd = msg["cmd"].get<std::string>();
    // A missing or null args becomes an empty object; an array or scalar is refused.
    json args = msg.contains("args") ? msg["args"] : json::object();
    if (args.is_null()) args = json::object();
    if (!args.is_object()) {
        refuse("comando rechazado: argumentos no válidos");
        return;
    }
    // Prefix test: a "plugin:" command must both be listed in the grants and be built in, and it
    // never reaches the launcher.
    if (cmd.rfind("plugin:", 0) == 0) {
        bool granted = false;
        for (const auto& id : grants.commands) granted = granted || id == cmd;
        if (!granted || !run_builtin(cmd, args, grants, listeners, io)) refuse("comando no permitido: " + cmd);
        return;
    }
    Command c;
    c.name = cmd;
    c.args = std::move(args);
    // Serialises the ordered value through answer_text, so a record keeps its key order on the way
    // to the page.
    c.resolve = [later = io.answer_later](nlohmann::ordered_json v) {
        later(answer_text(true, compact_json(v)));
    };
    c.reject = [later = io.answer_later](std::string e) { later(page_answer(false, e)); };
    // When to_launcher is unset or returns false, the page is refused at once.
    if (!(io.to_launcher && io.to_launcher(c))) refuse("comando no atendido: " + cmd);
}

}  // namespace

void handle_page_message(const std::optional<std::string>& text, const PageGrants& grants,
                         PageListeners& listeners, const PageMessageIo& io) {
    // Exceptions from JSON access or from the launcher hook become a refusal carrying their
    // message.
    try {
        gate_and_dispatch(text, grants, listeners, io);
    } catch (const std::exception& e) {
        // Whatever a page sends, it gets an answer and the program goes on.
        io.answer(page_answer(false, std::string("comando rechazado: ") + e.what()));
    }
}

std::string page_answer(bool ok, const nlohmann::json& value_or_error) { return answer_text(ok, compact_json(value_or_error)); }

bool valid_event_name(const std::string& name) {
    if (name.empty()) return false;
    // Reading bytes as unsigned char keeps isalnum defined for bytes above 127.
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

std::vector<std::string> page_event_scripts(const PageListeners& listeners, const std::string& event,
                                            const nlohmann::ordered_json& payload) {
    std::vector<std::string> scripts;
    // by_id is ordered by identifier, so scripts follow the order of listen calls. Each script
    // checks for the global object first, so a page without it ignores the delivery.
    for (const auto& [id, l] : listeners.by_id) {
        if (l.event != event) continue;
        // Ordered, so a record reaches the page with its keys in their own order.
        nlohmann::ordered_json message{{"event", event}, {"id", id}, {"payload", payload}};
        scripts.push_back("window.__ORVANTA__&&window.__ORVANTA__.__deliver(" + std::to_string(l.handler) + "," +
                          compact_json(message) + ");");
    }
    return scripts;
}

// For example, paths {"/a"} at 10,20 gives {"paths":["/a"],"position":{"x":10,"y":20}}.
nlohmann::json page_drop_payload(const std::vector<std::string>& paths, int x, int y) {
    return json{{"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
}

std::string new_page_token() {
    std::random_device rd;
    std::ostringstream o;
    // Four draws, each written in hex without zero padding, so the token's length varies from run
    // to run.
    for (int i = 0; i < 4; ++i) o << std::hex << rd();
    return o.str();
}

std::string asset_content_type(const std::string& path) {
    // The extension is the text after the last dot, lowered: "Logo.PNG" gives image/png, and
    // "README" gives application/octet-stream.
    auto dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : ascii_lower(std::string_view(path).substr(dot + 1));
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "css") return "text/css";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "txt") return "text/plain";
    return "application/octet-stream";
}

}  // namespace orv::shell
