// The page command gate and event delivery, with the real web view.
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/shell/gtk_harness.hpp"

using json = nlohmann::json;
using orv::test::GtkHarness;

namespace {

const std::string kStart = "orvanta://localhost/index.html";

// A page server standing for the backend: counts requests per path.
struct PageServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex lock;
    std::map<std::string, int> hits;
    std::string token;

    PageServer() {
        server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard g(lock);
                ++hits[req.path];
            }
            if (req.path == "/frame.html") {
                // Posts a well-formed command with the real secret as soon as it runs.
                res.set_content("<!doctype html><script>window.webkit.messageHandlers.orvanta.postMessage("
                                "JSON.stringify({token:'" + token + "',cmd:'echo',args:{from:'frame'}}));</script>",
                                "text/html");
            } else {
                res.set_content("<!doctype html><title>backend</title><p>backend</p>", "text/html");
            }
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~PageServer() {
        server.stop();
        thread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    int count(const std::string& path) {
        std::lock_guard g(lock);
        return hits[path];
    }
};

// What a call of the global object gave: {"ok":..., "value"/"error":...}.
std::string invoke_js(const std::string& cmd, const std::string& args_js = "{}") {
    return "try { return {ok: true, value: await window.__ORVANTA__.core.invoke(" + json(cmd).dump() + ", " +
           args_js + ")}; } catch (e) { return {ok: false, error: String(e)}; }";
}

json parse(const GtkHarness::Js& r) {
    EXPECT_TRUE(r.ok) << r.text;
    return r.ok ? json::parse(r.text, nullptr, false) : json();
}

TEST(GtkAssets, ServedFromMemoryWithTheirTypeAndFramePolicy) {
    GtkHarness h;
    h.run([&] {
        ASSERT_TRUE(h.wait_load(kStart));
        json r = parse(h.js(
            "const out = {};"
            "for (const p of ['/index.html', '/style.css', '/other.html', '/blob.bin', '/missing.html']) {"
            "  const res = await fetch(p);"
            "  const body = new Uint8Array(await res.arrayBuffer());"
            "  out[p] = {status: res.status, type: res.headers.get('content-type'),"
            "            csp: res.headers.get('content-security-policy'), bytes: Array.from(body)};"
            "}"
            "return out;"));
        const auto& assets = orv::manifest::window_test_assets();
        for (const char* path : {"/index.html", "/style.css", "/other.html", "/blob.bin"}) {
            SCOPED_TRACE(path);
            const auto* a = assets.find(path);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(r[path]["status"], 200);
            EXPECT_EQ(r[path]["csp"], "frame-src 'none'");
            EXPECT_EQ(r[path]["bytes"], json(std::vector<int>(a->data, a->data + a->size)));
        }
        EXPECT_EQ(r["/index.html"]["type"].get<std::string>().rfind("text/html", 0), 0u);
        EXPECT_EQ(r["/style.css"]["type"].get<std::string>().rfind("text/css", 0), 0u);
        EXPECT_EQ(r["/missing.html"]["status"], 404);
        // A secure context: the page may use what only secure origins get.
        EXPECT_EQ(parse(h.js("return window.isSecureContext;")), true);
    });
}

TEST(GtkGate, CommandTableForOurPage) {
    GtkHarness h;
    h.run([&] {
        ASSERT_TRUE(h.wait_load(kStart));
        EXPECT_EQ(h.setup_count(), 1);

        struct Case {
            const char* cmd;
            const char* args;
            bool ok;
            json expected;   // value, or the error text
        };
        const Case cases[] = {
            {"echo", "{a: 1, s: 'ñ'}", true, json{{"a", 1}, {"s", "ñ"}}},
            {"plugin:app|name", "{}", true, "Tallyra"},
            {"plugin:app|version", "{}", true, "2.0.1"},
            {"plugin:app|identifier", "{}", true, "org.halvenport.tallyra"},
            {"not_a_command", "{}", false, "comando no atendido: not_a_command"},
            {"plugin:shell|spawn", "{program: 'backend', sidecar: true, args: []}", false,
             "comando no permitido: plugin:shell|spawn"},
            {"plugin:shell|spawn", "{program: '/bin/sh', args: ['-c', 'true']}", false,
             "comando no permitido: plugin:shell|spawn"},
            {"plugin:shell|execute", "{program: 'backend', sidecar: true}", false,
             "comando no permitido: plugin:shell|execute"},
            {"plugin:shell|open", "{path: 'https://example.com'}", false, "comando no permitido: plugin:shell|open"},
            {"plugin:shell|kill", "{pid: 1}", false, "comando no permitido: plugin:shell|kill"},
            {"plugin:window|close", "{}", false, "comando no permitido: plugin:window|close"},
            {"plugin:event|listen", "{event: 'bad name!', handler: 1}", false, "nombre de evento no válido"},
            {"plugin:event|listen", "{event: 'status', handler: 'x'}", false, "manejador no válido"},
            {"plugin:event|unlisten", "{event: 'status', eventId: null}", false, "identificador de escucha no válido"},
            {"plugin:event|emit_to", "{target: {kind: 7, label: []}, event: 'x', payload: 1}", true, nullptr},
            {"plugin:event|emit", "{event: 5}", false, "nombre de evento no válido"},
        };
        for (const Case& c : cases) {
            json r = parse(h.js(invoke_js(c.cmd, c.args)));
            EXPECT_EQ(r.value("ok", !c.ok), c.ok) << c.cmd << " " << r.dump();
            EXPECT_EQ(c.ok ? r["value"] : r["error"], c.expected) << c.cmd;
        }
        // The launcher saw only the commands that are not the shell's own.
        EXPECT_EQ(h.seen_commands(), (std::vector<std::string>{"echo", "not_a_command"}));
    });
}

TEST(GtkGate, ForgedMessagesAreRefused) {
    GtkHarness h;
    h.run([&] {
        ASSERT_TRUE(h.wait_load(kStart));
        const std::string post = "try { return {ok: true, value: JSON.parse(await "
                                 "window.webkit.messageHandlers.orvanta.postMessage(";
        const std::string end = "))}; } catch (e) { return {ok: false, error: String(e)}; }";
        const std::string token = h.shell.message_token();
        struct Case {
            std::string message;
            const char* error;
        };
        const std::vector<Case> cases = {
            {"JSON.stringify({cmd: 'echo', args: {}})", "comando rechazado: mensaje no válido"},
            {"JSON.stringify({token: 'x" + token + "', cmd: 'echo', args: {}})", "comando rechazado: mensaje no válido"},
            {"{token: '" + token + "', cmd: 'echo', args: {}}", "comando rechazado: mensaje no válido"},
            {"'not json'", "comando rechazado: mensaje no válido"},
            {"JSON.stringify({token: '" + token + "', cmd: 'echo', args: [1]})",
             "comando rechazado: argumentos no válidos"},
            // Nesting deep enough to exhaust a recursive writer.
            {"'{\"token\":\"" + token + "\",\"cmd\":\"echo\",\"args\":{\"a\":' + '['.repeat(200000) + "
             "']'.repeat(200000) + '}}'",
             "comando rechazado: argumentos no válidos"},
        };
        for (const Case& c : cases) {
            json r = parse(h.js(post + c.message + end));
            ASSERT_TRUE(r.value("ok", false)) << r.dump();
            EXPECT_EQ(r["value"], (json{{"ok", false}, {"error", c.error}})) << c.message;
        }
        EXPECT_TRUE(h.seen_commands().empty());
    });
}

TEST(GtkGate, ForeignFrameInOurPageGetsNothing) {
    PageServer server;
    GtkHarness h;
    server.token = h.shell.message_token();
    h.run([&] {
        ASSERT_TRUE(h.wait_load(kStart));
        // The page's policy refuses the frame: the violation is reported and
        // the foreign page is never even requested.
        json r = parse(h.js("return await new Promise(resolve => {"
                            "  document.addEventListener('securitypolicyviolation', e => resolve(e.effectiveDirective));"
                            "  const f = document.createElement('iframe');"
                            "  f.src = " + json(server.url("/frame.html")).dump() + ";"
                            "  document.body.appendChild(f);"
                            "});"));
        EXPECT_EQ(r, "frame-src");
        EXPECT_EQ(server.count("/frame.html"), 0);
        EXPECT_TRUE(h.seen_commands().empty());
    });
}

TEST(GtkGate, BackendPageIsGrantedNothing) {
    PageServer server;
    GtkHarness h;
    h.run([&] {
        ASSERT_TRUE(h.wait_load(kStart));
        size_t n = h.load_count();
        ASSERT_TRUE(h.shell.navigate("main", server.url("/__splash/")).ok());
        ASSERT_TRUE(h.wait_load(server.url("/__splash/"), n));
        EXPECT_EQ(h.shell.committed_uri(), server.url("/__splash/"));

        // No global object there, and even a message with the real secret is refused.
        EXPECT_EQ(parse(h.js("return typeof window.__ORVANTA__;")), "undefined");
        json r = parse(h.js("return JSON.parse(await window.webkit.messageHandlers.orvanta.postMessage(JSON.stringify("
                            "{token: '" + h.shell.message_token() + "', cmd: 'echo', args: {}})));"));
        EXPECT_EQ(r, (json{{"ok", false}, {"error", "comando rechazado: la página no pertenece a la aplicación"}}));
        r = parse(h.js("return JSON.parse(await window.webkit.messageHandlers.orvanta.postMessage(JSON.stringify("
                       "{token: '" + h.shell.message_token() + "', cmd: 'plugin:app|name', args: {}})));"));
        EXPECT_EQ(r["ok"], false);
        EXPECT_TRUE(h.seen_commands().empty());

        // It cannot move itself into our scheme; the launcher can.
        h.js("window.location.href = 'orvanta://localhost/index.html'; return true;");
        // The page's location change is scheduled, then put to the policy.
        std::vector<std::string> refused;
        for (int i = 0; i < 600 && refused.empty(); ++i) {
            h.on_main([&] { refused = h.shell.refused_navigations(); });
            if (refused.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(refused, (std::vector<std::string>{"orvanta://localhost/index.html"}));
        EXPECT_EQ(h.shell.committed_uri(), server.url("/__splash/"));

        n = h.load_count();
        ASSERT_TRUE(h.shell.navigate("main", "orvanta://localhost/other.html").ok());
        ASSERT_TRUE(h.wait_load("orvanta://localhost/other.html", n));
        EXPECT_EQ(parse(h.js(invoke_js("echo", "{back: true}")))["value"], (json{{"back", true}}));
    });
}

TEST(GtkEvents, ReachOurPagesOnly) {
    PageServer server;
    GtkHarness h;
    h.run([&] {
        ASSERT_TRUE(h.wait_load(kStart));
        json r = parse(h.js("window.got = []; window.unlisten = await window.__ORVANTA__.event.listen('status', "
                            "e => window.got.push(e)); return true;"));
        EXPECT_EQ(r, true);

        // From a thread other than the main one, as the launcher's workers do.
        std::thread([&] { h.shell.emit("status", {{"phase", "starting"}, {"percent", -1}}); }).join();
        h.shell.emit("other", 1);
        json got;
        for (int i = 0; i < 100 && got.size() < 1; ++i) got = parse(h.js("return window.got;"));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["event"], "status");
        EXPECT_EQ(got[0]["payload"], (json{{"phase", "starting"}, {"percent", -1}}));

        // The page's own emit reaches its listener; after unlisten nothing does.
        parse(h.js("await window.__ORVANTA__.event.emit('status', {from: 'page'}); return true;"));
        got = parse(h.js("return window.got;"));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1]["payload"], (json{{"from", "page"}}));
        parse(h.js("await window.unlisten(); return true;"));
        h.shell.emit("status", {{"phase", "late"}});
        EXPECT_EQ(parse(h.js("return window.got.length;")), 2);
        parse(h.js("await window.__ORVANTA__.event.listen('status', e => window.got.push(e)); return true;"));

        // A backend page that dresses up as our global object still gets nothing.
        size_t n = h.load_count();
        ASSERT_TRUE(h.shell.navigate("main", server.url("/")).ok());
        ASSERT_TRUE(h.wait_load(server.url("/"), n));
        parse(h.js("window.stolen = []; window.__ORVANTA__ = {__deliver: (id, m) => window.stolen.push(m)};"
                   "return true;"));
        for (int id = 1; id < 5; ++id) h.shell.emit("status", {{"phase", "secret"}});
        EXPECT_EQ(parse(h.js("return window.stolen.length;")), 0);
    });
}

}  // namespace
