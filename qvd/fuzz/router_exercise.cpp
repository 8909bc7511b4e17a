// The router-protocol fuzz target's exercise (see router_exercise.h).
#include "fuzz/router_exercise.h"

#include "build_services.h"
#include "fuzz/daemon_world.h"
#include "rman.h"
#include "rman_config.h"
#include "rman_entry.h"
#include "rman_links.h"
#include "router.h"
#include "vexa_internal.h"

namespace vexa::qvd::fuzz {
namespace {

constexpr char kInstance[] = "fz";
constexpr char kService[] = "7555";
constexpr uint8_t kToLocalNetwork = 1, kAnyName = 2;
// Bits 2 and 3 of the first byte choose a local network's listener.
constexpr int kIntakeShift = 2;
enum class Intake : uint8_t { kProtocol, kData, kInbox, kAdvisory };

bool startRouterWorld() {
  DaemonBuild build = plainDaemonBuild();
  build.routing = routingDaemonServices();
  return startDaemonWorld({"-neighbor-timeout", "13"}, build);
}

struct Target {
  int32_t neighbor = -1;
  int32_t lan = -1;
};

// The instance and its local network live as long as the process (making
// them takes far longer than an input); the neighbour is made anew for
// each input, and the local network too once a co-located router's hello
// took it out of service.
Target target;

bool ensureInstance() {
  static const bool made = rmanAddInstance(kInstance, 0, nullptr, 0) == VEXA_SUCCESS;
  return made;
}

// Runs the call with the instance entered: false when it cannot be.
template <typename Call>
bool entered(Call call) {
  RouterInstance* instance = nullptr;
  if (!rmanEnter(&instance, 0, kInstance, "fuzz", __LINE__)) return false;
  call(instance);
  rmanLeave("fuzz", __LINE__);
  return true;
}

// A local network in service, attached (outside the routing lock, as the
// configuration does) when there is none.
void ensureLocalNetwork() {
  bool needed = false;
  entered([&](RouterInstance* instance) {
    const bool present = target.lan > 0 && isLocalNetwork(instance, target.lan);
    if (present && !instance->interfaces[target.lan]->outOfService) return;
    if (present) routerRemoveLocalNetwork(instance->interfaces[target.lan]);
    target.lan = -1;
    needed = true;
  });
  if (!needed) return;
  LocalNetworkConfig config;
  config.lanName = "lan1";
  config.serviceText = kService;
  LocalNetworkAttachment attachment;
  char error[512] = {};
  if (rmanAttachLocalNetwork(kInstance, config, 0, &attachment, error, sizeof error) !=
      VEXA_SUCCESS)
    return;
  const bool added = entered([&](RouterInstance*) {
    if (routerAddLocalNetwork(config, &attachment, 0, false, &target.lan) != VEXA_SUCCESS)
      target.lan = -1;
  });
  if (!added) routerReleaseAttachment(&attachment, false);
}

void renewNeighbor(RouterInstance* instance, bool anyName) {
  if (target.neighbor > 0 && isNeighbor(instance, target.neighbor))
    routerRemoveNeighbor(instance->interfaces[target.neighbor]);
  NeighborConfig neighbor;
  neighbor.name = "peer";
  neighbor.anyName = anyName;
  neighbor.noSockets = true;
  if (routerAddNeighbor(neighbor, &target.neighbor) != VEXA_SUCCESS) target.neighbor = -1;
}

// False when the instance could not be made or entered.
bool prepare(bool anyName, bool withLocalNetwork) {
  if (!ensureInstance()) return false;
  if (withLocalNetwork) ensureLocalNetwork();
  return entered([&](RouterInstance* instance) { renewNeighbor(instance, anyName); });
}

void toLocalNetwork(Intake intake, int32_t lan, vexaMsg message) {
  switch (intake) {
    case Intake::kProtocol:
      rmanOnProtocolMessage(lan, nullptr, message);
      break;
    case Intake::kData:
      routerOnLanMessage(lan, message, false);
      break;
    case Intake::kInbox:
      routerOnLanInbox(lan, message);
      break;
    case Intake::kAdvisory:
      routerOnLanMessage(lan, message, true);
      break;
  }
}

void deliver(bool onLocalNetwork, Intake intake, vexaMsg message) {
  entered([&](RouterInstance* instance) {
    // As the local network's listeners: nothing once it is out of service.
    if (onLocalNetwork && target.lan > 0 && isLocalNetwork(instance, target.lan) &&
        !instance->interfaces[target.lan]->outOfService)
      toLocalNetwork(intake, target.lan, message);
    else if (!onLocalNetwork && target.neighbor > 0)
      routerOnNeighborMessage(target.neighbor, message, nullptr);
  });
}

}  // namespace

bool exerciseRouterMessages(const uint8_t* data, size_t size) {
  if (!startRouterWorld()) return false;
  if (size == 0) return true;
  const uint8_t head = data[0];
  const auto intake = static_cast<Intake>((head >> kIntakeShift) & 3);
  if (!prepare((head & kAnyName) != 0, (head & kToLocalNetwork) != 0)) return true;
  forEachMessage(data + 1, size - 1, [&](const unsigned char* bytes, size_t length) {
    vexaMsg message = nullptr;
    if (_vexaMsg_CreateFromBytesChecked(&message, bytes, static_cast<uint32_t>(length)) !=
        VEXA_SUCCESS)
      return;
    deliver((head & kToLocalNetwork) != 0, intake, message);
    vexaMsg_Destroy(message);
  });
  return true;
}

}  // namespace vexa::qvd::fuzz
