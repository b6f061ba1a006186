#pragma once
// Whether anything answers on the engine's fixed port: tests that use the
// port start once nothing does.
#include "platform/http.hpp"

namespace orv::test {

inline bool engine_port_quiet() {
    platform::HttpOptions o;
    o.total_timeout_ms = 1000;
    return !platform::http_get("http://127.0.0.1:11434/api/tags", o).ok();
}

}  // namespace orv::test
