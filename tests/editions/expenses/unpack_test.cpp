// Pennaro's in-process unpacking and its executable search, on archives built
// here with libarchive: the publications of the count, what is kept of each
// entry, hostile entries that must never write outside, a broken archive,
// and which results of the disk writer end the unpacking.
#include <gtest/gtest.h>

#include <archive.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "editions/expenses/unpack.hpp"
#include "platform/process.hpp"
#include "tests/engine/archive_builder.hpp"
#include "tests/engine/check_archives.hpp"
#include "tests/engine/hostile_archives.hpp"
#include "tests/support/disk_figures.hpp"
#include "tests/support/staging_folders.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"

namespace orv::expenses {
namespace {

namespace fs = std::filesystem;
using test::ArchiveFormat;
using test::build_archive;

class Unpack : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path destination = home.root / "data" / "ollama";
    std::vector<std::pair<int, std::string>> shown;
    launcher::UnpackRoom room;

    Unpack() { fs::create_directories(destination); }

    Status unpack(const std::string& bytes, const std::string& name = "archive") {
        const fs::path archive = home.root / name;
        std::ofstream(archive, std::ios::binary) << bytes;
        auto record = [this](int percent, const std::string& message) { shown.emplace_back(percent, message); };
        return extract_ollama_archive(archive.string(), destination.string(), record, {}, room);
    }

    // Every path below `root`, relative, sorted, links not followed.
    static std::vector<std::string> tree(const fs::path& root) {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
            out.push_back(it->path().lexically_relative(root).string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Unpack, SeventeenEntriesInAnyCompressionPublishTheirCountAtOneEightAndSixteen) {
    std::vector<test::ArchiveEntry> entries{test::file_entry("ollama", "#!/bin/sh\nexit 0\n", 0751),
                                            test::dir_entry("lib/")};
    for (int i = 0; i < 15; ++i) entries.push_back(test::file_entry("lib/f" + std::to_string(i), std::string(i, 'x')));
    const std::vector<std::pair<int, std::string>> expected{{-1, "Extrayendo Ollama (1 archivos)..."},
                                                            {-1, "Extrayendo Ollama (8 archivos)..."},
                                                            {-1, "Extrayendo Ollama (16 archivos)..."},
                                                            {100, "Extrayendo Ollama — 100%"}};
    for (ArchiveFormat format : {ArchiveFormat::TarGz, ArchiveFormat::TarZstd, ArchiveFormat::Tar}) {
        SCOPED_TRACE(static_cast<int>(format));
        shown.clear();
        // The name says nothing: the compression is read from the content.
        Status r = unpack(build_archive(entries, format), "engine.bin");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(shown, expected);

        struct stat st {};
        ASSERT_EQ(::stat((destination / "ollama").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0751u) << "the stored permission bits are kept";
        EXPECT_EQ(st.st_mtime, 1700000000);
        EXPECT_EQ(test::read_text(destination / "ollama"), "#!/bin/sh\nexit 0\n");
        EXPECT_EQ(test::read_text(destination / "lib" / "f14"), std::string(14, 'x'));
    }
}

TEST_F(Unpack, NamesThatLeaveTheFolderAreSkippedAndCounted) {
    const fs::path outside = home.root / "outside";
    fs::create_directories(outside);
    const std::vector<test::ArchiveEntry> entries{
        test::file_entry("bin/ollama", "engine", 0755),
        test::file_entry("../escape.txt", "up"),                       // climbs out
        test::file_entry((outside / "absolute.txt").string(), "abs"),  // absolute
        test::file_entry("bin/../../escape2.txt", "up"),               // climbs out further in
        test::dir_entry("real/"),
        test::symlink_entry("lib", "real"),                            // leads inside: kept
        test::file_entry("lib/through.txt", "via link"),               // never written through a link
        test::symlink_entry("bin/up", "../real"),                      // climbs, and stays inside: kept
        test::file_entry("./after.txt", "still unpacked"),
    };
    Status r = unpack(build_archive(entries, ArchiveFormat::TarGz));
    ASSERT_TRUE(r) << r.error();

    // Nine entries, the skipped ones counted too.
    EXPECT_EQ(shown, (std::vector<std::pair<int, std::string>>{{-1, "Extrayendo Ollama (1 archivos)..."},
                                                               {-1, "Extrayendo Ollama (8 archivos)..."},
                                                               {100, "Extrayendo Ollama — 100%"}}));
    EXPECT_EQ(tree(destination),
              (std::vector<std::string>{"after.txt", "bin", "bin/ollama", "bin/up", "lib", "real"}));
    EXPECT_TRUE(fs::is_symlink(destination / "lib"));
    EXPECT_EQ(fs::read_symlink(destination / "bin" / "up"), "../real");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(destination.parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(destination.parent_path() / "escape2.txt"));
}

// The archives every product refuses, and those that would reach the
// launcher's own files beside the engine: refused whole before anything is
// written, the folder's files as they were.
TEST_F(Unpack, HostileArchivesAreRefusedAndWriteNothing) {
    std::vector<test::HostileArchive> cases = test::hostile_archives("#!/bin/sh\nexit 0\n");
    const std::string outside = (home.root / "outside").string();
    cases.push_back({"a file over the ownership file", {test::file_entry("bin/ollama", "x", 0755),
                                                         test::file_entry("owned.pid", "4321")},
                     "archivo inseguro: la entrada owned.pid pisa un archivo del lanzador"});
    cases.push_back({"a link to the profile", {test::symlink_entry("bin/p", "../active_profile.json")},
                     "archivo inseguro: el enlace bin/p apunta a un archivo del lanzador"});
    cases.push_back({"files into the models", {test::file_entry("models/blobs/sha256-x", "x")},
                     "archivo inseguro: la entrada models/blobs/sha256-x pisa un archivo del lanzador"});
    cases.push_back({"a link to an absolute place", {test::symlink_entry("out", outside)},
                     "archivo inseguro: el enlace out apunta fuera de la carpeta del motor"});
    cases.push_back({"a link that climbs out", {test::symlink_entry("lib/l", "../../../outside/x")},
                     "archivo inseguro: el enlace lib/l apunta fuera de la carpeta del motor"});
    cases.push_back({"a hard link that climbs", {test::hardlink_entry("hard", "../escape-target")},
                     "archivo inseguro: el enlace hard apunta fuera de la carpeta del motor"});

    // The launcher's files as a run leaves them.
    fs::create_directories(destination / "models" / "blobs");
    std::ofstream(destination / "owned.pid") << "77";
    std::ofstream(destination / "active_model.txt") << "llama3.2:3b";
    std::ofstream(destination / "active_profile.json") << "{}";
    const std::vector<std::string> before = tree(destination);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shown.clear();
        Status r = unpack(build_archive(c.entries, c.format));
        ASSERT_FALSE(r);
        if (c.format == ArchiveFormat::CpioZstd) {
            // This reader knows only tar: a cpio archive is no archive to it.
            EXPECT_FALSE(r.error().empty());
        } else {
            EXPECT_EQ(r.error(), c.message);
        }
        EXPECT_TRUE(shown.empty()) << "nothing was unpacked, so nothing was counted";
        EXPECT_EQ(tree(destination), before);
        EXPECT_EQ(test::read_text(destination / "owned.pid"), "77");
        EXPECT_FALSE(fs::exists(home.root / "outside"));
    }
}

TEST_F(Unpack, ABrokenArchiveEndsWithTheReadersError) {
    std::string whole = build_archive({test::file_entry("bin/ollama", std::string(200000, 'e')),
                                       test::file_entry("lib/a", std::string(200000, 'a'))},
                                      ArchiveFormat::TarGz);
    Status cut = unpack(whole.substr(0, whole.size() / 2));
    ASSERT_FALSE(cut);
    EXPECT_FALSE(cut.error().empty());
    for (const auto& s : shown) EXPECT_NE(s.first, 100) << "no 100% after a failure";
    EXPECT_TRUE(tree(destination).empty()) << "the whole archive is read before anything is written";

    Status garbage = unpack(std::string(4096, '\x7f'));
    ASSERT_FALSE(garbage);
    EXPECT_FALSE(garbage.error().empty());

    Status missing = extract_ollama_archive((home.root / "none.tgz").string(), destination.string(), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// The reader takes a tar bare or in one layer of gzip or zstd, nothing it
// would have to guess further: a decoy first entry hides nothing from it,
// and a second layer refuses the archive before anything is written.
TEST_F(Unpack, TheReaderReadsOneLayerAndGuessesNothing) {
    const std::string outside = (home.root / "outside.txt").string();
    Status decoy = unpack(test::decoy_release_archive("#!/bin/sh\nexit 0\n", outside, outside));
    ASSERT_FALSE(decoy);
    EXPECT_EQ(decoy.error(), "archivo inseguro: el enlace lib/outside apunta fuera de la carpeta del motor");

    const fs::path inner = home.root / "inner.tar.gz";
    std::ofstream(inner, std::ios::binary) << build_archive({test::file_entry("bin/ollama", "x", 0755)},
                                                            ArchiveFormat::TarGz);
    auto packed = platform::run_command({"zstd", "-q", "-f", inner.string(), "-o", inner.string() + ".zst"});
    ASSERT_TRUE(packed && packed->exit_code == 0);
    Status twice = unpack(test::read_text(inner.string() + ".zst"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "archivo inseguro: el contenido no es un tar sin comprimir o comprimido una sola vez con "
                             "gzip o comprimido una sola vez con zstd (capas: zstd, gzip)");
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(tree(destination).empty());
}

// The rule pass reads the leading bytes as the other products' checks do,
// by the content alone: what begins as one of its layers passes whatever
// the name, and what tar could read another way is refused with nothing
// written.
TEST_F(Unpack, TheRulePassRefusesLeadingBytesThatReadTwoWays) {
    for (const auto& c : test::leading_cases("#!/bin/sh\nexit 0\n")) {
        SCOPED_TRACE(c.what);
        fs::remove_all(destination);
        fs::create_directories(destination);
        shown.clear();
        Status r = unpack(c.bytes, c.name);
        if (c.by_content.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(test::read_text(destination / "bin" / "notes.txt"), "notes");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.by_content);
            EXPECT_TRUE(shown.empty());
            EXPECT_TRUE(tree(destination).empty());
        }
    }
}

TEST_F(Unpack, TheRulePassRefusesHeadersThatTarReadsOtherwise) {
    for (const auto& c : test::header_cases("#!/bin/sh\nexit 0\n")) {
        SCOPED_TRACE(c.what);
        fs::remove_all(destination);
        fs::create_directories(destination);
        shown.clear();
        Status r = unpack(test::compressed(c.tar, ArchiveFormat::TarZstd));
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            EXPECT_TRUE(shown.empty());
            EXPECT_TRUE(tree(destination).empty());
        }
    }
}

// Before anything is written, what the entries declare plus the margin must
// fit in what is free; an entry left out for its name is never written, so
// it does not count.
TEST_F(Unpack, AnArchiveThatDoesNotFitOnTheDiskIsRefusedBeforeAnythingIsWritten) {
    const std::uint64_t mib = 1 << 20;
    room.margin_bytes = 256 * mib;
    room.disk = test::disk_with_free_bytes(300 * mib);
    const std::string zeros(64 * mib, '\0');
    Status skipped = unpack(build_archive({test::file_entry("bin/ollama", "engine", 0755),
                                           test::file_entry("../outside-zeros", zeros)},
                                          ArchiveFormat::TarZstd));
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(tree(destination), (std::vector<std::string>{"bin", "bin/ollama"}));

    fs::remove_all(destination);
    fs::create_directories(destination);
    shown.clear();
    Status r = unpack(build_archive({test::file_entry("bin/ollama", "engine", 0755), test::file_entry("lib/zeros", zeros)},
                                    ArchiveFormat::TarZstd));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no cabe en el disco: necesita 321 MiB y quedan 300 MiB libres");
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(tree(destination).empty());
}

// What the writer left is checked on disk before the copy lands: a FIFO that
// appeared in its staging folder while it wrote makes the copy go with that
// folder, and the log say what was found; the folder's files stay as they were.
TEST_F(Unpack, WhatWasWrittenIsCheckedOnDiskAndAnUnsoundCopyIsRemoved) {
    std::vector<test::ArchiveEntry> entries{test::file_entry("bin/ollama", "engine", 0755)};
    for (int i = 0; i < 9; ++i) entries.push_back(test::file_entry("lib/f" + std::to_string(i), "x"));
    const fs::path archive = home.root / "engine.tar.zst";
    std::ofstream(archive, std::ios::binary) << build_archive(entries, ArchiveFormat::TarZstd);
    std::ofstream(destination / "owned.pid") << "77";
    std::vector<std::string> logged;
    auto plant = [&](int, const std::string&) {
        for (const auto& staging : test::staging_folders(destination)) {
            const fs::path lib = destination / staging / "lib";
            if (fs::is_directory(lib) && !fs::exists(lib / "pipe")) ::mkfifo((lib / "pipe").c_str(), 0644);
        }
    };
    Status r = extract_ollama_archive(archive.string(), destination.string(), plant,
                                      [&](const std::string& line) { logged.push_back(line); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "copia insegura: lib/pipe es un FIFO");
    EXPECT_EQ(logged, std::vector<std::string>{"Copia de Ollama rechazada tras extraer: lib/pipe es un FIFO; "
                                               "copia eliminada"});
    EXPECT_EQ(tree(destination), std::vector<std::string>{"owned.pid"});
    EXPECT_EQ(test::read_text(destination / "owned.pid"), "77");
}

// The writer writes only into the staging folder the launcher made: one
// removed, replaced by another folder, or replaced by a link to itself moved
// away, once the first entry is written, fails the unpacking at the next
// entry; nothing lands, the earlier copy and the launcher's files stay, and
// no folder is left at the staging folder's name.
TEST_F(Unpack, AStagingFolderRemovedOrReplacedWhileTheWriterRunsFailsTheUnpacking) {
    using Swap = void (*)(const fs::path& staging, const fs::path& aside);
    struct Case {
        const char* what;
        Swap swap;
    };
    const Case cases[] = {
        {"removed", [](const fs::path& staging, const fs::path&) { fs::remove_all(staging); }},
        {"replaced by another folder",
         [](const fs::path& staging, const fs::path& aside) {
             fs::rename(staging, aside);
             fs::create_directory(staging);
         }},
        {"replaced by a link to itself moved away",
         [](const fs::path& staging, const fs::path& aside) {
             fs::rename(staging, aside);
             fs::create_directory_symlink(aside, staging);
         }},
    };
    std::vector<test::ArchiveEntry> entries{test::file_entry("bin/ollama", "new engine", 0755)};
    for (int i = 0; i < 9; ++i) entries.push_back(test::file_entry("lib/deep/f" + std::to_string(i), "x"));
    const fs::path archive = home.root / "engine.tar.zst";
    std::ofstream(archive, std::ios::binary) << build_archive(entries, ArchiveFormat::TarZstd);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(destination);
        test::write_text(destination / "bin" / "ollama", "earlier engine");
        std::ofstream(destination / "owned.pid") << "77";
        const fs::path aside = home.root / "aside";
        fs::remove_all(aside);
        std::string swapped;
        auto swap_at_first_entry = [&](int, const std::string& message) {
            if (message != "Extrayendo Ollama (1 archivos)...") return;
            const auto staging = test::staging_folders(destination);
            ASSERT_EQ(staging.size(), 1u);
            swapped = (destination / *staging.begin()).string();
            c.swap(swapped, aside);
        };
        Status r = extract_ollama_archive(archive.string(), destination.string(), swap_at_first_entry);
        ASSERT_FALSE(swapped.empty());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "la carpeta de extraccion " + swapped + " fue quitada o reemplazada mientras se escribia");
        EXPECT_EQ(tree(destination), (std::vector<std::string>{"bin", "bin/ollama", "owned.pid"}));
        EXPECT_EQ(test::read_text(destination / "bin" / "ollama"), "earlier engine");
        EXPECT_EQ(test::read_text(destination / "owned.pid"), "77");
        EXPECT_FALSE(fs::exists(aside / "lib")) << "written on after the swap";
    }
}

// The writer keeps the archive's modes; what lands keeps none that lock its
// owner out or let another account write: folders get their owner's rights
// and lose their special bits, nothing stays group- or world-writable. An
// earlier copy whose folders its owner could not write is replaced all the
// same.
TEST_F(Unpack, ModesAreMadeSaneAndAnEarlierCopyClosedToItsOwnerIsReplaced) {
    test::write_text(destination / "bin" / "ollama", "earlier engine");
    test::write_text(destination / "lib" / "old.so", "earlier");
    ::chmod((destination / "bin").c_str(), 0500);
    ::chmod((destination / "lib").c_str(), 0000);
    std::ofstream(destination / "owned.pid") << "77";
    std::vector<test::ArchiveEntry> entries{test::dir_entry("bin/"), test::file_entry("bin/ollama", "x", 0777),
                                            test::dir_entry("lib/"), test::dir_entry("lib/ollama/"),
                                            test::file_entry("lib/ollama/libx.so", "lib", 0666),
                                            test::dir_entry("tmp/")};
    entries[0].mode = 0500;
    entries[2].mode = 0000;
    entries[3].mode = 02775;
    entries[5].mode = 01777;
    Status r = unpack(build_archive(entries, ArchiveFormat::TarZstd));
    ASSERT_TRUE(r) << r.error();
    const std::vector<std::pair<const char*, mode_t>> modes{{"bin", 0700},        {"bin/ollama", 0755},
                                                            {"lib", 0700},        {"lib/ollama", 0755},
                                                            {"lib/ollama/libx.so", 0644}, {"tmp", 0755}};
    for (const auto& [path, mode] : modes) {
        struct stat st {};
        ASSERT_EQ(::lstat((destination / path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
    EXPECT_EQ(tree(destination), (std::vector<std::string>{"bin", "bin/ollama", "lib", "lib/ollama",
                                                           "lib/ollama/libx.so", "owned.pid", "tmp"}));
    EXPECT_EQ(test::read_text(destination / "owned.pid"), "77");
}

// What each writer call gives back, as the unpacking takes it: any data
// write that did not take all its bytes ends it, while only a storage error
// turns a warning of the other calls into a failure.
TEST(WriterResults, EveryFailedOrShortWriteAndEveryStorageErrorEndTheUnpacking) {
    struct Case {
        const char* what;
        WriterCall call;
        long long result;
        std::size_t asked;
        int error;
        bool ends;
    };
    const std::vector<Case> cases{
        {"data written", WriterCall::Data, ARCHIVE_OK, 4096, 0, false},
        {"data written, counted", WriterCall::Data, 4096, 4096, 0, false},
        {"no data", WriterCall::Data, ARCHIVE_OK, 0, 0, false},
        {"write() found the disk full", WriterCall::Data, ARCHIVE_WARN, 4096, ENOSPC, true},
        {"write() over the quota", WriterCall::Data, ARCHIVE_WARN, 4096, EDQUOT, true},
        {"write() failed otherwise", WriterCall::Data, ARCHIVE_WARN, 4096, EBADF, true},
        {"data cut off by the writer", WriterCall::Data, ARCHIVE_WARN, 4096, 0, true},
        {"a short count", WriterCall::Data, 1000, 4096, 0, true},
        {"a failed seek", WriterCall::Data, ARCHIVE_FATAL, 4096, ESPIPE, true},
        {"header written", WriterCall::Header, ARCHIVE_OK, 0, 0, false},
        {"a link replaced", WriterCall::Header, ARCHIVE_WARN, 0, 0, false},
        {"no room for the entry", WriterCall::Header, ARCHIVE_FAILED, 0, ENOSPC, true},
        {"finished", WriterCall::FinishEntry, ARCHIVE_OK, 0, 0, false},
        {"a mode not set", WriterCall::FinishEntry, ARCHIVE_WARN, 0, EPERM, false},
        {"a time not set", WriterCall::FinishEntry, ARCHIVE_WARN, 0, EACCES, false},
        {"padding on a full disk", WriterCall::FinishEntry, ARCHIVE_WARN, 0, ENOSPC, true},
        {"an I/O error at the end", WriterCall::FinishEntry, ARCHIVE_WARN, 0, EIO, true},
        {"size not restored", WriterCall::FinishEntry, ARCHIVE_FATAL, 0, ENOSPC, true},
        {"closed", WriterCall::Close, ARCHIVE_OK, 0, 0, false},
        {"close over the quota", WriterCall::Close, ARCHIVE_WARN, 0, EDQUOT, true},
        {"close on a read-only disk", WriterCall::Close, ARCHIVE_WARN, 0, EROFS, true},
        {"close of a file too large", WriterCall::Close, ARCHIVE_WARN, 0, EFBIG, true},
        {"a folder time not set at close", WriterCall::Close, ARCHIVE_WARN, 0, EPERM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ends_unpacking(c.call, c.result, c.asked, c.error), c.ends);
    }
}

TEST(ExecutableSearch, FindsTheEngineUpToThreeFoldersDownByItsExactName) {
    struct Case {
        std::vector<std::string> files;  // below the data folder's "ollama"
        std::optional<std::string> found;
    };
    const std::vector<Case> cases{
        {{"ollama"}, "ollama"},
        {{"bin/ollama"}, "bin/ollama"},
        {{"a/b/c/ollama"}, "a/b/c/ollama"},
        {{"a/b/c/d/ollama"}, std::nullopt},
        {{"OLLAMA", "bin/Ollama"}, std::nullopt},
        {{"lib/ollama/libggml.so"}, std::nullopt},   // a folder of that name is not the engine
        {{"lib/ollama/ollama"}, "lib/ollama/ollama"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.front());
        test::TempHome home;
        const fs::path data = home.root / "data";
        for (const auto& f : c.files) {
            fs::create_directories((data / "ollama" / f).parent_path());
            std::ofstream(data / "ollama" / f) << "x";
        }
        auto found = find_ollama_binary(data.string());
        if (c.found) {
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, (data / "ollama" / *c.found).string());
        } else {
            EXPECT_FALSE(found) << *found;
        }
        auto named = extracted_binary_or_error(found, (data / "ollama").string());
        if (!c.found) {
            EXPECT_EQ(named.error(),
                      "El archivo se extrajo en " + (data / "ollama").string() + " pero no aparece ollama");
        }
    }
    test::TempHome empty;
    EXPECT_FALSE(find_ollama_binary((empty.root / "nothing").string()));
}

}  // namespace
}  // namespace orv::expenses
