/*
 * A loopback HTTP server and a WebKitGTK window driver that the splash tests combine. SplashServer
 * runs cpp-httplib on its own thread; one handler answers every GET from an assets folder,
 * per-path overrides, a scripted status body and a queue of health codes, all guarded by a mutex
 * that the test-side setters and counters also take. Browser builds an ephemeral web view in a
 * 1280 x 840 window and can inject kStubScript at document start, with its __CFG__ placeholder
 * replaced by JSON from StubOptions. load, eval, wait_for, wait_until, pump and snapshot all spin
 * the default GLib main context on the calling thread, so signals and async results reach the test
 * only while one of them runs. snapshot copies the view into an RGB24 image that pixel then reads;
 * init_gtk is called before any Browser is made.
 */
#include "tests/ui/page_harness.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace orv::test {

namespace fs = std::filesystem;

namespace {

// The stand-in for the shell's global object. `__stub` is the test's handle:
//   commands       names of the commands sent, in order
//   statusQueue    answers for current_status: {value: record} or {reject: text};
//                  empty queue: null (which the page ignores)
//   navigateAnswers "resolve" or "reject" per navigate_to_backend; default resolve
//   deliver(p)     sends the event `status` with payload p to every listener
//   listenCalls    subscriptions made; reads: how often the page looked for the object
//   timeouts, intervals  delays the page passed to setTimeout / setInterval
//   retryCleared   the page stopped its 100 ms retry timer
const char* kStubScript = R"JS(
(function () {
  var cfg = __CFG__;
  var realSetTimeout = window.setTimeout.bind(window);
  var realSetInterval = window.setInterval.bind(window);
  var realClearInterval = window.clearInterval.bind(window);
  var retryIds = {};
  var stub = window.__stub = {
    commands: [], statusQueue: [], navigateAnswers: [], listeners: [],
    listenCalls: 0, reads: 0, timeouts: [], intervals: [],
    installed: false, retryCleared: false,
    deliver: function (payload) {
      stub.listeners.slice().forEach(function (h) { h({ event: "status", payload: payload }); });
    },
    count: function (name) {
      return stub.commands.filter(function (c) { return c === name; }).length;
    }
  };
  var api = {
    core: {
      invoke: function (name, args) {
        stub.commands.push(name);
        if (name === "current_status") {
          var next = stub.statusQueue.length ? stub.statusQueue.shift() : { value: null };
          return next.reject !== undefined ? Promise.reject(next.reject) : Promise.resolve(next.value);
        }
        if (name === "navigate_to_backend") {
          var a = stub.navigateAnswers.length ? stub.navigateAnswers.shift() : "resolve";
          return a === "reject" ? Promise.reject("no se pudo abrir el backend") : Promise.resolve(null);
        }
        return Promise.reject("comando desconocido: " + name);
      }
    },
    event: {
      listen: function (name, handler) {
        stub.listenCalls += 1;
        if (name === "status") stub.listeners.push(handler);
        return Promise.resolve(function () {});
      }
    }
  };
  stub.api = api;
  window.setTimeout = function (fn, ms) { stub.timeouts.push(ms); return realSetTimeout.apply(null, arguments); };
  window.setInterval = function (fn, ms) {
    stub.intervals.push(ms);
    var id = realSetInterval.apply(null, arguments);
    if (ms === 100) retryIds[id] = true;
    return id;
  };
  window.clearInterval = function (id) {
    if (retryIds[id]) stub.retryCleared = true;
    return realClearInterval(id);
  };
  Object.defineProperty(window, "__ORVANTA__", {
    configurable: true,
    get: function () { stub.reads += 1; return stub.installed ? api : undefined; }
  });
  function install() { stub.installed = true; }
  function installLate() {
    if (cfg.afterRetriesEnd && !stub.retryCleared) { realSetTimeout(installLate, 50); return; }
    install();
  }
  if (cfg.appearAfterMs === 0) install();
  else if (cfg.appearAfterMs > 0) realSetTimeout(installLate, cfg.appearAfterMs);
})();
)JS";

// Reads the whole file as bytes; ok tells whether the file could be opened, and on failure the
// returned string is empty.
std::string read_all(const fs::path& p, bool& ok) {
    std::ifstream in(p, std::ios::binary);
    ok = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Picks the type by suffix of the path; "/" and "/__splash" count as HTML because they are
// answered with index.html, and any suffix not listed, such as ".js", gives
// application/octet-stream.
std::string content_type(const std::string& path) {
    auto ends = [&](const char* s) {
        std::string e = s;
        // The size check keeps compare from starting before the beginning when the path is shorter
        // than the suffix.
        return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html") || ends("/") || ends("/__splash")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".ico")) return "image/x-icon";
    return "application/octet-stream";
}

}  // namespace

// ---------------------------------------------------------------------------

SplashServer::SplashServer(fs::path assets_dir) : assets_(std::move(assets_dir)), server_(new httplib::Server) {
    // The ".*" pattern routes every GET path here; each request, including those that end in a
    // 404, is counted in hits_ before it is answered.
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string path = req.path;
        std::unique_lock<std::mutex> lock(mu_);
        hits_[path] += 1;
        res.set_header("Cache-Control", "no-store");
        // Overrides come first and match the exact request path, so "/accent.css" does not replace
        // "/__splash/accent.css"; they can even shadow the two API paths.
        if (auto it = overrides_.find(path); it != overrides_.end()) {
            res.set_content(it->second, content_type(path));
            return;
        }
        // The body is sent as it was set, without validation, so a test can serve text that is not
        // JSON.
        if (path == "/api/desktop-status") {
            res.set_content(status_body_, "application/json");
            return;
        }
        if (path == "/api/health") {
            // health_ is never empty (it starts as {200} and set_health ignores an empty vector),
            // so front() is valid; all but the last code are consumed, e.g. {503, 200} answers
            // 503, 200, 200, ...
            int code = health_.front();
            if (health_.size() > 1) health_.erase(health_.begin());
            res.status = code;
            // Any code from 200 to 299 counts as healthy, since code / 100 == 2 only for that
            // range.
            if (code / 100 == 2) ++healthy_;
            res.set_content(code / 100 == 2 ? "ok" : "no", "text/plain");
            return;
        }
        // The remaining branches touch no shared state, so the lock is released before any file is
        // read.
        lock.unlock();
        // The backend start page; its text contains "backend /", which the tests look for after
        // the page replaces itself.
        if (path == "/" || path == "/app") {
            res.set_content("<!DOCTYPE html><html><body><h1>backend " + path + "</h1></body></html>",
                            "text/html; charset=utf-8");
            return;
        }
        std::string file;
        // "/__splash" and "/__splash/" give index.html, as does any path that starts with
        // "/__splash" but not "/__splash/" (e.g. "/__splashy.html"); "/__splash/x" gives x
        // (substr(10) drops the 10 characters of "/__splash/"); any other path loses its leading
        // slash.
        if (path == "/__splash" || path == "/__splash/") file = "index.html";
        else if (path.rfind("/__splash", 0) == 0 && path.rfind("/__splash/", 0) != 0) file = "index.html";
        else if (path.rfind("/__splash/", 0) == 0) file = path.substr(10);
        else file = path.substr(1);
        // Only plain file names directly inside the assets folder are served: empty names, names
        // containing ".." and any deeper path such as "img/a.png" get a 404.
        if (file.empty() || file.find("..") != std::string::npos || file.find('/') != std::string::npos) {
            res.status = 404;
            return;
        }
        bool ok = false;
        std::string body = read_all(assets_ / file, ok);
        if (!ok) {
            res.status = 404;
            return;
        }
        res.set_content(body, content_type(file));
    });
    // Binds an ephemeral port on the loopback address before the thread starts, so port is known
    // and connectable when the constructor returns.
    port = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

// stop makes listen_after_bind return so the join can finish; this happens before the members the
// handler uses are destroyed.
SplashServer::~SplashServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Locks because the count is written by the handler on the server thread.
int SplashServer::healthy_answers() {
    std::lock_guard<std::mutex> lock(mu_);
    return healthy_;
}

std::string SplashServer::origin() const { return "http://127.0.0.1:" + std::to_string(port); }

void SplashServer::set_status_body(const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_body_ = body;
}

void SplashServer::set_health(std::vector<int> codes) {
    std::lock_guard<std::mutex> lock(mu_);
    // An empty list is ignored, which keeps the front() in the health handler valid.
    if (!codes.empty()) health_ = std::move(codes);
}

void SplashServer::override_file(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    overrides_[path] = body;
}

// An unseen path counts as 0 and is not added to the map.
int SplashServer::hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------

bool init_gtk() {
    // The static runs gtk_init_check once per process; every later call returns that first result.
    static const bool ok = gtk_init_check(nullptr, nullptr);
    return ok;
}

// Owned by Browser; the two flags are written by the load signal handlers, and shot holds the
// image copy from the last successful snapshot.
struct Browser::Impl {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    bool load_done = false;
    bool load_failed = false;
    cairo_surface_t* shot = nullptr;
};

namespace {

// Only the finished event sets load_done; load() reads load_failed separately to tell a failed
// load from a good one.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Browser::Impl*>(data)->load_done = true;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    static_cast<Browser::Impl*>(data)->load_failed = true;
    // Returning FALSE lets other handlers and the default handling of the failure run as well.
    return FALSE;
}

// One-shot timeout callback for pump: it raises the flag and G_SOURCE_REMOVE removes the source
// after its single run.
gboolean set_flag(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

}  // namespace

// The ephemeral context keeps no data on disk, so cookies, cache and storage do not carry over
// between Browser objects.
Browser::Browser(StubOptions stub) : impl(new Impl) {
    impl->context = webkit_web_context_new_ephemeral();
    impl->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(impl->context));
    if (stub.inject) {
        // e.g. StubOptions{true, 3000, false} becomes JSON with appearAfterMs 3000 and
        // afterRetriesEnd false, pasted over the seven characters of the first "__CFG__".
        json cfg = {{"appearAfterMs", stub.appear_after_ms}, {"afterRetriesEnd", stub.after_retries_end}};
        std::string source = kStubScript;
        source.replace(source.find("__CFG__"), 7, cfg.dump());
        // Injected in the top frame at document start, so the window.__ORVANTA__ getter and the
        // timer wrappers exist before any script of the page runs.
        WebKitUserScript* script = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(impl->view), script);
        // The script has been handed to the content manager; the local reference is released here.
        webkit_user_script_unref(script);
    }
    // impl.get() is the signal data; Impl lives as long as the Browser, and the view is destroyed
    // in the destructor.
    g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
    g_signal_connect(impl->view, "load-failed", G_CALLBACK(on_load_failed), impl.get());
    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // innerWidth and innerHeight of the page follow from this size, and look_test compares the
    // snapshot against them.
    gtk_window_set_default_size(GTK_WINDOW(impl->window), 1280, 840);
    gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
    gtk_widget_show_all(impl->window);
}

Browser::~Browser() {
    // Stop the page's timers and requests before the window goes: a web process
    // outlives its view for a while and would otherwise keep polling.
    impl->load_done = false;
    webkit_web_view_load_uri(impl->view, "about:blank");
    wait_until([this] { return impl->load_done; }, 5000);
    // The image copy, the window (and with it the view) and the context are released, then the
    // main loop runs 50 ms more so pending events are handled.
    if (impl->shot) cairo_surface_destroy(impl->shot);
    gtk_widget_destroy(impl->window);
    g_object_unref(impl->context);
    pump(50);
}

// Blocks in g_main_context_iteration until the timeout fires; done lives on the stack, and the
// loop does not return before the source sets it.
void Browser::pump(int ms) {
    bool done = false;
    g_timeout_add(static_cast<guint>(ms), set_flag, &done);
    while (!done) g_main_context_iteration(nullptr, TRUE);
}

// Both flags are reset, then the loop pumps in 20 ms slices for up to 30 s; only a finished load
// without a failure gives true.
bool Browser::load(const std::string& url) {
    impl->load_done = impl->load_failed = false;
    webkit_web_view_load_uri(impl->view, url.c_str());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!impl->load_done && std::chrono::steady_clock::now() < deadline) pump(20);
    return impl->load_done && !impl->load_failed;
}

// Wrapping the expression in JSON.stringify({v: ...}) makes every result a string: a value of
// undefined drops the key and yields null, a throw yields an error and null, e.g. "innerWidth"
// comes back as {"v":1280} and returns 1280.
json Browser::eval(const std::string& expression) {
    struct Call {
        bool done = false;
        std::string text;
        bool ok = false;
    } call;
    std::string script = "JSON.stringify({v: (" + expression + ")})";
    webkit_web_view_evaluate_javascript(
        impl->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Runs on the main thread while the loop below iterates; only a string result is kept,
            // and done is set on every path so the loop ends.
            auto* c = static_cast<Call*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value && jsc_value_is_string(value)) {
                char* s = jsc_value_to_string(value);
                c->text = s;
                g_free(s);
                c->ok = true;
            }
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            c->done = true;
        },
        &call);
    while (!call.done) g_main_context_iteration(nullptr, TRUE);
    if (!call.ok) return nullptr;
    // Parses without exceptions; text that is not JSON becomes a discarded value and gives null.
    json parsed = json::parse(call.text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return nullptr;
    return parsed.contains("v") ? parsed["v"] : json(nullptr);
}

bool Browser::run(const std::string& statements) {
    // The newline and semicolon end a trailing line comment or unterminated statement; a throw
    // makes eval return null, which is not true, so the result is false.
    return eval("(function () { " + statements + "\n; return true; })()") == json(true);
}

// The condition is checked before the deadline, so it is tested at least once even with a zero
// timeout; "!!" turns any value into a boolean, and a condition that throws gives null and keeps
// the polling going.
bool Browser::wait_for(const std::string& condition, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        if (eval("!!(" + condition + ")") == json(true)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pump(25);
    }
}

// Same polling pattern as wait_for with a C++ predicate, checked every 25 ms of pumping.
bool Browser::wait_until(const std::function<bool()>& done, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pump(25);
    }
    return true;
}

std::string Browser::uri() const {
    // A null URI, before anything is loaded, becomes an empty string.
    const char* u = webkit_web_view_get_uri(impl->view);
    return u ? u : "";
}

bool Browser::snapshot(const fs::path& png) {
    struct Call {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    } call;
    // Only the visible region is captured; a failed capture leaves surface null.
    webkit_web_view_get_snapshot(
        impl->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* c = static_cast<Call*>(data);
            c->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            c->done = true;
        },
        &call);
    while (!call.done) g_main_context_iteration(nullptr, TRUE);
    if (!call.surface) return false;
    // The earlier copy is freed only once a new capture exists; on failure the previous image, its
    // size and pixel results are kept.
    if (impl->shot) cairo_surface_destroy(impl->shot);
    // Copy into a plain image surface so pixels can be read whatever the backing store.
    int w = 0, h = 0;
    cairo_surface_t* src = call.surface;
    if (cairo_surface_get_type(src) == CAIRO_SURFACE_TYPE_IMAGE) {
        w = cairo_image_surface_get_width(src);
        h = cairo_image_surface_get_height(src);
    } else {
        // For other surface types the size comes from the clip extents of a context drawn on it.
        double x1, y1, x2, y2;
        cairo_t* probe = cairo_create(src);
        cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
        cairo_destroy(probe);
        w = static_cast<int>(x2 - x1);
        h = static_cast<int>(y2 - y1);
    }
    // RGB24 stores each pixel in 32 bits with the top byte unused, which pixel() relies on.
    impl->shot = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(impl->shot);
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // The capture surface is owned here and released once painted into the copy.
    cairo_surface_destroy(src);
    // Flushed before its data is read directly in pixel().
    cairo_surface_flush(impl->shot);
    shot_width = w;
    shot_height = h;
    // Missing folders on the way to the PNG are created; the result tells whether the file was
    // written.
    fs::create_directories(png.parent_path());
    return cairo_surface_write_to_png(impl->shot, png.c_str()) == CAIRO_STATUS_SUCCESS;
}

unsigned Browser::pixel(int x, int y) const {
    // The out-of-range value 0xFFFFFFFF can never equal a real pixel, which is masked to at most
    // 0xFFFFFF.
    if (!impl->shot || x < 0 || y < 0 || x >= shot_width || y >= shot_height) return 0xFFFFFFFFu;
    const unsigned char* data = cairo_image_surface_get_data(impl->shot);
    int stride = cairo_image_surface_get_stride(impl->shot);
    // Rows are stride bytes apart and each pixel is 4 bytes; read as a native 32-bit value it
    // holds 0x00RRGGBB in cairo's RGB24 layout.
    const auto* px = reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    return *px & 0xFFFFFFu;
}

// JSON text is also a valid JavaScript literal, so the result can be pasted into run() scripts,
// e.g. as the argument of __stub.deliver.
std::string js(const json& value) { return value.dump(); }

}  // namespace orv::test
