// Staging folders and what an unpacking cut short leaves: a staging folder
// found at a start goes whole (links as links, folders closed to their owner
// opened first, however deep) and nothing outside it; an earlier launcher's
// record means the copy in its place was cut short, and that copy goes
// without the record being read or followed; the launcher's own files and a
// user's files stay as they were; a copy lands by renames in an order that a
// crash between two of them never turns into an incomplete copy that counts;
// the earlier copy stays until the new one is in, also where the file system
// refuses rename flags, and goes back after a failed or interrupted landing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/detect.hpp"
#include "engine/unfinished.hpp"
#include "launcher/config.hpp"
#include "launcher/product.hpp"
#include "platform/file_tree.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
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
        auto made = platform::run_command({"chattr", "+i", stuck.string()}, {.extra_env = {{"LC_ALL", "C"}}});
        ASSERT_TRUE(made) << made.error();
        ASSERT_FALSE(made->overdue) << "chattr +i did not end";
        if (made->exit_code != 0) {
            // Only the system's refusal skips: a file system without the
            // immutable flag, or the root of a user namespace, who may not set it.
            const bool refused = made->err.find("Operation not permitted") != std::string::npos ||
                                 made->err.find("Operation not supported") != std::string::npos ||
                                 made->err.find("Inappropriate ioctl") != std::string::npos;
            if (refused) GTEST_SKIP() << "chattr +i is refused here: " << made->err;
            FAIL() << "chattr +i failed: " << made->err;
        }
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
        if (done == moves.size()) {
            ASSERT_TRUE(found);
        }
        if (!found) continue;
        EXPECT_EQ(test::read_text(*found), "new engine");
        EXPECT_EQ(test::read_text(ollama / "lib" / "libnew.so"), "new");
        EXPECT_EQ(test::read_text(ollama / "share" / "data"), "new");
        EXPECT_FALSE(fs::exists(ollama / "lib" / "libold.so"));
    }
}

// What `root` holds, relative path to bytes ("<folder>" for a folder, "->"
// and the target for a link), the staging and landing folders left out.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(root).string();
        if (name.starts_with(kStagingPrefix) || name.starts_with(kLandingPrefix)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink())
            out[name] = "->" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[name] = "<folder>";
        else
            out[name] = test::read_text(it->path());
    }
    return out;
}

// The staging and landing folders in `ollama`.
std::set<std::string> landing_leftovers(const fs::path& ollama) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(ollama)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(kStagingPrefix) || name.starts_with(kLandingPrefix)) out.insert(name);
    }
    return out;
}

// The renames as a file system gives them: one that refuses every rename
// flag with EINVAL (NFS, 9p, ecryptfs, FUSE) or one that takes them; the
// rename that would move something numbered `fail_at` (from 0) fails with
// `error`; the process ends before call number `crash_at`, as a launcher
// killed between two renames.
struct FileSystem {
    bool refuses_flags = false;
    long fail_at = -1;
    int error = EIO;
    long crash_at = -1;
    std::shared_ptr<long> moves = std::make_shared<long>(0);
    std::shared_ptr<long> calls = std::make_shared<long>(0);

    platform::RenameCall call() const {
        return [*this](int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags) {
            if ((*calls)++ == crash_at) ::_exit(0);
            if (refuses_flags && flags != 0) return EINVAL;
            if ((*moves)++ == fail_at) return error;
            return platform::system_rename(from_dir, from, to_dir, to, flags);
        };
    }
};

// An earlier copy in place and a judged new copy staged, for Tallyra's own
// folder or the place Pennaro and Chorvin share with the launcher's files.
struct LandingCase {
    const char* what;
    bool own_folder;
    bool refuses_flags;
};

const std::vector<LandingCase> kLandingCases{
    {"Tallyra's runtime folder, rename flags taken", true, false},
    {"Tallyra's runtime folder, rename flags refused", true, true},
    {"the shared place, rename flags taken", false, false},
    {"the shared place, rename flags refused", false, true},
};

struct StagedLanding {
    const LandingCase& c;
    fs::path ollama;
    CopyPlace place;
    const launcher::Product& product;
    Unpacking unpacking;
    // The place as it was, the staging folder left out.
    std::map<std::string, std::string> before;

    StagedLanding(const LandingCase& lc, const fs::path& o)
        : c(lc), ollama(o),
          place(lc.own_folder ? own_folder_place((o / "runtime").string()) : beside_launcher_files(o.string())),
          product(lc.own_folder ? launcher::tallyra_product() : launcher::chorvin_product()) {
        fs::remove_all(ollama);
        test::write_text(ollama / "owned.pid", "4321");
        test::write_text(ollama / "models" / "blob", "model");
        const fs::path copy = c.own_folder ? ollama / "runtime" : ollama;
        // The earlier copy: its executable at the top, a library beside it
        // in a folder its owner cannot write, a file the new copy lacks.
        test::write_text(copy / "ollama", "old engine");
        test::write_text(copy / "lib" / "libold.so", "old");
        test::write_text(copy / "share" / "old", "old");
        ::chmod((copy / "lib").c_str(), 0500);
        if (!c.own_folder) test::write_text(ollama / "notes", "the user's");
        auto begun = begin_unpacking(place, product, find_ollama_binary);
        EXPECT_TRUE(begun) << begun.error();
        if (!begun) return;
        unpacking = begun.value();
        // The new copy: its executable in bin, its library in lib.
        test::write_text(fs::path(unpacking.staging) / "bin" / "ollama", "new engine");
        test::write_text(fs::path(unpacking.staging) / "lib" / "libnew.so", "new");
        before = contents(ollama);
    }

    Status land(const FileSystem& fs_) const {
        return finish_unpacking(place, unpacking, find_ollama_binary, product, fs_.call());
    }

    // The new copy in place, whole, and nothing of the earlier one it replaced.
    void expect_new_copy() const {
        const fs::path copy = c.own_folder ? ollama / "runtime" : ollama;
        const auto found = find_ollama_binary(copy.string());
        ASSERT_TRUE(found);
        EXPECT_EQ(test::read_text(*found), "new engine");
        EXPECT_EQ(test::read_text(copy / "lib" / "libnew.so"), "new");
        EXPECT_FALSE(fs::exists(copy / "lib" / "libold.so"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "ollama")));
        EXPECT_EQ(test::read_text(ollama / "owned.pid"), "4321");
        EXPECT_EQ(landing_leftovers(ollama), std::set<std::string>{});
    }
};

// Each rename of a landing failing in turn: the landing fails with the
// cause in the product's words, and the earlier copy is where it was and
// whole, nothing of the new one or of the landing left; once no rename
// fails, the new copy is in.
TEST(Landing, EachRenameFailingInTurnLeavesTheEarlierCopyWhereItWas) {
    test::TempHome home;
    for (const LandingCase& c : kLandingCases) {
        SCOPED_TRACE(c.what);
        long failures = 0;
        for (long k = 0;; ++k) {
            SCOPED_TRACE("rename " + std::to_string(k) + " fails");
            StagedLanding landing(c, home.root / "ollama");
            if (::testing::Test::HasFailure()) return;
            FileSystem fs_{.refuses_flags = c.refuses_flags, .fail_at = k,
                           .error = c.refuses_flags ? EINVAL : EIO};
            const Status landed = landing.land(fs_);
            if (*fs_.moves <= k) {
                ASSERT_TRUE(landed) << landed.error();
                landing.expect_new_copy();
                break;
            }
            ++failures;
            ASSERT_FALSE(landed);
            EXPECT_TRUE(landed.error().starts_with("no se pudo mover ")) << landed.error();
            EXPECT_TRUE(landed.error().ends_with(": " + platform::os_cause(fs_.error, landing.product.accents)))
                << landed.error();
            EXPECT_EQ(contents(landing.ollama), landing.before);
            EXPECT_EQ(landing_leftovers(landing.ollama), std::set<std::string>{});
            ASSERT_LT(k, 20) << "the landing never ends";
        }
        // The swap alone, or the earlier copy out, the new one in and the
        // landing folder's last rename.
        EXPECT_GE(failures, c.own_folder && !c.refuses_flags ? 1 : 3);
    }
}

// The launcher killed before each rename of a landing in turn: the next
// start puts the earlier copy back where it was, whole, and removes the
// rest; a landing that made its last rename has the new copy in.
TEST(Landing, AnInterruptedLandingPutsTheEarlierCopyBackAtTheNextStart) {
    test::TempHome home;
    for (const LandingCase& c : kLandingCases) {
        SCOPED_TRACE(c.what);
        for (long k = 0;; ++k) {
            SCOPED_TRACE("killed before rename call " + std::to_string(k));
            StagedLanding landing(c, home.root / "ollama");
            if (::testing::Test::HasFailure()) return;
            const FileSystem fs_{.refuses_flags = c.refuses_flags, .crash_at = k};
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) ::_exit(landing.land(fs_) ? 2 : 3);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_NE(WEXITSTATUS(status), 3) << "the landing failed without a failing rename";

            const FileSystem next{.refuses_flags = c.refuses_flags};
            auto cleared = clear_unfinished_unpacking(landing.place, landing.product, next.call());
            ASSERT_TRUE(cleared) << cleared.error();
            if (WEXITSTATUS(status) == 2) {
                EXPECT_FALSE(cleared.value());
                landing.expect_new_copy();
                break;
            }
            EXPECT_TRUE(cleared.value());
            EXPECT_EQ(contents(landing.ollama), landing.before);
            EXPECT_EQ(landing_leftovers(landing.ollama), std::set<std::string>{});
            ASSERT_LT(k, 20) << "the landing never ends";
        }
    }
}

// A program whose renameat2 refuses every flag (a preloaded library: the
// C library behaves so on NFS, 9p, ecryptfs and FUSE file systems) lands a
// copy over an earlier one in either place, after removing a leftover
// deeper than the folders held open at once, whose folders are moved up by
// renames too.
TEST(Landing, LandsWhereTheSystemRefusesRenameFlags) {
    test::TempHome home;
    // A sanitized program accepts a preloaded library only when told to.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const platform::EnvPairs env{{"LD_PRELOAD", ORV_REFUSE_RENAME_FLAGS_LIB},
                                 {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
    for (const LandingCase& c : kLandingCases) {
        if (!c.refuses_flags) continue;
        SCOPED_TRACE(c.what);
        StagedLanding landing(c, home.root / "ollama");
        if (HasFailure()) return;
        fs::remove_all(landing.unpacking.staging);
        deep_tree(home.root / "ollama" / ".unpacking-deep01", 40);
        auto probed = platform::run_command({ORV_LANDING_PROBE, c.own_folder ? "own" : "shared",
                                             (home.root / "ollama").string()},
                                            {.extra_env = env});
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_EQ(probed->out, "rename flags refused\nlanded\n") << probed->err;
        EXPECT_EQ(probed->exit_code, 0);
        landing.expect_new_copy();
    }
}

// A put-back cut short in turn before each of its renames (the launcher
// killed again at the next start, after a landing killed before its last
// rename, when everything is to be put back): the start after that still
// puts the earlier copy back whole.
TEST(Landing, APutBackCutShortIsTakenUpAtTheStartAfter) {
    test::TempHome home;
    for (const LandingCase& c : kLandingCases) {
        SCOPED_TRACE(c.what);
        // How many renames the whole landing makes.
        long renames = 0;
        {
            StagedLanding landing(c, home.root / "ollama");
            if (::testing::Test::HasFailure()) return;
            const FileSystem counting{.refuses_flags = c.refuses_flags};
            ASSERT_TRUE(landing.land(counting));
            renames = *counting.calls;
        }
        for (long j = 0;; ++j) {
            SCOPED_TRACE("put-back killed before rename call " + std::to_string(j));
            StagedLanding landing(c, home.root / "ollama");
            if (::testing::Test::HasFailure()) return;
            auto killed = [&](const std::function<void()>& step) {
                const pid_t child = ::fork();
                if (child == 0) {
                    step();
                    ::_exit(2);
                }
                int status = 0;
                return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                       WEXITSTATUS(status) == 0;
            };
            const FileSystem landing_fs{.refuses_flags = c.refuses_flags, .crash_at = renames - 1};
            ASSERT_TRUE(killed([&] { (void)landing.land(landing_fs); }));
            const FileSystem put_back_fs{.refuses_flags = c.refuses_flags, .crash_at = j};
            const bool cut_short = killed([&] {
                (void)clear_unfinished_unpacking(landing.place, landing.product, put_back_fs.call());
            });
            const FileSystem next{.refuses_flags = c.refuses_flags};
            auto cleared = clear_unfinished_unpacking(landing.place, landing.product, next.call());
            ASSERT_TRUE(cleared) << cleared.error();
            EXPECT_EQ(contents(landing.ollama), landing.before);
            EXPECT_EQ(landing_leftovers(landing.ollama), std::set<std::string>{});
            if (!cut_short) break;
            ASSERT_LT(j, 20) << "the put-back never ends";
        }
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
