// The host status's side of the engine's interface to it
// (host_services.h): registered by start-up before the daemon runs.
#pragma once

namespace vexa::qvd {

void registerHostServices();

}  // namespace vexa::qvd
