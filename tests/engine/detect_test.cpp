/*
 * Tests the engine's detection helpers: recognising a file named ollama whatever its case,
 * searching a runtime folder for it in a fixed order and to a limited depth, widening a file's
 * permissions, checking that a binary runs, and adding folders to the services' PATH. Tree gives
 * each test a fresh runtime folder with helpers that create files and folders. Its rel helper
 * turns a found absolute path back into a relative one so the tables can compare plain strings.
 * Tests that change PATH put back "/usr/bin:/bin" before they end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/detect.hpp"
#include "engine_support.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using test::EngineWorld;

// home is declared before root, so it is built first and root can be derived from home.root.
struct Tree {
    test::TempHome home;
    fs::path root = home.root / "runtime";
    Tree() { fs::create_directories(root); }
    void file(const std::string& rel) {
        fs::create_directories((root / rel).parent_path());
        // One byte is written so the entry exists as a regular file.
        std::ofstream(root / rel) << "x";
    }
    void dir(const std::string& rel) { fs::create_directories(root / rel); }
    std::string rel(const std::optional<std::string>& found) const {
        if (!found) return "<none>";
        return fs::path(*found).lexically_relative(root).string();
    }
};

TEST(IsOllamaFile, NameIgnoresCaseAndMustBeARegularFile) {
    Tree t;
    for (const char* name : {"ollama", "OLLAMA", "Ollama", "oLLaMa", "ollama.exe", "ollam", "xollama"}) t.file(name);
    t.dir("sub/ollama");
    // This link's own name is "link", even though its target is named ollama.
    fs::create_symlink(t.root / "ollama", t.root / "link" );
    fs::create_directories(t.root / "l");
    fs::create_symlink(t.root / "ollama.exe", t.root / "l" / "ollama");
    fs::create_directories(t.root / "d");
    fs::create_symlink(t.root / "missing", t.root / "d" / "ollama");

    struct Case {
        std::string rel;
        bool expected;
    } cases[] = {
        {"ollama", true},      {"OLLAMA", true},       {"Ollama", true},  {"oLLaMa", true},
        {"ollama.exe", false}, {"ollam", false},       {"xollama", false},
        {"sub/ollama", false},  // a folder never matches
        {"link", false},        // the link's own name counts, not its target's
        {"l/ollama", true},     // a link named ollama to a regular file
        {"d/ollama", false},    // a dangling link
        {"nothing/ollama", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ollama_file((t.root / c.rel).string()), c.expected) << c.rel;
    // With a trailing slash the last name component is empty, so nothing matches.
    EXPECT_FALSE(is_ollama_file((t.root / "ollama").string() + "/"));
    EXPECT_FALSE(is_ollama_file(""));
}

// Each case below builds its own Tree, so no case sees another case's files.
TEST(FindOllamaBinary, SearchTable) {
    struct Case {
        std::string name;
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        std::string expected;
    } cases[] = {
        {"capital name at the top", {"OLLAMA"}, {}, "OLLAMA"},
        {"a folder named ollama never matches", {}, {"ollama", "bin/ollama"}, "<none>"},
        {"four levels below is found", {"a/b/c/d/ollama"}, {}, "a/b/c/d/ollama"},
        {"five levels below is not", {"a/b/c/d/e/ollama"}, {}, "<none>"},
        {"fixed names first", {"bin/ollama", "Ollama/ollama", "ollama"}, {}, "ollama"},
        {"bin before Ollama", {"bin/ollama", "Ollama/ollama"}, {}, "bin/ollama"},
        {"Ollama folder", {"Ollama/ollama", "a/ollama"}, {}, "Ollama/ollama"},
        {"the folder's own file before a sub-folder's", {"a/ollama", "OLLAMA", "z/OLLAMA"}, {}, "OLLAMA"},
        {"inside a folder named ollama", {"ollama/ollama"}, {}, "ollama/ollama"},
        {"nothing", {"readme.txt"}, {"lib"}, "<none>"},
    };
    for (const auto& c : cases) {
        Tree t;
        for (const auto& f : c.files) t.file(f);
        for (const auto& d : c.dirs) t.dir(d);
        // The depth cases show the search reaching a file four folders below the root but not
        // five.
        EXPECT_EQ(t.rel(find_ollama_binary(t.root.string())), c.expected) << c.name;
    }
    Tree t;
    // A root that does not exist gives no result rather than an error.
    EXPECT_FALSE(find_ollama_binary((t.root / "missing").string()));
}

TEST(FindOllamaRecursive, DepthCountsTheFolderItself) {
    Tree t;
    t.file("a/ollama");
    // Depth 1 lists only the root itself, so it takes depth 2 to reach a/ollama one folder down.
    EXPECT_FALSE(find_ollama_recursive(t.root.string(), 0));
    EXPECT_FALSE(find_ollama_recursive(t.root.string(), 1));
    EXPECT_EQ(t.rel(find_ollama_recursive(t.root.string(), 2)), "a/ollama");
    // A file given instead of a folder cannot be listed.
    EXPECT_FALSE(find_ollama_recursive((t.root / "a" / "ollama").string(), 5));
}

TEST(MakeExecutable, AddsReadAndExecuteForAllAndWriteForOwner) {
    Tree t;
    struct Case {
        mode_t before, after;
    } cases[] = {{0600, 0755}, {0664, 0775}, {0400, 0755}, {0777, 0777}, {04600, 04755}};
    // Read and execute are added for everyone and write for the owner; other bits stay. For
    // example 0664 becomes 0775, and setuid survives, so 04600 becomes 04755.
    for (const auto& c : cases) {
        t.file("f");
        std::string p = (t.root / "f").string();
        ::chmod(p.c_str(), c.before);
        make_executable(p);
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The 07777 mask drops the file-type bits and keeps the permission and special bits.
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    }
    make_executable((t.root / "missing").string());  // left alone, no report
}

TEST(BinaryRuns, ExitStatusOfVersionDecides) {
    EngineWorld w;
    std::string copy = w.install_copy("bin/ollama");
    std::string broken = w.install_copy("broken/ollama");
    // The fake engine finds its failing version exit, 3, by the canonical path of the broken copy.
    w.scenario({{"version_exit_for", {{fs::canonical(broken).string(), 3}}}});
    EXPECT_TRUE(binary_runs(copy));
    EXPECT_FALSE(binary_runs(broken));

    Tree t;
    t.file("ollama");  // not executable
    EXPECT_FALSE(binary_runs((t.root / "ollama").string()));
    make_executable((t.root / "ollama").string());  // executable but not a program
    EXPECT_FALSE(binary_runs((t.root / "ollama").string()));
    EXPECT_FALSE(binary_runs((t.root / "missing").string()));

    // A bare name goes through the launcher's PATH, never the working folder.
    std::error_code ec;
    fs::path before = fs::current_path();
    // The working folder now holds a runnable copy named ollama, yet the bare name must still
    // fail.
    fs::current_path(fs::path(copy).parent_path());
    EXPECT_FALSE(binary_runs("ollama"));
    // The error_code overload keeps a failed restore from throwing.
    fs::current_path(before, ec);
    // With the fake engine's folder on PATH, the bare name now resolves.
    platform::env_set("PATH", EngineWorld::fake_dir() + ":/usr/bin:/bin");
    EXPECT_TRUE(binary_runs("ollama"));
}

TEST(PrependToPath, FolderThenPreviousValueForServicesOnly) {
    platform::env_set("PATH", "/usr/bin:/bin");
    // A folder with a space is kept as it is, with no quoting.
    prepend_to_path("/opt/a b");
    EXPECT_EQ(platform::service_path(), "/opt/a b:/usr/bin:/bin");
    prepend_to_path("/x");
    EXPECT_EQ(platform::service_path(), "/x:/opt/a b:/usr/bin:/bin");
    EXPECT_EQ(platform::env_get("PATH"), "/usr/bin:/bin");  // the launcher's own
    // Passing true makes the block carry the services' PATH, while the default block keeps the
    // launcher's own.
    auto block = platform::env_block({}, true);
    EXPECT_NE(std::find(block.begin(), block.end(), "PATH=/x:/opt/a b:/usr/bin:/bin"), block.end());
    block = platform::env_block();
    EXPECT_NE(std::find(block.begin(), block.end(), "PATH=/usr/bin:/bin"), block.end());
    // A PATH given anew starts afresh.
    platform::env_set("PATH", "/bin");
    EXPECT_EQ(platform::service_path(), "/bin");
    platform::env_unset("PATH");
    // With PATH unset there is no services' PATH, and prepending then gives just the folder, with
    // no colon.
    EXPECT_FALSE(platform::service_path());
    prepend_to_path("/only");
    EXPECT_EQ(platform::service_path(), "/only");
    EXPECT_FALSE(platform::env_get("PATH"));
    // PATH is restored for the tests that follow.
    platform::env_set("PATH", "/usr/bin:/bin");
}

}  // namespace
}  // namespace orv::engine
