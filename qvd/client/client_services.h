// The client sessions' side of the engine's interface to them
// (session_services.h): registered by start-up before the daemon runs.
#pragma once

namespace vexa::qvd {

void registerClientServices();

}  // namespace vexa::qvd
