// The links of the client sessions. A finished hand-shake hands its framed
// stream here with the index of the IO thread it runs on; the daemon holds
// the link until it closes or the daemon stops.
#pragma once

#include <cstddef>

#include "vexa_internal.h"

namespace vexa::qvd {

void acceptClient(vexaIpq* link, int ioThread);
// Closes every client link; runs once the IO threads have stopped.
void closeAllClients();
size_t clientCount();

}  // namespace vexa::qvd
