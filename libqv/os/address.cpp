// IPv4 addresses and ports in the forms the system's texts use: dotted
// quads, decimal ports, an optional host and a colon before a port, and
// fixed-width hexadecimal; plus name and service resolution. Addresses and
// ports are in network byte order on both sides of every call.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vexa_internal.h"

namespace {

constexpr uint64_t kTooLarge = uint64_t{1} << 40;
constexpr size_t kMaxHostLength = 127;
constexpr size_t kMaxServiceNameLength = 512;

// Reads an unsigned decimal number the way the C library's reader does:
// leading white space and a sign accepted, no digits reading as 0. A value
// that does not fit 32 bits, or a negative one, comes back as kTooLarge, so
// no range check can be fooled by a wrap-around.
uint64_t readUnsigned(const char*& text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint64_t value = 0;
  while (std::isdigit(static_cast<unsigned char>(*text))) {
    if (value < kTooLarge) value = value * 10 + static_cast<uint64_t>(*text - '0');
    ++text;
  }
  if (value > UINT32_MAX || (negative && value != 0)) return kTooLarge;
  return value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to `width` hex digits after leading white space; false when none.
bool readHex(const char* text, int width, uint32_t* value) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  uint32_t result = 0;
  int digits = 0;
  for (; digits < width; ++digits) {
    int digit = hexDigit(text[digits]);
    if (digit < 0) break;
    result = result << 4 | static_cast<uint32_t>(digit);
  }
  if (digits == 0) return false;
  *value = result;
  return true;
}

bool parsePort(const char* text, uint16_t* port, const char* protocol) {
  return _vexa_DecimalStringToPort(text, port) ||
         _vexa_ServiceNameToPort(text, protocol, port);
}

}  // namespace

extern "C" {

int _vexa_DottedStringToIPAddr(const char* text, uint32_t* address) {
  if (text == nullptr || address == nullptr) return 0;
  uint32_t host = 0;
  for (int part = 0; part < 4; ++part) {
    uint64_t value = readUnsigned(text);
    if (value > 255) return 0;
    char expected = part < 3 ? '.' : '\0';
    if (*text != expected) return 0;
    if (part < 3) ++text;
    host = host << 8 | static_cast<uint32_t>(value);
  }
  *address = htonl(host);
  return 1;
}

int _vexa_DecimalStringToPort(const char* text, uint16_t* port) {
  if (text == nullptr || port == nullptr) return 0;
  uint64_t value = readUnsigned(text);
  if (*text != '\0' || value > 65535) return 0;
  *port = htons(static_cast<uint16_t>(value));
  return 1;
}

int _vexa_ParseHostPort(const char* text, uint32_t* address, uint16_t* port,
                        const char* protocol) {
  if (text == nullptr || address == nullptr || port == nullptr) return 0;
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) {
    *address = 0;
    return parsePort(text, port, protocol);
  }
  size_t hostLength = static_cast<size_t>(colon - text);
  if (hostLength > kMaxHostLength) return 0;
  char host[kMaxHostLength + 1];
  std::memcpy(host, text, hostLength);
  host[hostLength] = '\0';
  uint32_t found = 0;
  if (hostLength > 0 && !_vexa_DottedStringToIPAddr(host, &found) &&
      !_vexa_HostNameToIPAddr(host, &found))
    return 0;
  if (!parsePort(colon + 1, port, protocol)) return 0;
  *address = found;
  return 1;
}

uint32_t _vexa_HexStringToIPAddr(const char* text) {
  uint32_t host;
  if (text == nullptr || !readHex(text, 8, &host)) return 0xFFFFFFFFu;
  return htonl(host);
}

int _vexa_HexStringToIPPort(const char* text, uint16_t* port) {
  uint32_t host;
  if (text == nullptr || port == nullptr || !readHex(text, 4, &host)) return 0;
  if (host < 1 || host > 65535) return 0;
  *port = htons(static_cast<uint16_t>(host));
  return 1;
}

char* _vexa_IPAddrToHexString(uint32_t address, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  _vexa_snprintf(buffer, size, "%08X", ntohl(address));
  return buffer;
}

char* _vexa_IPPortToHexString(uint16_t port, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  _vexa_snprintf(buffer, size, "%04X", static_cast<unsigned>(ntohs(port)));
  return buffer;
}

int _vexa_HostNameToIPAddr(const char* name, uint32_t* address) {
  if (name == nullptr || *name == '\0' || address == nullptr) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return 1;
}

int _vexa_IPAddrToHostName(uint32_t address, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = address;
  return getnameinfo(reinterpret_cast<sockaddr*>(&where), sizeof where, buffer,
                     static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD) == 0
             ? 1
             : 0;
}

int _vexa_ServiceNameToPort(const char* service, const char* protocol, uint16_t* port) {
  if (service == nullptr || port == nullptr || *service == '\0') return 0;
  if (std::strlen(service) > kMaxServiceNameLength) return 0;
  servent entry;
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(service, protocol, &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr)
    return 0;
  *port = static_cast<uint16_t>(found->s_port);
  return 1;
}

}  // extern "C"
