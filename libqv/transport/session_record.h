// The session of a network transport with its daemon: the parsed
// specifications, what the daemon told it in the init reply, the settings
// it repeats at every init, and the daemon link. The session lock guards
// the link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport_record.h"

struct vexaIpq;

namespace vexa::library {
struct InternalLink;
}

namespace vexa::transport {

inline constexpr const char* kDefaultDaemon = "7500";
inline constexpr size_t kMaxSessionName = 64;
inline constexpr size_t kMaxServiceText = 255;
inline constexpr int32_t kFilterPlain = 0;
inline constexpr int32_t kFilterTlsClient = 3;
inline constexpr double kHandshakeSeconds = 30.0;

// The daemon's version from its init reply, for the version gates.
struct DaemonVersion {
  uint32_t major = 0, minor = 0, update = 0;
  bool atLeast(uint32_t a, uint32_t b, uint32_t c) const {
    if (major != a) return major > a;
    if (minor != b) return minor > b;
    return update >= c;
  }
};

}  // namespace vexa::transport

struct TransportSession {
  vexaTransportRecord* owner = nullptr;
  vexaMutex lock{};
  // From the init reply.
  uint32_t daemonInterface = 0;  // "ipaddr", network order
  uint16_t servicePort = 0;      // "ipport", network order
  vexa::transport::DaemonVersion version;
  uint16_t cid = 0;  // "cid", network order; 0 when absent
  bool zph = false;
  std::string gob;
  std::string sessionName;  // empty until the first init reply
  // From the daemon specification.
  uint32_t daemonAddress = 0;  // network order, 0 when no host was named
  uint16_t daemonPort = 0;     // network order
  std::string daemonSpec;      // as given, prefix included
  int32_t filterType = vexa::transport::kFilterPlain;
  bool autoStart = true;
  // Sent in the init message.
  std::string userName, description, http;
  bool hasDescription = false, hasHttp = false;
  // The copy of the description that vexaTransport_GetDescription hands
  // out, made by that call under the transport lock and replaced by a later
  // call only once the description changed.
  std::unique_ptr<char[]> shownDescription;
  std::string serviceText;  // as given: service, then ":" and a direct-channel port
  std::string service;      // up to its first ':'
  std::string network;
  int32_t processId = 0;
  uint32_t ownAddress = 0;  // network order, 0 when the host name did not resolve
  bool echo = true;
  bool hide = false;
  double reliability = -1;  // seconds; -1 when never requested
  bool keepAlive = true;
  double created = 0;   // seconds since the epoch
  uint32_t serial = 0;  // identifies the session within the process
  // The link: a TCP link to the daemon, or, for a transport made inside
  // the daemon's own process, the meeting point with its internal session
  // (no socket).
  vexaIpq* link = nullptr;
  bool internal = false;
  vexa::library::InternalLink* internalLink = nullptr;
  vexaEvent reconnectTimer = 0;
  bool firstConnectDone = false;
  // While the session is opened on a new TCP link: that link (not yet the
  // session's, so that no other send reaches it before the inits) and the
  // end of its init exchange, on the library clock.
  vexaIpq* opening = nullptr;
  double initDeadline = 0;
};
