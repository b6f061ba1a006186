#pragma once
// A real WebKitGTK window for the splash pages, and a loopback HTTP server that
// serves a product's generated assets folder and plays the backend.
//
// The pages reach the launcher through `window.__ORVANTA__`; here a stub script
// injected at document start stands in for it (see kStubScript in the .cpp):
// it records the commands sent, answers `current_status` from a queue, delivers
// `status` events on demand and can appear late. Page timers stay real; tests
// wait on conditions with generous bounds.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace orv::test {

using nlohmann::json;

// Serves <assets>/<file> at "/<file>" and "/__splash/<file>", the page itself at
// "/__splash" and "/__splash/", a backend start page at "/" and "/app", and
// scripted answers at "/api/desktop-status" and "/api/health".
struct SplashServer {
    explicit SplashServer(std::filesystem::path assets_dir);
    ~SplashServer();
    SplashServer(const SplashServer&) = delete;
    SplashServer& operator=(const SplashServer&) = delete;

    int port = 0;
    std::string origin() const;  // "http://127.0.0.1:<port>"

    void set_status_body(const std::string& body);
    // Health answers, in order; the last one repeats. Starts as {200}.
    void set_health(std::vector<int> codes);
    // Replaces a served file ("/accent.css") with this body.
    void override_file(const std::string& path, const std::string& body);
    int hits(const std::string& path);
    // Health answers given in the 200-299 range.
    int healthy_answers();

private:
    std::filesystem::path assets_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::mutex mu_;
    std::string status_body_ = "{}";
    std::vector<int> health_ = {200};
    std::map<std::string, std::string> overrides_;
    std::map<std::string, int> hits_;
    int healthy_ = 0;
};

struct StubOptions {
    bool inject = true;        // false: no stub at all
    int appear_after_ms = 0;   // 0: present at load; <0: never
    // With a delay: appear only once the page has given up its retries, even when
    // timers run late on a loaded machine.
    bool after_retries_end = false;
};

// Opens GTK once per process; false without a display.
bool init_gtk();

// One top-level window with a web view (ephemeral data), 1280 x 840.
struct Browser {
    explicit Browser(StubOptions stub = {});
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Loads and waits for the load to finish (false on failure or time-out).
    bool load(const std::string& url);
    // The value of a JavaScript expression, as JSON; null when it fails.
    json eval(const std::string& expression);
    // Runs statements (wrapped in a function); true when they ran without throwing.
    bool run(const std::string& statements);
    // Polls `condition` until it is true; false after `timeout_ms`.
    bool wait_for(const std::string& condition, int timeout_ms = 20000);
    // Runs the main loop until `done` holds; false after `timeout_ms`.
    static bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000);
    // Runs the main loop for `ms` milliseconds.
    static void pump(int ms);
    std::string uri() const;
    // Saves what the window shows as a PNG; fills width/height and the pixel
    // reader below.
    bool snapshot(const std::filesystem::path& png);
    // One pixel of the last snapshot as 0xRRGGBB.
    unsigned pixel(int x, int y) const;
    int shot_width = 0, shot_height = 0;

    struct Impl;
    std::unique_ptr<Impl> impl;
};

// JSON text of a record, for use inside a script.
std::string js(const json& value);

}  // namespace orv::test
