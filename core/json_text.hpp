#pragma once
// One way to write JSON text: compact, UTF-8 left as it is, and each
// ill-formed UTF-8 sequence replaced by U+FFFD rather than throwing, so text
// taken from other programs (a backend's answer, a path) can never stop a
// status from being published.
#include <string>

#include <nlohmann/json.hpp>

namespace orv {

template <class Json>
std::string compact_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orv
