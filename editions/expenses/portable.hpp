#pragma once
// The portable engine: the release archive downloaded with the system's
// `curl`, checked against the release's published digests, and unpacked into
// the data folder's "ollama" folder.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "launcher/app.hpp"

namespace orv::expenses {

// The file `curl` writes: the archive's path with its last extension replaced
// by "part" (ollama-darwin.tgz -> ollama-darwin.part).
std::string part_path(const std::string& archive_path);

// The argument list of `curl` for one download, program name first.
std::vector<std::string> curl_arguments(const std::string& url, const std::string& part);

// Downloads each of the run's sources in order until one arrives whole and
// matches its published digest, unpacks it, finds the executable and makes it
// executable. The executable's path; none when shutdown stopped the download
// (curl killed, its file deleted, nothing published); or the failure text.
Result<std::optional<std::string>> install_portable_engine(launcher::App& app, const std::string& data_dir);

}  // namespace orv::expenses
