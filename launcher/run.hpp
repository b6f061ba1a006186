#pragma once
// What every operation of one run reads: the product, its parsed
// configuration, and the settings that tests may change (the product keeps
// the real values). Built once by the program's composition and handed down;
// nothing here is a process global.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "launcher/config.hpp"
#include "launcher/product.hpp"
#include "platform/pacing.hpp"
#include "platform/system_info.hpp"

namespace orv::launcher {

// How much room an engine unpacking must find on the disk before it writes.
struct UnpackRoom {
    // Left free beyond the sizes the archive declares: the models, the log
    // and the status files still need their place on that disk.
    std::uint64_t margin_bytes = 256ull << 20;
    // Left free beyond the archive's entries, on a file system that counts
    // its files (inodes): the same files need theirs.
    std::uint64_t margin_files = 1000;
    // The room figures of the file system that holds a folder, or the cause
    // in the product's words why they are not known; empty: the system's.
    std::function<Result<platform::DiskFigures>(const std::string& folder)> disk;
};

struct RunSettings {
    // Backend ports tried in order before a system-given one.
    std::vector<std::uint16_t> backend_port_candidates{7860, 7861, 7862, 7863};
    platform::Pacing pacing;
    // The clock of the early-close guard and of the health watcher's pace;
    // empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Where the engine's release archive comes from.
    std::vector<DownloadSource> download_sources;
    // A CA bundle trusted in place of the system's (empty: the system's).
    std::string download_ca_file;
    // Where the sidecar "backend" is looked for (empty: beside the executable).
    std::string sidecar_dir;
    // The memory figure in bytes (empty: measured).
    std::optional<double> memory_bytes;
    // The bounds of every request to the backend: one that takes the
    // connection and never answers must not hold a watcher or the main thread.
    std::chrono::milliseconds backend_connect_timeout{5'000};
    std::chrono::milliseconds backend_total_timeout{10'000};
    // The whole of Pennaro's model-list request; a slower list is passed over.
    std::chrono::milliseconds model_list_timeout{5'000};
    UnpackRoom unpack_room;
};

// The product's real settings.
RunSettings product_settings(const Product& product);

// What every copy of one run shares once the run is made: the program hands
// copies of its run to threads and to its state, and each must see these.
struct RunMarks {
    // The run has begun to close: the one-launcher channel shows its window no
    // more, so a start from now on waits for this one to end.
    std::atomic<bool> closing{false};
    // The log could not be written and standard error has said so.
    std::atomic<bool> log_failure_said{false};
    // The program has armed the close's bound: the first mark_closing starts
    // its watch (launcher/close_watch.hpp).
    std::atomic<bool> close_bound_armed{false};
    // The close's steps in progress, by number, for the close's bound to
    // name; behind their own lock, held only to add, change, remove or copy.
    std::mutex close_steps_lock;
    std::map<std::uint64_t, std::string> close_steps;
    std::uint64_t close_steps_begun = 0;
};

struct ProductRun {
    const Product* product = nullptr;
    AppConfig config;
    RunSettings settings;
    // The working folder at start, absolute: the data folder is taken under it
    // when HOME gives none, and must still resolve from a child started in
    // another folder. Empty: "." as it is.
    std::string start_folder;
    // The data folder cannot be made or written (found at start): the words
    // the user is shown. The run goes on without its files.
    std::optional<std::string> data_folder_problem;
    std::shared_ptr<RunMarks> marks = std::make_shared<RunMarks>();

    std::chrono::steady_clock::time_point now() const {
        return settings.clock ? settings.clock() : std::chrono::steady_clock::now();
    }
};

// Every product's close passes here first (the window's close, the signals,
// an exit request): from now on the run offers its window to no other start,
// and, once the program has armed it, the close's bound runs.
void mark_closing(const ProductRun& run);
bool closing_begun(const ProductRun& run);

// Whether the run's product writes its texts with accents (Chorvin).
inline bool writes_accents(const ProductRun& run) { return run.product && run.product->accents; }

// The product's spelling of a text of the shared code (launcher::spelled).
inline std::string spelled(const ProductRun& run, std::string_view plain, std::string_view accented) {
    return run.product ? spelled(*run.product, plain, accented) : std::string(plain);
}

// Parses the product's embedded configuration; an invalid document ends the
// program with the product's fatal text.
ProductRun make_run(const Product& product, RunSettings settings);
ProductRun make_run(const Product& product);

}  // namespace orv::launcher
