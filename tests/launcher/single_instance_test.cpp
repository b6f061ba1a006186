// One launcher per product and user: the claim on the data folder, the show
// request a second start sends and the first's answers, the claim when the
// folder or the lock file is odd, and the course of a second start. Two
// claims in one test process conflict just as two programs do (an flock
// belongs to its open file, a listening name to its socket).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "launcher/config.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/product.hpp"
#include "launcher/run.hpp"
#include "launcher/single_instance.hpp"
#include "platform/instance_lock.hpp"
#include "tests/support/headless_shell.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace orv::launcher;
using namespace std::chrono_literals;
using Role = InstanceClaim::Role;

namespace {

// Closes what a claim holds, as the end of its process would. A listener
// is shut down first, so its serving thread ends too.
void release(InstanceClaim& claim) {
    if (claim.lock_fd >= 0) ::close(claim.lock_fd);
    if (claim.listen_fd >= 0) {
        ::shutdown(claim.listen_fd, SHUT_RDWR);
        ::close(claim.listen_fd);
    }
    claim.lock_fd = claim.listen_fd = -1;
}

ProductRun run_of(const Product& product) { return make_run(product); }

std::string log_of(const ProductRun& run) { return orv::test::read_text(fs::path(app_data_dir(run)) / "logs" / "ollama.log"); }

std::size_t shows(orv::shell::HeadlessShell& shell) {
    std::size_t n = 0;
    for (const auto& call : shell.window_calls()) n += call == "show main";
    return n;
}

// A "show" request sent and left waiting for its answer, as a second start
// that queued while the first could not answer.
struct PendingRequest {
    int fd = -1;
    explicit PendingRequest(const ProductRun& run) {
        auto peer = orv::platform::connect_local(instance_channel_names(app_data_dir(run), ::getuid())[0]);
        EXPECT_EQ(peer.kind, orv::platform::LocalPeer::Kind::Reached);
        fd = peer.fd;
        orv::platform::write_local(fd, "show\n");
    }
    std::string answer() { return orv::platform::read_local_line(fd, 64, 10000); }
    ~PendingRequest() {
        if (fd >= 0) ::close(fd);
    }
};

// A process of another user (nobody) listening on `names` and answering
// "ok" to anything, as a hostile or careless program could. Needs root.
struct ForeignListener {
    pid_t pid = -1;
    explicit ForeignListener(const std::vector<std::string>& names) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(1);
            std::vector<int> fds;
            for (const auto& name : names) {
                auto held = orv::platform::try_listen_local(name);
                if (held.outcome != orv::platform::LockAttempt::Outcome::Held) ::_exit(2);
                fds.push_back(held.fd);
            }
            (void)!::write(ready[1], "r", 1);
            ::close(ready[1]);
            for (int fd : fds) ::fcntl(fd, F_SETFL, O_NONBLOCK);
            for (;;) {
                for (int fd : fds) {
                    int c = ::accept(fd, nullptr, nullptr);
                    if (c >= 0) {
                        // The asker may have gone already.
                        (void)!::send(c, "ok\n", 3, MSG_NOSIGNAL);
                        ::close(c);
                    }
                }
                ::usleep(2000);
            }
        }
        ::close(ready[1]);
        char c = 0;
        const bool up = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        if (!up) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the other user's listener did not start: " << status;
            pid = -1;
        }
    }
    bool running() const { return pid > 0; }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~ForeignListener() { stop(); }
};

}  // namespace

TEST(SingleInstance, TheFirstClaimHoldsASecondIsRefusedAndTheLockGoesWithItsHolder) {
    orv::test::TempHome home;
    const ProductRun run = run_of(pennaro_product());
    InstanceClaim first = claim_instance(run);
    EXPECT_EQ(first.role, Role::First);
    EXPECT_GE(first.lock_fd, 0);
    EXPECT_GE(first.listen_fd, 0);
    EXPECT_FALSE(first.folder_problem);
    EXPECT_FALSE(first.channel_problem);
    EXPECT_TRUE(fs::is_directory(app_data_dir(run)));

    InstanceClaim second = claim_instance(run);
    EXPECT_EQ(second.role, Role::Second);
    EXPECT_LT(second.lock_fd, 0);
    EXPECT_LT(second.listen_fd, 0);

    // Another product of the same user is a launcher of its own.
    InstanceClaim other = claim_instance(run_of(chorvin_product()));
    EXPECT_EQ(other.role, Role::First);

    release(first);
    InstanceClaim next = claim_instance(run);
    EXPECT_EQ(next.role, Role::First);
    release(next);
    release(other);
}

// The folder through a link and by its own path is one launcher.
TEST(SingleInstance, EverySpellingOfTheDataFolderNamesTheSameLauncher) {
    orv::test::TempHome home;
    const ProductRun run = run_of(tallyra_product());
    InstanceClaim first = claim_instance(run);
    ASSERT_EQ(first.role, Role::First);

    const std::string dir = app_data_dir(run);
    const fs::path linked_home = home.root.string() + "-link";
    fs::create_directory_symlink(home.root, linked_home);
    orv::platform::env_set("HOME", linked_home.string());
    const ProductRun through_link = run_of(tallyra_product());
    EXPECT_NE(app_data_dir(through_link), dir);
    EXPECT_EQ(instance_channel_names(app_data_dir(through_link), ::getuid()), instance_channel_names(dir, ::getuid()));
    EXPECT_EQ(instance_channel_names(dir + "/.", ::getuid()), instance_channel_names(dir, ::getuid()));
    EXPECT_NE(instance_channel_names(dir, ::getuid()), instance_channel_names(dir, ::getuid() + 1));
    EXPECT_EQ(claim_instance(through_link).role, Role::Second);

    orv::shell::HeadlessShell shell;
    serve_show_requests(run, first.listen_fd, shell);
    EXPECT_EQ(ask_first_to_show(through_link, 5s), FirstAnswer::Shown);
    release(first);
    fs::remove(linked_home);
}

TEST(SingleInstance, AShowRequestBringsTheFirstsWindowForwardOnItsMainThread) {
    orv::test::TempHome home;
    const ProductRun run = run_of(tallyra_product());
    InstanceClaim first = claim_instance(run);
    ASSERT_GE(first.listen_fd, 0);
    orv::shell::HeadlessShell shell;
    serve_show_requests(run, first.listen_fd, shell);

    EXPECT_EQ(ask_first_to_show(run, 5s), FirstAnswer::Shown);
    shell.flush_main();
    EXPECT_EQ(shell.window_calls(), (std::vector<std::string>{"show main", "focus main"}));
    EXPECT_NE(log_of(run).find("Otra apertura de Tallyra: ventana principal al frente\n"), std::string::npos);
    release(first);
}

// Requests that queued while the first could not answer (frozen, or its
// main thread busy) are answered by one show; a later request shows again.
TEST(SingleInstance, RequestsQueuedMeanwhileRaiseTheWindowOnce) {
    orv::test::TempHome home;
    const ProductRun run = run_of(chorvin_product());
    InstanceClaim first = claim_instance(run);
    ASSERT_GE(first.listen_fd, 0);
    std::vector<std::unique_ptr<PendingRequest>> queued;
    for (int i = 0; i < 5; ++i) queued.push_back(std::make_unique<PendingRequest>(run));
    // A request whose sender gave up before the first could answer.
    { PendingRequest gone(run); }

    orv::shell::HeadlessShell shell;
    serve_show_requests(run, first.listen_fd, shell);
    for (auto& request : queued) EXPECT_EQ(request->answer(), "ok");
    shell.flush_main();
    EXPECT_EQ(shows(shell), 1u);

    EXPECT_EQ(ask_first_to_show(run, 5s), FirstAnswer::Shown);
    shell.flush_main();
    EXPECT_EQ(shows(shell), 2u);
    release(first);
}

// Once the run begins to close it shows nothing, also for a request that
// was waiting for the main thread while the close began there.
TEST(SingleInstance, AClosingFirstAnswersClosingAndShowsNothing) {
    orv::test::TempHome home;
    const ProductRun run = run_of(pennaro_product());
    InstanceClaim first = claim_instance(run);
    ASSERT_GE(first.listen_fd, 0);
    orv::shell::HeadlessShell shell;
    serve_show_requests(run, first.listen_fd, shell);

    // The main thread is busy (as with a close in progress) when the request comes.
    std::promise<void> release_main;
    shell.run_on_main([gate = release_main.get_future().share()] { gate.wait(); });
    auto asked = std::async(std::launch::async, [&] { return ask_first_to_show(run, 5s); });
    EXPECT_EQ(asked.wait_for(300ms), std::future_status::timeout);
    mark_closing(run);
    EXPECT_EQ(asked.get(), FirstAnswer::Closing);
    release_main.set_value();
    shell.flush_main();
    EXPECT_EQ(shows(shell), 0u);

    EXPECT_EQ(ask_first_to_show(run, 5s), FirstAnswer::Closing);
    // A window already gone is a close too.
    const ProductRun other = run_of(tallyra_product());
    InstanceClaim second_product = claim_instance(other);
    orv::shell::HeadlessShell closed;
    closed.destroy_window();
    serve_show_requests(other, second_product.listen_fd, closed);
    EXPECT_EQ(ask_first_to_show(other, 5s), FirstAnswer::Closing);
    release(first);
    release(second_product);
}

TEST(SingleInstance, ASecondStartDefersToARunningFirstAndRunsOnceAClosingOneHasEnded) {
    orv::test::TempHome home;
    const ProductRun run = run_of(tallyra_product());
    InstanceClaim first = claim_instance(run);
    orv::shell::HeadlessShell shell;
    serve_show_requests(run, first.listen_fd, shell);

    InstanceClaim deferred = settle_instance(run);
    EXPECT_EQ(deferred.role, Role::Second);
    EXPECT_EQ(deferred.second_line, "Tallyra ya esta abierto; se muestra su ventana.");

    // The first begins to close and ends a moment later.
    mark_closing(run);
    auto ends = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(1s);
        release(first);
    });
    InstanceClaim after = settle_instance(run_of(tallyra_product()));
    ends.get();
    EXPECT_EQ(after.role, Role::First);
    EXPECT_GE(after.lock_fd, 0);
    EXPECT_GE(after.listen_fd, 0);
    release(after);
}

// A first that holds the lock and never answers (frozen, or without its
// channel) does not hold a second start past the bound.
TEST(SingleInstance, ASecondStartThatGetsNoAnswerEndsWithinTheBound) {
    orv::test::TempHome home;
    const ProductRun run = run_of(chorvin_product());
    InstanceClaim first = claim_instance(run);
    ASSERT_EQ(first.role, Role::First);
    const auto started = std::chrono::steady_clock::now();
    // Nobody serves the listener: the request is queued and never answered.
    InstanceClaim second = settle_instance(run);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(second.role, Role::Second);
    EXPECT_EQ(second.second_line,
              "Chorvin ya está abierto para este usuario, pero su ventana no respondió; no se abre otro.");
    EXPECT_LT(took, 60s) << "no bound on the request";
    release(first);
}

TEST(SingleInstance, TheCourseOfASecondStartForEachAnswer) {
    const SecondStartBounds b = second_start_bounds();
    // Asking is a few seconds; a close is waited for until the first must have
    // ended, its close's bound past.
    EXPECT_LE(b.ask, 10s);
    EXPECT_GT(b.close, kCloseBound);
    EXPECT_LE(b.close, 60s);

    using A = FirstAnswer;
    using S = SecondStep;
    const auto early = 1ms;
    const auto past_ask = b.ask;
    const auto past_close = b.close;
    struct Case {
        A answer;
        bool closing_seen;
        std::chrono::milliseconds waited;
        S step;
    };
    const Case cases[] = {
        {A::Shown, false, early, S::EndShown},
        {A::Shown, true, past_close, S::EndShown},  // a new first runs by now
        {A::Closing, false, early, S::TryAgain},
        {A::Closing, false, past_ask, S::TryAgain},  // a close takes longer than an answer
        {A::Closing, true, past_close, S::EndStillClosing},
        {A::None, true, past_ask, S::TryAgain},  // the closing first's listener has gone
        {A::None, true, past_close, S::EndStillClosing},
        {A::None, false, early, S::TryAgain},
        {A::None, false, past_ask, S::EndUnanswered},
        {A::Foreign, false, early, S::TryAgain},
        {A::Foreign, false, past_ask, S::EndUnanswered},  // never a show that did not happen
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_second_step(c.answer, c.closing_seen, c.waited, b), c.step)
            << static_cast<int>(c.answer) << " " << c.closing_seen << " " << c.waited.count();

    struct Line {
        const Product* product;
        S end;
        std::string text;
    };
    const Line lines[] = {
        {&tallyra_product(), S::EndShown, "Tallyra ya esta abierto; se muestra su ventana."},
        {&chorvin_product(), S::EndShown, "Chorvin ya está abierto; se muestra su ventana."},
        {&pennaro_product(), S::EndUnanswered,
         "Pennaro ya esta abierto para este usuario, pero su ventana no respondio; no se abre otro."},
        {&chorvin_product(), S::EndUnanswered,
         "Chorvin ya está abierto para este usuario, pero su ventana no respondió; no se abre otro."},
        {&tallyra_product(), S::EndStillClosing, "Tallyra se esta cerrando y no termino a tiempo; no se abre otro."},
        {&chorvin_product(), S::EndStillClosing, "Chorvin se está cerrando y no terminó a tiempo; no se abre otro."},
    };
    for (const Line& l : lines) {
        const std::string name = make_run(*l.product).config.productName;
        EXPECT_EQ(second_start_line(*l.product, name, l.end), l.text);
    }
}

// A file in place of the data folder: the problem is named and the file left
// alone; the channel's name stands in for the lock.
TEST(SingleInstance, AnUnusableDataFolderIsNamedAndTheChannelIsTheLock) {
    orv::test::TempHome home;
    const ProductRun run = run_of(pennaro_product());
    const fs::path data = app_data_dir(run);
    fs::create_directories(data.parent_path());
    std::ofstream(data) << "mine";

    InstanceClaim first = claim_instance(run);
    EXPECT_EQ(first.role, Role::First);
    EXPECT_LT(first.lock_fd, 0);
    EXPECT_GE(first.listen_fd, 0);
    ASSERT_TRUE(first.folder_problem);
    EXPECT_EQ(*first.folder_problem,
              "No se puede escribir en la carpeta de datos " + data.string() + ": ocupa su lugar un archivo.");
    EXPECT_EQ(claim_instance(run).role, Role::Second);
    EXPECT_EQ(orv::test::read_text(data), "mine");

    release(first);
    InstanceClaim again = claim_instance(run);
    EXPECT_EQ(again.role, Role::First);
    release(again);

    // Under a file, the folder cannot be made at all.
    const ProductRun under_file = run;
    fs::remove(data);
    fs::remove_all(home.root / "Library");
    std::ofstream(home.root / "Library") << "mine";
    InstanceClaim blocked = claim_instance(under_file);
    ASSERT_TRUE(blocked.folder_problem);
    EXPECT_NE(blocked.folder_problem->find(": una parte de la ruta no es una carpeta."), std::string::npos)
        << *blocked.folder_problem;
    release(blocked);
}

// An odd entry at launcher.lock is the lock file's own problem, not the
// folder's: it is replaced (never followed) or locked as it is, and the lock
// still keeps a second start out.
TEST(SingleInstance, AnOddEntryAtTheLockFileIsReplacedOrLockedNeverFollowed) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock, const fs::path& outside)> plant;
        bool regular_after;
    };
    const Case cases[] = {
        {"link to an outside file", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); },
         true},
        {"dangling link", [](const fs::path& lock, const fs::path&) { fs::create_symlink("/nonexistent/x", lock); }, true},
        {"FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, true},
        {"folder with a file in it",
         [](const fs::path& lock, const fs::path&) {
             fs::create_directory(lock);
             std::ofstream(lock / "kept") << "kept";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orv::test::TempHome home;
        const ProductRun run = run_of(tallyra_product());
        const fs::path data = app_data_dir(run);
        fs::create_directories(data);
        const fs::path outside = home.root / "elsewhere";
        std::ofstream(outside) << "keep";
        fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
        c.plant(data / "launcher.lock", outside);

        InstanceClaim claim = claim_instance(run);
        EXPECT_EQ(claim.role, Role::First);
        EXPECT_GE(claim.lock_fd, 0);
        EXPECT_GE(claim.listen_fd, 0);
        EXPECT_FALSE(claim.folder_problem) << claim.folder_problem.value_or("");
        EXPECT_EQ(claim_instance(run).role, Role::Second);
        EXPECT_EQ(orv::test::read_text(outside), "keep");
        EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(fs::is_regular_file(fs::symlink_status(data / "launcher.lock")), c.regular_after);
        if (!c.regular_after) {
            EXPECT_EQ(orv::test::read_text(data / "launcher.lock" / "kept"), "kept");
        }
        // No temporary file is left beside it.
        for (const auto& e : fs::directory_iterator(data))
            EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
        release(claim);
    }
}

// Another user's process on the channel's names: it is never asked, never
// taken for the launcher and never keeps a start from running.
TEST(SingleInstance, AnotherUsersListenerIsPassedOverAndNeverStopsAStart) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    orv::test::TempHome home;
    const ProductRun run = run_of(tallyra_product());
    fs::create_directories(app_data_dir(run));
    const auto names = instance_channel_names(app_data_dir(run), ::getuid());

    {
        // The first name taken: the launcher listens on the next.
        ForeignListener foreign({names[0]});
        ASSERT_TRUE(foreign.running());
        InstanceClaim first = claim_instance(run);
        EXPECT_EQ(first.role, Role::First);
        EXPECT_GE(first.listen_fd, 0);
        EXPECT_FALSE(first.channel_problem);
        orv::shell::HeadlessShell shell;
        serve_show_requests(run, first.listen_fd, shell);
        EXPECT_EQ(ask_first_to_show(run, 5s), FirstAnswer::Shown);
        shell.flush_main();
        EXPECT_EQ(shows(shell), 1u);
        release(first);
    }
    {
        // Every name taken: the launcher runs without its channel and says
        // so; a second start finds nobody of its own to ask.
        ForeignListener foreign(names);
        ASSERT_TRUE(foreign.running());
        InstanceClaim first = claim_instance(run);
        EXPECT_EQ(first.role, Role::First);
        EXPECT_LT(first.listen_fd, 0);
        ASSERT_TRUE(first.channel_problem);
        EXPECT_EQ(*first.channel_problem,
                  "No se puede ofrecer el canal de Tallyra para otras aperturas: lo ocupan procesos de otro usuario; "
                  "una segunda apertura no podra mostrar esta ventana.");
        EXPECT_EQ(ask_first_to_show(run, 2s), FirstAnswer::Foreign);
        InstanceClaim second = settle_instance(run);
        EXPECT_EQ(second.role, Role::Second);
        EXPECT_EQ(second.second_line,
                  "Tallyra ya esta abierto para este usuario, pero su ventana no respondio; no se abre otro.");
        release(first);
    }
    {
        // Without a lock file the name is the lock: another user's holder
        // does not make this start a second.
        fs::remove_all(app_data_dir(run));
        std::ofstream(app_data_dir(run)) << "mine";
        ForeignListener foreign({instance_channel_names(app_data_dir(run), ::getuid())[0]});
        ASSERT_TRUE(foreign.running());
        InstanceClaim first = claim_instance(run);
        EXPECT_EQ(first.role, Role::First);
        EXPECT_GE(first.listen_fd, 0);
        EXPECT_EQ(claim_instance(run).role, Role::Second);
        release(first);
    }
}
