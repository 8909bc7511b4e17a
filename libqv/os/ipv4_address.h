// An IPv4 socket address from an address and port in network order.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace vexa::os {

inline sockaddr_in ipv4(uint32_t address, uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = address;
  where.sin_port = port;
  return where;
}

}  // namespace vexa::os
