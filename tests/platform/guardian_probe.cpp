// A process that sets up the guardian and starts process groups the way the
// launcher does, for the guardian's tests.
//
//   guardian_probe run <folder> <foreign pgid>
//     Starts the guardian (its pid to <folder>/guardian.pid), then three
//     groups whose leaders start helpers (mode leader): <folder>/kept, told
//     to the guardian by the spawn; <folder>/dropped, which it then tells the
//     guardian it has stopped itself; <folder>/spared, started to outlive it
//     (never told). It also tells the guardian of <foreign pgid> with a
//     leader start time that is not its leader's, as if that pid had been an
//     earlier leader's. Writes <folder>/ready once every helper runs, then
//     waits to be killed.
//   guardian_probe exit <folder>
//     Starts the guardian (its pid to <folder>/guardian.pid) and a group that
//     ends by itself, waits for it, and exits: nothing is left to stop.
//   guardian_probe leader <folder>
//     Starts, as a backend does: a worker (forked, in its group), an orphan
//     (the last process of a double fork, still in its group, its first
//     parent gone) and a helper in a session of its own (setsid). Each
//     writes its pid to <folder>/<role>.pid, notes a TERM in
//     <folder>/<role>.term and goes on: only KILL ends them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

[[noreturn]] void be(const fs::path& folder, const std::string& role) {
    term_file = (folder / (role + ".term")).string();
    struct sigaction on_term {};
    on_term.sa_handler = note_term;
    ::sigaction(SIGTERM, &on_term, nullptr);
    (void)orv::platform::replace_file((folder / (role + ".pid")).string(), std::to_string(::getpid()));
    for (;;) ::pause();
}

[[noreturn]] void be_leader(const fs::path& folder) {
    fs::create_directories(folder);
    if (::fork() == 0) be(folder, "worker");
    if (::fork() == 0) {
        ::setsid();
        be(folder, "session");
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t self = ::getpid();
        if (::fork() == 0) {
            // Its pid is written once its first parent has gone.
            while (::getppid() == self) std::this_thread::sleep_for(1ms);
            be(folder, "orphan");
        }
        ::_exit(0);
    }
    orv::platform::wait_child(middle);
    be(folder, "leader");
}

pid_t start_group(const std::string& self, const std::vector<std::string>& args, bool end_with_launcher = true) {
    orv::platform::SpawnOptions o;
    o.argv = {self};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.null_stdio = true;
    o.new_process_group = true;
    o.end_with_launcher = end_with_launcher;
    auto started = orv::platform::spawn_process(o);
    if (!started) std::exit(3);
    return started->pid;
}

void start_guardian(const fs::path& folder) {
    orv::platform::GuardianOptions options;
    options.program = GUARDIAN_PROGRAM;
    auto guardian = orv::platform::start_guardian(options);
    if (!guardian) std::exit(2);
    (void)orv::platform::replace_file((folder / "guardian.pid").string(), std::to_string(guardian.value()));
}

void wait_for(const std::vector<fs::path>& files) {
    for (const auto& f : files)
        while (!fs::exists(f)) std::this_thread::sleep_for(10ms);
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
    start_group(self, {"leader", (folder / "spared").string()}, false);
    const pid_t foreign = static_cast<pid_t>(std::atoi(argv[3]));
    auto stat = orv::platform::read_proc_stat(foreign);
    if (!stat || !stat->start_ticks) return 4;
    orv::platform::guard_group({foreign, *stat->start_ticks + 1});

    std::vector<fs::path> pids;
    for (const char* group : {"kept", "dropped", "spared"})
        for (const char* role : {"leader", "worker", "orphan", "session"})
            pids.push_back(folder / group / (std::string(role) + ".pid"));
    wait_for(pids);
    (void)orv::platform::replace_file((folder / "ready").string(), "1");
    for (;;) ::pause();
}
