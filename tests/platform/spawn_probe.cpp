// Starts a child the way the launcher starts its backend and engine, from a
// worker thread that ends at once, for the tests of how long that child
// lives. Usage: spawn_probe <pid file> [outlive]
// Once the worker thread has ended it writes the child's pid to the pid file,
// then waits to be killed. With "outlive" the child is started to survive it.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool outlive = argc > 2 && std::string(argv[2]) == "outlive";
    pid_t child = -1;
    std::thread([&] {
        orv::platform::SpawnOptions o;
        o.argv = {"sleep", "600"};
        o.null_stdio = true;
        o.end_with_launcher = !outlive;
        auto started = orv::platform::spawn_process(o);
        if (started) child = started->pid;
    }).join();
    if (child <= 0) return 1;
    orv::platform::replace_file(argv[1], std::to_string(child));
    for (;;) ::pause();
}
