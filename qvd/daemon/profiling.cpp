// The profiling mask, the per-thread function profile and the reports.
#include "profiling.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "build_services.h"
#include "daemon.h"
#include "daemon_engine.h"
#include "daemon_service.h"
#include "daemon_session.h"
#include "msg_internal.h"
#include "os/mutex_hold.h"
#include "pool_internal.h"
#include "wire_services.h"

namespace vexa::qvd {
namespace {

// Measures the time threads spend in their callbacks and writes the switched-on reports to the
// log. An opening mark finds or makes the calling thread's slot and puts the callback on the
// slot's open stack; the closing mark that empties the stack adds the elapsed time to the entry of
// the outermost callback. The report timer reads the mask at each firing, then walks the listed
// slots, the pools or the services. Switching the function profile off only flags the slots: each
// thread clears its own slot at its next mark.
struct ProfileEntry {
  vexaTimeSpec start{};
  int32_t count = 0;
  double consumed = 0;
};

// The owning thread writes the entries while a report may read them from another thread, hence the
// lock. The reset flag is atomic, so it can be raised without waiting for that lock.
struct ProfileSlot {
  std::mutex lock;
  std::unordered_map<const void*, ProfileEntry> entries;
  std::vector<const void*> open;  // the callbacks running, outermost first
  std::atomic<bool> reset{false};
};

std::atomic<uint32_t> mask{0};
std::atomic<const void*> pageHandler{nullptr};
std::atomic<const void*> timerDispatcher{nullptr};
vexaEvent reportTimer = 0;

// Made on first use and never destroyed, like the slot list, so that threads ending late in the
// process can still unlist their slots.
std::mutex& profilingLock() {
  static auto* made = new std::mutex;
  return *made;
}

std::vector<ProfileSlot*>& slots() {
  static auto* made = new std::vector<ProfileSlot*>;
  return *made;
}

// The calling thread's slot, freed with the thread.
struct ThreadSlot {
  ProfileSlot* slot = nullptr;
  ~ThreadSlot() { release(); }
  // The slot leaves the list under the profiling lock before it is deleted. A report holds that
  // lock for its whole walk, so it cannot meet a freed slot. A second call finds null and does
  // nothing.
  void release() {
    if (slot == nullptr) return;
    {
      std::lock_guard hold(profilingLock());
      auto& list = slots();
      list.erase(std::remove(list.begin(), list.end(), slot), list.end());
    }
    delete slot;
    slot = nullptr;
  }
};

thread_local ThreadSlot threadSlot;

// Returns null when memory runs out, and the caller then drops the mark. The slot is stored for
// the thread only once it is listed, so a failed insertion leaves neither a listed nor a
// remembered slot.
ProfileSlot* currentSlot() {
  if (threadSlot.slot != nullptr) return threadSlot.slot;
  auto* made = new (std::nothrow) ProfileSlot;
  if (made == nullptr) return nullptr;
  try {
    std::lock_guard hold(profilingLock());
    slots().push_back(made);
  } catch (const std::bad_alloc&) {
    delete made;
    return nullptr;
  }
  threadSlot.slot = made;
  return made;
}

// The nanosecond part may be negative: from 10 s 900000000 ns to 12 s 100000000 ns gives 2 +
// (-0.8) = 1.2 seconds.
double secondsBetween(const vexaTimeSpec& from, const vexaTimeSpec& to) {
  return (static_cast<double>(to.seconds) - static_cast<double>(from.seconds)) +
         (static_cast<double>(to.nanoseconds) - static_cast<double>(from.nanoseconds)) / 1e9;
}

void onProfileMark(const void* callback, const void* closure) { profileMark(callback, closure); }

void onReportTimer(vexaEvent, vexaMsg, void*) { dumpProfile(mask.load()); }

void dumpFunctions() {
  std::lock_guard hold(profilingLock());
  for (ProfileSlot* slot : slots()) {
    std::lock_guard slotHold(slot->lock);
    _vexa_derror("%32s:\t%10s\t%20s", "Function", "Count", "Consumed");
    for (const auto& [callback, entry] : slot->entries) {
      char address[32];
      // The address is printed as a decimal number, so 0x1000 appears as 4096. A double holds
      // whole numbers exactly up to 2^53.
      _vexa_snprintf(address, sizeof address, "%.0f",
                     static_cast<double>(reinterpret_cast<uintptr_t>(callback)));
      _vexa_derror("%32s:\t%10d\t%20.6f", address, entry.count, entry.consumed);
    }
  }
  _vexa_derror("%s", "");
}

// Capacity, available and in use of a pool.
void poolLine(const char* name, vexaPool* pool) {
  // A null pool prints three zeros. The in-use figure is held at 0 when available exceeds
  // capacity, because the unsigned subtraction would otherwise wrap to a huge number.
  uint32_t capacity = 0, available = 0;
  if (pool != nullptr) _vexaPool_GetStats(pool, &capacity, &available);
  _vexa_derror("\t%-18s%15u%15u%15u.", name, capacity, available,
               capacity > available ? capacity - available : 0);
}

// The pending writes of the framed links of external clients.
struct Backlog {
  uint32_t links = 0;
  uint64_t messages = 0;
  uint64_t bytes = 0;
};

void dumpMemory() {
  _vexa_derror("Memory:");
  poolLine("Msg pool:", vexa::msg::messagePool());
  poolLine("Buffer pool:", vexa::buffer::defaultPool());
  poolLine("Packet pool:", packetBufferPool());
  poolLine("Accumulator pool:", accumulatorBufferPool());
  poolLine("Queue entry pool:", wireServices().inboundEntryPool());
  const WirePoolCounts net = wireServices().poolCounts();
  _vexa_derror("\t%-18s%15u%15u%15u%15u%15u.", "Net pool:", net.counts[0], net.counts[1],
               net.counts[2], net.counts[3], net.counts[4]);
  uint32_t ipq[8] = {};
  const uint64_t bytes = _vexaIpq_GetPoolStatistics(&ipq[0], &ipq[1], &ipq[2], &ipq[3], &ipq[4],
                                                    &ipq[5], &ipq[6], &ipq[7]);
  // The byte total is shown in units of 1024, followed by the first four counts; the other four go
  // on a second row under blank name and size columns.
  _vexa_derror("\t%-18s%15u%15u%15u%15u%15u", "IPQ pools:", static_cast<uint32_t>(bytes / 1024),
               ipq[0], ipq[1], ipq[2], ipq[3]);
  _vexa_derror("\t%-18s%15s%15u%15u%15u%15u.", "", "", ipq[4], ipq[5], ipq[6], ipq[7]);
  const WireSessionCounts sessions = wireServices().sessionCounts();
  _vexa_derror("\t%-18s%15u.", "Multicast send:", sessions.multicastSend);
  _vexa_derror("\t%-18s%15u.", "Multicast receive:", sessions.multicastReceive);
  _vexa_derror("\t%-18s%15u.", "Unicast send:", sessions.unicastSend);
  _vexa_derror("\t%-18s%15u.", "From net:", sessions.fromNet);
  _vexa_derror("\t%-18s%15u%15u%15u.", "To clients:", sessions.toClients[0], sessions.toClients[1],
               sessions.toClients[2]);
  uint32_t links = 0, first = 0, second = 0;
  daemonBuild().routing->rmanGetLinkStatistics(&links, &first, &second);
  _vexa_derror("\t%-18s%15u%15u%15u.", "To neighbors:", links, first, second);
  _vexa_derror("%s", "");
}

struct ServiceTraffic {
  uint64_t inMessages = 0, inBytes = 0, outMessages = 0, outBytes = 0, peak = 0, writes = 0;
};

void dumpServices() {
  // The list comes with a reference on each service, given back at the end of the loop body, so a
  // service stays valid while its lines are written.
  for (DaemonService* service : retainAllServices()) {
    ServiceTraffic sum;
    {
      // The service lock covers the walk over the clients, and each client's lock is taken inside
      // it. Both are released before the lines are logged.
      MutexHold hold(&service->lock);
      for (auto& [id, client] : service->clients) {
        MutexHold clientHold(&client->lock);
        if (client->link == nullptr) continue;
        sum.inMessages += _vexaIpq_GetMessagesIn(client->link);
        sum.inBytes += _vexaIpq_GetBytesIn(client->link);
        sum.outMessages += _vexaIpq_GetMessagesOut(client->link);
        sum.outBytes += _vexaIpq_GetBytesOut(client->link);
        // The peak is the largest of the clients' peaks, not their sum: peaks of 10 and 40 give
        // 40, while message and byte counts are added up.
        sum.peak = std::max(sum.peak, _vexaIpq_GetPeakBacklog(client->link));
        sum.writes += _vexaIpq_GetWriteCalls(client->link);
      }
    }
    const unsigned short port = ntohs(service->port);
    _vexa_derror("[in:%hu]: msgs= %llu, bytes= %llu, attempts= %lu, failures= %lu, partials= %lu",
                 port, static_cast<unsigned long long>(sum.inMessages),
                 static_cast<unsigned long long>(sum.inBytes), 0ul, 0ul, 0ul);
    _vexa_derror(
        "[out:%hu]: msgs= %llu, bytes= %llu, peak= %llu, attempts= %lu, failures= %lu, "
        "partials= %lu",
        port, static_cast<unsigned long long>(sum.outMessages),
        static_cast<unsigned long long>(sum.outBytes), static_cast<unsigned long long>(sum.peak),
        static_cast<unsigned long>(sum.writes), 0ul, 0ul);
    serviceRelease(service);
  }
}

}  // namespace

uint32_t profilingMask() { return mask.load(); }

void setProfilingMask(uint32_t wanted) {
  // The exchange yields the old mask, which tells a real switch-off of the function profile from a
  // call that merely leaves it off.
  const uint32_t before = mask.exchange(wanted);
  if ((wanted & kProfileFunctions) != 0) {
    vexa::library::setProfileMark(onProfileMark);
    return;
  }
  vexa::library::setProfileMark(nullptr);
  if ((before & kProfileFunctions) == 0) return;
  std::lock_guard hold(profilingLock());
  // Holding the profiling lock keeps the slots from being freed here. The figures stay in place
  // until the owning thread's next mark clears them.
  for (ProfileSlot* slot : slots()) slot->reset.store(true);
}

void setProfilePageHandler(const void* page) { pageHandler.store(page); }

void setProfileTimerDispatcher(const void* dispatcher) { timerDispatcher.store(dispatcher); }

void profileMark(const void* callback, const void* closure) {
  // A closing mark has a null callback, and so has an unset page handler. Without the null test,
  // closing marks would be dropped whenever no page handler is set.
  if (callback != nullptr && callback == pageHandler.load()) return;
  if (callback != nullptr && closure != nullptr && callback == timerDispatcher.load())
    callback = *static_cast<const void* const*>(closure);
  ProfileSlot* slot = currentSlot();
  if (slot == nullptr) return;
  std::lock_guard hold(slot->lock);
  // Marks are not delivered while the profile is off, so callbacks left on the stack may never see
  // their closing mark; the stack is emptied along with the figures. Entries are zeroed but kept,
  // so they still show in reports with count 0.
  if (slot->reset.exchange(false)) {
    slot->open.clear();
    for (auto& [address, entry] : slot->entries) entry = ProfileEntry{};
  }
  try {
    if (callback != nullptr) {
      // A nested callback gets an entry too, but only the outermost one gets a start time. A
      // callback that has only run nested is therefore reported with count 0.
      ProfileEntry& entry = slot->entries[callback];
      if (slot->open.empty()) _vexa_GetCurrentTime(&entry.start);
      slot->open.push_back(callback);
      return;
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  // A closing mark without an open callback is ignored; this also absorbs the one that follows the
  // page handler, whose opening mark was skipped.
  if (slot->open.empty()) return;
  const void* outermost = slot->open.front();
  slot->open.pop_back();
  if (!slot->open.empty()) return;
  auto found = slot->entries.find(outermost);
  if (found == slot->entries.end()) return;
  vexaTimeSpec now{};
  _vexa_GetCurrentTime(&now);
  ++found->second.count;
  found->second.consumed += secondsBetween(found->second.start, now);
}

void dumpProfile(uint32_t flags) {
  if ((flags & kProfileFunctions) != 0) dumpFunctions();
  if ((flags & kProfileMemory) != 0) dumpMemory();
  if ((flags & kProfileServices) != 0) dumpServices();
}

void dumpPoolStatistics() { dumpProfile(kProfileMemory); }

vexaStatus startProfileTimer(vexaQueue queue) {
  // A second start keeps the running timer. After a failed creation the id is 0 again, so a later
  // start can try once more.
  if (reportTimer != 0) return VEXA_SUCCESS;
  vexaStatus status =
      vexaEvent_CreateTimer(&reportTimer, queue, onReportTimer, kProfileReportSeconds, nullptr);
  if (status != VEXA_SUCCESS) reportTimer = 0;
  return status;
}

void stopProfileTimer() {
  if (reportTimer != 0) vexaEvent_DestroyEx(reportTimer, nullptr);
  reportTimer = 0;
}

// The thread's destructor then finds nothing left to free, and a later mark on the same thread
// makes a new slot.
void releaseThreadProfile() { threadSlot.release(); }

}  // namespace vexa::qvd
