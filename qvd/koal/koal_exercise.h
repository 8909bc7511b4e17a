// Outside bytes through the KOAL receive path: the input is cut into
// datagrams (each preceded by a two-byte length) and handed to the filter
// and koalReceivePacket of a daemon with one service whose inbound
// broadcast session and point-to-point receive entry exist, the sockets
// replaced by a sink. Shared by the fuzz target and its replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::qvd::fuzz {

void exerciseKoalDatagrams(const uint8_t* data, size_t size);

}  // namespace vexa::qvd::fuzz
