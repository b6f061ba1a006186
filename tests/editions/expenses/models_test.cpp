// ensure_model against the fake engine on a port of its own: the exact rule
// that spares a pull, the texts of a pull, an error line, a slow list.
#include "editions/expenses/models.hpp"
#include "platform/local_ports.hpp"
#include "tests/editions/expenses/pennaro_support.hpp"

namespace orv::expenses {
namespace {

namespace fs = std::filesystem;
using test::json;

// Each test gets its own loopback port, one fake engine child at a time, and a pull log under the
// test's home that the fake engine appends to.
class Models : public test::PennaroTest {
protected:
    std::uint16_t port = test::free_port();
    test::OwnedChild engine;
    fs::path pulls = home.root / "pulls.log";

    // The fake engine serving on `port` with `s` (its pulls logged).
    void start_engine(json s) {
        // The pull log is cleared before the engine starts, so pull_bodies sees only this engine's
        // pulls. An engine from an earlier call (pid above 1) is killed and reaped first, because
        // the new one must bind the same port.
        s["pull_log"] = pulls.string();
        fs::remove(pulls);
        if (engine.pid > 1) {
            ::kill(engine.pid, SIGKILL);
            platform::wait_child(engine.pid);
        }
        // The scenario is written before the spawn so the new engine starts with it.
        scenario(s);
        platform::SpawnOptions o;
        o.argv = {test::fake_engine_path(), "serve"};
        o.extra_env = {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)}};
        o.null_stdio = true;
        auto child = platform::spawn_process(o);
        ASSERT_TRUE(child) << child.error();
        engine.pid = child->pid;
        // ensure_model is only called once the port stops refusing connections, so it never races
        // the engine's start.
        ASSERT_TRUE(test::wait_until([&] { return !platform::loopback_connection_refused(port); }));
    }
    std::vector<std::string> pull_bodies() const {
        std::vector<std::string> out;
        // Each logged pull is "content type, tab, body", and only the body is kept. A line without
        // a tab gives npos + 1 == 0 and is kept whole.
        for (const auto& l : test::lines_of(test::read_text(pulls))) out.push_back(l.substr(l.find('\t') + 1));
        return out;
    }
};

// Only these exact texts spare a pull: a "name" member equal to the model, written with no space
// or one space after the colon. Two spaces, a longer name, or only a "model" member all lead to a
// pull.
TEST_F(Models, TheListSparesAPullOnlyForTheExactNameMember) {
    struct Case {
        std::string tags;
        bool pulled;
    };
    const std::vector<Case> cases{
        {R"({"models":[{"name":"llama3.2:3b","model":"llama3.2:3b"}]})", false},
        {R"({"models": [{"name": "llama3.2:3b"}]})", false},
        {R"({"models": [{"name":  "llama3.2:3b"}]})", true},
        {R"({"models":[{"name":"llama3.2:3b-instruct"}]})", true},
        {R"({"models":[{"model":"llama3.2:3b"}]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tags);
        start_engine({{"tags_body", c.tags}});
        // A spared pull must add exactly one status, the 100% "already available" one, so the
        // count is taken before the call.
        const auto before = statuses().size();
        EXPECT_TRUE(ensure_model(*app, port, "llama3.2:3b"));
        const std::vector<std::string> pulled{R"({"name":"llama3.2:3b"})"};
        EXPECT_EQ(pull_bodies(), c.pulled ? pulled : std::vector<std::string>{});
        auto after = statuses();
        if (!c.pulled) {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back()["phase"], "downloading");
            EXPECT_EQ(after.back()["percent"], 100);
            EXPECT_EQ(after.back()["message"], "Modelo llama3.2:3b ya estaba disponible.");
        }
    }
}

// 1000000000 of 4000000000 shows as 25%. Lines without totals show -1 with the status text in
// parentheses. The "not json" line publishes nothing, and the call still succeeds.
TEST_F(Models, EveryPullLineIsLoggedAndPublishedAndTheNameIsSentAsJson) {
    start_engine({{"pulls",
                   {{"default",
                     {{"lines",
                       {R"({"status":"pulling manifest"})",
                        R"({"status":"pulling abc","total":4000000000,"completed":1000000000})", "not json",
                        R"({"status":"success"})"}}}}}}});
    ASSERT_TRUE(ensure_model(*app, port, "llama3.2:3b"));
    const std::vector<std::string> shown{
        "downloading|-1|Preparando el modelo llama3.2:3b (pulling manifest)...",
        "downloading|25|Descargando el modelo llama3.2:3b — 25%",
        "downloading|-1|Preparando el modelo llama3.2:3b (success)...",
    };
    EXPECT_EQ(status_trail(), shown);
    std::vector<std::string> logged;
    // The log holds each published message, the text after the last '|'.
    for (const auto& s : shown) logged.push_back(s.substr(s.rfind('|') + 1));
    EXPECT_EQ(log(), logged);

    // A name that is not plain text still makes a well-formed request.
    ASSERT_TRUE(ensure_model(*app, port, "a\"b\\c"));
    EXPECT_EQ(pull_bodies().back(), R"({"name":"a\"b\\c"})");
    // The first 17 characters are "application/json" (16 characters) plus the tab that separates
    // it from the body.
    EXPECT_EQ(test::lines_of(test::read_text(pulls)).back().substr(0, 17), "application/json\t");
}

// The error line ends the pull with false. The 40 of 100 progress stays the last status, and the
// "success" line after the error is never published.
TEST_F(Models, AnErrorLineAfterProgressFailsAndKeepsTheLastProgress) {
    start_engine({{"pulls",
                   {{"default",
                     {{"lines",
                       {R"({"status":"pulling abc","total":100,"completed":40})", R"({"error":"disk full"})",
                        R"({"status":"success"})"}}}}}}});
    EXPECT_FALSE(ensure_model(*app, port, "llama3.2:3b"));
    EXPECT_EQ(status_trail(), std::vector<std::string>{"downloading|40|Descargando el modelo llama3.2:3b — 40%"});

    // An engine that refuses the pull: false, nothing shown.
    start_engine({{"pulls", json::object()}});
    EXPECT_FALSE(ensure_model(*app, port, "llama3.2:3b"));
    EXPECT_EQ(status_trail().size(), 1u);
}

// The list answers after 3000 ms, past the 300 ms limit, so it is ignored: the model is pulled
// even though the list names it, and the call still succeeds.
TEST_F(Models, AListSlowerThanItsLimitIsPassedOver) {
    app.settings.model_list_timeout = std::chrono::milliseconds(300);
    start_engine({{"tags_body", R"({"models":[{"name":"llama3.2:3b"}]})"}, {"tags_delay_ms", 3000}});
    EXPECT_TRUE(ensure_model(*app, port, "llama3.2:3b"));
    EXPECT_EQ(pull_bodies(), std::vector<std::string>{R"({"name":"llama3.2:3b"})"});
}

}  // namespace
}  // namespace orv::expenses
