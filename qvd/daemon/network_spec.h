// Service and network specifications: the texts with which a client, the
// daemon manager, the secure store and the routing manager name a UDP
// service and a network ("interface;groups;send").
#pragma once

#include <array>
#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

inline constexpr size_t kMaxGroups = 63;

struct NetworkSpec {
  uint16_t port = 0;  // network order
  bool defaultInterface = false;
  uint32_t interfaceAddress = 0;  // network order, as all addresses here
  uint32_t sendAddress = 0;
  uint32_t groupCount = 0;
  std::array<uint32_t, kMaxGroups> groups{};
};

// Empty or absent: the default service port; a whole decimal 1 to 65535:
// that port; anything else: a UDP service name. 0 or 16.
vexaStatus parseServiceSpec(const char* text, uint16_t* port);
// 0, 16 (service) or 17 (network).
vexaStatus parseNetworkSpec(const char* service, const char* network, NetworkSpec* result);
// Groups separated by "," or blanks, each class D or equal to the current
// send address; at most 63 are read. 0 or 17.
vexaStatus parseMulticastGroups(const char* network, const char* groups, uint32_t* sendAddress,
                                uint32_t* count, uint32_t* addresses);

}  // namespace vexa::qvd
