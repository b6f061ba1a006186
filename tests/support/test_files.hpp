#pragma once
// Whole-file reads for test assertions (empty when the file is missing).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace orv::test {

inline std::string read_file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace orv::test
