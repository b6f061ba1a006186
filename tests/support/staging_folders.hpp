#pragma once
// The staging folders that the launcher makes in a data folder's "ollama"
// folder for each unpacking (engine/unfinished.hpp), as a test sees them.
#include <filesystem>
#include <set>
#include <string>

#include "engine/unfinished.hpp"

namespace orv::test {

// The names of the staging folders in `ollama` (none when it is missing).
inline std::set<std::string> staging_folders(const std::filesystem::path& ollama) {
    std::set<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(ollama, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(engine::kStagingPrefix))
            out.insert(it->path().filename().string());
    return out;
}

// `text` with the path of every staging folder in `ollama` written "<staging>".
inline std::string with_staging_named(std::string text, const std::filesystem::path& ollama) {
    const std::string prefix = (ollama / engine::kStagingPrefix).string();
    // A staging folder's name ends in six characters of its own.
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at))
        text.replace(at, prefix.size() + 6, "<staging>");
    return text;
}

}  // namespace orv::test
