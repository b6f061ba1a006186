/*
 * Tests the launcher's status record and its log. status_to_json must give byte-exact JSON, with
 * escapes and with ill-formed UTF-8 replaced. write_status_file and log_line work under a TempHome
 * and fail silently when no folder can be made. log_line and change_status are run from many
 * threads at once, and an unwritable log must be reported on standard error exactly once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher/app.hpp"
#include "launcher/status.hpp"
#include "platform/files.hpp"
#include "tests/support/headless_shell.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_app.hpp"
#include "tests/support/test_files.hpp"

using namespace orv::launcher;

// The cases fix the key order. backendUrl is written as null when unset, and the backendError key
// appears only when it is set, as the last key.
TEST(StatusJson, ByteExactForms) {
    DesktopStatus with_url = initial_status();
    with_url.phase = "ready";
    with_url.message = "Abriendo la aplicación...";
    with_url.percent = 100;
    with_url.backendUrl = "http://127.0.0.1:7860/";
    with_url.canContinue = true;
    with_url.ollamaDone = true;

    DesktopStatus with_error = initial_status();
    with_error.phase = "warning";
    with_error.backendError = "No se pudo iniciar el servidor: x";

    DesktopStatus escapes = initial_status();
    escapes.message = "a\"b\\c\nd\te\x01\x1f ñ€";
    // A negative percent other than the initial -1 is printed as given.
    escapes.percent = -42;

    struct Case {
        DesktopStatus s;
        std::string json;
    } cases[] = {
        {initial_status(),
         R"({"phase":"starting","message":"Iniciando servicios...","percent":-1,"backendUrl":null,"canContinue":false,"ollamaDone":false})"},
        {with_url,
         R"({"phase":"ready","message":"Abriendo la aplicación...","percent":100,"backendUrl":"http://127.0.0.1:7860/","canContinue":true,"ollamaDone":true})"},
        {with_error,
         R"({"phase":"warning","message":"Iniciando servicios...","percent":-1,"backendUrl":null,"canContinue":false,"ollamaDone":false,"backendError":"No se pudo iniciar el servidor: x"})"},
        {escapes,
         "{\"phase\":\"starting\",\"message\":\"a\\\"b\\\\c\\nd\\te\\u0001\\u001f ñ€\",\"percent\":-42,"
         "\"backendUrl\":null,\"canContinue\":false,\"ollamaDone\":false}"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_to_json(c.s), c.json);
}

// Text from other programs (a backend's answer, a path) may carry bytes that
// are not UTF-8: the record is still published, each ill-formed sequence
// shown as U+FFFD and the rest kept.
TEST(StatusJson, IllFormedUtf8IsReplacedNotThrownOrDropped) {
    DesktopStatus s = initial_status();
    // \xff can never start a sequence, so it becomes U+FFFD. \xC3 expects a continuation byte but
    // '(' is not one, so only \xC3 is replaced and '(' is kept.
    s.message = "head=\xff<html \xC3\x28 fin";
    s.backendError = "\xE2\x82";  // a sequence cut short
    // The cut-short \xE2\x82 yields a single U+FFFD, not one per byte.
    EXPECT_EQ(status_to_json(s),
              "{\"phase\":\"starting\",\"message\":\"head=\xEF\xBF\xBD<html \xEF\xBF\xBD( fin\",\"percent\":-1,"
              "\"backendUrl\":null,\"canContinue\":false,\"ollamaDone\":false,\"backendError\":\"\xEF\xBF\xBD\"}");
}

TEST(StatusFile, FirstStartFailsSilentlyThenLogCreatesFolder) {
    orv::test::TempHome home;
    auto data = home.data_dir();
    const ProductRun run = make_run(tallyra_product());
    // The data folder does not exist yet, so write_status_file writes nothing and must not create
    // the folder.
    write_status_file(run, initial_status());
    EXPECT_FALSE(std::filesystem::exists(data));

    // Unlike the status write, log_line creates the data folder and its logs subfolder. Each call
    // appends the text plus a newline.
    log_line(run, "primera línea");
    EXPECT_TRUE(std::filesystem::exists(data / "logs" / "ollama.log"));
    EXPECT_EQ(orv::test::read_text(data / "logs" / "ollama.log"), "primera línea\n");

    // With the folder present, the file holds exactly the JSON, with no trailing newline.
    write_status_file(run, initial_status());
    EXPECT_EQ(orv::test::read_text(data / "desktop_status.json"), status_to_json(initial_status()));
    // No temporary files are left beside it.
    int entries = 0;
    // Every entry except logs is counted. A count of exactly one means only desktop_status.json is
    // there, with no leftover temporary file.
    for (auto& e : std::filesystem::directory_iterator(data)) entries += e.path().filename() != "logs";
    EXPECT_EQ(entries, 1);
}

TEST(StatusFile, UnwritableFoldersAreSilent) {
    orv::test::TempHome home;
    // HOME points at a file: nothing can be created below it.
    auto file = home.root / "plain-file";
    std::ofstream(file) << "x";
    // With HOME set to a regular file, no data folder can be created below it.
    orv::platform::env_set("HOME", file.string());
    const ProductRun run = make_run(tallyra_product());
    log_line(run, "nada");
    write_status_file(run, initial_status());
    EXPECT_EQ(orv::test::read_text(file), "x");  // left as it was
    // Once the folder can be made, the same calls work again.
    orv::platform::env_set("HOME", home.root.string());
    // No failure state sticks to the run. The same run writes once HOME is valid again, and the
    // earlier "nada" line never reached the log.
    log_line(run, "otra vez");
    EXPECT_EQ(orv::test::read_text(home.data_dir() / "logs" / "ollama.log"), "otra vez\n");
}

TEST(StatusLog, ConcurrentLinesNeverMix) {
    orv::test::TempHome home;
    constexpr int kThreads = 8, kLines = 250;
    const ProductRun run = make_run(tallyra_product());
    std::vector<std::thread> threads;
    // 8 threads each write 250 long lines, 2000 in all. The 200-character tail makes any
    // interleaving inside a line likely to show.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &run] {
            for (int i = 0; i < kLines; ++i)
                log_line(run, "hilo " + std::to_string(t) + " línea " + std::to_string(i) + std::string(200, 'x'));
        });
    for (auto& th : threads) th.join();
    std::istringstream in(orv::test::read_text(home.data_dir() / "logs" / "ollama.log"));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // A line that does not start with "hilo " means two writes were mixed together.
        ASSERT_EQ(line.rfind("hilo ", 0), 0u) << line;
        // This counts the trailing x's. Exactly 200 means no other write was spliced into the
        // tail.
        ASSERT_EQ(line.size() - line.find_last_not_of('x') - 1, 200u) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(StatusChange, ConcurrentChangesEndOnTheLatestRecord) {
    orv::test::TempHome home;
    // The folder is made first because write_status_file creates nothing itself, and this test
    // reads the file afterwards.
    orv::platform::create_dir_all(home.data_dir().string());
    orv::shell::HeadlessShell shell;
    orv::test::LazyApp lazy(shell);
    App& app = *lazy;
    constexpr int kThreads = 8, kChanges = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kChanges; ++i)
                change_status(app, [&](DesktopStatus& s) {
                    s.phase = "downloading";
                    // Each change gets a unique percent, t*1000+i, so a stale record written last
                    // would show up as a mismatch.
                    s.percent = t * 1000 + i;
                });
        });
    for (auto& th : threads) th.join();
    std::string final_json = status_to_json(current_status_copy(app));
    // Both the file on disk and the last "status" event must equal the final in-memory status.
    EXPECT_EQ(orv::test::read_text(home.data_dir() / "desktop_status.json"), final_json);
    auto events = shell.emitted();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "status");
    EXPECT_EQ(events.back().payload_json, final_json);
}

// A log that cannot be written is said once on standard error, in the
// product's words, however many lines the run tries; a run whose data folder
// problem was already said stays quiet about it.
TEST(StatusLog, AnUnwritableLogIsSaidOnceInTheProductsWords) {
    namespace fs = std::filesystem;
    struct Case {
        const Product* product;
        const char* name;
        std::function<void(const fs::path& log)> plant;
        std::string cause;
    };
    const Case cases[] = {
        {&tallyra_product(), "FIFO", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
         "no es un archivo regular"},
        {&pennaro_product(), "folder", [](const fs::path& log) { fs::create_directory(log); }, "es una carpeta"},
        {&tallyra_product(), "link", [](const fs::path& log) { fs::create_symlink("/dev/null", log); },
         "es un enlace simbolico"},
        {&chorvin_product(), "link", [](const fs::path& log) { fs::create_symlink("/dev/null", log); },
         "es un enlace simbólico"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orv::test::TempHome home;
        ProductRun run = make_run(*c.product);
        const fs::path log = fs::path(app_data_dir(run)) / "logs" / "ollama.log";
        fs::create_directories(log.parent_path());
        c.plant(log);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i) log_line(run, "linea " + std::to_string(i));
        ProductRun copy = run;  // every copy of the run knows it was said
        log_line(copy, "otra");
        // Four log_line calls on two copies still produce exactly one message.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "No se puede escribir en el registro " + log.string() + ": " + c.cause + "; se sigue sin registro.\n");

        ProductRun folder_said = make_run(*c.product);
        // Once a data folder problem has been recorded for the run, the log problem is not
        // reported again.
        folder_said.data_folder_problem = "No se puede escribir en la carpeta de datos";
        testing::internal::CaptureStderr();
        log_line(folder_said, "nada");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}
