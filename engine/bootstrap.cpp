// Placeholder until engine provisioning lands.
#include "engine/bootstrap.hpp"

namespace orv::engine {

void bootstrap_thread(launcher::App&, std::uint16_t) {}

}  // namespace orv::engine
