#pragma once
// SHA-256 of a downloaded archive and the release's published digest list.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orv::engine {

// Lower-case hex SHA-256 of the file, read in 64 KiB blocks.
Result<std::string> sha256_file(const std::string& path);

// The digest listed for `file_name` in a `sha256sum` style list ("<hex>  <name>",
// "<hex> *<name>", names optionally prefixed "./"); lower-cased. None when the
// list has no well-formed line for the name.
std::optional<std::string> find_listed_sha256(std::string_view list, std::string_view file_name);

}  // namespace orv::engine
