// Pennaro's in-process unpacking in a program of its own, ended by SIGKILL
// the moment it reports its 8th entry: what a crash or a closed window in
// the middle of "Extrayendo Ollama..." leaves in the data folder.
// Usage: unpack_probe <archive> <destination>
#include <csignal>
#include <cstdio>
#include <string>

#include "editions/expenses/unpack.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    auto unpacked = orv::expenses::extract_ollama_archive(argv[1], argv[2], [](int, const std::string& message) {
        if (message == "Extrayendo Ollama (8 archivos)...") std::raise(SIGKILL);
    });
    if (!unpacked) std::fprintf(stderr, "%s\n", unpacked.error().c_str());
    return unpacked ? 0 : 1;
}
