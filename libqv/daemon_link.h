// The client side of a connection to a daemon: finding the daemon
// (starting one on this host when allowed and nothing answers), the
// greeting each way and the exchange of negotiation blocks that ends in a
// framed message stream.
#pragma once

#include "session_record.h"

struct vexaTcpSocket;

namespace vexa::transport::link {

inline constexpr uint32_t kGreetingVersion = 4;
inline constexpr double kConnectSeconds = 60.0;
inline constexpr double kDaemonStartSeconds = 3.5;
inline constexpr const char* kDaemonProgram = "qvd";

// Connects to the session's daemon and reads its greeting: 21 when no
// daemon answers, 22 for a greeting version other than 3 or 4, or the
// socket layer's status when the socket cannot be made.
vexaStatus connectDaemon(const Session& session, bool autoStart, vexaTcpSocket** socket);

// Connect, greetings and the block exchange: 1 when the exchange fails,
// 2 when the final block is not acceptable.
vexaStatus open(const Session& session, bool autoStart, vexaIpq** link);

}  // namespace vexa::transport::link
