// The wire protocol's side of the engine's interface to it
// (wire_services.h): registered by start-up before the daemon runs.
#pragma once

namespace vexa::qvd {

void registerKoalServices();

}  // namespace vexa::qvd
