// Until the session protocol is served, a client link is held open and
// what arrives on it is dropped; a link that fails is closed and its IO
// thread's count goes down.
#include "daemon_client.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include "client_listener.h"

namespace vexa::qvd {
namespace {

struct Clients {
  std::mutex lock;
  std::unordered_map<vexaIpq*, int> threadOf;  // link -> IO thread index
};

Clients& clients() {
  static Clients* made = new Clients;
  return *made;
}

// Removes the link from the table; false when another path already did.
bool takeClient(vexaIpq* link, int* thread) {
  std::lock_guard hold(clients().lock);
  auto found = clients().threadOf.find(link);
  if (found == clients().threadOf.end()) return false;
  *thread = found->second;
  clients().threadOf.erase(found);
  return true;
}

void closeClient(vexaIpq* link, int thread) {
  _vexaIpq_Close(link, 0);
  releaseIoThread(thread);
}

void dropMessages(vexaIpq*, vexaDpa* messages, void*) {
  for (int32_t i = 0; i < messages->count; ++i)
    _vexaMsg_Release(static_cast<vexaMsg>(messages->items[i]));
  messages->count = 0;
}

void onClientLinkClosed(vexaIpq* link, void*) {
  int thread = 0;
  if (takeClient(link, &thread)) closeClient(link, thread);
}

}  // namespace

void acceptClient(vexaIpq* link, int ioThread) {
  try {
    std::lock_guard hold(clients().lock);
    clients().threadOf.emplace(link, ioThread);
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory finalizing incoming client connection.");
    closeClient(link, ioThread);
    return;
  }
  _vexaIpq_SetCloseCallback(link, onClientLinkClosed, nullptr);
  if (_vexaIpq_SetMessageCallback(link, dropMessages, nullptr) != VEXA_SUCCESS)
    onClientLinkClosed(link, nullptr);
}

void closeAllClients() {
  std::unordered_map<vexaIpq*, int> all;
  {
    std::lock_guard hold(clients().lock);
    all.swap(clients().threadOf);
  }
  for (auto [link, thread] : all) closeClient(link, thread);
}

size_t clientCount() {
  std::lock_guard hold(clients().lock);
  return clients().threadOf.size();
}

}  // namespace vexa::qvd
