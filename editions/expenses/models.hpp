#pragma once
// Making one model available on the run's engine: asked for first, pulled
// only when the engine does not list it.
#include <cstdint>
#include <string>

#include "launcher/app.hpp"

namespace orv::expenses {

// Whether an /api/tags body names `model`: `"name":"<model>"` or
// `"name": "<model>"`, exactly.
bool tags_list_model(const std::string& body, const std::string& model);

// True when the engine lists the model (within 5 s) or a pull of it (connect
// 30 s, six hours in all) reported success; every pull line is logged and
// published as "downloading". Never retries.
bool ensure_model(launcher::App& app, std::uint16_t engine_port, const std::string& model);

}  // namespace orv::expenses
