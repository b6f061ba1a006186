#pragma once
// Things that are not the launcher's regular files, planted where it keeps
// its own files: a symbolic link to a file of the user's, a FIFO, a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_files.hpp"

namespace orv::test {

enum class Planted { LinkToUserFile, Fifo, Folder };

inline const char* planted_name(Planted p) {
    switch (p) {
        case Planted::LinkToUserFile: return "link to a user's file";
        case Planted::Fifo: return "FIFO";
        case Planted::Folder: return "folder";
    }
    return "?";
}

// A name fit for a test's name.
inline const char* planted_id(Planted p) {
    switch (p) {
        case Planted::LinkToUserFile: return "LinkToUserFile";
        case Planted::Fifo: return "Fifo";
        case Planted::Folder: return "Folder";
    }
    return "Unknown";
}

inline constexpr Planted kAllPlanted[] = {Planted::LinkToUserFile, Planted::Fifo, Planted::Folder};

// The user's files stay in `outside`, away from the launcher's folders.
struct PlantedFiles {
    std::filesystem::path outside;
    static constexpr const char* kUserText = "datos del usuario\n";
    std::vector<std::filesystem::path> user_files;

    explicit PlantedFiles(std::filesystem::path outside_dir) : outside(std::move(outside_dir)) {
        std::filesystem::create_directories(outside);
    }

    // Plants `what` at `path`, creating its parent folders.
    void plant(const std::filesystem::path& path, Planted what) {
        std::filesystem::create_directories(path.parent_path());
        switch (what) {
            case Planted::LinkToUserFile: {
                auto target = outside / ("user-" + std::to_string(user_files.size()) + ".txt");
                {
                    std::ofstream out(target, std::ios::binary);
                    out << kUserText;
                }
                user_files.push_back(target);
                std::filesystem::create_symlink(target, path);
                break;
            }
            case Planted::Fifo:
                ::mkfifo(path.c_str(), 0666);
                break;
            case Planted::Folder:
                std::filesystem::create_directories(path);
                break;
        }
    }

    // Every user's file still holds exactly what it held.
    bool user_files_unchanged() const {
        for (const auto& f : user_files)
            if (read_text(f) != kUserText) return false;
        return true;
    }
};

inline bool is_regular_file_here(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace orv::test
