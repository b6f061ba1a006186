/*
 * Tests pull_model against a loopback server whose /api/pull replays scripted chunks. Each test
 * checks the return value, the statuses published in order (phase, message, percent) and the log
 * lines an EngineWorld records. PullServer's handler copies the chunk list and HTTP status under
 * its mutex on each request, so a test sets them before calling pull_model. The server records
 * each request's content type and body for a final format check. The cases cover percent
 * arithmetic, blank and malformed lines, lines split across chunks, UTF-8 checks, overlong lines,
 * error statuses and an unreachable server, and a last test calls the trimming and UTF-8 helpers
 * directly.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <thread>

#include "core/utf8_text.hpp"
#include "engine/pull.hpp"
#include "engine_support.hpp"

namespace orv::engine {
namespace {

using test::EngineWorld;
using test::json;

// A loopback engine whose /api/pull sends the given chunks as they are.
struct PullServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex lock;
    // Sent in order, one write per entry, so a JSON line may span entries or several lines may
    // share one; an empty list yields an empty body.
    std::vector<std::string> chunks;
    // At 400 or above the handler sends a fixed error body instead of the chunks.
    int status = 200;
    std::vector<std::string> requests;  // content type, tab, body

    PullServer() {
        server.Post("/api/pull", [this](const httplib::Request& req, httplib::Response& res) {
            std::vector<std::string> send;
            {
                // Copies the script and status under the lock, so a test may swap them between
                // pull_model calls while the server thread runs.
                std::lock_guard g(lock);
                requests.push_back(req.get_header_value("Content-Type") + "\t" + req.body);
                send = chunks;
                res.status = status;
            }
            // This body holds both an error line and a success line; FailsSilentlyWithoutAnAnswer
            // expects false with nothing published or logged, so the status alone decides the
            // outcome.
            if (res.status >= 400) {
                res.set_content("{\"error\":\"nope\"}\n{\"status\":\"success\"}\n", "application/json");
                return;
            }
            // Shared pointers keep the chunks and the next index alive across the repeated
            // provider calls, which run after this handler has returned.
            auto data = std::make_shared<std::vector<std::string>>(send);
            auto next = std::make_shared<size_t>(0);
            res.set_chunked_content_provider("application/x-ndjson", [data, next](size_t, httplib::DataSink& sink) {
                // After the last chunk, done() ends the chunked body; with no chunks this happens
                // on the first call.
                if (*next >= data->size()) {
                    sink.done();
                    return true;
                }
                const std::string& c = (*data)[(*next)++];
                // The write result is returned, so a failed write stops the provider.
                return sink.write(c.data(), c.size());
            });
        });
        // A free loopback port keeps servers from colliding; listening runs on its own thread and
        // the constructor spins until the server is up.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() must come before join(), since listen_after_bind blocks until the server stops.
    ~PullServer() {
        server.stop();
        thread.join();
    }
    launcher::EngineEndpoint endpoint() const { return {static_cast<std::uint16_t>(port)}; }
};

// One published status: its message and its percent, -1 when no percentage is shown.
struct Expected {
    std::string message;
    int percent;
};

// chunks is the scripted body, result the expected return of pull_model and published the expected
// statuses in order.
struct StreamCase {
    std::string name;
    std::vector<std::string> chunks;
    bool result;
    std::vector<Expected> published;
};

const std::string M = "llama3.2:3b";
// Expected message when a percentage can be computed from the line.
std::string desc(int p) { return "Descargando el modelo " + M + " - " + std::to_string(p) + "%"; }
// Expected message when it cannot, carrying the line's status text.
std::string prep(const std::string& s) { return "Preparando el modelo " + M + " (" + s + ")..."; }

TEST(PullModel, StreamTable) {
    const std::string u64max = "18446744073709551615";
    // Worked figures: 1000000000 of 4000000000 gives 25; completed 11 over total 10 is capped at
    // 100; the largest signed 64-bit count over the largest unsigned one gives 49, so the division
    // truncates and does not wrap; a total of 0, a missing field, or a negative or fractional
    // number gives -1 with the status text, which is empty when status is absent or not a string;
    // every case returning true has a success line with no error line after it.
    const StreamCase cases[] = {
        {"progress percent",
         {R"({"status":"pulling","total":4000000000,"completed":1000000000})" "\n"},
         false,
         {{desc(25), 25}}},
        {"completed above total",
         {R"({"status":"pulling","total":10,"completed":11})" "\n"},
         false,
         {{desc(100), 100}}},
        {"total zero, total missing, completed missing",
         {R"({"status":"a","total":0,"completed":0})" "\n", R"({"status":"b","completed":5})" "\n",
          R"({"status":"c","total":5})" "\n"},
         false,
         {{prep("a"), -1}, {prep("b"), -1}, {prep("c"), -1}}},
        {"negative or fractional numbers",
         {R"({"status":"n","total":-100,"completed":5})" "\n", R"({"status":"f","total":100.5,"completed":5})" "\n",
          R"({"status":"g","total":100,"completed":5.0})" "\n", R"({"status":"h","total":100,"completed":-1})" "\n"},
         false,
         {{prep("n"), -1}, {prep("f"), -1}, {prep("g"), -1}, {prep("h"), -1}}},
        {"64-bit byte counts do not wrap",
         {R"({"status":"big","total":)" + u64max + R"(,"completed":9223372036854775807})" "\n"},
         false,
         {{desc(49), 49}}},
        {"the same percentage twice gives two changes",
         {R"({"total":100,"completed":40})" "\n" R"({"total":100,"completed":40})" "\n"},
         false,
         {{desc(40), 40}, {desc(40), 40}}},
        {"status lines then success",
         {R"({"status":"pulling manifest"})" "\n", R"({"status":"verifying"})" "\n", R"({"status":"writing"})" "\n",
          R"({"status":"success"})" "\n"},
         true,
         {{prep("pulling manifest"), -1}, {prep("verifying"), -1}, {prep("writing"), -1}, {prep("success"), -1}}},
        {"error after progress",
         {R"({"total":100,"completed":10})" "\n", R"({"total":100,"completed":20})" "\n",
          R"({"error":"disk full"})" "\n", R"({"status":"success"})" "\n"},
         false,
         {{desc(10), 10}, {desc(20), 20}}},
        {"error after success still fails",
         {R"({"status":"success"})" "\n" R"({"error":null})" "\n"},
         false,
         {{prep("success"), -1}}},
        {"empty, blank and non-JSON lines are skipped",
         {"\n", "   \t \n", R"({"status":"a"})" "\n", "not json\n", "\r\n", "{\"status\":\n", R"({"status":"b"})" "\n"},
         false,
         {{prep("a"), -1}, {prep("b"), -1}}},
        {"CRLF endings and Unicode blanks",
         {R"({"status":"a"})" "\r\n", "\xC2\xA0" R"({"status":"success"})" "\xE2\x80\x83\r\n"},
         true,
         {{prep("a"), -1}, {prep("success"), -1}}},
        {"lines nested deeper than any pull line are skipped like non-JSON ones",
         {R"({"status":"deep","x":)" + std::string(100, '[') + std::string(100, ']') + "}\n",
          std::string(1 << 19, '[') + "\n", R"({"status":"success"})" "\n"},
         true,
         {{prep("success"), -1}}},
        {"values that are not objects or carry odd fields",
         {"[1,2]\n", "42\n", R"({"status":7,"total":"100","completed":"5"})" "\n"},
         false,
         {{prep(""), -1}, {prep(""), -1}, {prep(""), -1}}},
        {"lines split across chunks and a last line without line feed",
         {R"({"status":"pul)", R"(ling","total":200,"comp)", "leted\":50}\n{\"stat", R"(us":"success"})"},
         true,
         {{desc(25), 25}, {prep("success"), -1}}},
        {"invalid UTF-8 after success ends the reading with success",
         {R"({"status":"success"})" "\n", "{\"status\":\"\xFF\"}\n", R"({"status":"after"})" "\n"},
         true,
         {{prep("success"), -1}}},
        {"invalid UTF-8 before success ends the reading without it",
         {R"({"status":"a"})" "\n", "\xC3\x28\n", R"({"status":"success"})" "\n"},
         false,
         {{prep("a"), -1}}},
        {"empty body", {}, false, {}},
    };

    // One server serves every case; each case only swaps the chunks.
    PullServer server;
    for (const auto& c : cases) {
        // A fresh world per case, so its statuses and log hold only this pull's output.
        EngineWorld w;
        {
            std::lock_guard g(server.lock);
            server.chunks = c.chunks;
        }
        EXPECT_EQ(pull_model(w.app, server.endpoint(), M), c.result) << c.name;
        auto statuses = w.statuses();
        // A count mismatch stops the test, since the loop below indexes both lists.
        ASSERT_EQ(statuses.size(), c.published.size()) << c.name;
        std::vector<std::string> messages;
        for (size_t i = 0; i < statuses.size(); ++i) {
            // Every published status has this phase, whether or not a percent is known.
            EXPECT_EQ(statuses[i]["phase"], "downloading") << c.name;
            EXPECT_EQ(statuses[i]["message"], c.published[i].message) << c.name;
            EXPECT_EQ(statuses[i]["percent"], c.published[i].percent) << c.name;
            messages.push_back(c.published[i].message);
        }
        // One log line per published line, the same text.
        EXPECT_EQ(w.log(), messages) << c.name;
    }
    // The first recorded request, from the first case, shows the request format: a JSON body
    // naming the model.
    std::lock_guard g(server.lock);
    ASSERT_FALSE(server.requests.empty());
    EXPECT_EQ(server.requests.front(), "application/json\t{\"name\":\"llama3.2:3b\"}");
}

// A line that never ends must not grow without bound: past 1 MiB it is
// dropped with a log line, and the lines after it still count.
TEST(PullModel, OverlongLinesAreDroppedAndTheStreamGoesOn) {
    // Lines of up to cap bytes are kept; the chunks below probe both sides of that limit.
    const std::size_t cap = 1024 * 1024;
    // Builds a status line exactly total_bytes long by padding the status text with 'a'.
    auto status_line = [](std::size_t total_bytes) {
        const std::string head = R"({"status":")", tail = R"("})";
        return head + std::string(total_bytes - head.size() - tail.size(), 'a') + tail;
    };
    const std::string at_cap = status_line(cap);
    PullServer server;
    // 3 MiB with no line feed, then a line one byte over the cap, then one exactly at it, then
    // success; each overlong line logs a single drop however far it runs past the cap, and the
    // line at the cap is kept.
    server.chunks = {std::string(3 * cap, 'x'), "\n", status_line(cap + 1) + "\r\n", at_cap + "\n",
                     R"({"status":"success"})" "\n"};
    EngineWorld w;

    EXPECT_TRUE(pull_model(w.app, server.endpoint(), M));

    // Strips the 11-byte head and the 2-byte tail, leaving the run of 'a' that the published
    // message carries.
    const std::string pad = at_cap.substr(11, at_cap.size() - 13);
    auto statuses = w.statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0]["message"], prep(pad));
    EXPECT_EQ(statuses[1]["message"], prep("success"));
    const std::string dropped = "Linea del progreso de " + M + " descartada: mas de 1 MiB sin salto de linea";
    // Both drops are logged before the kept lines, in stream order.
    EXPECT_EQ(w.log(), (std::vector<std::string>{dropped, dropped, prep(pad), prep("success")}));
}

TEST(PullModel, OtherFieldsKeepTheirValues) {
    PullServer server;
    server.chunks = {R"({"total":100,"completed":50})" "\n"};
    EngineWorld w;
    // Fields unrelated to the pull are set first; publishing progress must leave them as they are.
    launcher::change_status(w.app, [](launcher::DesktopStatus& s) {
        s.backendUrl = "http://127.0.0.1:7860/";
        s.canContinue = true;
        s.backendError = "x";
    });
    // No success line, so false, yet the 50-of-100 progress is still published.
    EXPECT_FALSE(pull_model(w.app, server.endpoint(), M));
    auto last = w.statuses().back();
    EXPECT_EQ(last["backendUrl"], "http://127.0.0.1:7860/");
    EXPECT_EQ(last["canContinue"], true);
    EXPECT_EQ(last["backendError"], "x");
    EXPECT_EQ(last["percent"], 50);
}

TEST(PullModel, FailsSilentlyWithoutAnAnswer) {
    PullServer server;
    {
        EngineWorld w;
        server.status = 500;  // its body would carry an error and a success line
        EXPECT_FALSE(pull_model(w.app, server.endpoint(), M));
        EXPECT_TRUE(w.statuses().empty());
        EXPECT_TRUE(w.log().empty());
    }
    {
        EngineWorld w;
        int port = server.port;
        // With the server stopped its port is closed, so the connection itself fails.
        server.server.stop();
        server.thread.join();
        // A joinable no-op thread lets the destructor's join() succeed; joining an already joined
        // thread throws std::system_error.
        server.thread = std::thread([] {});
        EXPECT_FALSE(pull_model(w.app, {static_cast<std::uint16_t>(port)}, M));
        EXPECT_TRUE(w.statuses().empty());
        EXPECT_TRUE(w.log().empty());
    }
}

TEST(ReadPullLine, TrimsUnicodeWhiteSpace) {
    // Blanks at both ends, single-byte and multi-byte, are removed; the inner space stays.
    EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 a b\t\xC2\x85"), "a b");
    EXPECT_EQ(trim_unicode_space(" \xC2"), "\xC2");  // a broken tail is kept, not cut apart
    // A string of blanks only trims to empty.
    EXPECT_EQ(trim_unicode_space("   "), "");
    EXPECT_TRUE(is_valid_utf8("ñandú €"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // an overlong form
}

}  // namespace
}  // namespace orv::engine
