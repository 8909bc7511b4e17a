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

// The connect (_vexaLink_ConnectDaemon) and the opening of the link
// (_vexaLink_Open) are declared in vexa/transport.h.

}  // namespace vexa::transport::link
