// Pennaro's setup hook with the fake backend as its sidecar: the engine port
// choice against what holds the engine's ports, the log lines, the backend's
// environment, the profile file and a blocked machine. These take the
// engine's port and the fifteen spare ones.
#include <poll.h>

#include <atomic>
#include <future>

#include "launcher/engine_endpoint.hpp"
#include "tests/editions/expenses/pennaro_support.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/unusable_data_folder.hpp"

namespace orv::expenses {
namespace {

namespace fs = std::filesystem;
using test::json;

// An engine stand-in on a fixed port: /api/tags answers 503 until its Nth
// request, 200 from then on.
struct TagsListener {
    httplib::Server server;
    std::thread thread;
    std::atomic<int> requests{0};
    bool bound = false;

    TagsListener(std::uint16_t port, int ok_from) {
        server.Get("/api/tags", [this, ok_from](const httplib::Request&, httplib::Response& r) {
            r.status = ++requests < ok_from ? 503 : 200;
            r.set_content(R"({"models":[]})", "application/json");
        });
        test::reuse_address(server);
        bound = server.bind_to_port("127.0.0.1", port);
        if (bound) {
            thread = std::thread([this] { server.listen_after_bind(); });
            while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~TagsListener() {
        server.stop();
        if (thread.joinable()) thread.join();
    }
};

// A listener whose queue of connections is full: the system no longer
// answers a connection attempt at all (it neither accepts nor refuses it).
struct FullListener {
    test::PortHolder listener;
    std::vector<int> clients;
    bool full = false;

    explicit FullListener(std::uint16_t port) : listener(port, 0) {
        if (!listener.ok()) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connections never accepted fill the queue; the first that stays
        // unanswered shows it is full.
        for (int i = 0; i < 8 && !full; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{c, POLLOUT, 0};
            full = ::poll(&p, 1, 300) == 0;
            clients.push_back(c);
        }
    }
    ~FullListener() {
        for (int c : clients) ::close(c);
    }
};

// What one case leaves on the engine's ports while setup runs.
struct Holders {
    std::unique_ptr<TagsListener> tags;
    std::unique_ptr<FullListener> full;
    std::vector<std::unique_ptr<test::PortHolder>> ports;
};

struct PortCase {
    std::string name;
    std::function<void(Holders&)> arrange;
    std::optional<std::uint16_t> port;  // none: a port the system gave
    bool healthy;
    int tags_requests;  // -1: not counted
};

class SetupPorts : public test::PennaroTest, public ::testing::WithParamInterface<PortCase> {
protected:
    std::uint16_t backend_port = test::free_port();
    struct Handed {
        std::atomic<bool> called{false};
        std::uint16_t engine_port = 0, backend_port = 0;
        bool healthy = false;
    };
    std::shared_ptr<Handed> handed = std::make_shared<Handed>();

    SetupPorts() {
        app.settings.backend_port_candidates = {backend_port};
        auto h = handed;
        app.ops = pennaro_composition([h](launcher::App&, std::uint16_t engine, std::uint16_t backend, bool healthy) {
            h->engine_port = engine;
            h->backend_port = backend;
            h->healthy = healthy;
            h->called = true;
        });
        fs::create_symlink(FAKE_BACKEND_PATH, sidecar_dir / "backend");
        platform::env_set("FAKE_BACKEND_MODE", "serve");
    }

    void run_setup() {
        shell::Hooks hooks = launcher::hooks_for(*app);
        // Returns once the setup hook has run; a port choice that hung on a
        // connection would keep it far beyond its probes.
        auto started = std::async(std::launch::async, [&] { shell->start(std::move(hooks)); });
        ASSERT_EQ(started.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "the setup hook hung";
        ASSERT_TRUE(test::wait_until([&] { return log_has_prefix("env OLLAMA_PROFILE="); }))
            << test::read_text(data_dir() / "logs" / "ollama.log");
        ASSERT_TRUE(test::wait_until([&] { return handed->called.load(); }));
    }

    // The lines of the log in this order (others may come between).
    void expect_in_order(const std::vector<std::string>& lines) {
        auto all = log();
        auto at = all.begin();
        for (const auto& line : lines) {
            auto found = std::find(at, all.end(), line);
            ASSERT_NE(found, all.end()) << "missing or out of order: " << line;
            at = found + 1;
        }
    }
};

TEST_P(SetupPorts, TheEnginePortReachesTheLogTheBackendAndTheBootstrap) {
    const PortCase& c = GetParam();
    Holders holders;
    c.arrange(holders);
    if (holders.tags) {
        ASSERT_TRUE(holders.tags->bound) << "the engine's port is taken";
    }
    for (const auto& h : holders.ports) ASSERT_TRUE(h->ok()) << "a spare port is taken";
    if (holders.full) {
        ASSERT_TRUE(holders.full->full) << "the listener's queue could not be filled";
    }
    run_setup();

    const std::uint16_t p = handed->engine_port;
    if (c.port) {
        EXPECT_EQ(p, *c.port);
    } else {
        EXPECT_GT(p, 0);
        EXPECT_TRUE(p < launcher::kDefaultEnginePort || p > 11450) << p;
    }
    EXPECT_EQ(handed->healthy, c.healthy);
    EXPECT_EQ(handed->backend_port, backend_port);
    EXPECT_EQ(app->engine_port.try_get(), p);
    if (c.tags_requests >= 0) {
        EXPECT_EQ(holders.tags->requests.load(), c.tags_requests);
    }

    const std::string url = "http://127.0.0.1:" + std::to_string(p);
    const std::string data = data_dir().string();
    const std::string b = std::to_string(backend_port);
    expect_in_order({
        "Puerto backend elegido: " + b,
        "Ollama HTTP " + url + " (ya saludable=" + (c.healthy ? "true" : "false") + ")",
        "perfil Completo (16.0 GB RAM) modelo=llama3.2:3b extras=[\"moondream\"]",
        "sidecar env OLLAMA_URL=" + url +
            " OLLAMA_MODEL=llama3.2:3b OLLAMA_PROFILE=completo (agentes deben usar este si su modelo no esta)",
        "env PORT=" + b,
        "env DATA_DIR=" + data,
        "env ORVANTA_DESKTOP=1",
        "env PYTHONIOENCODING=utf-8",
        "env OLLAMA_URL=" + url,
        "env OLLAMA_HOST=127.0.0.1:" + std::to_string(p),
        "env OLLAMA_MODELS=<unset>",
        "env OLLAMA_MODEL=llama3.2:3b",
        "env OLLAMA_PROFILE=completo",
    });
    EXPECT_EQ(test::read_text(ollama_dir() / "active_model.txt"), "llama3.2:3b") << "no line feed";
}

INSTANTIATE_TEST_SUITE_P(
    Pennaro, SetupPorts,
    ::testing::Values(
        PortCase{"EngineAnswering",
                 [](Holders& h) { h.tags = std::make_unique<TagsListener>(11434, 1); }, 11434, true, 1},
        PortCase{"NothingListening", [](Holders&) {}, 11434, false, -1},
        PortCase{"AnsweringFromTheThirdRequest",
                 [](Holders& h) { h.tags = std::make_unique<TagsListener>(11434, 3); }, 11434, true, 3},
        // Accepts connections (the system does, for its queue) and never answers.
        PortCase{"ListenerThatNeverAnswers",
                 [](Holders& h) { h.ports.push_back(std::make_unique<test::PortHolder>(11434)); }, 11435, false, -1},
        // The connection test gives up after a second: without that limit the
        // main thread would wait for the system's own time-out, minutes long.
        PortCase{"ListenerWithAFullQueue",
                 [](Holders& h) { h.full = std::make_unique<FullListener>(11434); }, 11435, false, -1},
        PortCase{"AllEnginePortsTaken",
                 [](Holders& h) {
                     h.tags = std::make_unique<TagsListener>(11434, 1000);
                     for (std::uint16_t p = 11435; p <= 11450; ++p)
                         h.ports.push_back(std::make_unique<test::PortHolder>(p));
                 },
                 std::nullopt, false, 7}),
    [](const ::testing::TestParamInfo<PortCase>& info) { return info.param.name; });

TEST_F(SetupPorts, AnUnusableDataFolderIsShownOnTheSplashAndTheBackendAndWorkersStillStart) {
    const std::string problem = test::file_in_place_of_data_folder(launcher::pennaro_product(), data_dir(), "mine");
    ASSERT_FALSE(problem.empty());
    app.data_folder_problem = problem;
    shell::Hooks hooks = launcher::hooks_for(*app);
    shell->start(std::move(hooks));
    ASSERT_TRUE(test::wait_until([&] { return handed->called.load(); }));
    const auto first = statuses().front();
    EXPECT_EQ(first["phase"], "warning");
    EXPECT_EQ(first["message"], problem);
    EXPECT_TRUE(test::wait_until([&] { return test::answers_health(backend_port); }));
    EXPECT_EQ(test::read_text(data_dir()), "mine");
}

TEST_F(SetupPorts, ABlockedMachineIsLoggedAndPublishedAndStillStartsTheBackendAndWorkers) {
    app.settings.memory_bytes = 4.0 * 1073741824.0;
    run_setup();
    const std::string blocked = launcher::blocked_text(4.0);
    expect_in_order({"sidecar env OLLAMA_URL=http://127.0.0.1:11434 OLLAMA_MODEL=llama3.2:1b OLLAMA_PROFILE=liviano "
                     "(agentes deben usar este si su modelo no esta)",
                     blocked, "env OLLAMA_URL=http://127.0.0.1:11434", "env OLLAMA_PROFILE=liviano"});
    auto first = statuses().front();
    EXPECT_EQ(first["phase"], "blocked");
    EXPECT_EQ(first["message"], blocked);
    EXPECT_EQ(first["percent"], -1);
    EXPECT_EQ(first["canContinue"], false);
    EXPECT_EQ(first["ollamaDone"], false);
}

}  // namespace
}  // namespace orv::expenses
