// Unpacking with the system's tar: the command chosen by the archive's name,
// the zstd fallback through sh, the emptied runtime folder, and hostile
// archives that must leave nothing outside it.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "engine/portable.hpp"
#include "engine/unfinished.hpp"
#include "engine/unpack.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "tests/engine/archive_builder.hpp"
#include "tests/engine/hostile_archives.hpp"
#include "tests/engine/staging_archives.hpp"
#include "tests/support/staging_folders.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"

namespace fs = std::filesystem;
using namespace orv::engine;
using namespace orv::test;

namespace {

void write_all(const fs::path& p, const std::string& bytes, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, perms);
}

// Every path below `root` except those below `skip`.
std::set<std::string> tree(const fs::path& root, const fs::path& skip) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        out.insert(it->path().string());
    }
    return out;
}

// Runs `body` with PATH starting at `folder`, restoring it afterwards.
struct PathInFront {
    std::optional<std::string> saved = orv::platform::env_get("PATH");
    explicit PathInFront(const fs::path& folder) {
        orv::platform::env_set("PATH", folder.string() + ":" + saved.value_or("/usr/bin:/bin"));
    }
    ~PathInFront() {
        if (saved)
            orv::platform::env_set("PATH", *saved);
        else
            orv::platform::env_unset("PATH");
    }
};

bool system_tar_is_gnu() {
    auto out = orv::platform::run_command({"tar", "--version"});
    return out && out->out.find("GNU tar") != std::string::npos;
}

class Unpack : public ::testing::Test {
protected:
    TempHome home;
    fs::path downloads = home.root / "data" / "ollama" / "download";
    fs::path runtime = home.root / "data" / "ollama" / "runtime";
    std::string engine = fake_engine_script();

    std::string put(const std::string& name, const std::string& bytes) {
        fs::path p = downloads / name;
        write_all(p, bytes);
        return p.string();
    }

    // The staging folders beside the runtime folder.
    std::set<std::string> staging_folders() const { return orv::test::staging_folders(runtime.parent_path()); }
};

}  // namespace

TEST_F(Unpack, EachArchiveNameGetsItsCommand) {
    struct Case {
        std::string name;
        ArchiveFormat format;
        std::string inner;
    };
    const std::vector<Case> cases = {
        {"ollama-linux-amd64.tar.zst", ArchiveFormat::TarZstd, "bin/ollama"},
        {"engine.tzst", ArchiveFormat::TarZstd, "ollama"},
        {"ollama-darwin.tgz", ArchiveFormat::TarGz, "ollama"},
        {"OLLAMA-DARWIN.TGZ", ArchiveFormat::TarGz, "ollama"},  // upper case: "-xzf" all the same
        {"engine.tar.gz", ArchiveFormat::TarGz, "bin/ollama"},
        {"engine.TAR", ArchiveFormat::Tar, "bin/ollama"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string archive = put(c.name, build_archive({dir_entry("lib/ollama/"), file_entry("lib/ollama/libx.so", "lib"),
                                                         file_entry(c.inner, engine, 0755)},
                                                        c.format));
        write_all(runtime / "stale.txt", "from an earlier unpacking");
        auto r = extract_into_runtime(archive, runtime.string());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(orv::test::read_text(runtime / c.inner), engine);
        EXPECT_EQ(orv::test::read_text(runtime / "lib/ollama/libx.so"), "lib");
        EXPECT_FALSE(fs::exists(runtime / "stale.txt")) << "the copy replaces the runtime folder whole";
        EXPECT_EQ(staging_folders(), std::set<std::string>{});
        EXPECT_TRUE(fs::exists(archive)) << "the archive is removed later, after the test run";
    }
}

// Nothing is written for a name no unpacker takes: the runtime folder stays.
TEST_F(Unpack, UnsupportedNamesFailAndTheRuntimeFolderStays) {
    for (const std::string name : {"engine.RAR", "a.z", "ollama"}) {
        SCOPED_TRACE(name);
        std::string archive = put(name, "whatever");
        write_all(runtime / "stale.txt", "x");
        auto r = extract_into_runtime(archive, runtime.string());
        ASSERT_FALSE(r);
        std::string lower = name;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(r.error(), "formato de archivo no soportado: " + lower);
        EXPECT_EQ(orv::test::read_text(runtime / "stale.txt"), "x");
        EXPECT_EQ(staging_folders(), std::set<std::string>{});
    }
}

TEST_F(Unpack, RuntimeFolderThatIsALinkIsRemovedAsALink) {
    fs::path elsewhere = home.root / "elsewhere";
    write_all(elsewhere / "keep.txt", "keep");
    fs::create_directories(runtime.parent_path());
    fs::create_directory_symlink(elsewhere, runtime);
    std::string archive = put("e.tgz", build_archive({file_entry("ollama", engine, 0755)}, ArchiveFormat::TarGz));
    ASSERT_TRUE(extract_into_runtime(archive, runtime.string()));
    EXPECT_FALSE(fs::is_symlink(runtime));
    EXPECT_TRUE(fs::exists(runtime / "ollama"));
    EXPECT_EQ(orv::test::read_text(elsewhere / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(elsewhere / "ollama"));
}

TEST_F(Unpack, ZipGoesToTarAndFailsWithoutAZipCapableTar) {
    if (!system_tar_is_gnu()) GTEST_SKIP() << "this machine's tar reads zip";
    std::string archive = put("ollama.zip", build_archive({file_entry("ollama", engine, 0755)}, ArchiveFormat::Zip));
    auto r = extract_into_runtime(archive, runtime.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no hay extractor zip");
}

// A tar that reads zip archives (as bsdtar does) is given "-xf A -C R".
TEST_F(Unpack, ZipUnpacksWithAZipCapableTar) {
    fs::path tools = home.root / "tools";
    fs::path calls = home.root / "tar-calls.txt";
    write_all(tools / "tar",
              "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\n"
              "[ \"$1\" = -xf ] && [ \"$3\" = --no-same-owner ] && [ \"$4\" = --no-same-permissions ] && "
              "[ \"$5\" = -C ] || exit 64\nexec unzip -q -o \"$2\" -d \"$6\"\n",
              fs::perms::owner_all);
    PathInFront path(tools);
    std::string archive = put("OLLAMA.ZIP", build_archive({file_entry("bin/ollama", engine, 0755)}, ArchiveFormat::Zip));
    auto r = extract_into_runtime(archive, runtime.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(orv::test::read_text(runtime / "bin/ollama"), engine);
    EXPECT_EQ(with_staging_named(orv::test::read_text(calls), runtime.parent_path()),
              "-xf " + archive + " --no-same-owner --no-same-permissions -C <staging>\n");
}

// A tar without zstd support: the archive goes through "zstd -dc | tar -xf -",
// with quotes in the paths passed through unchanged.
TEST_F(Unpack, ZstdFallsBackToTheShellPipeWithQuotedPaths) {
    fs::path tools = home.root / "tools";
    fs::path calls = home.root / "tar-calls.txt";
    write_all(tools / "tar",
              "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\n"
              "for a in \"$@\"; do [ \"$a\" = --zstd ] && { echo 'tar: zstd unsupported' >&2; exit 2; }; done\n"
              "exec /usr/bin/tar \"$@\"\n",
              fs::perms::owner_all);
    PathInFront path(tools);
    fs::path quoted_runtime = home.root / "it's mine" / "ollama" / "runtime";
    fs::path archive = home.root / "O'Brien's" / "ollama-linux-amd64.tar.zst";
    write_all(archive, build_archive({file_entry("bin/ollama", engine, 0755)}, ArchiveFormat::TarZstd));
    auto r = extract_into_runtime(archive.string(), quoted_runtime.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(orv::test::read_text(quoted_runtime / "bin/ollama"), engine);
    const std::string keep = " --no-same-owner --no-same-permissions -C ";
    EXPECT_EQ(with_staging_named(orv::test::read_text(calls), quoted_runtime.parent_path()),
              "--zstd -xf " + archive.string() + keep + "<staging>\n" + "-xf -" + keep + "<staging>\n");
}

TEST_F(Unpack, ZstdFallbackFailureIsTheShellsResult) {
    fs::path tools = home.root / "tools";
    write_all(tools / "tar", "#!/bin/sh\nexit 2\n", fs::perms::owner_all);
    PathInFront path(tools);
    std::string archive = put("e.tar.zst", build_archive({file_entry("ollama", engine)}, ArchiveFormat::TarZstd));
    auto r = extract_into_runtime(archive, runtime.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "extractor salio con exit status: 2");
}

// One clean unpacking per attempt: when the first pass fails, the zstd
// fallback starts in a fresh, empty staging folder, and counts only when
// zstd and tar both succeeded. A release that tar takes only over its own
// leftovers, and a zstd that fails after giving tar all its data, are
// refused, the earlier copy staying as it was; a first pass that leaves a
// file behind leaves it out of the copy.
TEST_F(Unpack, TheFallbackStartsOverEmptyAndCountsOnlyWhenZstdAndTarBothSucceed) {
    const fs::path listing = home.root / "fallback-folder.txt";
    struct Case {
        const char* what;
        std::string archive;
        const char* tool;  // stands in first on PATH; none for nullptr
        std::string script;
        std::string error;  // empty: unpacked
    };
    const std::vector<Case> cases = {
        {"a release one clean pass fails on", relinking_release(engine), nullptr, "",
         "extractor salio con exit status: 2"},
        {"a zstd that fails after its data", build_archive({file_entry("bin/ollama", engine, 0755)}, ArchiveFormat::TarZstd),
         "zstd", zstd_failing_after_its_data(), "extractor salio con exit status: 1"},
        {"a first pass that leaves a file", build_archive({file_entry("bin/ollama", engine, 0755)}, ArchiveFormat::TarZstd),
         "tar", tar_leaving_a_file_on_its_first_pass(listing.string()), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(runtime);
        fs::remove(listing);
        write_all(runtime / "bin" / "ollama", "earlier engine", fs::perms::owner_all);
        const std::string archive = put("ollama-linux-amd64.tar.zst", c.archive);
        const fs::path tools = home.root / "tools" / c.what;
        if (c.tool) write_all(tools / c.tool, c.script, fs::perms::owner_all);
        PathInFront path(tools);
        auto r = extract_into_runtime(archive, runtime.string());
        EXPECT_EQ(staging_folders(), std::set<std::string>{});
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(tree(runtime, {}), (std::set<std::string>{(runtime / "bin").string(), (runtime / "bin" / "ollama").string()}));
            EXPECT_EQ(orv::test::read_text(runtime / "bin" / "ollama"), "earlier engine");
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(fs::exists(listing)) << "the fallback did not run";
        EXPECT_EQ(orv::test::read_text(listing), "") << "the fallback's folder was not empty";
        EXPECT_EQ(orv::test::read_text(runtime / "bin" / "ollama"), engine);
        EXPECT_FALSE(fs::exists(runtime / "planted"));
    }
}

TEST(ArchiveEntries, BenignLayoutsPass) {
    TempHome home;
    const std::vector<std::vector<ArchiveEntry>> layouts = {
        {dir_entry("./bin/"), file_entry("./bin/ollama", "x")},
        {file_entry("lib/ollama/libcuda.so.12.4", "x"), symlink_entry("lib/ollama/libcuda.so.12", "libcuda.so.12.4"),
         symlink_entry("lib/ollama/libcuda.so", "./libcuda.so.12")},
        {file_entry("lib/ollama/ollama", "x"), symlink_entry("bin/ollama", "../lib/ollama/ollama")},
        {file_entry("a/b/f", "x"), hardlink_entry("a/g", "a/b/f"), symlink_entry("a/b/up", "..")},
    };
    for (size_t i = 0; i < layouts.size(); ++i) {
        for (auto format : {ArchiveFormat::TarZstd, ArchiveFormat::Zip}) {
            if (format == ArchiveFormat::Zip && i == 3) continue;  // zip has no hard links
            fs::path p = home.root / ("ok" + std::to_string(i) + (format == ArchiveFormat::Zip ? ".zip" : ".tar.zst"));
            write_all(p, build_archive(layouts[i], format));
            auto r = check_archive_entries(p.string());
            EXPECT_TRUE(r) << "layout " << i << ": " << r.error();
        }
    }
}

// Real hostile archives: each is refused before tar runs, the runtime folder
// is left as it was, and nothing appears anywhere else.
TEST_F(Unpack, HostileArchivesWriteNothingOutsideTheRuntimeFolder) {
    const std::string abs_target = (home.root / "abs-escape.txt").string();
    struct Case {
        std::string what;
        std::vector<ArchiveEntry> entries;
        std::string message;
        ArchiveFormat format = ArchiveFormat::TarZstd;
    };
    const std::string outside = " sale de la carpeta del motor";
    const std::string points = " apunta fuera de la carpeta del motor";
    const std::vector<Case> cases = {
        {"dot-dot", {file_entry("ollama", engine), file_entry("../escaped.txt", "x")},
         "archivo inseguro: la entrada ../escaped.txt" + outside},
        {"dot-dot inside the name", {file_entry("bin/../../escaped.txt", "x")},
         "archivo inseguro: la entrada bin/../../escaped.txt" + outside},
        {"absolute name", {file_entry(abs_target, "x")}, "archivo inseguro: la entrada " + abs_target + outside},
        {"link climbing out", {symlink_entry("up", "../../.."), file_entry("up/escaped.txt", "x")},
         "archivo inseguro: el enlace up" + points},
        {"absolute link", {symlink_entry("etc", home.root.string()), file_entry("etc/escaped.txt", "x")},
         "archivo inseguro: el enlace etc" + points},
        // Lexically d/l/../../x stays inside; on disk d/l is d, so it climbs out.
        {"link through a dot link", {symlink_entry("d/l", "."), symlink_entry("d/s", "l/../../escaped.txt")},
         "archivo inseguro: el enlace d/s" + points},
        {"link loop", {symlink_entry("a", "b"), symlink_entry("b", "a"), file_entry("a/x", "x")},
         "archivo inseguro: el enlace a" + points},
        {"hard link out", {hardlink_entry("h", "../../escaped.txt")}, "archivo inseguro: el enlace h" + points},
        {"zip climbing out", {file_entry("ollama", engine), file_entry("../escaped.txt", "x")},
         "archivo inseguro: la entrada ../escaped.txt" + outside, ArchiveFormat::Zip},
    };
    write_all(runtime / "sentinel.txt", "earlier engine");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string archive = put(c.format == ArchiveFormat::Zip ? "hostile.zip" : "hostile.tar.zst",
                                  build_archive(c.entries, c.format));
        auto before = tree(home.root, runtime);
        auto r = extract_into_runtime(archive, runtime.string());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
        EXPECT_EQ(tree(home.root, runtime), before);
        EXPECT_EQ(orv::test::read_text(runtime / "sentinel.txt"), "earlier engine");
        EXPECT_FALSE(fs::exists(abs_target));
        fs::remove(archive);
    }
}

TEST_F(Unpack, UnreadableArchiveIsRefused) {
    // A gzip header, so that the reading gets to the garbage after it.
    std::string archive = put("garbage.tgz", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + std::string(4086, 'g'));
    auto r = extract_into_runtime(archive, runtime.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("archivo no legible: ", 0), 0u) << r.error();
}

// The archives every product refuses: refused by the entry check before tar
// runs, the runtime folder as it was, nothing anywhere else.
TEST_F(Unpack, EveryProductsHostileArchivesAreRefusedWhole) {
    write_all(runtime / "sentinel.txt", "earlier engine");
    for (const auto& c : hostile_archives(engine)) {
        SCOPED_TRACE(c.what);
        std::string archive = put("hostile.tar.zst", build_archive(c.entries, c.format));
        auto before = tree(home.root, runtime);
        auto r = extract_into_runtime(archive, runtime.string());
        ASSERT_FALSE(r);
        if (c.format == ArchiveFormat::CpioZstd) {
            // Read as tar reads it, a cpio archive is no archive at all.
            EXPECT_EQ(r.error().rfind("archivo no legible: ", 0), 0u) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.message);
        }
        EXPECT_EQ(tree(home.root, runtime), before);
        EXPECT_EQ(tree(runtime, home.root / "none"), std::set<std::string>{(runtime / "sentinel.txt").string()});
        fs::remove(archive);
    }
}

// An unpacking that fails leaves the earlier copy as it was and nothing of
// its own: tar killed half way through leaves no staging folder, and the
// runtime folder still holds the copy that finished before.
TEST_F(Unpack, AFailedUnpackingLeavesTheEarlierCopyAsItWas) {
    std::string archive = put("e.tar.gz", build_archive({file_entry("bin/ollama", engine, 0755),
                                                         file_entry("lib/big", std::string(1 << 20, 'b'))},
                                                        ArchiveFormat::TarGz));
    ASSERT_TRUE(extract_into_runtime(archive, runtime.string()));
    EXPECT_EQ(staging_folders(), std::set<std::string>{});

    fs::path tools = home.root / "tools";
    write_all(tools / "tar", "#!/bin/sh\n/usr/bin/tar \"$@\"\ntruncate -s 1000 \"$6/lib/big\"\nkill -9 $$\n",
              fs::perms::owner_all);
    {
        PathInFront path(tools);
        auto r = extract_into_runtime(archive, runtime.string());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "extractor salio con signal: 9 (SIGKILL)");
    }
    EXPECT_EQ(staging_folders(), std::set<std::string>{});
    EXPECT_EQ(orv::test::read_text(runtime / "bin" / "ollama"), engine);
    EXPECT_EQ(fs::file_size(runtime / "lib" / "big"), 1u << 20);
}

// The staging layer on its own, the entry check passed by an archive that
// tar does not unpack as the check read it: a tar that writes a link to a
// user's private file out of its folder and a folder closed to everybody,
// then fails, or then ends well. Nothing of it lands: the user's file keeps
// its mode and bytes, the launcher's files and the earlier copy stay, and no
// staging folder is left.
TEST_F(Unpack, WhatATarWritesApartNeverReachesTheLaunchersOrTheUsersFiles) {
    const fs::path ollama = runtime.parent_path();
    const fs::path secret = home.root / "private" / "secret.txt";
    write_all(secret, "del usuario", fs::perms::owner_read | fs::perms::owner_write);
    write_all(ollama / "active_model.txt", "llama3.2:3b\n");
    write_all(runtime / "bin" / "ollama", "earlier engine", fs::perms::owner_all);
    std::string archive = put("e.tar.gz", build_archive({file_entry("bin/ollama", engine, 0755)}, ArchiveFormat::TarGz));
    fs::path tools = home.root / "tools";
    for (const char* ending : {"exit 2", "exit 0"}) {
        SCOPED_TRACE(ending);
        write_all(tools / "tar",
                  "#!/bin/sh\n/usr/bin/tar \"$@\" || exit $?\nln -s '" + secret.string() + "' \"$6/ollama\"\n"
                  "mkdir -p \"$6/lib/ollama\" && chmod 000 \"$6/lib/ollama\" \"$6/lib\"\n" + ending + "\n",
                  fs::perms::owner_all);
        std::vector<std::string> logged;
        {
            PathInFront path(tools);
            auto r = extract_into_runtime(archive, runtime.string(), nullptr,
                                          [&](const std::string& line) { logged.push_back(line); });
            ASSERT_FALSE(r);
            if (std::string(ending) == "exit 2") {
                EXPECT_EQ(r.error(), "extractor salio con exit status: 2");
                EXPECT_TRUE(logged.empty());
            } else {
                EXPECT_EQ(r.error(), "copia insegura: el enlace ollama apunta fuera de la carpeta del motor");
                EXPECT_EQ(logged.size(), 1u);
            }
        }
        EXPECT_EQ(staging_folders(), std::set<std::string>{});
        EXPECT_EQ(orv::test::read_text(runtime / "bin" / "ollama"), "earlier engine");
        EXPECT_FALSE(fs::exists(fs::symlink_status(runtime / "ollama")));
        EXPECT_EQ(orv::test::read_text(ollama / "active_model.txt"), "llama3.2:3b\n");
        EXPECT_EQ(orv::test::read_text(secret), "del usuario");
        EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
}

// A first entry named like a uuencoded file holding an empty gzip stream: a
// reader that guesses its filters takes the whole archive for that and finds
// no entry, while tar unpacks every entry after it. The check reads as tar
// does, so it sees them, and refuses the archive.
TEST_F(Unpack, ADecoyFirstEntryHidesNothingFromTheCheck) {
    const std::string archive =
        put("ollama-linux-amd64.tar.zst", decoy_release_archive(engine, (home.root / "outside.txt").string(),
                                                                (home.root / "climbed.txt").string()));
    {
        std::unique_ptr<::archive, int (*)(::archive*)> guessing(archive_read_new(), archive_read_free);
        archive_read_support_filter_all(guessing.get());
        archive_read_support_format_all(guessing.get());
        ASSERT_EQ(archive_read_open_filename(guessing.get(), archive.c_str(), 1 << 16), ARCHIVE_OK);
        archive_entry* entry = nullptr;
        EXPECT_EQ(archive_read_next_header(guessing.get(), &entry), ARCHIVE_EOF) << "the decoy no longer decoys";
    }
    auto listed = orv::platform::run_command({"tar", "--zstd", "-tf", archive});
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->out.find("lib/pipe\n"), std::string::npos) << listed->out;

    for (const auto& reserved : {std::vector<std::string>{}, launcher_files_in_ollama_dir()}) {
        auto checked = check_archive_entries(archive, {reserved});
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "archivo inseguro: el enlace lib/outside apunta fuera de la carpeta del motor");
    }
    write_all(runtime / "sentinel.txt", "earlier engine");
    auto r = extract_into_runtime(archive, runtime.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "archivo inseguro: el enlace lib/outside apunta fuera de la carpeta del motor");
    EXPECT_EQ(tree(runtime, home.root / "none"), std::set<std::string>{(runtime / "sentinel.txt").string()});
}

// The check reads a file as its name says tar will: the one format and the
// one compression; content of another shape is refused, never guessed at.
TEST_F(Unpack, ContentOfAnotherShapeThanItsNameIsRefused) {
    const std::vector<ArchiveEntry> entries = {file_entry("bin/ollama", engine, 0755)};
    // `inner` compressed once more with zstd.
    auto zstd_again = [this](const std::string& inner) {
        const std::string in = put("inner.bin", inner);
        auto packed = orv::platform::run_command({"zstd", "-q", "-f", in, "-o", in + ".zst"});
        EXPECT_TRUE(packed && packed->exit_code == 0);
        return orv::test::read_text(in + ".zst");
    };
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;  // its start
    };
    const std::string begins = "archivo inseguro: el archivo no empieza como un ";
    const std::vector<Case> cases = {
        {"a.tar.zst", build_archive(entries, ArchiveFormat::Tar),
         begins + "tar comprimido una sola vez con zstd (empieza con 62 69 6e 2f)"},
        {"a.tar.zst", zstd_again(build_archive(entries, ArchiveFormat::TarZstd)),
         "archivo inseguro: el contenido no es un tar comprimido una sola vez con zstd (capas: zstd, zstd)"},
        {"a.tgz", zstd_again(build_archive(entries, ArchiveFormat::TarGz)),
         begins + "tar comprimido una sola vez con gzip (empieza con 28 b5 2f fd)"},
        {"a.tar", build_archive(entries, ArchiveFormat::TarGz), begins + "tar sin comprimir (empieza con 1f 8b 08 00)"},
        {"a.tar.zst", build_archive(entries, ArchiveFormat::CpioZstd), "archivo no legible: "},
        {"a.zip", build_archive(entries, ArchiveFormat::TarGz), begins + "zip sin comprimir (empieza con 1f 8b 08 00)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.error);
        auto checked = check_archive_entries(put(c.name, c.bytes));
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().substr(0, c.error.size()), c.error) << checked.error();
    }
    auto unknown = check_archive_entries(put("engine.rar", build_archive(entries, ArchiveFormat::Tar)));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "formato de archivo no soportado: engine.rar");
}

// A tar that writes more than the archive holds: what it left is checked on
// disk, the copy is removed with its staging folder, the log says what was
// found, and the error is the finding.
TEST_F(Unpack, WhatTarLeftIsCheckedOnDiskAndAnUnsoundCopyIsRemoved) {
    fs::path tools = home.root / "tools";
    write_all(tools / "tar",
              "#!/bin/sh\n/usr/bin/tar \"$@\" || exit $?\nmkfifo \"$6/lib/pipe\"\nln -s /etc/passwd \"$6/bin/passwd\"\n",
              fs::perms::owner_all);
    std::string archive = put("e.tar.gz", build_archive({file_entry("bin/ollama", engine, 0755),
                                                         file_entry("lib/libx.so", "lib")},
                                                        ArchiveFormat::TarGz));
    std::vector<std::string> logged;
    {
        PathInFront path(tools);
        auto r = extract_into_runtime(archive, runtime.string(), nullptr,
                                      [&](const std::string& line) { logged.push_back(line); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "copia insegura: el enlace bin/passwd apunta fuera de la carpeta del motor");
    }
    EXPECT_EQ(logged, std::vector<std::string>{"Copia de Ollama rechazada tras extraer: el enlace bin/passwd apunta "
                                               "fuera de la carpeta del motor; copia eliminada"});
    EXPECT_FALSE(fs::exists(runtime)) << "nothing landed";
    EXPECT_EQ(staging_folders(), std::set<std::string>{});

    // The same archive through the real tar is sound.
    ASSERT_TRUE(extract_into_runtime(archive, runtime.string()));
    EXPECT_EQ(orv::test::read_text(runtime / "bin" / "ollama"), engine);
    EXPECT_EQ(staging_folders(), std::set<std::string>{});
}

// A tar that writes more bytes than the archive's files declare: the copy is
// refused on disk with the declared figure, and nothing lands.
TEST_F(Unpack, ACopyLargerThanTheArchiveDeclaresIsRefused) {
    fs::path tools = home.root / "tools";
    write_all(tools / "tar", "#!/bin/sh\n/usr/bin/tar \"$@\" || exit $?\nhead -c 5000 /dev/zero >> \"$6/lib/libx.so\"\n",
              fs::perms::owner_all);
    std::string archive = put("e.tar.gz", build_archive({file_entry("bin/ollama", engine, 0755),
                                                         file_entry("lib/libx.so", "lib")},
                                                        ArchiveFormat::TarGz));
    PathInFront path(tools);
    auto r = extract_into_runtime(archive, runtime.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "copia insegura: la copia escrita pasa de los " + std::to_string(engine.size() + 3) +
                             " bytes declarados");
    EXPECT_FALSE(fs::exists(runtime)) << "nothing landed";
    EXPECT_EQ(staging_folders(), std::set<std::string>{});
}

// Setgid and sticky folders are unpacked, their bits dropped; a setuid
// executable still refuses the archive.
TEST_F(Unpack, SpecialBitsOnFoldersAreDroppedAndOnFilesRefused) {
    std::vector<ArchiveEntry> entries = {dir_entry("lib/"), dir_entry("lib/ollama/"), dir_entry("tmp/"),
                                         file_entry("bin/ollama", engine, 0755)};
    entries[1].mode = 02755;
    entries[2].mode = 01777;
    std::string archive = put("e.tar.zst", build_archive(entries, ArchiveFormat::TarZstd));
    auto r = extract_into_runtime(archive, runtime.string());
    ASSERT_TRUE(r) << r.error();
    for (const char* folder : {"lib/ollama", "tmp"}) {
        struct stat st {};
        ASSERT_EQ(::stat((runtime / folder).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07000, 0u) << folder;
    }
    entries.back().mode = 04755;
    archive = put("e.tar.zst", build_archive(entries, ArchiveFormat::TarZstd));
    r = extract_into_runtime(archive, runtime.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "archivo inseguro: la entrada bin/ollama pide permisos especiales (setuid, setgid o sticky)");
}
