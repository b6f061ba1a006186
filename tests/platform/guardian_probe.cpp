// A process that sets up the guardian and starts process groups the way the
// launcher does, for the guardian's tests.
//
//   guardian_probe run <folder> <foreign pgid>
//     Starts the guardian (its pid to <folder>/guardian.pid), then two groups
//     whose leaders fork a worker: <folder>/kept, told to the guardian by the
//     spawn, and <folder>/dropped, which it then tells the guardian it has
//     stopped itself. It also tells the guardian of <foreign pgid> with a
//     leader start time that is not its leader's, as if that pid had been an
//     earlier leader's. Writes <folder>/ready once both workers run, then
//     waits to be killed.
//   guardian_probe exit <folder>
//     Starts the guardian (its pid to <folder>/guardian.pid) and a group that
//     ends by itself, waits for it, and exits: nothing is left to stop.
//   guardian_probe leader <folder>
//     Forks a worker. Leader and worker write their pids (<folder>/leader.pid,
//     <folder>/worker.pid), note a TERM in <folder>/<role>.term and go on:
//     only KILL ends them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/guardian.hpp"
#include "platform/process.hpp"
#include "platform/process_table.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Prepared before the handler can run: it may only make system calls.
std::string term_file;

void note_term(int) {
    int fd = ::open(term_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

[[noreturn]] void be_leader(const fs::path& folder) {
    fs::create_directories(folder);
    const pid_t worker = ::fork();
    const bool is_worker = worker == 0;
    term_file = (folder / (is_worker ? "worker.term" : "leader.term")).string();
    struct sigaction on_term {};
    on_term.sa_handler = note_term;
    ::sigaction(SIGTERM, &on_term, nullptr);
    (void)orv::platform::replace_file((folder / (is_worker ? "worker.pid" : "leader.pid")).string(),
                                       std::to_string(::getpid()));
    for (;;) ::pause();
}

pid_t start_group(const std::string& self, const std::vector<std::string>& args) {
    orv::platform::SpawnOptions o;
    o.argv = {self};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.null_stdio = true;
    o.new_process_group = true;
    auto started = orv::platform::spawn_process(o);
    if (!started) std::exit(3);
    return started->pid;
}

void start_guardian(const fs::path& folder) {
    auto guardian = orv::platform::start_guardian();
    if (!guardian) std::exit(2);
    (void)orv::platform::replace_file((folder / "guardian.pid").string(), std::to_string(guardian.value()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string self = argv[0];
    const std::string mode = argv[1];
    const fs::path folder = argv[2];
    if (mode == "leader") be_leader(folder);

    start_guardian(folder);
    if (mode == "exit") {
        orv::platform::wait_child(start_group("/bin/true", {}));
        return 0;
    }
    if (mode != "run" || argc < 4) return 2;

    start_group(self, {"leader", (folder / "kept").string()});
    const pid_t dropped = start_group(self, {"leader", (folder / "dropped").string()});
    orv::platform::unguard_group(dropped);
    const pid_t foreign = static_cast<pid_t>(std::atoi(argv[3]));
    auto stat = orv::platform::read_proc_stat(foreign);
    if (!stat || !stat->start_ticks) return 4;
    orv::platform::guard_group({foreign, *stat->start_ticks + 1});

    while (!fs::exists(folder / "kept" / "worker.pid") || !fs::exists(folder / "dropped" / "worker.pid"))
        std::this_thread::sleep_for(10ms);
    (void)orv::platform::replace_file((folder / "ready").string(), "1");
    for (;;) ::pause();
}
