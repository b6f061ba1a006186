// A process that sets up the guardian and starts processes the way the
// launcher does, for the guardian's tests.
//
//   guardian_probe run <folder> <foreign pgid>
//     Starts the guardian (its pid to <folder>/guardian.pid), then two groups
//     whose leaders fork a worker: <folder>/kept, told to the guardian by the
//     spawn, and <folder>/dropped, which it then tells the guardian it has
//     stopped itself. It also tells the guardian of <foreign pgid> with a
//     leader start time that is not its leader's, as if that pid had been an
//     earlier leader's. Writes <folder>/ready once both groups run and the
//     guardian has learnt them, then waits to be killed.
//   guardian_probe tree <folder>
//     Becomes the subreaper of its tree as the launcher does, starts the
//     guardian, a child that starts helpers (<folder>/helpers, see below)
//     and a leader that must outlive it (<folder>/spared). Writes
//     <folder>/ready once the guardian has learnt them all, then waits to be
//     killed.
//   guardian_probe reap <folder>
//     Becomes the subreaper, starts a child that leaves an orphan which ends
//     at once, and writes <folder>/reaped with what the reaper did: the
//     orphan reaped ("orphan reaped"), the child still there for its own
//     wait ("child waited").
//   guardian_probe exit <folder>
//     Starts the guardian (its pid to <folder>/guardian.pid) and a group that
//     ends by itself, waits for it, and exits: nothing is left to stop.
//   guardian_probe leader <folder>
//     Forks a worker. Leader and worker write their pids (<folder>/leader.pid,
//     <folder>/worker.pid), note a TERM in <folder>/<role>.term and go on:
//     only KILL ends them.
//   guardian_probe helpers <folder>
//     Starts a helper in a session of its own (<folder>/session.pid) and one
//     through a double fork whose middle process ends (<folder>/orphan.pid);
//     each notes a TERM in <folder>/<name>.term and goes on. Then waits.
//   guardian_probe orphan <folder>
//     A double fork whose last process waits for <folder>/go and then ends;
//     its pid to <folder>/orphan.pid.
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

void on_term_note(const fs::path& file) {
    term_file = file.string();
    struct sigaction on_term {};
    on_term.sa_handler = note_term;
    ::sigaction(SIGTERM, &on_term, nullptr);
}

[[noreturn]] void be_leader(const fs::path& folder) {
    fs::create_directories(folder);
    const pid_t worker = ::fork();
    const bool is_worker = worker == 0;
    on_term_note(folder / (is_worker ? "worker.term" : "leader.term"));
    (void)orv::platform::replace_file((folder / (is_worker ? "worker.pid" : "leader.pid")).string(),
                                       std::to_string(::getpid()));
    for (;;) ::pause();
}

[[noreturn]] void be_helper(const fs::path& folder, const char* name) {
    on_term_note(folder / (std::string(name) + ".term"));
    (void)orv::platform::replace_file((folder / (std::string(name) + ".pid")).string(), std::to_string(::getpid()));
    for (;;) ::pause();
}

[[noreturn]] void start_helpers(const fs::path& folder) {
    fs::create_directories(folder);
    if (::fork() == 0) {
        ::setsid();
        be_helper(folder, "session");
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t self = ::getpid();
        if (::fork() == 0) {
            // Its pid is written once it has been adopted.
            while (::getppid() == self) std::this_thread::sleep_for(1ms);
            be_helper(folder, "orphan");
        }
        ::_exit(0);
    }
    orv::platform::wait_child(middle);
    for (;;) ::pause();
}

[[noreturn]] void leave_orphan(const fs::path& folder) {
    fs::create_directories(folder);
    const pid_t middle = ::fork();
    if (middle == 0) {
        if (::fork() == 0) {
            (void)orv::platform::replace_file((folder / "orphan.pid").string(), std::to_string(::getpid()));
            while (!fs::exists(folder / "go")) std::this_thread::sleep_for(10ms);
            ::_exit(0);
        }
        ::_exit(0);
    }
    orv::platform::wait_child(middle);
    ::_exit(0);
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
    if (mode == "helpers") start_helpers(folder);
    if (mode == "orphan") leave_orphan(folder);

    if (mode == "reap") {
        if (!orv::platform::become_subreaper()) return 5;
        const pid_t child = start_group(self, {"orphan", folder.string()});
        wait_for({folder / "orphan.pid"});
        // The child has ended (not reaped: it is its waiter's), the orphan is
        // adopted by now; once it ends it is a zombie of this process.
        while (!orv::platform::child_ended(child)) std::this_thread::sleep_for(10ms);
        const pid_t orphan = std::atoi(orv::platform::read_regular_file((folder / "orphan.pid").string())->bytes.c_str());
        (void)orv::platform::replace_file((folder / "go").string(), "1");
        for (;;) {
            auto stat = orv::platform::read_proc_stat(orphan);
            if (!stat || stat->parent != ::getpid() || orv::platform::has_ended(*stat)) break;
            std::this_thread::sleep_for(10ms);
        }
        std::string said;
        const int reaped = orv::platform::reap_adopted_children();
        if (reaped == 1 && !orv::platform::read_proc_stat(orphan)) said += "orphan reaped\n";
        if (orv::platform::describe_exit(orv::platform::wait_child(child)) == "exit status: 0") said += "child waited\n";
        (void)orv::platform::replace_file((folder / "reaped").string(), said);
        return 0;
    }

    if (mode == "tree") {
        if (!orv::platform::become_subreaper()) return 5;
        start_guardian(folder);
        start_group(self, {"helpers", (folder / "helpers").string()});
        orv::platform::SpawnOptions o;
        o.argv = {self, "leader", (folder / "spared").string()};
        o.null_stdio = true;
        o.new_process_group = true;
        o.end_with_launcher = false;
        if (!orv::platform::spawn_process(o)) return 3;
        wait_for({folder / "helpers" / "session.pid", folder / "helpers" / "orphan.pid", folder / "spared" / "leader.pid",
                  folder / "spared" / "worker.pid"});
        if (!orv::platform::sync_guardian(60s)) return 6;
        (void)orv::platform::replace_file((folder / "ready").string(), "1");
        for (;;) ::pause();
    }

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

    wait_for({folder / "kept" / "leader.pid", folder / "kept" / "worker.pid", folder / "dropped" / "leader.pid",
              folder / "dropped" / "worker.pid"});
    if (!orv::platform::sync_guardian(60s)) return 6;
    (void)orv::platform::replace_file((folder / "ready").string(), "1");
    for (;;) ::pause();
}
