// The border fuzz target's exercise (see border_exercise.h).
#include "fuzz/border_exercise.h"

#include "border_state.h"
#include "border_zones.h"
#include "build_services.h"
#include "fuzz/daemon_world.h"
#include "rman.h"
#include "rman_config.h"
#include "rman_entry.h"
#include "router.h"
#include "ssl_binding.h"
#include "vexa_internal.h"

namespace vexa::qvd::fuzz {
namespace {

constexpr char kBorder[] = "fb";
constexpr char kZoneInstance[] = "f:z1:fb";
constexpr char kService[] = "7556";
constexpr uint8_t kFromLocalNetwork = 1;
constexpr int32_t kRealInterface = 2;

bool startBorderWorld() {
  DaemonBuild build = plainDaemonBuild();
  build.routing = routingDaemonServices();
  // With the zone lines and the border traces, so that their paths run too.
  return startDaemonWorld({"-neighbor-timeout", "13", "-log", "7", "-debug", "1", "8"}, build);
}

// The border router and its network live as long as the process.
bool ensureBorder() {
  static const bool made = [] {
    ssl::loadSslLibraries(nullptr);
    if (rmanAddInstance(kBorder, 1, nullptr, 0) != VEXA_SUCCESS) return false;
    LocalNetworkRequest request;
    request.instance = kBorder;
    request.lanName = "z1";
    request.serviceText = kService;
    return rmanAddLocalNetwork(request, nullptr, 0) == VEXA_SUCCESS;
  }();
  return made;
}

// Runs the call with the zone instance entered: false when it cannot be.
template <typename Call>
bool entered(Call call) {
  RouterInstance* instance = nullptr;
  if (!rmanEnter(&instance, 0, kZoneInstance, "fuzz", __LINE__)) return false;
  call(instance);
  rmanLeave("fuzz", __LINE__);
  return true;
}

// The zone's peer, made again when an input retired it.
void ensurePeer(RouterInstance* instance) {
  BorderZone* zone = brZoneOf(instance);
  if (zone == nullptr || zone->peersByName.count(kFuzzPeerName) != 0) return;
  zone->peersByName[kFuzzPeerName] = brCreatePeer(zone, kFuzzPeerName, nullptr);
}

void deliver(bool fromLocalNetwork, vexaMsg message) {
  entered([&](RouterInstance* instance) {
    ensurePeer(instance);
    if (!fromLocalNetwork) {
      if (_vexaMsg_ConvertDataToEnvelope(message) == VEXA_SUCCESS) brOnLocalMessage(message);
    } else if (instance->interfaceCount >= kRealInterface &&
               isLocalNetwork(instance, kRealInterface)) {
      routerOnLanInbox(kRealInterface, message);
    }
  });
}

}  // namespace

bool exerciseBorderMessages(const uint8_t* data, size_t size) {
  if (!startBorderWorld()) return false;
  if (size == 0 || !ensureBorder()) return true;
  const bool fromLocalNetwork = (data[0] & kFromLocalNetwork) != 0;
  forEachMessage(data + 1, size - 1, [&](const unsigned char* bytes, size_t length) {
    vexaMsg message = nullptr;
    if (_vexaMsg_CreateFromBytesChecked(&message, bytes, static_cast<uint32_t>(length)) !=
        VEXA_SUCCESS)
      return;
    deliver(fromLocalNetwork, message);
    vexaMsg_Destroy(message);
  });
  return true;
}

}  // namespace vexa::qvd::fuzz
