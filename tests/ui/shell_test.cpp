// The product's generated splash page embedded into our own GTK shell and shown
// in its window: the real global object carries the launcher's status record to
// the page and the page's commands back (one executable per product).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "tests/shell/gtk_harness.hpp"

namespace {

using orv::test::GtkHarness;
using nlohmann::json;

const std::string kStart = "orvanta://localhost/index.html";
const std::string kProduct = ORV_PRODUCT;

const orv::manifest::Manifest& product_manifest() {
    return *orv::manifest::find_manifest(kProduct);
}

// Polls an expression in the page until it gives `want` (as JSON).
bool page_shows(GtkHarness& h, const std::string& expression, const json& want) {
    for (int i = 0; i < 400; ++i) {
        auto r = h.js("return " + expression + ";");
        if (r.ok && json::parse(r.text, nullptr, false) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << expression << " never became " << want.dump();
    return false;
}

TEST(SplashInOurShell, StatusReachesThePageAndThePageLeaves) {
    const bool brand = kProduct == "chorvin";
    // Where Chorvin's page goes by itself: a loopback page standing in for the backend.
    httplib::Server backend;
    backend.Get("/app", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><body>backend</body></html>", "text/html");
    });
    int port = backend.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { backend.listen_after_bind(); });
    const std::string app = "http://127.0.0.1:" + std::to_string(port) + "/app";

    GtkHarness h(product_manifest());
    std::mutex mu;
    int polls = 0, navigations = 0;
    h.on_command = [&](orv::shell::Command& c) {
        std::lock_guard<std::mutex> lock(mu);
        if (c.name == "current_status") {
            ++polls;
            c.resolve(json{{"phase", "downloading"}, {"message", "Desde el lanzador"}, {"percent", 25}});
            return true;
        }
        if (c.name == "navigate_to_backend" && !brand) {
            ++navigations;
            c.resolve(nullptr);
            return true;
        }
        return false;
    };
    h.run([&] {
        ASSERT_TRUE(h.wait_load(kStart));
        ASSERT_TRUE(page_shows(h, "document.title", product_manifest().identity.product_name));
        // The first poll's answer.
        ASSERT_TRUE(page_shows(h, "document.getElementById('status').textContent", "Desde el lanzador"));
        ASSERT_TRUE(page_shows(h, "document.getElementById('pct').textContent", "25%"));

        // An event from the launcher.
        h.on_main([&] { h.shell.emit("status", {{"phase", "extract"}, {"message", "Por evento"}, {"percent", 60}}); });
        ASSERT_TRUE(page_shows(h, "document.getElementById('pct').textContent", "60%"));

        if (brand) {
            ASSERT_TRUE(page_shows(h, "document.getElementById('phase').textContent", "Extrayendo Ollama"));
            json ready = {{"phase", "ready"}, {"message", "Listo"}, {"percent", 100}, {"ollama_done", true},
                          {"can_continue", true}, {"backend_url", app}};
            h.on_main([&] { h.shell.emit("status", ready); });
            ASSERT_TRUE(h.wait_load(app));
        } else {
            json ready = {{"phase", "ready"}, {"message", "Listo"}, {"percent", 100}, {"ollamaDone", true},
                          {"canContinue", true}};
            h.on_main([&] { h.shell.emit("status", ready); });
            ASSERT_TRUE(page_shows(h, "document.getElementById('status').textContent", "Abriendo la aplicación..."));
            std::lock_guard<std::mutex> lock(mu);
            EXPECT_EQ(navigations, 1);
        }
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_GE(polls, 1);
    });
    backend.stop();
    serving.join();
}

}  // namespace
