// The implementations of the engine's interfaces to its higher units, as
// start-up registered them. Registration happens before the daemon's
// threads start and may be repeated with the same objects (test set-ups),
// so the pointers are atomic.
#include <atomic>

#include "host_services.h"
#include "manager_services.h"
#include "session_services.h"
#include "wire_services.h"

namespace vexa::qvd {
namespace {

std::atomic<WireServices*> wire{nullptr};
std::atomic<SessionServices*> sessions{nullptr};
std::atomic<ManagerServices*> manager{nullptr};
std::atomic<HostServices*> host{nullptr};

}  // namespace

WireServices& wireServices() { return *wire.load(std::memory_order_acquire); }
void setWireServices(WireServices* services) { wire.store(services, std::memory_order_release); }
SessionServices& sessionServices() { return *sessions.load(std::memory_order_acquire); }
void setSessionServices(SessionServices* services) {
  sessions.store(services, std::memory_order_release);
}
ManagerServices& managerServices() { return *manager.load(std::memory_order_acquire); }
void setManagerServices(ManagerServices* services) {
  manager.store(services, std::memory_order_release);
}
HostServices& hostServices() { return *host.load(std::memory_order_acquire); }
void setHostServices(HostServices* services) { host.store(services, std::memory_order_release); }

}  // namespace vexa::qvd
