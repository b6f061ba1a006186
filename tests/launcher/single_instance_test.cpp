// One launcher per product and user: the claim on the data folder, the show
// request a second start sends and the first's answers, the claim when the
// folder, the lock file or the channel's folder is odd, another account
// against the channel, and the course of a second start. Two claims in one
// test process conflict just as two programs do (an flock belongs to its
// open file). Each test's TempHome gives it a runtime folder of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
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
#include "launcher/instance_channel.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/product.hpp"
#include "launcher/run.hpp"
#include "launcher/single_instance.hpp"
#include "platform/instance_lock.hpp"
#include "platform/process.hpp"
#include "tests/support/headless_shell.hpp"
#include "tests/support/foreign_listener.hpp"
#include "tests/support/other_account.hpp"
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
    for (int fd : {claim.lock_fd, claim.channel_lock_fd, claim.channel_path_lock_fd, claim.folder_fd})
        if (fd >= 0) ::close(fd);
    if (claim.listen_fd >= 0) {
        ::shutdown(claim.listen_fd, SHUT_RDWR);
        ::close(claim.listen_fd);
    }
    claim.lock_fd = claim.channel_lock_fd = claim.channel_path_lock_fd = claim.folder_fd = claim.listen_fd = -1;
}

// The channel's files of this run's data folder in `folder`.
ChannelFiles files_in(const std::string& folder, const ProductRun& run) {
    return channel_files(folder, instance_folder_key(app_data_dir(run)));
}

// The socket file where the run's first listens.
std::string socket_of(const ProductRun& run) { return files_in(find_channel_place(run).folder, run).socket; }

bool is_socket(const fs::path& p) { return fs::is_socket(fs::symlink_status(p)); }

std::string mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

// A folder made with exactly `mode`, whatever the umask.
void make_folder(const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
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
        auto peer = orv::platform::connect_local(socket_of(run));
        EXPECT_EQ(peer.kind, orv::platform::LocalPeer::Kind::Reached);
        fd = peer.fd;
        orv::platform::write_local(fd, "show\n");
    }
    std::string answer() { return orv::platform::read_local_line(fd, 64, 10000); }
    ~PendingRequest() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TEST(SingleInstance, TheFirstClaimHoldsASecondIsRefusedAndTheLockGoesWithItsHolder) {
    orv::test::TempHome home;
    const ProductRun run = run_of(pennaro_product());
    InstanceClaim first = claim_instance(run);
    EXPECT_EQ(first.role, Role::First);
    EXPECT_GE(first.lock_fd, 0);
    EXPECT_GE(first.channel_lock_fd, 0);
    EXPECT_GE(first.listen_fd, 0);
    EXPECT_FALSE(first.folder_problem);
    EXPECT_FALSE(first.channel_problem);
    EXPECT_TRUE(fs::is_directory(app_data_dir(run)));
    // The channel is in the user's runtime folder, which is left as it was.
    EXPECT_TRUE(is_socket(files_in(home.runtime_dir(), run).socket));
    EXPECT_EQ(mode_of(home.runtime_dir()), "0700");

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

// Every way of reaching the data folder finds the one launcher: another
// spelling and a link to the home or to the folder's parent give the one key
// (the folder itself); the folder removed (or moved away) and made anew while
// the first runs is a new folder with a new launcher.lock, found through the
// lock of its path. (A bind mount, the spelling a path cannot tell, is tried
// with the real programs in a mount namespace.)
TEST(SingleInstance, EverySpellingOfTheDataFolderAndAFolderMadeAnewFindTheFirst) {
    struct Case {
        const char* name;
        // Changes the folder or gives the HOME a later start uses.
        std::function<std::string(const orv::test::TempHome& home, const fs::path& data)> reach;
        bool same_folder = true;
    };
    const Case cases[] = {
        {"the folder with a trailing /.",
         [](const orv::test::TempHome& home, const fs::path&) { return home.root.string() + "/./"; }},
        {"a link to the home",
         [](const orv::test::TempHome& home, const fs::path&) {
             const fs::path linked = home.root / "linked-home";
             fs::create_directory_symlink(home.root, linked);
             return linked.string();
         }},
        {"a link to the folder's parent",
         [](const orv::test::TempHome& home, const fs::path& data) {
             const fs::path other = home.root / "other-home";
             fs::create_directories(other / "Library");
             fs::create_directory_symlink(data.parent_path(), other / "Library" / "Application Support");
             return other.string();
         }},
        {"the folder removed and made anew",
         [](const orv::test::TempHome& home, const fs::path& data) {
             fs::remove_all(data);
             fs::create_directories(data);
             return home.root.string();
         },
         false},
        {"the folder moved away and made anew, reached through a link to its parent",
         [](const orv::test::TempHome& home, const fs::path& data) {
             fs::rename(data, home.root / "moved-away");
             fs::create_directories(data);
             const fs::path other = home.root / "other-home";
             fs::create_directories(other / "Library");
             fs::create_directory_symlink(data.parent_path(), other / "Library" / "Application Support");
             return other.string();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orv::test::TempHome home;
        const ProductRun run = run_of(tallyra_product());
        InstanceClaim first = claim_instance(run);
        ASSERT_EQ(first.role, Role::First);
        const std::vector<std::string> keys = instance_keys(app_data_dir(run));
        ASSERT_EQ(keys.size(), 2u);
        struct stat folder {};
        ASSERT_EQ(::stat(app_data_dir(run).c_str(), &folder), 0);
        EXPECT_EQ(keys.front(), "folder " + std::to_string(folder.st_dev) + " " + std::to_string(folder.st_ino));
        EXPECT_EQ(keys.back(), instance_path_key(app_data_dir(run)));
        orv::shell::HeadlessShell shell;
        serve_show_requests(run, first.listen_fd, shell);

        orv::platform::env_set("HOME", c.reach(home, app_data_dir(run)));
        const ProductRun later = run_of(tallyra_product());
        const std::vector<std::string> later_keys = instance_keys(app_data_dir(later));
        EXPECT_EQ(later_keys.front() == keys.front(), c.same_folder) << app_data_dir(later);
        EXPECT_EQ(later_keys.back(), keys.back()) << app_data_dir(later);
        EXPECT_EQ(claim_instance(later).role, Role::Second);
        EXPECT_EQ(ask_first_to_show(later, 5s), FirstAnswer::Shown);
        release(first);
        InstanceClaim after = claim_instance(later);
        EXPECT_EQ(after.role, Role::First) << "a lock outlived its holder";
        release(after);
    }
}

// A folder that cannot be resolved (under a file, or not made yet) is known
// by its absolute, normal path, so its spellings still meet.
TEST(SingleInstance, AFolderThatCannotBeResolvedIsKeyedByItsAbsoluteNormalPath) {
    orv::test::TempHome home;
    std::ofstream(home.root / "file") << "x";
    const std::string under_file = (home.root / "file" / "Tallyra").string();
    EXPECT_EQ(instance_folder_key(under_file), under_file);
    EXPECT_EQ(instance_folder_key((home.root / "file" / "." / "x" / ".." / "Tallyra/").string()), under_file);
    const std::string cwd = fs::current_path().string();
    EXPECT_EQ(instance_folder_key("no-such-folder/./Tallyra"), cwd + "/no-such-folder/Tallyra");
    EXPECT_NE(instance_folder_key(under_file), instance_folder_key(under_file + "2"));
    // With no folder there, its path is its only name.
    EXPECT_EQ(instance_keys(under_file), std::vector<std::string>{under_file});
    // Two keys give two channels.
    EXPECT_NE(channel_files("/run/x", under_file).socket, channel_files("/run/x", under_file + "2").socket);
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
        bool reached;  // by this or an earlier request of the start
        std::chrono::milliseconds waited;
        S step;
    };
    const Case cases[] = {
        {A::Shown, false, true, early, S::EndShown},
        {A::Shown, true, true, past_close, S::EndShown},  // a new first runs by now
        {A::Closing, false, true, early, S::TryAgain},
        {A::Closing, false, true, past_ask, S::TryAgain},  // a close takes longer than an answer
        {A::Closing, true, true, past_close, S::EndStillClosing},
        {A::Unreached, true, true, past_ask, S::TryAgain},  // the closing first's listener has gone
        {A::Unreached, true, true, past_close, S::EndStillClosing},
        {A::Unanswered, false, true, early, S::TryAgain},
        {A::Unanswered, false, true, past_ask, S::EndUnanswered},
        {A::Unreached, false, false, early, S::TryAgain},  // the first may be opening its channel
        {A::Unreached, false, false, past_ask, S::EndUnreached},  // never a window that was not asked
        {A::Unreached, false, true, past_ask, S::EndUnanswered},  // an earlier request went unanswered
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_second_step(c.answer, c.closing_seen, c.reached, c.waited, b), c.step)
            << static_cast<int>(c.answer) << " " << c.closing_seen << " " << c.reached << " " << c.waited.count();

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
        {&pennaro_product(), S::EndUnreached,
         "Pennaro ya esta abierto para este usuario, pero su canal no esta disponible y no se le pudo pedir que "
         "muestre su ventana; no se abre otro."},
        {&chorvin_product(), S::EndUnreached,
         "Chorvin ya está abierto para este usuario, pero su canal no está disponible y no se le pudo pedir que "
         "muestre su ventana; no se abre otro."},
    };
    for (const Line& l : lines) {
        const std::string name = make_run(*l.product).config.productName;
        EXPECT_EQ(second_start_line(*l.product, name, l.end), l.text);
    }
}

// A file in place of the data folder: the problem is named and the file left
// alone; the lock in the private folder decides alone. With the channel's
// folder unusable as well nothing can decide: each start runs, and says both.
TEST(SingleInstance, AnUnusableDataFolderIsNamedAndThePrivateLockDecides) {
    orv::test::TempHome home;
    const ProductRun run = run_of(pennaro_product());
    const fs::path data = app_data_dir(run);
    fs::create_directories(data.parent_path());
    std::ofstream(data) << "mine";

    InstanceClaim first = claim_instance(run);
    EXPECT_EQ(first.role, Role::First);
    EXPECT_LT(first.lock_fd, 0);
    EXPECT_GE(first.channel_lock_fd, 0);
    EXPECT_GE(first.listen_fd, 0);
    ASSERT_TRUE(first.folder_problem);
    EXPECT_EQ(*first.folder_problem,
              "No se puede escribir en la carpeta de datos " + data.string() + ": ocupa su lugar un archivo.");
    EXPECT_FALSE(first.channel_problem);
    EXPECT_EQ(claim_instance(run).role, Role::Second);
    EXPECT_EQ(orv::test::read_text(data), "mine");

    release(first);
    InstanceClaim again = claim_instance(run);
    EXPECT_EQ(again.role, Role::First);
    release(again);

    // Under a file, the folder cannot be made at all.
    fs::remove(data);
    fs::remove_all(home.root / "Library");
    std::ofstream(home.root / "Library") << "mine";
    InstanceClaim blocked = claim_instance(run);
    ASSERT_TRUE(blocked.folder_problem);
    EXPECT_NE(blocked.folder_problem->find(": una parte de la ruta no es una carpeta."), std::string::npos)
        << *blocked.folder_problem;
    EXPECT_EQ(claim_instance(run).role, Role::Second);
    release(blocked);

    orv::platform::env_unset("XDG_RUNTIME_DIR");
    orv::platform::env_set("TMPDIR", (home.root / "no-such-folder").string());
    InstanceClaim alone = claim_instance(run);
    InstanceClaim another = claim_instance(run);
    EXPECT_EQ(alone.role, Role::First);
    EXPECT_EQ(another.role, Role::First);
    EXPECT_TRUE(alone.folder_problem);
    ASSERT_TRUE(alone.channel_problem);
    EXPECT_NE(alone.channel_problem->find("no se puede crear la carpeta"), std::string::npos) << *alone.channel_problem;
    release(alone);
    release(another);
    orv::platform::env_unset("TMPDIR");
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

TEST(SingleInstance, TheChannelsPlaceComesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> runtime_dir, tmpdir;
        uid_t uid;
        std::string runtime, per_user;
        std::optional<std::string> relative;
    };
    const std::optional<std::string> unset;
    const Case cases[] = {
        {"/run/user/1000", unset, 1000, "/run/user/1000", "/tmp/orvanta-1000", unset},
        {"/run/user/0/", "/var/tmp", 0, "/run/user/0/", "/var/tmp/orvanta-0", unset},
        {unset, unset, 1000, "", "/tmp/orvanta-1000", unset},
        {"", "", 1000, "", "/tmp/orvanta-1000", unset},                              // empty is unset
        {"run/user/1000", "tmp", 1000, "", "/tmp/orvanta-1000", "run/user/1000"},  // relative: passed over
        {unset, "/scratch/me/", 42, "", "/scratch/me/orvanta-42", unset},
    };
    for (const Case& c : cases) {
        const ChannelPlaceChoice got = choose_channel_place(c.runtime_dir, c.tmpdir, c.uid);
        EXPECT_EQ(got.runtime_dir, c.runtime) << c.runtime_dir.value_or("(unset)");
        EXPECT_EQ(got.per_user_dir, c.per_user) << c.tmpdir.value_or("(unset)");
        EXPECT_EQ(got.relative_runtime_dir, c.relative);
    }
}

// The channel's folder as the environment and the disk give it. The runtime
// folder is used only when it is the user's own, with no group or other
// rights and not a link; else the per-user folder under TMPDIR, made 0700 and
// checked the same way. A folder that fails is never changed. Without a
// usable place the launcher runs (launcher.lock still keeps a second start
// out) and says why in one line, and no request can reach it.
TEST(SingleInstance, TheChannelsFolderAsATable) {
    struct Places {
        fs::path runtime;   // the folder XDG_RUNTIME_DIR names, when a row sets it
        fs::path per_user;  // TMPDIR's per-user folder
        fs::path real;      // a private folder that links lead to
        std::string key;    // the data folder's key
        std::string socket_in_runtime;
        std::string path_socket_in_runtime;  // the socket's name by the data folder's path
    };
    using Plant = std::function<std::optional<std::string>(const Places&)>;
    struct Row {
        const char* name;
        const Product* product;
        // Plants the row's folders; gives XDG_RUNTIME_DIR's value (none: unset).
        Plant plant;
        bool in_runtime;  // usable: the channel is in the runtime folder, else in the per-user one
        // Unusable: the cause the line gives.
        std::function<std::string(const Places&)> cause;
        // What must still be as it was planted.
        std::function<void(const Places&)> kept;
    };
    const Plant private_runtime = [](const Places& p) -> std::optional<std::string> {
        make_folder(p.runtime, 0700);
        return p.runtime.string();
    };
    const auto nothing = [](const Places&) {};
    const Row rows[] = {
        {"the runtime folder is the user's own", &tallyra_product(), private_runtime, true, nullptr, nothing},
        {"XDG_RUNTIME_DIR unset", &tallyra_product(), [](const Places&) { return std::optional<std::string>(); },
         false, nullptr, nothing},
        {"XDG_RUNTIME_DIR relative", &tallyra_product(),
         [](const Places&) { return std::optional<std::string>("run/user"); }, false, nullptr, nothing},
        {"XDG_RUNTIME_DIR missing", &tallyra_product(),
         [](const Places& p) { return std::optional<std::string>(p.runtime.string()); }, false, nullptr,
         [](const Places& p) { EXPECT_FALSE(fs::exists(fs::symlink_status(p.runtime))) << "made"; }},
        {"XDG_RUNTIME_DIR a link to a private folder", &tallyra_product(),
         [](const Places& p) {
             make_folder(p.real, 0700);
             fs::create_directory_symlink(p.real, p.runtime);
             return std::optional<std::string>(p.runtime.string());
         },
         false, nullptr, [](const Places& p) { EXPECT_TRUE(fs::is_empty(p.real)); }},
        {"XDG_RUNTIME_DIR group-writable", &tallyra_product(),
         [](const Places& p) {
             make_folder(p.runtime, 0770);
             return std::optional<std::string>(p.runtime.string());
         },
         false, nullptr,
         [](const Places& p) {
             EXPECT_EQ(mode_of(p.runtime), "0770");
             EXPECT_TRUE(fs::is_empty(p.runtime));
         }},
        {"XDG_RUNTIME_DIR other-writable", &tallyra_product(),
         [](const Places& p) {
             make_folder(p.runtime, 0703);
             return std::optional<std::string>(p.runtime.string());
         },
         false, nullptr, [](const Places& p) { EXPECT_EQ(mode_of(p.runtime), "0703"); }},

        {"the per-user folder a link", &chorvin_product(),
         [](const Places& p) {
             make_folder(p.real, 0700);
             fs::create_directory_symlink(p.real, p.per_user);
             return std::optional<std::string>();
         },
         false, [](const Places& p) { return p.per_user.string() + " es un enlace simbólico"; },
         [](const Places& p) {
             EXPECT_TRUE(fs::is_symlink(p.per_user));
             EXPECT_TRUE(fs::is_empty(p.real));
         }},
        {"both folders group-writable", &tallyra_product(),
         [](const Places& p) {
             make_folder(p.runtime, 0770);
             make_folder(p.per_user, 0750);
             return std::optional<std::string>(p.runtime.string());
         },
         false,
         [](const Places& p) {
             return "la carpeta " + p.runtime.string() + " tiene permisos para otros usuarios, y la carpeta " +
                    p.per_user.string() + " tiene permisos para otros usuarios";
         },
         [](const Places& p) {
             EXPECT_EQ(mode_of(p.runtime), "0770");
             EXPECT_EQ(mode_of(p.per_user), "0750");
         }},
        {"XDG_RUNTIME_DIR relative and the per-user folder other-writable", &pennaro_product(),
         [](const Places& p) {
             make_folder(p.per_user, 0707);
             return std::optional<std::string>("run/user");
         },
         false,
         [](const Places& p) {
             return "XDG_RUNTIME_DIR no es una ruta absoluta (run/user), y la carpeta " + p.per_user.string() +
                    " tiene permisos para otros usuarios";
         },
         [](const Places& p) { EXPECT_EQ(mode_of(p.per_user), "0707"); }},
        {"XDG_RUNTIME_DIR missing and a file at the per-user folder", &tallyra_product(),
         [](const Places& p) {
             orv::test::write_text(p.per_user, "mine");
             return std::optional<std::string>(p.runtime.string());
         },
         false,
         [](const Places& p) {
             return "la carpeta " + p.runtime.string() + " no existe, y " + p.per_user.string() + " no es una carpeta";
         },
         [](const Places& p) { EXPECT_EQ(orv::test::read_text(p.per_user), "mine"); }},
        {"TMPDIR a folder that does not exist", &tallyra_product(),
         [](const Places& p) {
             fs::remove_all(p.per_user.parent_path());
             return std::optional<std::string>();
         },
         false,
         [](const Places& p) { return "no se puede crear la carpeta " + p.per_user.string() + ": no existe"; },
         nothing},
        {"a folder at the socket's path", &tallyra_product(),
         [](const Places& p) {
             make_folder(p.runtime, 0700);
             fs::create_directory(p.socket_in_runtime);
             std::ofstream(fs::path(p.socket_in_runtime) / "kept") << "kept";
             return std::optional<std::string>(p.runtime.string());
         },
         true, [](const Places& p) { return "una carpeta ocupa el lugar de " + p.socket_in_runtime; },
         [](const Places& p) { EXPECT_EQ(orv::test::read_text(fs::path(p.socket_in_runtime) / "kept"), "kept"); }},
        {"a folder at the socket's name by the data folder's path", &chorvin_product(),
         [](const Places& p) {
             make_folder(p.runtime, 0700);
             fs::create_directory(p.path_socket_in_runtime);
             return std::optional<std::string>(p.runtime.string());
         },
         true, [](const Places& p) { return "una carpeta ocupa el lugar de " + p.path_socket_in_runtime; },
         [](const Places& p) { EXPECT_TRUE(fs::is_directory(fs::symlink_status(p.path_socket_in_runtime))); }},
        // The socket is bound through the folder's descriptor, whose address
        // is short however deep the folder is.
        {"a runtime folder deeper than a socket's path can be", &tallyra_product(),
         [](const Places& p) {
             const fs::path deep = p.runtime / std::string(100, 'd');
             make_folder(p.runtime, 0700);
             make_folder(deep, 0700);
             return std::optional<std::string>(deep.string());
         },
         true, nullptr, nothing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        orv::test::TempHome home;
        const ProductRun run = run_of(*row.product);
        Places places{home.root / "xdg", home.root / "tmp" / ("orvanta-" + std::to_string(::getuid())),
                      home.root / "real", {}, {}, {}};
        make_folder(places.per_user.parent_path(), 0700);
        fs::create_directories(app_data_dir(run));
        places.key = instance_folder_key(app_data_dir(run));
        places.socket_in_runtime = channel_files(places.runtime.string(), places.key).socket;
        places.path_socket_in_runtime =
            channel_files(places.runtime.string(), instance_path_key(app_data_dir(run))).socket;
        const std::optional<std::string> runtime = row.plant(places);
        if (runtime)
            orv::platform::env_set("XDG_RUNTIME_DIR", *runtime);
        else
            orv::platform::env_unset("XDG_RUNTIME_DIR");
        orv::platform::env_set("TMPDIR", places.per_user.parent_path().string());

        InstanceClaim first = claim_instance(run);
        EXPECT_EQ(first.role, Role::First);
        EXPECT_GE(first.lock_fd, 0);
        EXPECT_EQ(claim_instance(run).role, Role::Second);
        if (!row.cause) {
            EXPECT_FALSE(first.channel_problem) << first.channel_problem.value_or("");
            const fs::path folder = row.in_runtime ? fs::path(runtime.value_or("")) : places.per_user;
            EXPECT_TRUE(is_socket(files_in(folder.string(), run).socket)) << folder;
            EXPECT_EQ(mode_of(folder), "0700");
            orv::shell::HeadlessShell shell;
            serve_show_requests(run, first.listen_fd, shell);
            EXPECT_EQ(ask_first_to_show(run, 5s), FirstAnswer::Shown);
        } else {
            EXPECT_LT(first.listen_fd, 0);
            const std::string tail = row.product->accents ? "; una segunda apertura no podrá mostrar esta ventana."
                                                          : "; una segunda apertura no podra mostrar esta ventana.";
            EXPECT_EQ(first.channel_problem.value_or(""), "No se puede ofrecer el canal de " + run.config.productName +
                                                              " para otras aperturas: " + row.cause(places) + tail);
            EXPECT_EQ(ask_first_to_show(run, 5s), FirstAnswer::Unreached);
        }
        row.kept(places);
        release(first);
        orv::platform::env_unset("TMPDIR");
    }
}

// Between the check of the channel's folder and its use, whoever can write
// its parent (TMPDIR a shared folder) may put something else at its path:
// every file of the claim is made through the folder that was checked, so
// what was put there gets nothing, and a later start, which checks the path
// anew, is never led into it.
TEST(SingleInstance, AChannelFolderSwappedAfterItsCheckGainsNothing) {
    struct Swap {
        const char* name;
        // Puts something at `per_user`, whose folder was moved away.
        std::function<void(const fs::path& per_user, const fs::path& theirs)> put;
    };
    const Swap swaps[] = {
        {"a link to a folder open to all",
         [](const fs::path& per_user, const fs::path& theirs) { fs::create_directory_symlink(theirs, per_user); }},
        {"another private folder", [](const fs::path& per_user, const fs::path&) { make_folder(per_user, 0700); }},
    };
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.name);
        orv::test::TempHome home;
        const fs::path tmp = home.root / "shared-tmp";
        const fs::path theirs = home.root / "theirs";
        make_folder(tmp, 0777);
        make_folder(theirs, 0777);
        orv::platform::env_unset("XDG_RUNTIME_DIR");
        orv::platform::env_set("TMPDIR", tmp.string());
        const ProductRun run = run_of(pennaro_product());
        const fs::path per_user = tmp / ("orvanta-" + std::to_string(::getuid()));

        ChannelPlace place = find_channel_place(run);
        ASSERT_EQ(place.folder, per_user.string()) << place.problem.value_or("");
        const fs::path moved = tmp / "moved-away";
        fs::rename(per_user, moved);
        swap.put(per_user, theirs);

        InstanceClaim first = claim_instance(run, std::move(place));
        EXPECT_EQ(first.role, Role::First);
        EXPECT_GE(first.listen_fd, 0);
        EXPECT_FALSE(first.channel_problem) << first.channel_problem.value_or("");
        EXPECT_TRUE(fs::is_empty(theirs));
        EXPECT_TRUE(fs::is_empty(per_user));
        for (const std::string& key : instance_keys(app_data_dir(run))) {
            const ChannelFiles files = channel_files(moved.string(), key);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(files.lock))) << files.lock;
            EXPECT_TRUE(is_socket(files.socket)) << files.socket;
        }
        orv::shell::HeadlessShell shell;
        serve_show_requests(run, first.listen_fd, shell);
        auto peer = orv::platform::connect_local(files_in(moved.string(), run).socket);
        ASSERT_EQ(peer.kind, orv::platform::LocalPeer::Kind::Reached);
        EXPECT_EQ(orv::platform::ask_on(peer.fd, "show\n", 5000), "ok");
        ::close(peer.fd);

        EXPECT_EQ(ask_first_to_show(run, 1s), FirstAnswer::Unreached);
        EXPECT_EQ(claim_instance(run).role, Role::Second);
        EXPECT_TRUE(fs::is_empty(theirs));
        release(first);
        orv::platform::env_unset("TMPDIR");
    }
}

// The whole course of a second start against a first without its channel:
// kept out by launcher.lock, it says that it could not ask, never that a
// window did not answer.
TEST(SingleInstance, ASecondStartThatCannotReachTheFirstsChannelSaysSo) {
    for (const Product* product : {&tallyra_product(), &chorvin_product()}) {
        orv::test::TempHome home;
        const fs::path runtime = home.root / "open";
        make_folder(runtime, 0777);
        orv::platform::env_set("XDG_RUNTIME_DIR", runtime.string());
        orv::platform::env_set("TMPDIR", (home.root / "no-such-folder").string());
        const ProductRun run = run_of(*product);
        InstanceClaim first = claim_instance(run);
        ASSERT_TRUE(first.channel_problem);
        InstanceClaim second = settle_instance(run);
        EXPECT_EQ(second.role, Role::Second);
        EXPECT_EQ(second.second_line, second_start_line(*product, run.config.productName, SecondStep::EndUnreached));
        release(first);
        orv::platform::env_unset("TMPDIR");
    }
}

// A first that ended without its close (a crash) leaves its socket file: a
// start that does not hold the lock never touches it, and the next first
// replaces it and is reached there.
TEST(SingleInstance, AStaleSocketIsReplacedOnlyByTheLocksHolder) {
    orv::test::TempHome home;
    const ProductRun run = run_of(pennaro_product());
    InstanceClaim crashed = claim_instance(run);
    const std::string socket = socket_of(run);
    release(crashed);
    struct stat left {};
    ASSERT_EQ(::lstat(socket.c_str(), &left), 0);
    ASSERT_TRUE(S_ISSOCK(left.st_mode));
    EXPECT_EQ(orv::platform::connect_local(socket).kind, orv::platform::LocalPeer::Kind::Absent);

    // Another process holds the private lock (a first still opening its
    // channel): the stale file is not the second start's to touch.
    const auto holder = orv::platform::try_lock_file(files_in(home.runtime_dir().string(), run).lock);
    ASSERT_EQ(holder.outcome, orv::platform::LockAttempt::Outcome::Held);
    EXPECT_EQ(claim_instance(run).role, Role::Second);
    EXPECT_EQ(ask_first_to_show(run, 1s), FirstAnswer::Unreached);
    struct stat after {};
    ASSERT_EQ(::lstat(socket.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, left.st_ino);
    ::close(holder.fd);

    InstanceClaim next = claim_instance(run);
    ASSERT_EQ(next.role, Role::First);
    EXPECT_GE(next.listen_fd, 0);
    EXPECT_FALSE(next.channel_problem);
    orv::shell::HeadlessShell shell;
    serve_show_requests(run, next.listen_fd, shell);
    EXPECT_EQ(ask_first_to_show(run, 5s), FirstAnswer::Shown);
    release(next);
}

// Another account on the machine can neither make nor read anything in the
// user's runtime folder, so it cannot take the channel before the launcher
// starts; and a per-user folder it made first under the temporary folder,
// with its own listener inside answering "ok", is never used or believed.
TEST(SingleInstance, AnotherAccountCannotTakeTheChannel) {
    if (const std::string why = orv::test::why_no_other_account(); !why.empty()) GTEST_SKIP() << why;
    orv::test::TempHome home;
    const ProductRun run = run_of(tallyra_product());
    fs::create_directories(app_data_dir(run));
    {
        SCOPED_TRACE("the user's runtime folder");
        // Every account may pass through its parent: only the folder's own
        // rights keep the other out.
        orv::test::SharedFolder open(0755);
        const fs::path runtime = open.path / "run";
        make_folder(runtime, 0700);
        orv::platform::env_set("XDG_RUNTIME_DIR", runtime.string());
        const ChannelFiles files = files_in(runtime.string(), run);
        const auto listened = orv::test::run_as_other_account({ORV_FOREIGN_LISTENER, files.socket});
        EXPECT_NE(listened.exit_code, 0) << listened.err;
        EXPECT_NE(orv::test::run_as_other_account({"/usr/bin/touch", files.lock}).exit_code, 0);
        EXPECT_NE(orv::test::run_as_other_account({"/bin/ls", runtime.string()}).exit_code, 0);
        EXPECT_TRUE(fs::is_empty(runtime));

        InstanceClaim first = claim_instance(run);
        EXPECT_EQ(first.role, Role::First);
        EXPECT_FALSE(first.channel_problem) << first.channel_problem.value_or("");
        orv::shell::HeadlessShell shell;
        serve_show_requests(run, first.listen_fd, shell);
        EXPECT_NE(orv::test::run_as_other_account({"/usr/bin/touch", (runtime / "x").string()}).exit_code, 0);
        EXPECT_EQ(ask_first_to_show(run, 5s), FirstAnswer::Shown);
        release(first);
    }
    {
        SCOPED_TRACE("a per-user folder the other account made first");
        orv::test::SharedFolder tmp(01777);
        orv::platform::env_unset("XDG_RUNTIME_DIR");
        orv::platform::env_set("TMPDIR", tmp.path.string());
        const fs::path squatted = tmp.path / ("orvanta-" + std::to_string(::getuid()));
        ASSERT_EQ(orv::test::run_as_other_account({"/bin/mkdir", "-m", "0700", squatted.string()}).exit_code, 0);
        orv::test::ForeignListener foreign(ORV_FOREIGN_LISTENER, {files_in(squatted.string(), run).socket});

        InstanceClaim first = claim_instance(run);
        EXPECT_EQ(first.role, Role::First);
        EXPECT_LT(first.listen_fd, 0);
        EXPECT_EQ(first.channel_problem.value_or(""),
                  "No se puede ofrecer el canal de Tallyra para otras aperturas: la carpeta " + squatted.string() +
                      " es de otro usuario; una segunda apertura no podra mostrar esta ventana.");
        EXPECT_EQ(ask_first_to_show(run, 2s), FirstAnswer::Unreached);
        InstanceClaim second = settle_instance(run);
        EXPECT_EQ(second.role, Role::Second);
        EXPECT_EQ(second.second_line, second_start_line(tallyra_product(), "Tallyra", SecondStep::EndUnreached));
        release(first);

        // A runtime folder of the other account's is passed over the same way.
        const fs::path theirs = tmp.path / "their-run";
        ASSERT_EQ(orv::test::run_as_other_account({"/bin/mkdir", "-m", "0700", theirs.string()}).exit_code, 0);
        orv::platform::env_set("XDG_RUNTIME_DIR", theirs.string());
        InstanceClaim again = claim_instance(run);
        EXPECT_EQ(again.channel_problem.value_or(""),
                  "No se puede ofrecer el canal de Tallyra para otras aperturas: la carpeta " + theirs.string() +
                      " es de otro usuario, y la carpeta " + squatted.string() +
                      " es de otro usuario; una segunda apertura no podra mostrar esta ventana.");
        release(again);
        orv::platform::env_unset("TMPDIR");
    }
}
