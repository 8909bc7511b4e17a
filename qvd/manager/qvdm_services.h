// The daemon manager's side of the engine's interface to it
// (manager_services.h): registered by start-up before the daemon runs.
#pragma once

namespace vexa::qvd {

void registerManagerServices();

}  // namespace vexa::qvd
