// Staging folders and what an unpacking cut short leaves: a staging folder
// found at a start goes whole (links as links, folders closed to their owner
// opened first, however deep) and nothing outside it; an earlier launcher's
// record means the copy in its place was cut short, and that copy goes
// without the record being read or followed; the launcher's own files and a
// user's files stay as they were; a copy lands by renames in an order that a
// crash between two of them never turns into an incomplete copy that counts.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/detect.hpp"
#include "engine/unfinished.hpp"
#include "launcher/config.hpp"
#include "launcher/product.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;

// Every path below `root`, relative, links not followed.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(fs::symlink_status(root))) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(it->path().lexically_relative(root).string());
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// `levels` folders "d" one in another below `top`, a file at the bottom.
void deep_tree(const fs::path& top, int levels) {
    fs::path p = top;
    for (int i = 0; i < levels; ++i) p /= "d";
    test::write_text(p / "f", "deep");
}

// A user's private files outside the data folder.
struct UserFiles {
    fs::path root;
    explicit UserFiles(fs::path r) : root(std::move(r)) {
        test::write_text(root / "notes.txt", "datos del usuario\n");
        ::chmod((root / "notes.txt").c_str(), 0600);
        test::write_text(root / "folder" / "keep.txt", "datos del usuario\n");
    }
    void expect_untouched() const {
        EXPECT_EQ(test::read_text(root / "notes.txt"), "datos del usuario\n");
        EXPECT_EQ(mode_of(root / "notes.txt"), 0600u);
        EXPECT_EQ(test::read_text(root / "folder" / "keep.txt"), "datos del usuario\n");
        EXPECT_EQ(tree(root), (std::set<std::string>{"notes.txt", "folder", "folder/keep.txt"}));
    }
};

// What a leftover may hold. `s` is the leftover folder, `u` the user's files.
struct Leftover {
    const char* what;
    std::function<void(const fs::path& s, const fs::path& u)> plant;
};

const std::vector<Leftover>& leftovers() {
    static const std::vector<Leftover> all{
        {"a link to a user's file", [](const fs::path& s, const fs::path& u) {
             fs::create_symlink(u / "notes.txt", s / "ollama");
         }},
        {"a link to a user's folder", [](const fs::path& s, const fs::path& u) {
             fs::create_directories(s / "lib");
             fs::create_symlink(u / "folder", s / "lib" / "ollama");
         }},
        {"a folder closed to everybody", [](const fs::path& s, const fs::path&) {
             test::write_text(s / "lib" / "ollama" / "libggml.so", "lib");
             ::chmod((s / "lib" / "ollama").c_str(), 0000);
             ::chmod((s / "lib").c_str(), 0000);
         }},
        {"a folder its owner cannot write", [](const fs::path& s, const fs::path&) {
             test::write_text(s / "bin" / "ollama", "engine");
             ::chmod((s / "bin").c_str(), 0500);
         }},
        {"the staging folder itself closed", [](const fs::path& s, const fs::path&) {
             test::write_text(s / "bin" / "ollama", "engine");
             ::chmod(s.c_str(), 0000);
         }},
        {"a tree deeper than the folders held open at once",
         [](const fs::path& s, const fs::path&) { deep_tree(s / "lib", 100); }},
        {"a FIFO", [](const fs::path& s, const fs::path&) { ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0644), 0); }},
    };
    return all;
}

// A data folder's "ollama" folder with the launcher's files, a copy in place
// that counts, and a name of the user's own.
class Leftovers : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path ollama = home.root / "data" / "ollama";
    UserFiles user{home.root / "user"};
    const std::set<std::string> kept{"owned.pid", "models", "models/blob", "download", "download/a.tar.zst",
                                     "bin", "bin/ollama", "notes"};

    void lay_out() {
        fs::remove_all(ollama);
        test::write_text(ollama / "owned.pid", "4321");
        test::write_text(ollama / "models" / "blob", "model");
        test::write_text(ollama / "download" / "a.tar.zst", "archive");
        test::write_text(ollama / "bin" / "ollama", "engine in place");
        test::write_text(ollama / "notes", "the user's");
    }
};

TEST_F(Leftovers, AStagingFolderGoesWholeAndNothingElse) {
    const CopyPlace place = beside_launcher_files(ollama.string());
    for (const Leftover& leftover : leftovers()) {
        SCOPED_TRACE(leftover.what);
        lay_out();
        const fs::path staging = ollama / ".unpacking-Ab12Cd";
        fs::create_directory(staging);
        leftover.plant(staging, user.root);

        auto cleared = clear_unfinished_unpacking(place, launcher::pennaro_product());
        ASSERT_TRUE(cleared) << cleared.error();
        EXPECT_TRUE(cleared.value());
        EXPECT_EQ(tree(ollama), kept);
        EXPECT_EQ(test::read_text(ollama / "bin" / "ollama"), "engine in place");
        user.expect_untouched();

        cleared = clear_unfinished_unpacking(place, launcher::pennaro_product());
        ASSERT_TRUE(cleared) << cleared.error();
        EXPECT_FALSE(cleared.value()) << "nothing is left to clear";
    }
}

// Tallyra's staging folders lie beside its runtime folder, which stays.
TEST_F(Leftovers, BesideTheRuntimeFolderOnlyTheStagingFolderGoes) {
    lay_out();
    test::write_text(ollama / "runtime" / "bin" / "ollama", "engine in place");
    fs::create_directory(ollama / ".unpacking-x1");
    deep_tree(ollama / ".unpacking-x1", 40);
    fs::create_symlink(user.root / "notes.txt", ollama / ".unpacking-x2");
    auto cleared = clear_unfinished_unpacking(own_folder_place((ollama / "runtime").string()),
                                              launcher::tallyra_product());
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_TRUE(cleared.value());
    std::set<std::string> expected = kept;
    expected.insert({"runtime", "runtime/bin", "runtime/bin/ollama"});
    EXPECT_EQ(tree(ollama), expected);
    user.expect_untouched();
}

// The earlier launcher's record: a list of the names the entry check saw,
// while tar may have written others (here a link named "ollama" to the
// user's private file, and a folder its owner cannot write). The copy goes
// whole; the record is never read, followed or trusted.
TEST_F(Leftovers, AnEarlierRecordMeansTheWholeCopyBesideItWasCutShort) {
    struct Shape {
        const char* what;
        std::function<void(const fs::path& record, const fs::path& u)> plant;
    };
    const std::vector<Shape> shapes{
        {"the list it held", [](const fs::path& r, const fs::path&) {
             test::write_text(r, std::string("lib\0", 4));
         }},
        {"a link to a user's file", [](const fs::path& r, const fs::path& u) { fs::create_symlink(u / "notes.txt", r); }},
        {"a link to a user's folder", [](const fs::path& r, const fs::path& u) { fs::create_symlink(u / "folder", r); }},
        {"a folder holding links that lead out and a list of the launcher's names",
         [](const fs::path& r, const fs::path& u) {
             fs::create_directories(r / "inner");
             fs::create_symlink(u / "folder", r / "inner" / "out");
             test::write_text(r / "names", std::string("owned.pid\0models\0", 17));
             ::chmod((r / "inner").c_str(), 0500);
         }},
        {"a FIFO", [](const fs::path& r, const fs::path&) { ASSERT_EQ(::mkfifo(r.c_str(), 0666), 0); }},
        {"a file too large to be a record", [](const fs::path& r, const fs::path&) {
             test::write_text(r, std::string(platform::kMaxOwnFileBytes + 1, 'x'));
         }},
        {"a file without read permission", [](const fs::path& r, const fs::path&) {
             test::write_text(r, std::string("lib\0", 4));
             fs::permissions(r, fs::perms::none);
         }},
    };
    const CopyPlace shared = beside_launcher_files(ollama.string());
    const CopyPlace own = own_folder_place((ollama / "runtime").string());
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        // Pennaro's and Chorvin's: the copy beside the launcher's files.
        lay_out();
        fs::remove(ollama / "notes");
        fs::create_symlink(user.root / "notes.txt", ollama / "ollama");
        test::write_text(ollama / "lib" / "ollama" / "libggml.so", "half of it");
        ::chmod((ollama / "bin").c_str(), 0500);
        shape.plant(ollama / kUnpackingRecord, user.root);
        auto cleared = clear_unfinished_unpacking(shared, launcher::chorvin_product());
        ASSERT_TRUE(cleared) << cleared.error();
        EXPECT_TRUE(cleared.value());
        EXPECT_EQ(tree(ollama), (std::set<std::string>{"owned.pid", "models", "models/blob", "download",
                                                       "download/a.tar.zst"}));
        EXPECT_EQ(test::read_text(ollama / "owned.pid"), "4321");
        user.expect_untouched();

        // Tallyra's: the runtime folder is the copy.
        lay_out();
        test::write_text(ollama / "runtime" / "bin" / "ollama", "half of it");
        fs::create_symlink(user.root / "notes.txt", ollama / "runtime" / "ollama");
        ::chmod((ollama / "runtime" / "bin").c_str(), 0500);
        shape.plant(ollama / "runtime" / kUnpackingRecord, user.root);
        cleared = clear_unfinished_unpacking(own, launcher::tallyra_product());
        ASSERT_TRUE(cleared) << cleared.error();
        EXPECT_TRUE(cleared.value());
        EXPECT_EQ(tree(ollama), kept);
        user.expect_untouched();
    }
}

TEST_F(Leftovers, AnUnpackingBeginsInAFreshFolderOfItsOwnOnceTheLeftoversAreGone) {
    lay_out();
    const CopyPlace place = beside_launcher_files(ollama.string());
    fs::create_directory(ollama / ".unpacking-old123");
    fs::create_symlink(user.root / "notes.txt", ollama / ".unpacking-old123" / "ollama");
    auto first = begin_unpacking(place, launcher::chorvin_product(), find_ollama_binary);
    ASSERT_TRUE(first) << first.error();
    const fs::path staging = first->staging;
    EXPECT_EQ(first->earlier_holder, "bin") << "the copy in place holds its executable there";
    EXPECT_EQ(staging.parent_path(), ollama);
    EXPECT_TRUE(staging.filename().string().starts_with(kStagingPrefix));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(staging)));
    EXPECT_TRUE(fs::is_empty(staging));
    EXPECT_EQ(mode_of(staging), 0700u);
    std::set<std::string> expected = kept;
    expected.insert(staging.filename().string());
    EXPECT_EQ(tree(ollama), expected);
    user.expect_untouched();

    // A second unpacking takes the first's folder as a leftover.
    auto second = begin_unpacking(place, launcher::chorvin_product());
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->staging, first->staging);
    EXPECT_FALSE(fs::exists(staging));
}

// A leftover that cannot be removed: the copy is not reused, one line says
// so in the product's spelling, and no unpacking begins.
TEST_F(Leftovers, ThatCannotBeRemovedIsSaidOnceAndNoCopyIsReused) {
    lay_out();
    const fs::path stuck = ollama / ".unpacking-stuck1" / "bin" / "ollama";
    test::write_text(stuck, "x");
    std::function<void()> release;
    std::string said;
    if (::geteuid() == 0) {
        auto made = platform::run_command({"chattr", "+i", stuck.string()});
        if (!made || made->exit_code != 0)
            GTEST_SKIP() << "chattr +i is refused here (a file system without the immutable flag, or the root "
                            "of a user namespace, who may not set it)";
        release = [stuck] { (void)platform::run_command({"chattr", "-i", stuck.string()}); };
        said = "no se pudo eliminar " + stuck.string() + ": permiso denegado";
    } else {
        // Its owner may open a folder of its own again, not the folder that holds it.
        fs::permissions(ollama, fs::perms::owner_read | fs::perms::owner_exec);
        release = [this] { fs::permissions(ollama, fs::perms::owner_all); };
        said = "no se pudo eliminar " + (ollama / ".unpacking-stuck1").string() + ": permiso denegado";
    }
    struct Release {
        std::function<void()>& undo;
        ~Release() { undo(); }
    } undo{release};

    for (const launcher::Product* product : {&launcher::tallyra_product(), &launcher::chorvin_product()}) {
        SCOPED_TRACE(product->key);
        test::TempHome run_home;
        const launcher::ProductRun run = launcher::make_run(*product);
        const std::string log = (fs::path(launcher::app_data_dir(run)) / "logs" / "ollama.log").string();
        const CopyPlace place = product->accents ? beside_launcher_files(ollama.string())
                                                 : own_folder_place((ollama / "runtime").string());

        EXPECT_FALSE(clear_unfinished_copy(run, place));
        const std::vector<std::string> lines = test::log_lines(log);
        ASSERT_EQ(lines.size(), 1u) << test::read_text(log);
        EXPECT_EQ(lines[0], "No se pudo eliminar la copia incompleta de Ollama: " + said);

        auto begun = begin_unpacking(place, *product);
        ASSERT_FALSE(begun);
        EXPECT_EQ(begun.error(), said);
    }
    EXPECT_EQ(test::read_text(ollama / "bin" / "ollama"), "engine in place");
    EXPECT_EQ(test::read_text(ollama / "owned.pid"), "4321");
    user.expect_untouched();
}

// The renames that land a copy, as a table: the earlier copy's executable
// out first, then what the new copy replaces, then the new copy with its
// executable last; the launcher's names never move.
TEST(Landing, TheEarlierExecutableGoesOutFirstAndTheNewOneComesInLast) {
    using Way = LandingMove::Way;
    const CopyPlace place = beside_launcher_files("/data/ollama");
    struct Case {
        const char* what;
        std::vector<std::string> staged;
        std::string new_holder;
        std::string earlier_holder;
        std::vector<std::string> present;
        std::vector<LandingMove> moves;
    };
    const std::vector<Case> cases = {
        {"a first copy", {"lib", "bin"}, "bin", "", {"owned.pid", "models"},
         {{Way::In, "lib"}, {Way::In, "bin"}}},
        {"the same layout again", {"bin", "lib"}, "bin", "bin", {"bin", "lib", "models", "notes"},
         {{Way::Out, "bin"}, {Way::Out, "lib"}, {Way::In, "lib"}, {Way::In, "bin"}}},
        {"an earlier executable at the top", {"bin", "lib"}, "bin", "ollama", {"ollama", "lib"},
         {{Way::Out, "ollama"}, {Way::Out, "lib"}, {Way::In, "lib"}, {Way::In, "bin"}}},
        {"a new executable at the top", {"ollama", "lib", "share"}, "ollama", "bin", {"bin", "lib"},
         {{Way::Out, "bin"}, {Way::Out, "lib"}, {Way::In, "lib"}, {Way::In, "share"}, {Way::In, "ollama"}}},
        {"an earlier executable among the launcher's names", {"bin"}, "bin", "models", {"models"},
         {{Way::In, "bin"}}},
        {"an earlier executable no longer there", {"bin"}, "bin", "gone", {"models"}, {{Way::In, "bin"}}},
        {"no executable in the new copy", {"b", "a"}, "", "", {}, {{Way::In, "a"}, {Way::In, "b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(landing_moves(c.staged, c.new_holder, c.earlier_holder, c.present, place), c.moves);
    }
}

// A crash after any rename of a landing, played on disk rename by rename:
// Tallyra's search then finds the earlier copy whole (nothing moved yet), no
// executable, or the new one with its whole copy beside it; never the
// earlier one without its libraries, nor the new one without its own.
TEST(Landing, ACrashBetweenTwoRenamesLeavesNoIncompleteCopyThatCounts) {
    test::TempHome home;
    const fs::path ollama = home.root / "ollama";
    const fs::path staging = ollama / ".unpacking-new";
    const fs::path replaced = ollama / ".unpacking-old";
    const CopyPlace place = beside_launcher_files(ollama.string());
    auto lay_out = [&] {
        fs::remove_all(ollama);
        fs::create_directories(replaced);
        test::write_text(ollama / "owned.pid", "1");
        // The earlier copy: its executable at the top, its library beside it.
        test::write_text(ollama / "ollama", "old engine");
        test::write_text(ollama / "lib" / "libold.so", "old");
        // The new copy: its executable in bin, its libraries in lib and share.
        test::write_text(staging / "bin" / "ollama", "new engine");
        test::write_text(staging / "lib" / "libnew.so", "new");
        test::write_text(staging / "share" / "data", "new");
    };
    lay_out();
    const std::vector<LandingMove> moves =
        landing_moves({"bin", "lib", "share"}, "bin", "ollama", {"ollama", "lib", "owned.pid"}, place);
    ASSERT_FALSE(moves.empty());
    for (std::size_t done = 0; done <= moves.size(); ++done) {
        SCOPED_TRACE(done);
        lay_out();
        for (std::size_t i = 0; i < done; ++i) {
            const LandingMove& m = moves[i];
            if (m.way == LandingMove::Way::Out)
                fs::rename(ollama / m.name, replaced / m.name);
            else
                fs::rename(staging / m.name, ollama / m.name);
        }
        fs::remove_all(staging);
        fs::remove_all(replaced);
        const auto found = find_ollama_binary(ollama.string());
        if (done == 0) {
            // Nothing moved yet: the earlier copy, whole.
            ASSERT_TRUE(found);
            EXPECT_EQ(test::read_text(*found), "old engine");
            continue;
        }
        // Once every rename is done, the new copy counts, whole.
        if (done == moves.size()) ASSERT_TRUE(found);
        if (!found) continue;
        EXPECT_EQ(test::read_text(*found), "new engine");
        EXPECT_EQ(test::read_text(ollama / "lib" / "libnew.so"), "new");
        EXPECT_EQ(test::read_text(ollama / "share" / "data"), "new");
        EXPECT_FALSE(fs::exists(ollama / "lib" / "libold.so"));
    }
}

// Landing for real: the earlier copy (a folder its owner cannot write among
// it) replaced, the launcher's files and the user's own name kept, no
// staging folder left; Tallyra's runtime folder replaced whole, a link in
// its place replaced as a link.
TEST_F(Leftovers, AJudgedCopyLandsAndWhatItReplacesGoes) {
    lay_out();
    test::write_text(ollama / "lib" / "libold.so", "old");
    ::chmod((ollama / "bin").c_str(), 0500);
    const CopyPlace shared = beside_launcher_files(ollama.string());
    auto staging = begin_unpacking(shared, launcher::chorvin_product(), find_ollama_binary);
    ASSERT_TRUE(staging) << staging.error();
    test::write_text(fs::path(staging->staging) / "bin" / "ollama", "new engine");
    test::write_text(fs::path(staging->staging) / "lib" / "libnew.so", "new");
    Status landed = finish_unpacking(shared, staging.value(), find_ollama_binary, launcher::chorvin_product());
    ASSERT_TRUE(landed) << landed.error();
    EXPECT_EQ(tree(ollama), (std::set<std::string>{"owned.pid", "models", "models/blob", "download",
                                                   "download/a.tar.zst", "bin", "bin/ollama", "lib",
                                                   "lib/libnew.so", "notes"}));
    EXPECT_EQ(test::read_text(ollama / "bin" / "ollama"), "new engine");

    fs::create_symlink(user.root / "folder", ollama / "runtime");
    const CopyPlace own = own_folder_place((ollama / "runtime").string());
    staging = begin_unpacking(own, launcher::tallyra_product());
    ASSERT_TRUE(staging) << staging.error();
    test::write_text(fs::path(staging->staging) / "bin" / "ollama", "new engine");
    landed = finish_unpacking(own, staging.value(), find_ollama_binary, launcher::tallyra_product());
    ASSERT_TRUE(landed) << landed.error();
    EXPECT_FALSE(fs::is_symlink(ollama / "runtime"));
    EXPECT_EQ(tree(ollama / "runtime"), (std::set<std::string>{"bin", "bin/ollama"}));
    for (const auto& name : tree(ollama)) EXPECT_FALSE(name.starts_with(kStagingPrefix)) << name;
    user.expect_untouched();
}

}  // namespace
}  // namespace orv::engine
