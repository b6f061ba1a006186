// Chorvin's setup hook with the fake backend as its sidecar: the port, the
// backend's environment, the memory gate, the two workers, readiness at the
// first 200 on /api/health, and the end of the program when the backend
// cannot start.
#include <gtest/gtest.h>

#include <httplib.h>

#include <future>
#include <memory>

#include "editions/brand/setup.hpp"
#include "tests/editions/brand/brand_support.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/unusable_data_folder.hpp"

namespace {

using namespace orv;
using test::BrandWorld;
using test::json;

// Each test gets a BrandWorld whose sidecar folder links "backend" to the fake backend. Without
// that link the backend cannot start, which ends the program (see the death test below).
class BrandSetup : public ::testing::Test {
protected:
    void SetUp() override {
        // Setup starts the engine on 11434, so the fixture waits up to 60 s for that port to be
        // quiet before running.
        ASSERT_TRUE(test::wait_until(test::engine_port_quiet, 60000)) << "something serves 11434";
        std::filesystem::create_symlink(FAKE_BACKEND_PATH, w.sidecar_dir / "backend");
        platform::env_set("FAKE_BACKEND_MODE", "serve");
    }
    // Unlike the state tests, the hooks here keep the setup hook, so the backend and both workers
    // start.
    void start() { w.shell->start(brand::hooks_for(w.app())); }

    BrandWorld w;
};

TEST_F(BrandSetup, StartsTheBackendWithItsEnvironmentAndBothWorkersReachReady) {
    // busy holds the first candidate. Candidates are tried in order, so the port chosen must be
    // the second.
    test::PortHolder busy;
    const std::uint16_t port = test::unused_loopback_port();
    w.settings.backend_port_candidates = {busy.port, port};
    start();
    ASSERT_EQ(w->backend_port.try_get(), port);

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ui/";
    ASSERT_TRUE(test::wait_until([&] { return w.last_status()["phase"] == "ready"; }, 30000))
        << w.last_status().dump() << ::testing::PrintToString(w.log());
    EXPECT_EQ(w.last_status()["backend_url"], url);
    EXPECT_EQ(w.last_status()["ollama_done"], true);

    const std::string data = w.data_dir().string();
    const std::vector<std::string> env = {
        "env PORT=" + std::to_string(port),
        "env DATA_DIR=" + data,
        "env ORVANTA_DESKTOP=1",
        "env PYTHONIOENCODING=utf-8",
        "env OLLAMA_URL=http://127.0.0.1:11434",
        "env OLLAMA_HOST=127.0.0.1:11434",
        "env OLLAMA_MODELS=" + data + "/ollama/models",
        "env OLLAMA_MODEL=llama3.2:3b",
        "env OLLAMA_PROFILE=completo",
    };
    // Waiting for the last expected line first means the loop below checks a log that already
    // holds the backend's environment output.
    ASSERT_TRUE(w.wait_log(env.back()));
    for (const auto& line : env) EXPECT_TRUE(w.log_has(line)) << line;
    // The backend's bytes that are not UTF-8 reach the log replaced.
    EXPECT_TRUE(w.log_has("modo serve byte \xEF\xBF\xBD fin"));
    EXPECT_TRUE(w.log_has("sidecar env OLLAMA_URL=http://127.0.0.1:11434 OLLAMA_MODEL=llama3.2:3b OLLAMA_PROFILE=completo"));
    // Picking a port from the candidates writes no "chosen" line.
    EXPECT_FALSE(test::any_of_log(w, "Puerto backend elegido"));
    EXPECT_TRUE(std::filesystem::exists(w.ollama_dir() / "active_model.txt"));
    // The status lives in memory and in emitted events only; it is never written as a file.
    EXPECT_FALSE(std::filesystem::exists(w.data_dir() / "desktop_status.json"));
}

TEST_F(BrandSetup, AnUnusableDataFolderIsShownOnTheSplashAndTheBackendStillStarts) {
    // A file stands where the data folder belongs and holds "mine"; the returned text is the
    // problem shown to the user.
    const std::string problem =
        test::file_in_place_of_data_folder(launcher::chorvin_product(), w.data_dir(), "mine");
    ASSERT_FALSE(problem.empty());
    w.data_folder_problem = problem;
    const std::uint16_t port = test::unused_loopback_port();
    w.settings.backend_port_candidates = {port};
    start();
    // The very first emitted status is the warning carrying that problem.
    ASSERT_FALSE(test::emitted_statuses(*w.shell).empty());
    const json first = test::emitted_statuses(*w.shell).front();
    EXPECT_EQ(first["phase"], "warning");
    EXPECT_EQ(first["message"], problem);
    EXPECT_TRUE(test::wait_until([&] {
        platform::HttpOptions o;
        o.total_timeout_ms = 1000;
        auto r = platform::http_get("http://127.0.0.1:" + std::to_string(port) + "/api/health", o);
        return r && r->status == 200;
    }));
    // The file still holds "mine", so setup wrote nothing through it.
    EXPECT_EQ(test::read_text(w.data_dir()), "mine");
}

TEST_F(BrandSetup, ABlockedMachineStillStartsTheBackendAndIsNeverReady) {
    // 6.9 times 1073741824 bytes is 6.9 GiB, below the 8 GB minimum. The profile becomes liviano
    // and the status blocked, while the backend still starts.
    w.settings.memory_bytes = 6.9 * 1073741824.0;
    const std::uint16_t port = test::unused_loopback_port();
    w.settings.backend_port_candidates = {port};
    start();
    ASSERT_TRUE(w.wait_log("env OLLAMA_PROFILE=liviano"));
    ASSERT_TRUE(test::wait_until([&] {
        platform::HttpOptions o;
        o.total_timeout_ms = 1000;
        auto r = platform::http_get("http://127.0.0.1:" + std::to_string(port) + "/api/health", o);
        return r && r->status == 200;
    }));
    // The readiness watcher has seen the backend: the status stays blocked.
    ASSERT_TRUE(test::wait_until([&] { return w->tasks_running.load() <= 1; }, 30000));
    json last = w.last_status();
    EXPECT_EQ(last["phase"], "blocked");
    EXPECT_EQ(last["message"],
              "Este equipo no cumple el mínimo. Se midieron 6.9 GB de RAM y se necesitan al menos 8 GB.");
    EXPECT_EQ(last["can_continue"], false);
    // A blocked status gets no URL and cannot continue, even though the backend answers health
    // checks.
    EXPECT_TRUE(last["backend_url"].is_null());
}

TEST(BrandHealth, ABackendAnswering503IsReadyAtItsFirst200) {
    BrandWorld w;
    httplib::Server server;
    std::atomic<int> requests{0};
    server.Get("/api/health", [&](const httplib::Request&, httplib::Response& r) {
        // The first two requests get 503 and the third gets 200. With up to 10 attempts, the wait
        // returns true after exactly 3 requests, so it stops at the first 200.
        r.status = ++requests < 3 ? 503 : 200;
        r.set_content("x", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    EXPECT_TRUE(brand::wait_backend_health(w->run, static_cast<std::uint16_t>(port), 10));
    EXPECT_EQ(requests, 3);
    // Nothing listens on an unused port, so all 3 attempts fail and the wait returns false.
    EXPECT_FALSE(brand::wait_backend_health(w->run, test::unused_loopback_port(), 3));
    server.stop();
    t.join();
    // Health waits write nothing to the log, whether they succeed or fail.
    EXPECT_TRUE(w.log().empty());
}

// A backend that takes connections and never answers costs each attempt its
// bound; the readiness thread is never held for good.
TEST(BrandHealth, AHungBackendEndsEachAttempt) {
    BrandWorld w;
    // Each attempt is bounded by this 300 ms total timeout.
    w.settings.backend_total_timeout = std::chrono::milliseconds(300);
    test::PortHolder hung;  // listens; the kernel completes connections nobody reads
    auto done = std::make_shared<std::promise<bool>>();
    const launcher::ProductRun* run = &w->run;
    // The wait runs on a detached thread and reports through a shared promise. A hang then fails
    // the test after 120 s instead of blocking on a join, and the promise outlives the test.
    std::thread([done, run, port = hung.port] { done->set_value(brand::wait_backend_health(*run, port, 1)); }).detach();
    auto result = done->get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the wait never ended";
    EXPECT_FALSE(result.get());
}

TEST(BrandSetupDeath, AMissingBackendEndsTheProgram) {
    // The threadsafe style runs the death test in a fresh execution of the binary, because the
    // world starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 101 and the message on stderr are how a backend that cannot start ends the
    // program.
    EXPECT_EXIT(
        {
            BrandWorld w;
            w.settings.backend_port_candidates = {test::unused_loopback_port()};
            w.shell->start(brand::hooks_for(w.app()));
        },
        ::testing::ExitedWithCode(101), "no se pudo iniciar el backend: ");
}

}  // namespace
