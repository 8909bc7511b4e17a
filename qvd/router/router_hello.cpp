// The router protocol's way out and in: the hello timer of an instance
// (a tick that re-arms itself with a jittered interval and sends a hello on
// every interface), the hello itself, and the dispatch of a protocol
// message by its kind.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "admin_addresses.h"
#include "options.h"
#include "rman.h"
#include "rman_links.h"
#include "rman_services.h"
#include "router.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

// The hello delay is the configured interval minus 0.5 plus a random value divided by 32768. For
// random values from 0 to 32767 this stays within half a unit either side of the interval: 8192
// adds 0.25, so the timer fires 0.25 early, and 16384 hits the interval exactly.
constexpr double kJitterBelow = 0.5;
constexpr double kRandomRange = 32768.0;
// Must stay one of the two forms routerIsProtocolSubject accepts, since a neighbour link picks
// protocol intake or data forwarding by that check.
constexpr char kProtocolSendSubject[] = "_QV.QVRD.P";

// Null selects the library's generator; setHelloRandomForTest replaces it.
std::atomic<int (*)()> helloRandom{nullptr};

int randomValue() {
  // Loaded once, so the pointer tested is the pointer called even if another thread stores a new
  // one in between.
  int (*random)() = helloRandom.load();
  return random != nullptr ? random() : _vexa_Rand();
}

// Adds the fields of one message, logging each failure with its line; the
// message is sent all the same.
class FieldAdder {
 public:
  explicit FieldAdder(vexaMsg message) : message_(message) {}
  // The caller passes its own __LINE__, so the log points at the field that failed rather than at
  // this helper.
  void check(vexaStatus status, int line) {
    if (status != VEXA_SUCCESS)
      rmanLog("%s:%d: %s.", kRouterUnit, line, vexaStatus_GetText(status));
  }
  void text(const char* name, const char* value, int line) {
    check(vexaMsg_AddStringEx(message_, name, value, 0), line);
  }
  void u32(const char* name, uint32_t value, int line) {
    check(vexaMsg_AddU32Ex(message_, name, value, 0), line);
  }

 private:
  // Borrowed: the adder never destroys the message.
  vexaMsg message_;
};

// A port of 0 means that address is not published, and its host is then left out too. The receiver
// keeps an address only when it could read both host and port.
void addAdminAddresses(FieldAdder& add, vexaMsg hello) {
  const AdminAddresses admin = publishedAdminAddresses();
  if (admin.httpPort != 0) {
    add.text("host", admin.httpHost.c_str(), __LINE__);
    add.check(vexaMsg_AddIPPort16Ex(hello, "port", admin.httpPort, 0), __LINE__);
  }
  if (admin.httpsPort != 0) {
    add.text("hshost", admin.httpsHost.c_str(), __LINE__);
    add.check(vexaMsg_AddIPPort16Ex(hello, "hsport", admin.httpsPort, 0), __LINE__);
  }
}

// Returns a message the caller must destroy, or null when it cannot be created. A field that fails
// to be added is only logged, so a hello may go out incomplete.
vexaMsg buildHello(RouterInstance* instance, RouterInterface* at, bool lan) {
  vexaMsg hello = nullptr;
  if (vexaMsg_Create(&hello) != VEXA_SUCCESS) {
    rmanLog("%s:%d: %s.", kRouterUnit, __LINE__, vexaStatus_GetText(VEXA_MEMORY_ALLOCATION_FAILED));
    return nullptr;
  }
  FieldAdder add(hello);
  add.text("rtype", "hello", __LINE__);
  add.text("name", instance->name, __LINE__);
  // A neighbour that is already up compares this with the value it holds and disconnects the link
  // when they differ.
  add.u32("inst", at->incarnation, __LINE__);
  add.u32("vmaj", kProtocolVersionMajor, __LINE__);
  add.u32("vmin", kProtocolVersionMinor, __LINE__);
  add.u32("vupd", kProtocolVersionUpdate, __LINE__);
  add.u32("zcpr", at->compression != 0 ? 1 : 0, __LINE__);
  addAdminAddresses(add, hello);
  if (lan) {
    add.u32("prio", instance->lanPriority, __LINE__);
    if (at->designatedRouter != nullptr)
      add.text("dr", at->designatedRouter->lanSourceName, __LINE__);
    add.text("lname", at->sourceName != nullptr ? at->sourceName : "", __LINE__);
    // A receiver that finds its own address here treats the sender as a co-located router on the
    // same service.
    add.check(vexaMsg_AddIPAddr32Ex(hello, "sid", at->lanAddress, 0), __LINE__);
  }
  double now = 0;
  _vexa_GetCurrentTimeAsDouble(&now);
  // Running time rather than a clock reading. Of two co-located routers the younger leaves: one
  // that has run for 200 and reads 500 here takes its local network out of service.
  add.check(vexaMsg_AddF64Ex(hello, "up", now - rmanStartTime(), 0), __LINE__);
  add.check(vexaMsg_SetSendSubject(hello, kProtocolSendSubject), __LINE__);
  return hello;
}

void traceHello(RouterInstance* instance, RouterInterface* at, bool lan) {
  if (!rmanTracing(kDebugRoutingNeighbors)) return;
  const char* name = at->name != nullptr ? at->name : "";
  if (lan)
    rmanLog("sending hello to %s.", name);
  else if (vexaIpq* link = instance->links[at->index])
    rmanLog("sending hello to %s on ipq %p.", name, static_cast<void*>(link));
  else
    rmanLog("hello will cause connection request for %s.", name);
}

}  // namespace

void setHelloRandomForTest(int (*random)()) { helloRandom.store(random); }

void routerHelloTick(void*) {
  RouterInstance* instance = rmanCurrentInstance();
  // Re-armed before any hello is sent, with a fresh random value on each tick.
  timerglueReset(instance->helloTimer,
                 rmanHelloInterval() - kJitterBelow + randomValue() / kRandomRange);
  // Interfaces count from 1 up to and including interfaceCount; routerSendHello refuses index 0.
  for (int32_t i = 1; i <= instance->interfaceCount; ++i)
    if (isLocalNetwork(instance, i) || instance->interfaces[i]->isNeighbor) routerSendHello(i);
  rmanCloseSilentLinks();
}

// Does not require the interface to be up: a neighbour without a link still gets its hello, which
// per the trace text prompts a connection request. routerSendToInterface, by contrast, drops
// messages unless the state is up.
void routerSendHello(int32_t index) {
  RouterInstance* instance = rmanCurrentInstance();
  RouterInterface* at = interfaceAt(instance, index);
  if (at == nullptr || index == 0 || instance->outOfService) return;
  if (rmanBorderMode() && borderServices().skipHello(at)) return;
  const bool lan = isLocalNetwork(instance, index);
  if (lan && at->outOfService) return;
  vexaMsg hello = buildHello(instance, at, lan);
  if (hello == nullptr) return;
  traceHello(instance, at, lan);
  if (lan) routerAddImporterLists(at, hello);
  rmanSend(index, false, true, hello);
  vexaMsg_Destroy(hello);
}

// Tells each listed router how this one ranks it: "bi" holds the better ones, "wi" the rest. A
// receiver looks for its own address and derives 1 from "bi", 0 from "wi" and 2 when in neither.
void routerAddImporterLists(RouterInterface* lan, vexaMsg message) {
  std::vector<uint32_t> better, worse;
  for (int32_t r = 0; r < lan->lanRouterCount; ++r) {
    const LanRouter* router = lan->lanRouters[r];
    // Empty slots, dead routers and this router's own entry are left out.
    if (router == nullptr || router->dead || router->address == lan->lanAddress) continue;
    (router->isBetter ? better : worse).push_back(ntohl(router->address));
  }
  FieldAdder add(message);
  if (!better.empty())
    add.check(vexaMsg_AddU32ArrayEx(message, "bi", better.data(),
                                    static_cast<uint32_t>(better.size()), 0),
              __LINE__);
  if (!worse.empty())
    add.check(
        vexaMsg_AddU32ArrayEx(message, "wi", worse.data(), static_cast<uint32_t>(worse.size()), 0),
        __LINE__);
}

bool routerAddressInList(const uint32_t* addresses, uint32_t count, uint32_t address) {
  const uint32_t wanted = ntohl(address);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t listed;  // the array may sit unaligned in the received buffer
    std::memcpy(&listed, addresses + i, sizeof listed);
    if (listed == wanted) return true;
  }
  return false;
}

void routerSendToInterface(int32_t index, vexaMsg message) {
  RouterInterface* at = interfaceAt(rmanCurrentInstance(), index);
  if (at != nullptr && index > 0 && at->state == kInterfaceUp)
    rmanSend(index, false, true, message);
}

void routerDispatchMessage(int32_t index, const char* rtype, vexaMsg message) {
  using Handler = void (*)(int32_t, vexaMsg);
  struct Kind {
    const char* rtype;
    Handler handler;
  };
  // Subscribe and cancel kinds share one handler and differ only in the flag. The lambdas must
  // stay captureless to convert to the plain function pointer.
  static constexpr Kind kKinds[] = {
      {"hello", routerOnHello},
      {"links", routerOnLinks},
      {"rsub", [](int32_t i, vexaMsg m) { routerOnNeighborInterest(i, m, true); }},
      {"rcan", [](int32_t i, vexaMsg m) { routerOnNeighborInterest(i, m, false); }},
      {"lsub", [](int32_t i, vexaMsg m) { routerOnLanInterest(i, m, true); }},
      {"lcan", [](int32_t i, vexaMsg m) { routerOnLanInterest(i, m, false); }},
      {"psrc", routerOnPotentialSources},
      {"tlst", routerOnSubjectList},
      {"sreq", routerOnSubscriptionRequest},
  };
  if (rtype == nullptr) return;
  for (const Kind& kind : kKinds)
    if (std::strcmp(rtype, kind.rtype) == 0) return kind.handler(index, message);
  // Reached only when no exact kind matched, so a table entry would win over this prefix. A
  // missing or unknown kind is dropped silently.
  if (std::strncmp(rtype, "f_", 2) == 0) routerOnFlood(index, message);
}

// Accepts exactly "_QVRD.P" or "_QV.QVRD.P", with elements numbered from 1. The count is checked
// as well, so a longer subject that merely starts this way is not taken for protocol.
bool routerIsProtocolSubject(const void* subject) {
  const uint32_t elements = _vexaSubject_ElementCount(subject);
  auto is = [subject](int32_t n, const char* text) {
    const char* element = _vexaSubject_GetToken(subject, n);
    return element != nullptr && std::strcmp(element, text) == 0;
  };
  if (elements == 2) return is(1, "_QVRD") && is(2, "P");
  return elements == 3 && is(1, "_QV") && is(2, "QVRD") && is(3, "P");
}

}  // namespace vexa::qvd
