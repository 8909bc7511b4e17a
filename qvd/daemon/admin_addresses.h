// The published addresses of the administration server: written by the
// administration services once their servers listen (httpAdminStart),
// read by the host advisories ("httpaddr", "httpport", "hsaddr",
// "hsport") and by router hellos. A port of 0 means that the server does
// not listen on that protocol. Guarded by a lock of its own that is taken
// last, so readers may hold any daemon, service or network lock.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::qvd {

struct AdminAddresses {
  uint32_t httpAddress = 0;  // network order
  uint16_t httpPort = 0;     // network order
  uint32_t httpsAddress = 0;
  uint16_t httpsPort = 0;
  // The host names (at most 63 characters each) and the URLs of the two
  // servers, for the routing code's hellos and the log.
  std::string httpHost, httpsHost;
  std::string httpUrl, httpsUrl;
};

AdminAddresses publishedAdminAddresses();
void publishAdminAddresses(const AdminAddresses& addresses);
// Forgets them (the daemon's clean-up).
void clearAdminAddresses();

}  // namespace vexa::qvd
