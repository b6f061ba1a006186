// The page-message protocol without a window: the gate, the built-in
// commands, event delivery and the asset content types.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/page_protocol.hpp"

using json = nlohmann::json;
using namespace orv::shell;

namespace {

// Every test message carries this token; a message with any other token, even one that only adds a
// prefix, is refused.
const std::string kToken = "5ec2e7";

// Only commands beginning with plugin: are checked against this list; others, such as echo, go to
// the launcher without being listed.
PageGrants grants() {
    PageGrants g;
    g.token = kToken;
    g.app_name = "Tallyra";
    g.app_version = "2.0.1";
    g.app_identifier = "org.halvenport.tallyra";
    // "plugin:window|close" is granted but not one the shell implements.
    g.commands = {"plugin:app|name",    "plugin:app|version",    "plugin:app|identifier", "plugin:event|listen",
                  "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to", "plugin:window|close"};
    return g;
}

// Builds a well-formed message with the shared token.
std::string message(const std::string& cmd, const json& args) {
    return json{{"token", kToken}, {"cmd", cmd}, {"args", args}}.dump();
}

// One page in the window: its listeners, what it was answered, what ran in it
// and what reached the launcher.
struct Page {
    // ::grants names the free function, since the member has the same name.
    PageGrants grants = ::grants();
    PageListeners listeners;
    // When false, the page is treated as not the app's and every message is refused with the same
    // error, built-in commands included.
    bool trusted = true;
    // answers holds immediate replies; later holds the ones given through answer_later, as a
    // launcher's resolve or reject is.
    std::vector<std::string> answers;
    std::vector<std::string> later;
    // Scripts the protocol ran in the page, such as event deliveries.
    std::vector<std::string> scripts;
    // Names of the commands handed to the launcher; unlike answers, this is never cleared, so it
    // counts across sends.
    std::vector<std::string> launcher_saw;
    // How the launcher side handles a command; default: "echo" resolves with its arguments.
    std::function<bool(Command&)> launcher = [](Command& c) {
        if (c.name != "echo") return false;
        // The gate hands args over as an object, {} when they were null or missing, as the cases
        // below show.
        c.resolve(nlohmann::ordered_json(c.args));
        return true;
    };

    // Sends one message and gives the one answer it got, parsed.
    json send(const std::optional<std::string>& text) {
        // Only the answers are reset per send; listeners, scripts and launcher_saw carry over
        // between calls.
        answers.clear();
        later.clear();
        PageMessageIo io;
        io.trusted = trusted;
        io.answer = [this](const std::string& a) { answers.push_back(a); };
        io.answer_later = [this](const std::string& a) { later.push_back(a); };
        io.to_launcher = [this](Command& c) {
            launcher_saw.push_back(c.name);
            return launcher(c);
        };
        io.run_in_page = [this](const std::string& s) { scripts.push_back(s); };
        handle_page_message(text, grants, listeners, io);
        std::vector<std::string> all = answers;
        all.insert(all.end(), later.begin(), later.end());
        // Each message must get exactly one answer, immediate or deferred; the trace shows the
        // message, or a note when it was not a string.
        EXPECT_EQ(all.size(), 1u) << (text ? *text : "(not a string)");
        // With no answer it returns a null json, so the caller's comparison fails instead of
        // parsing nothing.
        return all.empty() ? json() : json::parse(all.front());
    }
    json call(const std::string& cmd, const json& args = json::object()) { return send(message(cmd, args)); }
};

json ok(const json& value) { return json{{"ok", true}, {"value", value}}; }
json error(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

// For example nested(3) is [[[]]], three arrays deep.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PageGate, EveryMessageGetsItsAnswer) {
    const std::string bad_message = "comando rechazado: mensaje no válido";
    const std::string bad_args = "comando rechazado: argumentos no válidos";
    // One case per message: whether the page is trusted, the raw text or nullopt for a non-string
    // message, the one answer expected, and whether the launcher was consulted.
    struct Case {
        const char* what;
        bool trusted;
        std::optional<std::string> text;
        json expected;
        bool reaches_launcher;
    };
    // "args" sits at depth 2 of the message, so nesting within it adds to that.
    const std::string at_limit = R"({"token":")" + kToken + R"(","cmd":"echo","args":{"a":)" + nested(62) + "}}";
    const std::string too_deep = R"({"token":")" + kToken + R"(","cmd":"echo","args":{"a":)" + nested(63) + "}}";
    const json deep_value = json::parse(nested(62));
    // Brackets, an escaped quote and a backslash inside a text do not nest.
    const std::string in_text = std::string(500, '[') + "\\\"{";
    const std::string brackets_in_text = message("echo", {{"s", in_text}});
    // A refused message never reaches the launcher, granted built-ins are answered by the shell
    // itself, and a launcher command it does not handle still counts as reaching it.
    const Case cases[] = {
        {"page not ours", false, message("echo", json::object()),
         error("comando rechazado: la página no pertenece a la aplicación"), false},
        {"page not ours, built-in", false, message("plugin:app|name", json::object()),
         error("comando rechazado: la página no pertenece a la aplicación"), false},
        {"no token", true, json{{"cmd", "echo"}, {"args", json::object()}}.dump(), error(bad_message), false},
        {"wrong token", true, json{{"token", "x" + kToken}, {"cmd", "echo"}}.dump(), error(bad_message), false},
        {"token not a string", true, json{{"token", 5}, {"cmd", "echo"}}.dump(), error(bad_message), false},
        {"no command", true, json{{"token", kToken}}.dump(), error(bad_message), false},
        {"command not a string", true, json{{"token", kToken}, {"cmd", 1}}.dump(), error(bad_message), false},
        {"not a string at all", true, std::nullopt, error(bad_message), false},
        {"not JSON", true, "not json", error(bad_message), false},
        {"an array", true, "[1,2]", error(bad_message), false},
        {"args an array", true, message("echo", json::array({1})), error(bad_args), false},
        {"args a number", true, message("echo", 3), error(bad_args), false},
        {"args null", true, message("echo", nullptr), ok(json::object()), true},
        {"args missing", true, json{{"token", kToken}, {"cmd", "echo"}}.dump(), ok(json::object()), true},
        {"nesting at the limit", true, at_limit, ok(json{{"a", deep_value}}), true},
        {"nesting too deep", true, too_deep, error(bad_args), false},
        {"brackets inside a text", true, brackets_in_text, ok(json{{"s", in_text}}), true},
        {"plugin command not granted", true, message("plugin:shell|spawn", {{"program", "backend"}}),
         error("comando no permitido: plugin:shell|spawn"), false},
        {"granted built-in", true, message("plugin:app|identifier", json::object()),
         ok("org.halvenport.tallyra"), false},
        {"granted, not built in", true, message("plugin:window|close", json::object()),
         error("comando no permitido: plugin:window|close"), false},
        {"launcher command handled", true, message("echo", {{"s", "ñ"}}), ok(json{{"s", "ñ"}}), true},
        {"launcher command not handled", true, message("nope", json::object()),
         error("comando no atendido: nope"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Page page;
        page.trusted = c.trusted;
        EXPECT_EQ(page.send(c.text), c.expected);
        EXPECT_EQ(page.launcher_saw.size(), c.reaches_launcher ? 1u : 0u);
    }
}

TEST(PageGate, LauncherAnswersAreGivenLaterAndItsFailuresAnswered) {
    Page page;
    // A resolve goes through the deferred answer, keys in their own order.
    page.launcher = [](Command& c) {
        nlohmann::ordered_json v;
        v["z"] = 1;
        v["a"] = "\xff";   // invalid UTF-8 is replaced, not thrown on
        c.resolve(v);
        return true;
    };
    // The 0xFF byte comes back as the UTF-8 bytes of U+FFFD, and z stays before a, as inserted.
    EXPECT_EQ(page.call("status"), ok(json{{"z", 1}, {"a", "\xEF\xBF\xBD"}}));
    // Nothing is answered immediately: the resolve's answer arrives only through answer_later.
    EXPECT_TRUE(page.answers.empty());
    EXPECT_EQ(page.later, (std::vector<std::string>{"{\"ok\":true,\"value\":{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}}"}));

    page.launcher = [](Command& c) {
        c.reject("no se pudo");
        return true;
    };
    // A reject is deferred in the same way and becomes an error answer with its own text.
    EXPECT_EQ(page.call("status"), error("no se pudo"));
    EXPECT_EQ(page.later.size(), 1u);

    // A launcher that throws still leaves the page with an answer.
    page.launcher = [](Command&) -> bool { throw std::runtime_error("roto"); };
    // The exception's message is folded into a refusal answered to the page.
    EXPECT_EQ(page.call("status"), error("comando rechazado: roto"));

    // A command the launcher keeps for later gets no answer yet.
    std::function<void(nlohmann::ordered_json)> kept;
    // resolve is stored but not called, so handle_page_message returns with no answer given.
    page.launcher = [&](Command& c) {
        kept = c.resolve;
        return true;
    };
    // Built by hand because Page::send expects exactly one answer and would fail here.
    PageMessageIo io;
    io.trusted = true;
    std::vector<std::string> answers;
    io.answer = [&](const std::string& a) { answers.push_back(a); };
    io.answer_later = [&](const std::string& a) { answers.push_back("later " + a); };
    // The launcher is used directly, so launcher_saw does not change here.
    io.to_launcher = page.launcher;
    handle_page_message(message("slow", json::object()), page.grants, page.listeners, io);
    EXPECT_TRUE(answers.empty());
    ASSERT_TRUE(kept);
    // Calling the kept resolve later, with null, gives the one deferred answer.
    kept(nullptr);
    EXPECT_EQ(answers, (std::vector<std::string>{"later {\"ok\":true,\"value\":null}"}));
}

TEST(PageEvents, EventNames) {
    // Letters, digits, '-', '/', ':' and '_' are accepted; empty names, spaces, dots, quotes,
    // control characters, ';', '<', '>' and non-ASCII letters are refused.
    for (const char* name : {"status", "a", "drag-drop", "app/status:changed_2"}) EXPECT_TRUE(valid_event_name(name)) << name;
    for (const char* name : {"", "bad name", "a.b", "a\"b", "x\n", "a;b", "<x>", "ÁB"})
        EXPECT_FALSE(valid_event_name(name)) << name;

    Page page;
    const std::string bad = "nombre de evento no válido";
    // A bad, missing or non-string name gets the same refusal, and none of these calls adds a
    // listener.
    EXPECT_EQ(page.call("plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}}), error(bad));
    EXPECT_EQ(page.call("plugin:event|listen", {{"handler", 1}}), error(bad));
    EXPECT_EQ(page.call("plugin:event|emit", {{"event", 5}}), error(bad));
    EXPECT_EQ(page.call("plugin:event|emit_to", {{"target", "main"}, {"event", ""}}), error(bad));
    EXPECT_TRUE(page.listeners.by_id.empty());
}

TEST(PageEvents, ListenUnlistenAndDelivery) {
    Page page;
    // The handler must be an integer: a string or 1.5 is refused.
    EXPECT_EQ(page.call("plugin:event|listen", {{"event", "status"}, {"handler", "x"}}), error("manejador no válido"));
    EXPECT_EQ(page.call("plugin:event|listen", {{"event", "status"}, {"handler", 1.5}}), error("manejador no válido"));
    // Each listen answers a new listener id, counting from 1 across all events.
    EXPECT_EQ(page.call("plugin:event|listen", {{"event", "status"}, {"handler", 7}}), ok(1));
    EXPECT_EQ(page.call("plugin:event|listen", {{"event", "other"}, {"handler", 8}}), ok(2));
    EXPECT_EQ(page.call("plugin:event|listen", {{"event", "status"}, {"handler", 9}}), ok(3));

    // Emit answers null and runs one delivery per matching listener, here in the order they were
    // added, passing the handler and the listener id.
    EXPECT_EQ(page.call("plugin:event|emit", {{"event", "status"}, {"payload", {{"p", 1}}}}), ok(nullptr));
    EXPECT_EQ(page.scripts,
              (std::vector<std::string>{
                  R"(window.__ORVANTA__&&window.__ORVANTA__.__deliver(7,{"event":"status","id":1,"payload":{"p":1}});)",
                  R"(window.__ORVANTA__&&window.__ORVANTA__.__deliver(9,{"event":"status","id":3,"payload":{"p":1}});)"}));

    // Without a payload the listeners get null; an event nobody listens to runs nothing.
    page.scripts.clear();
    page.call("plugin:event|emit", {{"event", "other"}});
    page.call("plugin:event|emit", {{"event", "nobody"}, {"payload", 1}});
    EXPECT_EQ(page.scripts, (std::vector<std::string>{
                                R"(window.__ORVANTA__&&window.__ORVANTA__.__deliver(8,{"event":"other","id":2,"payload":null});)"}));

    // A null eventId is refused.
    EXPECT_EQ(page.call("plugin:event|unlisten", {{"event", "status"}, {"eventId", nullptr}}),
              error("identificador de escucha no válido"));
    EXPECT_EQ(page.call("plugin:event|unlisten", {{"event", "status"}, {"eventId", 1}}), ok(nullptr));
    // Unknown identifiers are fine: the listener is gone either way.
    EXPECT_EQ(page.call("plugin:event|unlisten", {{"event", "status"}, {"eventId", 99}}), ok(nullptr));
    page.scripts.clear();
    page.call("plugin:event|emit", {{"event", "status"}, {"payload", 2}});
    ASSERT_EQ(page.scripts.size(), 1u);
    // Only listener 3, with handler 9, is left for status.
    EXPECT_NE(page.scripts[0].find("__deliver(9,"), std::string::npos);

    // A new document starts with no listeners; numbers go on.
    page.listeners.by_id.clear();
    // The next id is 4 although by_id was emptied, so the counter is kept outside by_id.
    EXPECT_EQ(page.call("plugin:event|listen", {{"event", "status"}, {"handler", 1}}), ok(4));
}

TEST(PageEvents, EmitToReachesThePageOnlyWhenItNamesTheMainWindow) {
    struct Case {
        json target;   // null: no target at all
        bool delivered;
    };
    // The main window is named by the string "main", by kind Any, or by label "main" with or
    // without kind WebviewWindow; any other value, an array or no target delivers nothing.
    const Case cases[] = {
        {"main", true},
        {json{{"kind", "Any"}}, true},
        {json{{"kind", "WebviewWindow"}, {"label", "main"}}, true},
        {json{{"label", "main"}}, true},
        {"other", false},
        {json{{"kind", "WebviewWindow"}, {"label", "other"}}, false},
        {json{{"kind", 7}, {"label", json::array()}}, false},
        {json::array({"main"}), false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.dump());
        Page page;
        page.call("plugin:event|listen", {{"event", "x"}, {"handler", 1}});
        json args{{"event", "x"}, {"payload", 1}};
        // A null case means the target key is left out, not set to null.
        if (!c.target.is_null()) args["target"] = c.target;
        EXPECT_EQ(page.call("plugin:event|emit_to", args), ok(nullptr));
        EXPECT_EQ(page.scripts.size(), c.delivered ? 1u : 0u);
    }
}

// The launcher's records (the status) reach the page with their keys in the
// record's own order, not sorted, and invalid UTF-8 in them is replaced.
TEST(PageEvents, LauncherPayloadKeepsItsKeyOrder) {
    PageListeners listeners;
    // Listener id 1 listens to status with handler 4; the handler becomes __deliver's first
    // argument and the id goes into the record.
    listeners.by_id[1] = {"status", 4};
    nlohmann::ordered_json payload{{"status", "ready"}, {"message", "a\xff"}, {"percent", 100}};
    // Builds delivery scripts directly, without going through a message.
    EXPECT_EQ(page_event_scripts(listeners, "status", payload),
              (std::vector<std::string>{
                  R"(window.__ORVANTA__&&window.__ORVANTA__.__deliver(4,{"event":"status","id":1,"payload":)"
                  "{\"status\":\"ready\",\"message\":\"a\xEF\xBF\xBD\",\"percent\":100}});"}));
}

TEST(PageEvents, DropPayload) {
    // Negative coordinates are kept as given.
    EXPECT_EQ(page_drop_payload({"/tmp/a b.csv", "/tmp/ñ"}, 10, -2),
              json::parse(R"({"paths":["/tmp/a b.csv","/tmp/ñ"],"position":{"x":10,"y":-2}})"));
    // No paths still gives an empty array.
    EXPECT_EQ(page_drop_payload({}, 0, 0)["paths"], json::array());
}

TEST(PageToken, FreshHexEachTime) {
    std::string a = new_page_token(), b = new_page_token();
    EXPECT_NE(a, b);
    for (const auto& t : {a, b}) {
        // Two tokens are compared once only; each must be at least 16 lowercase hex characters.
        EXPECT_GE(t.size(), 16u) << t;
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    }
}

TEST(AssetTypes, ByExtensionInAnyCase) {
    // Only the extension of the last path segment counts, in any case; no extension, an extension
    // on a directory, or a bare trailing dot give application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},          {"/a/b.HTM", "text/html"},
        {"/hvn-theme.css", "text/css"},        {"/app.js", "text/javascript"},
        {"/m.mjs", "text/javascript"},         {"/orvanta.config.json", "application/json"},
        {"/splash-logo.svg", "image/svg+xml"}, {"/splash-logo.png", "image/png"},
        {"/p.JPG", "image/jpeg"},              {"/p.jpeg", "image/jpeg"},
        {"/g.gif", "image/gif"},               {"/w.webp", "image/webp"},
        {"/favicon.ico", "image/x-icon"},      {"/f.woff2", "font/woff2"},
        {"/f.woff", "font/woff"},              {"/notes.txt", "text/plain"},
        {"/blob.bin", "application/octet-stream"}, {"/README", "application/octet-stream"},
        {"/dir.html/file", "application/octet-stream"}, {"/trailing.", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(asset_content_type(path), type) << path;
}

}  // namespace
