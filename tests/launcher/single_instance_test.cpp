// One launcher per product and user: the claim on the data folder, the show
// request a second start sends, and the claim when the folder is unusable.
// Two claims in one test process conflict just as two programs do (an flock
// belongs to its open file, a listening name to its socket).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/config.hpp"
#include "launcher/product.hpp"
#include "launcher/run.hpp"
#include "launcher/single_instance.hpp"
#include "tests/support/headless_shell.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace orv::launcher;
using Role = InstanceClaim::Role;

namespace {

// Closes what a claim holds, as the end of its process would.
void release(InstanceClaim& claim) {
    if (claim.lock_fd >= 0) ::close(claim.lock_fd);
    if (claim.listen_fd >= 0) ::close(claim.listen_fd);
    claim.lock_fd = claim.listen_fd = -1;
}

ProductRun run_of(const Product& product) { return make_run(product); }

}  // namespace

TEST(SingleInstance, TheFirstClaimHoldsASecondIsRefusedAndTheLockGoesWithItsHolder) {
    orv::test::TempHome home;
    const ProductRun run = run_of(pennaro_product());
    InstanceClaim first = claim_instance(run);
    EXPECT_EQ(first.role, Role::First);
    EXPECT_GE(first.lock_fd, 0);
    EXPECT_GE(first.listen_fd, 0);
    EXPECT_FALSE(first.folder_problem);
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

TEST(SingleInstance, AShowRequestBringsTheFirstsWindowForwardOnItsMainThread) {
    orv::test::TempHome home;
    const ProductRun run = run_of(tallyra_product());
    InstanceClaim first = claim_instance(run);
    ASSERT_GE(first.listen_fd, 0);
    orv::shell::HeadlessShell shell;
    serve_show_requests(run, first.listen_fd, shell);

    EXPECT_TRUE(ask_first_to_show(run));
    shell.flush_main();
    EXPECT_EQ(shell.window_calls(), (std::vector<std::string>{"show main", "focus main"}));
    EXPECT_NE(orv::test::read_text(fs::path(app_data_dir(run)) / "logs" / "ollama.log")
                  .find("Otra apertura de Tallyra: ventana principal al frente\n"),
              std::string::npos);
    // The listener's socket stays with the first; it is closed when its process ends.
}

TEST(SingleInstance, NoAnswerFromTheFirstIsReportedAndStillEndsWithZero) {
    orv::test::TempHome home;
    const ProductRun run = run_of(chorvin_product());
    InstanceClaim first = claim_instance(run);
    ASSERT_EQ(first.role, Role::First);
    // A first whose listener is gone: the lock still holds.
    ::close(first.listen_fd);
    first.listen_fd = -1;
    EXPECT_EQ(claim_instance(run).role, Role::Second);
    EXPECT_FALSE(ask_first_to_show(run));
    release(first);

    struct Case {
        bool answered;
        std::string line;
    };
    for (const Case& c : {Case{true, "Chorvin ya está abierto; se muestra su ventana."},
                          Case{false, "Chorvin ya está abierto para este usuario, pero su ventana no respondió; "
                                      "no se abre otro."}}) {
        const SecondStart outcome = second_start_outcome("Chorvin", c.answered);
        EXPECT_EQ(outcome.line, c.line);
        EXPECT_EQ(outcome.exit_code, 0);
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
    EXPECT_EQ(claim_instance(run).role, Role::First);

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

TEST(SingleInstance, ALinkInPlaceOfTheLockFileIsNotFollowed) {
    orv::test::TempHome home;
    const ProductRun run = run_of(tallyra_product());
    const fs::path data = app_data_dir(run);
    fs::create_directories(data);
    const fs::path target = home.root / "elsewhere";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, data / "launcher.lock");

    InstanceClaim claim = claim_instance(run);
    EXPECT_EQ(claim.role, Role::First);
    EXPECT_LT(claim.lock_fd, 0);
    EXPECT_GE(claim.listen_fd, 0);
    EXPECT_TRUE(claim.folder_problem);
    EXPECT_EQ(orv::test::read_text(target), "keep");
    release(claim);
}
