// An application transport on a test host: created on a thread that has
// entered the host's namespace and connected over TCP to the daemon that
// listens on the host at `daemonPort`.
#pragma once

#include <cstdint>
#include <string>

#include "support/test_hosts.h"
#include "vexa.h"

namespace vexa::test {

// The transport, or 0; `status` (when given) gets the status of the
// creation, and is left as it is when the host could not be entered.
inline vexaTransport connectOnHost(const TestHosts& hosts, int host, const char* service,
                                   const std::string& network, uint16_t daemonPort,
                                   vexaStatus* status = nullptr) {
  vexaTransport made = 0;
  hosts.within(host, [&] {
    vexaStatus created = vexaTransport_Create(&made, service, network.c_str(),
                                              ("tcp:" + std::to_string(daemonPort)).c_str());
    if (status != nullptr) *status = created;
  });
  return made;
}

}  // namespace vexa::test
