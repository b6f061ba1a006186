/*
 * The reference service's pieces that need no listening socket: naming the product from the data
 * folder, checking the port, serving the status file, choosing splash assets, cleaning log text
 * and building HTML pages. read_file underlies both the status body and the profile; each failure
 * there falls back to a neutral value rather than an error. The two page renderers share
 * info_table and document, and take a PageContext that the caller fills with read_profile and
 * check_engine results. with_splash_base and starts_with_tag work together to place a base element
 * in a served splash page.
 */
#include "backend/service.hpp"

#include "core/html.hpp"
#include "core/json_text.hpp"

#include <httplib.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

namespace orv::backend {

namespace fs = std::filesystem;
using nlohmann::json;

// Trailing slashes are stripped, but a lone "/" is kept, and the last component is compared
// exactly with each name, case included. "/home/u/Pennaro/" gives Pennaro, while "/x/pennaro", an
// empty string or "/" fall through to the first entry, Tallyra.
ProductInfo product_for_data_dir(const std::string& data_dir) {
    static const std::array<ProductInfo, 3> known{{
        {"Tallyra", "tallyra"},
        {"Pennaro", "pennaro"},
        {"Chorvin", "chorvin"},
    }};
    std::string_view dir = data_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    auto slash = dir.rfind('/');
    std::string_view base = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
    for (const auto& p : known) {
        if (base == p.name) return p;
    }
    return known[0];
}

// Only decimal digits are accepted, so signs, spaces and "0x" all fail. The bound is checked after
// every digit, so the long never grows past 655359. "70000" fails at its fifth digit, "0" fails
// the final check, and "00080" is accepted as 80.
std::optional<int> parse_port(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        value = value * 10 + (*c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value < 1) return std::nullopt;
    return static_cast<int>(value);
}

std::string neutral_status_json() {
    // Written out by hand: the record's keys keep their own order.
    return R"({"phase":"starting","message":"Iniciando servicios...","percent":-1,)"
           R"("backendUrl":null,"canContinue":false,"ollamaDone":false})";
}

// is_regular_file follows symbolic links and rejects folders and missing paths. An empty file
// yields an empty string, not nothing. A stream that goes bad while being copied also yields
// nothing.
std::optional<std::string> read_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buf).str();
}

std::string desktop_status_body(const fs::path& data_dir) {
    // With no data folder there is no file to look for, so the neutral record stands for every
    // state.
    if (data_dir.empty()) return neutral_status_json();
    auto text = read_file(data_dir / "desktop_status.json");
    if (!text) return neutral_status_json();
    // A file caught half-written, or anything else that is not a record,
    // must not reach the page as if it were one.
    json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return neutral_status_json();
    // The original bytes are returned, not a re-serialised copy, so the file's key order and
    // spacing reach the page unchanged. A valid array such as "[]" still counts as unusable.
    return *text;
}

// The match is exact and case-sensitive. Names holding "/" or ".." can never equal an entry, so
// the caller builds a disk path only from these six names.
std::optional<std::string> splash_asset_type(std::string_view name) {
    static const std::array<std::pair<std::string_view, std::string_view>, 6> assets{{
        {"index.html", "text/html; charset=utf-8"},
        {"accent.css", "text/css; charset=utf-8"},
        {"hvn-theme.css", "text/css; charset=utf-8"},
        {"splash-logo.png", "image/png"},
        {"splash-logo.svg", "image/svg+xml"},
        {"favicon.ico", "image/x-icon"},
    }};
    for (const auto& [asset, type] : assets) {
        if (name == asset) return std::string(type);
    }
    return std::nullopt;
}


// Only bytes below 0x20 and DEL are replaced, tab included. Bytes of 0x80 and above are kept, so
// UTF-8 text stays readable.
std::string loggable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return out;
}

// The embedded script polls /api/desktop-status every 400 ms and accepts either camelCase or
// snake_case keys. Messages matching the technical pattern are replaced by a generic loading text.
// Once ollamaDone and canContinue are both true, it checks /api/health before replacing the
// location with "/".
std::string fallback_splash_page(const ProductInfo& product) {
    const std::string name = html_escape(product.name);
    return R"(<!DOCTYPE html>
<html lang="es">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>)" + name + R"(</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0a0a0a; color: #f2f2f2; font-family: system-ui, sans-serif; }
  main { text-align: center; }
  .brand { font-size: 2rem; font-weight: 700; margin-bottom: 1rem; }
  .status { opacity: .85; }
</style>
</head>
<body>
<main>
  <div class="brand">)" + name + R"(</div>
  <div class="status" id="status">Iniciando servicios...</div>
</main>
<script>
(function () {
  var LOADING_MSG = "Cargando la aplicación...";
  var technical = /api\/health|GET \/|os error|Connection Failed|Use Entrar|backend\.exe|build-backend/i;
  var navigated = false;
  var statusEl = document.getElementById("status");
  function pick(s, a, b) { return (s[a] !== undefined && s[a] !== null) ? s[a] : s[b]; }
  function render(s) {
    if (!s) return;
    if ((s.phase || "") === "blocked") {
      statusEl.textContent = s.message || "Este equipo no cumple el mínimo de 8 GB de RAM.";
      return;
    }
    var done = !!pick(s, "ollamaDone", "ollama_done");
    var cont = !!pick(s, "canContinue", "can_continue");
    var msg = s.message ? String(s.message) : "";
    var err = String(pick(s, "backendError", "backend_error") || "");
    if ((done && !cont) || technical.test(msg) || technical.test(err)) statusEl.textContent = LOADING_MSG;
    else if (msg) statusEl.textContent = msg;
    if (done && cont && !navigated) enter();
  }
  function enter() {
    fetch("/api/health", { cache: "no-store" }).then(function (r) {
      if (r.ok) {
        navigated = true;
        statusEl.textContent = "Abriendo la aplicación...";
        location.replace("/");
      } else {
        statusEl.textContent = LOADING_MSG;
      }
    }).catch(function () { statusEl.textContent = LOADING_MSG; });
  }
  function poll() {
    if (navigated) return;
    fetch("/api/desktop-status", { cache: "no-store" })
      .then(function (r) { return r.json(); })
      .then(render)
      .catch(function () {});
  }
  poll();
  setInterval(poll, 400);
})();
</script>
</body>
</html>
)";
}

namespace {

// Only the page's byte is lowered, so tag must be given in lower case. The following character
// must end the name, so "<header" does not match "<head"; reaching the page's end counts as a
// match.
bool starts_with_tag(const std::string& page, size_t at, std::string_view tag) {
    if (at + tag.size() > page.size()) return false;
    for (size_t i = 0; i < tag.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(page[at + i])) != tag[i]) return false;
    }
    if (at + tag.size() == page.size()) return true;
    char next = page[at + tag.size()];
    return next == '>' || next == '/' || std::isspace(static_cast<unsigned char>(next));
}

}  // namespace

std::string with_splash_base(std::string page) {
    const std::string base = "<base href=\"/__splash/\">";
    // Comments may precede the document (the generated pages carry one for
    // maintainers) and may mention tags; they are skipped.
    size_t after_doctype = std::string::npos;
    size_t i = 0;
    while ((i = page.find('<', i)) != std::string::npos) {
        // A comment with no end stops the scan, and the base then goes after the doctype or at the
        // very start.
        if (page.compare(i, 4, "<!--") == 0) {
            size_t end = page.find("-->", i + 4);
            if (end == std::string::npos) break;
            i = end + 3;
            continue;
        }
        if (starts_with_tag(page, i, "<!doctype")) {
            size_t gt = page.find('>', i);
            if (gt == std::string::npos) break;
            after_doctype = gt + 1;
            i = gt + 1;
            continue;
        }
        // Inserting right after the head's opening tag puts the base ahead of every relative
        // reference inside the head.
        if (starts_with_tag(page, i, "<head")) {
            size_t gt = page.find('>', i);
            if (gt == std::string::npos) break;
            page.insert(gt + 1, base);
            return page;
        }
        // Once the body starts, no head element can follow, so the scan ends.
        if (starts_with_tag(page, i, "<body")) break;
        // Any other tag, such as "<html", is passed over one character at a time.
        ++i;
    }
    // No head element: the parser puts a base element met before the body
    // into the head it makes up; after the doctype it keeps standards mode.
    page.insert(after_doctype == std::string::npos ? 0 : after_doctype, base);
    return page;
}

// The environment values are always carried through. A file field is set only when its key holds a
// JSON string, so "id": 5 leaves file_id empty. A missing folder, a missing file or text that does
// not parse leaves all four file fields empty.
ProfileView read_profile(const fs::path& data_dir, const std::string& env_profile,
                         const std::string& env_model) {
    ProfileView view{env_profile, env_model, {}, {}, {}, {}};
    if (data_dir.empty()) return view;
    auto text = read_file(data_dir / "ollama" / "active_profile.json");
    if (!text) return view;
    json parsed = json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return view;
    auto text_field = [&](const char* key) -> std::optional<std::string> {
        auto it = parsed.find(key);
        if (it == parsed.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    view.file_id = text_field("id");
    view.file_label = text_field("label");
    view.file_model = text_field("model");
    view.file_access = text_field("access");
    return view;
}

EngineCheck check_engine(const std::string& ollama_url) {
    std::string base = ollama_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return {false, "sin URL del motor"};
    httplib::Client client(base);
    if (!client.is_valid()) return {false, "URL invalida: " + ollama_url};
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(1, 0);
    client.set_write_timeout(1, 0);
    auto res = client.Get("/api/tags");
    // Connection, read and write each have a 1 s limit, so a down or hung engine fails here with
    // the library's error name.
    if (!res) return {false, "sin respuesta (" + httplib::to_string(res.error()) + ")"};
    if (res->status != 200) return {false, "status " + std::to_string(res->status)};
    // Whatever listens on the engine's port answers here: a deeply nested
    // answer is refused before it is built.
    json parsed = parse_received_json(res->body);
    // Any 200 answer counts as responding. Only the detail depends on the body: {"models":[a,b]}
    // gives "2 modelos instalados", and a body without the list gives the fallback text.
    if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("models") &&
        parsed["models"].is_array()) {
        auto n = parsed["models"].size();
        return {true, std::to_string(n) + (n == 1 ? " modelo instalado" : " modelos instalados")};
    }
    return {true, "respuesta sin lista de modelos"};
}

namespace {

// An empty string and an absent value both show as an em dash; any other text is escaped.
std::string or_dash(const std::string& s) { return s.empty() ? "—" : html_escape(s); }
std::string or_dash(const std::optional<std::string>& s) { return s ? or_dash(*s) : "—"; }

// title and body are inserted as given, so callers pass text that is already escaped.
std::string document(const std::string& title, const std::string& body) {
    return R"(<!DOCTYPE html>
<html lang="es">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>)" + title + R"(</title>
<style>
  body { margin: 0; padding: 2rem; background: #0a0a0a; color: #f2f2f2;
         font-family: system-ui, sans-serif; }
  h1 { margin-top: 0; }
  table { border-collapse: collapse; }
  th, td { text-align: left; padding: .35rem 1rem .35rem 0; vertical-align: top; }
  th { color: #9aa0a6; font-weight: 500; }
  .ok { color: #00d53a; }
  .bad { color: #ff6b6b; }
  a { color: #00d53a; }
</style>
</head>
<body>
)" + body + R"(</body>
</html>
)";
}

// Every value passes through or_dash or html_escape before it enters the markup. The engine cell's
// class, ok or bad, follows ctx.engine.answers.
std::string info_table(const PageContext& ctx) {
    const auto& p = ctx.profile;
    std::string engine_class = ctx.engine.answers ? "ok" : "bad";
    std::string engine_text = ctx.engine.answers ? "responde" : "no responde";
    return "<table>\n"
           "<tr><th>Producto</th><td id=\"product\">" + html_escape(ctx.product.name) + "</td></tr>\n"
           "<tr><th>Perfil</th><td id=\"profile\">" + or_dash(p.env_profile) + "</td></tr>\n"
           "<tr><th>Modelo</th><td id=\"model\">" + or_dash(p.env_model) + "</td></tr>\n"
           "<tr><th>Perfil activo (archivo)</th><td id=\"active-profile\">" + or_dash(p.file_id) +
           " · " + or_dash(p.file_label) + " · " + or_dash(p.file_model) + " · acceso " +
           or_dash(p.file_access) + "</td></tr>\n"
           "<tr><th>Motor Ollama</th><td id=\"engine\" class=\"" + engine_class + "\">" + engine_text +
           " — " + html_escape(ctx.ollama_url) + " (" + html_escape(ctx.engine.detail) + ")</td></tr>\n"
           "<tr><th>Iniciado por el lanzador</th><td id=\"launcher\">" +
           (ctx.started_by_launcher ? "sí" : "no") + "</td></tr>\n"
           "</table>\n";
}

}  // namespace

std::string render_home_page(const PageContext& ctx) {
    const std::string name = html_escape(ctx.product.name);
    return document(name, "<h1>" + name + "</h1>\n<p>Servicio de referencia del backend.</p>\n" +
                              info_table(ctx) + "<p><a href=\"/ui/\">Abrir la interfaz</a></p>\n");
}

// The script asks for the status once, at load, and never polls. A failed fetch or bad JSON leaves
// the ellipsis in place.
std::string render_ui_page(const PageContext& ctx) {
    const std::string name = html_escape(ctx.product.name);
    return document(name + " — interfaz",
                    "<h1>" + name + " — interfaz</h1>\n" + info_table(ctx) +
                        "<p>Estado del lanzador: <span id=\"desktop-status\">…</span></p>\n"
                        "<script>\n"
                        "fetch('/api/desktop-status', {cache: 'no-store'})\n"
                        "  .then(function (r) { return r.json(); })\n"
                        "  .then(function (s) { document.getElementById('desktop-status').textContent =\n"
                        "    (s.phase || '') + ' — ' + (s.message || ''); })\n"
                        "  .catch(function () {});\n"
                        "</script>\n");
}

}  // namespace orv::backend
