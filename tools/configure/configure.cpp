/*
 * Builds a product's generated web assets from a JSON configuration and an HTML template. run
 * reads and validates the configuration through read_suite_config, then loads the template and the
 * logo. It fills the template's {{NAME}} placeholders in render_page, optionally adding a marker
 * comment, and writes index.html, splash-logo.png and accent.css into the output folder. Every
 * step returns a Result or Status carrying a Spanish message, and run stops at the first failure,
 * so no output file is written until the configuration, template and logo have been read and the
 * page rendered.
 */
#include "tools/configure/configure.hpp"

#include "core/html.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

namespace orv::configure {

namespace fs = std::filesystem;

namespace {

// Publisher used when the configuration has no "publisher" key or sets it to null.
constexpr const char* kPublisher = "Halvenport";

// Reads the whole file as raw bytes into out. It returns false when the path is not a regular file
// (a failed status check also counts) or when the stream cannot be opened or reading fails.
bool read_text(const fs::path& path, std::string& out) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Writes beside the target and renames, so a reader (another build step
// embedding the folder) never sees half a file.
bool write_text(const fs::path& path, const std::string& bytes) {
    // The temporary file is the target name plus ".tmp" in the same folder, so index.html is first
    // written as index.html.tmp and only then moved into place.
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) return false;
    }
    std::error_code ec;
    // The inner scope above has already closed the stream; std::filesystem::rename replaces an
    // existing target file.
    fs::rename(tmp, path, ec);
    if (ec) fs::remove(tmp, ec);
    return !ec;
}


// True for any byte below 0x20 (tab and newline included) or DEL; bytes from 0x80 up, as in UTF-8
// multibyte characters, pass.
bool has_control(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Reads a required, non-empty text key.
Result<std::string> text_key(const nlohmann::json& doc, const char* key, const std::string& where) {
    // A missing key and a null one get the same "falta" message; a non-string value and an empty
    // string each get their own.
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null())
        return fail("configure: falta la clave \"" + std::string(key) + "\" en " + where);
    if (!it->is_string())
        return fail("configure: la clave \"" + std::string(key) + "\" de " + where + " debe ser un texto");
    std::string value = it->get<std::string>();
    if (value.empty())
        return fail("configure: la clave \"" + std::string(key) + "\" de " + where + " está vacía");
    return value;
}

// Byte offset after the first `count` UTF-8 code points of `text`.
std::size_t utf8_prefix(const std::string& text, std::size_t count) {
    // Each outer step moves past one lead byte and then past its continuation bytes (10xxxxxx).
    // For "Ñandu" with count 1, i goes to 1, and text[1] is Ñ's second byte, so i ends at 2. A
    // count beyond the number of code points stops at the end of the text.
    std::size_t i = 0;
    while (i < text.size() && count > 0) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        --count;
    }
    return i;
}

// Counts code points by counting the bytes that are not continuation bytes, so "Ñandu" is 6 bytes
// but 5 code points.
std::size_t utf8_length(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// Keys are checked in the order productName, splashSubtitle, accent, publisher, splashLogo, and
// the first problem is returned; keys not listed are ignored.
Result<SuiteConfig> read_suite_config(const fs::path& file, const fs::path& repo_root) {
    const std::string where = file.string();
    std::string text;
    if (!read_text(file, text)) return fail("configure: no existe o no se puede leer la configuración " + where);

    // Without exceptions, invalid JSON becomes a discarded value, which the next line turns into
    // an error.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return fail("configure: configuración mal formada (JSON no válido) en " + where);
    if (!doc.is_object()) return fail("configure: configuración mal formada en " + where + ": se esperaba un objeto JSON");

    SuiteConfig config;
    auto name = text_key(doc, "productName", where);
    if (!name) return fail(name.error());
    // Only productName is screened for control characters; the subtitle just has to be a non-empty
    // string.
    if (has_control(name.value()))
        return fail("configure: la clave \"productName\" de " + where + " contiene caracteres de control");
    config.product_name = name.value();

    auto subtitle = text_key(doc, "splashSubtitle", where);
    if (!subtitle) return fail(subtitle.error());
    config.splash_subtitle = subtitle.value();

    auto accent = text_key(doc, "accent", where);
    if (!accent) return fail(accent.error());
    // The accent lands inside a CSS rule and a comment: nothing that could end either.
    if (has_control(accent.value()) || accent.value().find_first_of(";{}<>\"'\\") != std::string::npos ||
        accent.value().find("*/") != std::string::npos)
        return fail("configure: la clave \"accent\" de " + where + " no es un color CSS válido: " + accent.value());
    config.accent = accent.value();

    // The default is set first and replaced only when the key is present and not null; an explicit
    // non-string or empty publisher still fails.
    config.publisher = kPublisher;
    if (doc.contains("publisher") && !doc["publisher"].is_null()) {
        auto publisher = text_key(doc, "publisher", where);
        if (!publisher) return fail(publisher.error());
        config.publisher = publisher.value();
    }

    auto logo = doc.find("splashLogo");
    if (logo == doc.end() || logo->is_null()) {
        // A missing or null splashLogo falls back to icon.png under repo_root, not beside the
        // configuration file.
        config.logo = repo_root / "icon.png";
    } else {
        if (!logo->is_string() || logo->get<std::string>().empty())
            return fail("configure: la clave \"splashLogo\" de " + where + " debe ser una ruta no vacía");
        // A relative path such as "img/logo.png" in config/orvanta.config.json resolves to
        // config/img/logo.png. An absolute path replaces the base entirely, as std::filesystem
        // operator/ does.
        config.logo = file.parent_path() / fs::path(logo->get<std::string>());
    }
    return config;
}

std::string brand_html(const std::string& product_name) {
    std::size_t cut;
    auto space = product_name.find(' ');
    // With a space, the cut falls just after the first one, so "Nova Suite" gives "Nova " plus a
    // span holding "Suite".
    if (space != std::string::npos) {
        cut = space + 1;
    } else {
        std::size_t n = utf8_length(product_name);
        // n - n / 2 rounds up, so "Lumen" (5 code points) gives "Lum" plus a span holding "en".
        // Cutting by code points never splits a multibyte character, and an empty name gives an
        // empty span.
        cut = utf8_prefix(product_name, n - n / 2);
    }
    // Each half is escaped after cutting, because the cut is a byte offset into the raw name and
    // escaping first would shift it.
    return html_escape(product_name.substr(0, cut)) + "<span class=\"accent\">" +
           html_escape(product_name.substr(cut)) + "</span>";
}

std::string logo_html(const std::string& product_name) {
    // src is the fixed name under which run writes the logo beside index.html.
    return "<img class=\"splash-logo\" src=\"splash-logo.png\" alt=\"" + html_escape(product_name) + "\" />\n  ";
}

std::string marker_line(const SuiteConfig& config) {
    // The accent goes in unescaped; read_suite_config has rejected '>', so it cannot end the
    // comment.
    return "<!-- splash-kit · generado por configure · producto: " + html_escape(config.product_name) +
           " · acento: " + config.accent + " -->";
}

Result<std::string> render_page(const std::string& tmpl, const SuiteConfig& config, bool kit_marker,
                                const std::string& template_name) {
    std::string out;
    // The 512 extra bytes are headroom for values longer than their placeholders.
    out.reserve(tmpl.size() + 512);
    std::size_t pos = 0;
    // One pass over the template: a value that happens to hold braces is never expanded again.
    while (true) {
        std::size_t open = tmpl.find("{{", pos);
        if (open == std::string::npos) {
            out.append(tmpl, pos, std::string::npos);
            break;
        }
        // The search for the closing pair starts after the opening one, so "{{}}" yields an empty
        // name, which fails as unknown.
        std::size_t close = tmpl.find("}}", open + 2);
        if (close == std::string::npos)
            return fail("configure: la plantilla " + template_name + " tiene un marcador \"{{\" sin cerrar");
        // Names are compared exactly, so "{{ PRODUCT_NAME }}" with spaces fails as unknown.
        std::string name = tmpl.substr(open + 2, close - open - 2);
        std::string value;
        if (name == "PRODUCT_NAME") value = html_escape(config.product_name);
        else if (name == "LOGO_HTML") value = logo_html(config.product_name);
        else if (name == "BRAND_HTML") value = brand_html(config.product_name);
        else if (name == "SPLASH_SUBTITLE") value = html_escape(config.splash_subtitle);
        else if (name == "PUBLISHER") value = html_escape(config.publisher);
        else
            return fail("configure: la plantilla " + template_name + " contiene un marcador desconocido {{" +
                        name + "}}");
        // Template text between placeholders is copied unchanged, including a stray "}}" with no
        // opening pair.
        out.append(tmpl, pos, open - pos);
        out += value;
        pos = close + 2;
    }

    if (kit_marker) {
        // Right after the maintainers' leading comment, or at the top when there is none.
        std::size_t at = 0;
        // Leading whitespace is skipped. If the page then starts with "<!--" closed by "-->", the
        // marker goes on a new line after it; with no leading comment, or one never closed, the
        // marker goes first.
        std::size_t first = out.find_first_not_of(" \t\r\n");
        if (first != std::string::npos && out.compare(first, 4, "<!--") == 0) {
            std::size_t end = out.find("-->", first + 4);
            if (end != std::string::npos) at = end + 3;
        }
        // at stays 0 only when no closed leading comment was found, since a found "-->" puts it at
        // least 7 bytes in.
        if (at == 0) out.insert(0, marker_line(config) + "\n");
        else out.insert(at, "\n" + marker_line(config));
    }
    return out;
}

std::string accent_css(const SuiteConfig& config) {
    return "/* Generado por configure: acento propio del producto. */\n:root { --hvn-accent: " + config.accent +
           "; }\n";
}

Status run(const Options& options) {
    // The configuration, template and logo are all read, and the page rendered, before the folder
    // is created, so any failure up to there leaves out_dir untouched.
    auto config = read_suite_config(options.config_file, options.repo_root);
    if (!config) return fail(config.error());

    std::string tmpl;
    if (!read_text(options.template_file, tmpl))
        return fail("configure: no existe o no se puede leer la plantilla " + options.template_file.string());

    std::error_code ec;
    // Checked separately so a missing logo is reported with the configuration that named it.
    if (!fs::is_regular_file(config->logo, ec))
        return fail("configure: no existe el logo " + config->logo.string() + " (configurado en " +
                    options.config_file.string() + ")");
    std::string logo;
    if (!read_text(config->logo, logo)) return fail("configure: no se puede leer el logo " + config->logo.string());

    auto page = render_page(tmpl, config.value(), options.kit_marker, options.template_file.string());
    if (!page) return fail(page.error());

    fs::create_directories(options.out_dir, ec);
    if (ec) return fail("configure: no se pudo crear la carpeta " + options.out_dir.string() + ": " + ec.message());

    // index.html is written first, then splash-logo.png, then accent.css; a failed write stops the
    // loop but leaves earlier files already replaced.
    const std::pair<const char*, const std::string*> outputs[] = {
        {"index.html", &page.value()}, {"splash-logo.png", &logo}};
    const std::string css = accent_css(config.value());
    for (const auto& [name, bytes] : outputs) {
        fs::path target = options.out_dir / name;
        if (!write_text(target, *bytes)) return fail("configure: no se pudo escribir " + target.string());
    }
    fs::path css_path = options.out_dir / "accent.css";
    if (!write_text(css_path, css)) return fail("configure: no se pudo escribir " + css_path.string());
    return success();
}

}  // namespace orv::configure
