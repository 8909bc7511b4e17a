// The HTTP interface's life cycle: its listening sockets (plain HTTP and
// HTTPS through the TLS filter of the HTTPS role), its queue "HTTP" and
// the dispatcher thread that serves it, the page subjects and listeners,
// and the addresses and host names it shows in its URLs.
//
// A listening socket bound to any address shows the host's local address:
// the host name's address, or, when that is a loopback address (as a
// host name mapped to 127.0.1.1 is), the first interface that is up and
// not a loopback one, so that URLs handed to other hosts reach this one.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http_internal.h"

namespace qvhttp {
namespace {

// Builds an HTTP interface, publishes it under an object id and answers questions about it.
// qvhttp_Create parses the specifications, allocates the Interface and lets build open the sockets
// on its queue; their callbacks are served once qvhttp_Start has added the dispatcher. The
// accessors find the interface by id and hold a reference while they read, so qvhttp_Destroy can
// take the id away at any moment and freeInterface runs when the last reference is gone. Addresses
// and ports in the Interface stay in network order and are converted where they are tested or
// printed.
constexpr uint32_t kLoopback = 0x7F000001u;  // host order
constexpr int32_t kInitialConnections = 4;
constexpr size_t kOwnNameSize = 65;

bool isLoopback(uint32_t address) { return (ntohl(address) >> 24) == 127; }

// Returns network order, or 0 when the list cannot be read or holds no usable IPv4 interface;
// localAddress then keeps the loopback address.
uint32_t firstInterfaceAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint32_t found = 0;
  for (ifaddrs* item = list; item != nullptr && found == 0; item = item->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test has to come before the
    // family is read.
    if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
    if ((item->ifa_flags & IFF_UP) == 0 || (item->ifa_flags & IFF_LOOPBACK) != 0) continue;
    uint32_t address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr;
    // The address is tested as well as the flag; a loopback one leaves found at 0 and the search
    // goes on.
    if (!isLoopback(address)) found = address;
  }
  freeifaddrs(list);
  return found;
}

uint32_t localAddress() {
  char name[kOwnNameSize];
  uint32_t address = 0;
  if (!_vexa_GetHostName(name, sizeof name) || !_vexa_HostNameToIPAddr(name, &address))
    return htonl(kLoopback);
  if (isLoopback(address)) {
    if (uint32_t other = firstInterfaceAddress(); other != 0) return other;
  }
  return address;
}

// The address's name, or its dotted text when it has none that fits.
void hostNameOf(uint32_t address, char* name) {
  if (_vexa_IPAddrToHostName(address, name, kHostNameSize) && std::strlen(name) < kHostNameSize)
    return;
  _vexa_IPAddrToString(ntohl(address), name, kHostNameSize);
}

// One parsed specification. An address of 0 can mean an absent specification or one that left the
// address open, and given tells the two apart.
struct Endpoint {
  bool given = false;
  uint32_t address = 0;  // network order; 0: any
  uint16_t port = 0;
};

// A missing specification is no error here and leaves given false; parseSpecs refuses the case
// where both are missing.
bool parseSpec(const char* spec, Endpoint& endpoint) {
  if (spec == nullptr) return true;
  endpoint.given = true;
  return _vexa_ParseHostPort(spec, &endpoint.address, &endpoint.port, "tcp") != 0;
}

// Both specifications; the HTTPS address defaults to the HTTP one. 3 when
// both are missing or one does not parse.
vexaStatus parseSpecs(const char* httpSpec, const char* httpsSpec, Endpoint& http,
                      Endpoint& https) {
  if (httpSpec == nullptr && httpsSpec == nullptr) return VEXA_INVALID_ARGUMENT;
  if (!parseSpec(httpSpec, http) || !parseSpec(httpsSpec, https)) return VEXA_INVALID_ARGUMENT;
  if (https.address == 0) https.address = http.address;
  return VEXA_SUCCESS;
}

// The address a socket bound to the endpoint shows.
uint32_t shownAddress(const Endpoint& endpoint, uint32_t local) {
  return endpoint.address != 0 ? endpoint.address : local;
}

// On a failure after creation the socket stays in *socket, where freeInterface finds and destroys
// it, so nothing is cleaned up here.
vexaStatus openListener(Interface* owner, int32_t filter, const Endpoint& endpoint, int32_t retry,
                        vexaTcpSocket** socket, uint16_t* port) {
  if (_vexaTcpSocket_CreateServer(socket, filter, owner->queue, 0) != VEXA_TCP_OK) {
    *socket = nullptr;
    return VEXA_SOCKET_LIMIT;
  }
  if (_vexaTcpSocket_Bind(*socket, endpoint.address, endpoint.port, retry) != VEXA_TCP_OK)
    return VEXA_NOT_PERMITTED;
  // The port is read back after the bind, since the system may have chosen it. The read handler
  // comes last, so onAccept is set only on a socket that listens.
  if (_vexaTcpSocket_Listen(*socket) != VEXA_TCP_OK) return VEXA_OS_ERROR;
  *port = _vexaTcpSocket_GetBoundPort(*socket);
  return _vexaTcpSocket_SetReadHandler(*socket, onAccept, owner);
}

// Also runs for an interface that build left half done: calloc has zeroed the fields, so a queue
// or dispatcher that was not created is 0 and is skipped. The order matters: the dispatcher ends
// first, then the sockets and connections go, then the queue they run on, and the connection array
// outlives closeAllConnections.
void freeInterface(void* object) {
  auto* owner = static_cast<Interface*>(object);
  // No callback of the interface runs once its dispatcher has ended.
  if (owner->dispatcher != 0) vexaDispatcher_Destroy(owner->dispatcher);
  _vexaTcpSocket_Destroy(owner->httpSocket);
  _vexaTcpSocket_Destroy(owner->httpsSocket);
  closeAllConnections(owner);
  if (owner->queue != 0) vexaQueue_DestroyEx(owner->queue, nullptr, nullptr);
  _vexaDpa_Destroy(owner->connections);
  std::free(owner);
}

// Fills the zeroed interface step by step and returns at the first failure without undoing
// anything; qvhttp_Create then releases the object and freeInterface takes down what exists.
vexaStatus build(Interface* owner, const Endpoint& http, const Endpoint& https, int32_t retry) {
  owner->connections = _vexaDpa_Create(kInitialConnections);
  if (owner->connections == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  // The handle is set back to 0 on failure, because freeInterface destroys a queue that is not 0.
  if (vexaQueue_Create(&owner->queue) != VEXA_SUCCESS) {
    owner->queue = 0;
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (vexaQueue_SetName(owner->queue, "HTTP") != VEXA_SUCCESS) return VEXA_MEMORY_ALLOCATION_FAILED;
  // Worked out once, and only when the leading endpoint is bound to any address, since it may need
  // name lookups. Otherwise 0 is harmless: parseSpecs has then given the HTTPS endpoint an address
  // too, and shownAddress does not use local.
  uint32_t local = (http.given ? http : https).address == 0 ? localAddress() : 0;
  if (http.given) {
    if (vexaStatus status = openListener(owner, VEXA_TCP_FILTER_PLAIN, http, retry,
                                         &owner->httpSocket, &owner->httpPort);
        status != VEXA_SUCCESS)
      return status;
    owner->httpAddress = shownAddress(http, local);
    hostNameOf(owner->httpAddress, owner->httpHost);
  }
  if (https.given) {
    if (vexaStatus status =
            openListener(owner, kHttpsFilter, https, retry, &owner->httpsSocket, &owner->httpsPort);
        status != VEXA_SUCCESS)
      return status;
    owner->httpsAddress = shownAddress(https, local);
    // Equal addresses share one name, which saves a second lookup and keeps the host the same in
    // both URLs.
    if (http.given && owner->httpsAddress == owner->httpAddress)
      std::memcpy(owner->httpsHost, owner->httpHost, kHostNameSize);
    else
      hostNameOf(owner->httpsAddress, owner->httpsHost);
  }
  // Both sockets share one pattern, named after the HTTP port when there is one. The doubled
  // percent sign leaves a %s for the page: port 8080 gives "_HTTP.8080.%s".
  uint16_t port = http.given ? owner->httpPort : owner->httpsPort;
  int length = _vexa_snprintf(owner->pattern, kPatternSize, "_HTTP.%u.%%s",
                              static_cast<unsigned>(ntohs(port)));
  owner->patternLength = static_cast<uint32_t>(length);
  return VEXA_SUCCESS;
}

// The interface with a reference for the caller, or none.
Interface* lookup(vexaObjectId id) {
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_HTTP_INTERFACE, &object, 0, 0) != VEXA_SUCCESS)
    return nullptr;
  return static_cast<Interface*>(object);
}

void release(Interface* owner) { _vexaObjectId_ReleaseEx(owner, 0); }

// Runs `read` on the interface under a reference: 3 for an unknown id.
template <typename Read>
vexaStatus withInterface(vexaObjectId id, Read read) {
  // The reference keeps the interface alive while read runs, even if qvhttp_Destroy removes the id
  // meanwhile. read must not throw, as the release below is a plain call.
  Interface* owner = lookup(id);
  if (owner == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaStatus status = read(*owner);
  release(owner);
  return status;
}

vexaStatus copyName(const char* name, char* buffer, uint32_t size) {
  if (buffer == nullptr) return VEXA_INVALID_ARGUMENT;
  size_t length = std::strlen(name);
  // size counts the NUL, so "web1" needs 5 bytes; nothing is written when the name does not fit.
  if (size < length + 1) return VEXA_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, name, length + 1);
  return VEXA_SUCCESS;
}

vexaStatus formatUrl(const char* scheme, const char* host, uint16_t port, char* buffer,
                     uint32_t size) {
  if (buffer == nullptr) return VEXA_INVALID_ARGUMENT;
  // The scheme's "://", ':', five digits, '/' and the NUL.
  if (size < std::strlen(host) + std::strlen(scheme) + 11) return VEXA_INSUFFICIENT_BUFFER;
  _vexa_snprintf(buffer, size, "%s://%s:%u/", scheme, host, static_cast<unsigned>(ntohs(port)));
  return VEXA_SUCCESS;
}

}  // namespace

// The status is dropped, so an unknown id gives 0, the same as an interface without connections.
uint32_t openConnectionCount(vexaObjectId id) {
  uint32_t count = 0;
  withInterface(id, [&](Interface& owner) -> vexaStatus {
    // The load is atomic because the caller's thread need not be the dispatcher's.
    count = std::atomic_ref<uint32_t>(owner.openCount).load();
    return VEXA_SUCCESS;
  });
  return count;
}

uint64_t receivedByteCount(vexaObjectId id) {
  uint64_t count = 0;
  withInterface(id, [&](Interface& owner) -> vexaStatus {
    // Without an atomic load, a 32-bit platform could read half of an update to this 64-bit
    // counter.
    count = std::atomic_ref<uint64_t>(owner.receivedBytes).load();
    return VEXA_SUCCESS;
  });
  return count;
}

}  // namespace qvhttp

using namespace qvhttp;

extern "C" {

vexaStatus qvhttp_Create(vexaObjectId* id, const char* httpSpec, const char* httpsSpec,
                         int32_t retryOnAnyPort) {
  if (id == nullptr) return VEXA_INVALID_ARGUMENT;
  Endpoint http, https;
  if (vexaStatus status = parseSpecs(httpSpec, httpsSpec, http, https); status != VEXA_SUCCESS)
    return status;
  auto* owner = static_cast<Interface*>(std::calloc(1, sizeof(Interface)));
  if (owner == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  // Once this succeeds the object owns the memory and freeInterface frees it; std::free is right
  // only when this very call fails.
  if (_vexaObjectId_CreateInBuffer(owner, sizeof *owner, VEXA_OBJECT_HTTP_INTERFACE,
                                   freeInterface) != VEXA_SUCCESS) {
    std::free(owner);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  vexaStatus status = build(owner, http, https, retryOnAnyPort);
  // The id is handed out last, so no other thread can look up an interface that is still being
  // built.
  if (status == VEXA_SUCCESS && _vexaObjectId_Set(owner, id) != VEXA_SUCCESS)
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  if (status != VEXA_SUCCESS) _vexaObjectId_ReleaseEx(owner, 0);
  return status;
}

// The lookup's fourth argument is 1 here and so is the second one of the release; elsewhere in
// this file both are 0, so change them together.
vexaStatus qvhttp_Start(vexaObjectId id) {
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_HTTP_INTERFACE, &object, 1, 0) != VEXA_SUCCESS)
    return VEXA_INVALID_ARGUMENT;
  auto* owner = static_cast<Interface*>(object);
  vexaStatus status = VEXA_ALREADY_EXISTS;
  if (owner->dispatcher == 0) {
    status = vexaDispatcher_CreateEx(&owner->dispatcher, owner->queue, -1);
    // A failed start leaves 0, so that qvhttp_Start can be tried again and freeInterface does not
    // destroy a dispatcher that was not created.
    if (status != VEXA_SUCCESS) owner->dispatcher = 0;
  }
  if (status == VEXA_SUCCESS) vexaDispatcher_SetName(owner->dispatcher, "HTTP");
  _vexaObjectId_ReleaseEx(owner, 1);
  return status;
}

// The last lookup argument is 1 here, which takes the id away, so later calls with it fail. The
// reference is dropped at once; a call still inside withInterface keeps the interface until its
// own release.
vexaStatus qvhttp_Destroy(vexaObjectId id) {
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_HTTP_INTERFACE, &object, 0, 1) != VEXA_SUCCESS)
    return VEXA_INVALID_ARGUMENT;
  _vexaObjectId_ReleaseEx(object, 0);
  return VEXA_SUCCESS;
}

vexaStatus qvhttp_CreatePageListener(vexaObjectId id, vexaEvent* listener, vexaQueue queue,
                                     vexaEventCallback callback, const char* page,
                                     const void* closure) {
  if (page == nullptr) return VEXA_INVALID_ARGUMENT;
  Interface* owner = lookup(id);
  if (owner == nullptr) return VEXA_NOT_FOUND;
  char subject[VEXA_SUBJECT_BUFFER_SIZE];
  // snprintf returns the length the full subject would have, so the test below also catches one
  // cut off by the buffer. The subject is a copy, which lets the reference go before the listener
  // is created.
  int length = std::snprintf(subject, sizeof subject, owner->pattern, page);
  release(owner);
  if (length < 0 || length > VEXA_SUBJECT_MAX_LENGTH) return VEXA_INSUFFICIENT_BUFFER;
  return vexaEvent_CreateListener(listener, queue, callback, VEXA_PROCESS_TRANSPORT, subject,
                                  closure);
}

vexaStatus qvhttp_GetHttpAddress(vexaObjectId id, uint32_t* address) {
  if (address == nullptr) return VEXA_INVALID_ARGUMENT;
  return withInterface(id, [&](Interface& owner) -> vexaStatus {
    // A missing socket, not a zero address, marks a scheme that was not configured; the caller's
    // variable is then left as it was.
    if (owner.httpSocket == nullptr) return VEXA_NOT_FOUND;
    *address = owner.httpAddress;
    return VEXA_SUCCESS;
  });
}

vexaStatus qvhttp_GetHttpPort(vexaObjectId id, uint16_t* port) {
  if (port == nullptr) return VEXA_INVALID_ARGUMENT;
  return withInterface(id, [&](Interface& owner) -> vexaStatus {
    if (owner.httpSocket == nullptr) return VEXA_NOT_FOUND;
    *port = owner.httpPort;
    return VEXA_SUCCESS;
  });
}

vexaStatus qvhttp_GetHttpHostName(vexaObjectId id, char* buffer, uint32_t size) {
  return withInterface(id, [&](Interface& owner) -> vexaStatus {
    // Tested before the buffer, so an interface without HTTP gives VEXA_NOT_FOUND even for a null
    // buffer.
    if (owner.httpSocket == nullptr) return VEXA_NOT_FOUND;
    return copyName(owner.httpHost, buffer, size);
  });
}

vexaStatus qvhttp_GetHttpsAddress(vexaObjectId id, uint32_t* address) {
  if (address == nullptr) return VEXA_INVALID_ARGUMENT;
  return withInterface(id, [&](Interface& owner) -> vexaStatus {
    if (owner.httpsSocket == nullptr) return VEXA_NOT_FOUND;
    *address = owner.httpsAddress;
    return VEXA_SUCCESS;
  });
}

vexaStatus qvhttp_GetHttpsPort(vexaObjectId id, uint16_t* port) {
  if (port == nullptr) return VEXA_INVALID_ARGUMENT;
  return withInterface(id, [&](Interface& owner) -> vexaStatus {
    if (owner.httpsSocket == nullptr) return VEXA_NOT_FOUND;
    *port = owner.httpsPort;
    return VEXA_SUCCESS;
  });
}

vexaStatus qvhttp_GetHttpsHostName(vexaObjectId id, char* buffer, uint32_t size) {
  return withInterface(id, [&](Interface& owner) -> vexaStatus {
    if (owner.httpsSocket == nullptr) return VEXA_NOT_FOUND;
    return copyName(owner.httpsHost, buffer, size);
  });
}

vexaStatus qvhttp_GetHttpUrl(vexaObjectId id, char* buffer, uint32_t size) {
  return withInterface(id, [&](Interface& owner) -> vexaStatus {
    if (owner.httpSocket == nullptr) return VEXA_NOT_FOUND;
    return formatUrl("http", owner.httpHost, owner.httpPort, buffer, size);
  });
}

vexaStatus qvhttp_GetHttpsUrl(vexaObjectId id, char* buffer, uint32_t size) {
  return withInterface(id, [&](Interface& owner) -> vexaStatus {
    if (owner.httpsSocket == nullptr) return VEXA_NOT_FOUND;
    return formatUrl("https", owner.httpsHost, owner.httpsPort, buffer, size);
  });
}

// Follows the same address and name steps as build, so the results agree with what the interface
// would show. The HTTP name stays written if the HTTPS copy then fails, and a buffer is needed
// only for a specification that is given.
vexaStatus qvhttp_ResolveHostNames(const char* httpSpec, char* httpHost, uint32_t httpSize,
                                   const char* httpsSpec, char* httpsHost, uint32_t httpsSize) {
  Endpoint http, https;
  if (vexaStatus status = parseSpecs(httpSpec, httpsSpec, http, https); status != VEXA_SUCCESS)
    return status;
  uint32_t local = (http.given ? http : https).address == 0 ? localAddress() : 0;
  char httpName[kHostNameSize] = {};
  if (http.given) {
    hostNameOf(shownAddress(http, local), httpName);
    if (vexaStatus status = copyName(httpName, httpHost, httpSize); status != VEXA_SUCCESS)
      return status;
  }
  if (https.given) {
    char httpsName[kHostNameSize];
    if (http.given && shownAddress(https, local) == shownAddress(http, local))
      std::memcpy(httpsName, httpName, kHostNameSize);
    else
      hostNameOf(shownAddress(https, local), httpsName);
    return copyName(httpsName, httpsHost, httpsSize);
  }
  return VEXA_SUCCESS;
}

}  // extern "C"
