// The published addresses of the administration server: written by the
// HTTP server when it starts, read by the host advisories and by router
// hellos. A port of 0 means that the server does not listen on that
// protocol. Guarded by a lock of its own that is taken last, so readers
// may hold any daemon, service or network lock.
#pragma once

#include <cstdint>

namespace vexa::qvd {

struct AdminAddresses {
  uint32_t httpAddress = 0;  // network order
  uint16_t httpPort = 0;     // network order
  uint32_t httpsAddress = 0;
  uint16_t httpsPort = 0;
};

AdminAddresses publishedAdminAddresses();
void publishAdminAddresses(const AdminAddresses& addresses);

}  // namespace vexa::qvd
