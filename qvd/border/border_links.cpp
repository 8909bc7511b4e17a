#include "border_links.h"

#include <string>

#include "border_state.h"
#include "border_zones.h"
#include "rman.h"
#include "router.h"

namespace vexa::qvd {
namespace {

constexpr char kBorderUnit[] = "qvd/border";

template <typename Map>
RouterInstance* lookUp(const Map& map, const std::string& name) {
  auto found = map.find(name);
  return found != map.end() ? found->second : nullptr;
}

// The zone instance a name stands for: as a self name, else as an
// interface name (whole, then the part after its first '/').
RouterInstance* resolve(const std::string& name) {
  const BorderRouterState& border = *brState();
  if (RouterInstance* self = lookUp(border.instanceOfSelfName, name)) return self;
  if (RouterInstance* carried = lookUp(border.instanceOfInterface, name)) return carried;
  const size_t slash = name.find('/');
  return slash != std::string::npos ? lookUp(border.instanceOfInterface, name.substr(slash + 1))
                                    : nullptr;
}

bool isSelfName(const std::string& name) { return brState()->instanceOfSelfName.count(name) != 0; }

const std::string& internalNameOf(RouterInstance* instance) {
  static const std::string none;
  const auto& names = brState()->internalNameOfInstance;
  auto found = names.find(instance);
  return found != names.end() ? found->second : none;
}

std::string textField(vexaMsg link, const char* name) {
  const char* text = nullptr;
  if (vexaMsg_GetStringEx(link, name, &text, 0) != VEXA_SUCCESS || text == nullptr) return {};
  return text;
}

void setEnd(vexaMsg link, const char* end, const std::string& to) {
  if (vexaStatus status = vexaMsg_UpdateStringEx(link, end, to.c_str(), 0); status != VEXA_SUCCESS)
    rmanLog("%s:%d: %s.", kBorderUnit, __LINE__, vexaStatus_GetText(status));
}

std::string sourceName(int32_t id) {
  const RouterInstance* instance = rmanCurrentInstance();
  if (id < 0 || id >= instance->sourceCount || instance->sourceNames[id] == nullptr) return {};
  return instance->sourceNames[id];
}

}  // namespace

bool brFilterLinkRecord(vexaMsg link) {
  RouterInstance* current = rmanCurrentInstance();
  const BorderZone* zone = brZoneOf(current);
  if (zone == nullptr) return true;
  const std::string own = current->name;
  const std::string& internal = internalNameOf(current);
  const std::string start = textField(link, "start"), end = textField(link, "end");
  if (start != own && end != own) {
    // This instance's own internal name stands for it under its name.
    if (start == internal && !isSelfName(end)) setEnd(link, "start", own);
    if (end == internal && !isSelfName(start)) setEnd(link, "end", own);
    return true;
  }
  const bool ownStart = start == own;
  RouterInstance* other = resolve(ownStart ? end : start);
  if (other == current) return true;
  if (other != nullptr) {
    // Another zone instance of this router: its own node here.
    setEnd(link, ownStart ? "start" : "end", internalNameOf(other));
    return true;
  }
  return !zone->instances.empty() && zone->instances.front() == current;
}

void brTranslateLinkEnds(int32_t* startId, int32_t* endId) {
  RouterInstance* current = rmanCurrentInstance();
  if (brZoneOf(current) == nullptr) return;
  const BorderRouterState& border = *brState();
  if (*startId != 0 && *endId != 0) {
    const std::string start = sourceName(*startId), end = sourceName(*endId);
    // A link between a zone instance's internal name and its own border
    // network or interface is that instance's own.
    if (RouterInstance* x = lookUp(border.instanceOfInternalName, start);
        x != nullptr && resolve(end) == x)
      *startId = 0;
    else if (RouterInstance* y = lookUp(border.instanceOfInternalName, end);
             y != nullptr && resolve(start) == y)
      *endId = 0;
    return;
  }
  int32_t* zeroEnd = *startId == 0 ? startId : endId;
  const int32_t otherId = *startId == 0 ? *endId : *startId;
  if (otherId == 0) return;
  RouterInstance* owner = lookUp(border.instanceOfSelfName, sourceName(otherId));
  // Towards another zone instance's border network, this instance goes
  // by its internal name.
  if (owner != nullptr && owner != current)
    *zeroEnd = routerGetSourceId(internalNameOf(current).c_str());
}

}  // namespace vexa::qvd
