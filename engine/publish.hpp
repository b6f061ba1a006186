#pragma once
// The status changes of the engine work. Once shutdown has begun the engine
// work publishes nothing more: shutdown stops the engine, so a pull or a
// download that breaks then must not end in "ready" or in a warning.
#include <functional>

#include "launcher/app.hpp"
#include "launcher/status.hpp"

namespace orv::engine {

// The status change, unless shutdown has begun; false when nothing changed.
inline bool publish_status(launcher::App& app, const std::function<void(launcher::DesktopStatus&)>& change) {
    if (launcher::shutdown_begun(app)) return false;
    launcher::change_status(app, change);
    return true;
}

}  // namespace orv::engine
