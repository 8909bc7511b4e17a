// Test helper: the routing build of the daemon engine inside the test
// process (InProcessDaemon with the routing manager's services), and calls
// of the routing manager and router operations under the routing lock.
//
// Without other security services the build has no certificate kit and
// needs no "-store" (the build qvrd never is: it always has the kit). A
// test may start it with a store of its own ("-store" path) to reach the
// paths that write records.
//
// Local networks are attached as the configuration does it: the two
// transports, the queue and the listeners outside the lock, then the
// interface under it. Neighbours are made with their sockets from a
// configuration, or without sockets; a test can give one a link of its
// own (NeighborLink), a framed stream over a connected loopback pair whose
// far end counts what arrives.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "build_services.h"
#include "rman.h"
#include "rman_entry.h"
#include "router.h"
#include "support/daemon_process.h"
#include "support/inprocess_daemon.h"
#include "support/raw_session.h"

namespace vexa::test {

// A neighbour link the test installs: the daemon's end is the
// interface's link; the far end counts the messages that arrive (in their
// envelope form, as the router sends them), keeps their subjects and
// keeps the messages themselves in their data form with the library
// clock's time of arrival. Close it only once the router has let go of it
// (its interface or instance removed).
class NeighborLink {
 public:
  // A message that arrived; it stays the link's until the link closes.
  struct Arrival {
    double at;
    vexaMsg message;
  };

  NeighborLink() = default;
  ~NeighborLink() {
    close();
    for (const Arrival& arrival : arrivals_) _vexaMsg_Release(arrival.message);
  }
  NeighborLink(const NeighborLink&) = delete;
  NeighborLink& operator=(const NeighborLink&) = delete;

  // Connects the pair on loopback and wraps both ends: true when done.
  bool open() {
    vexaTcpSocket* listener = nullptr;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (_vexaTcpSocket_CreateServer(&listener, VEXA_TCP_FILTER_PLAIN, kIoQueue, 0) != VEXA_TCP_OK)
      return false;
    bool done = _vexaTcpSocket_Bind(listener, loopback, 0, 1) == VEXA_TCP_OK &&
                _vexaTcpSocket_Listen(listener) == VEXA_TCP_OK;
    const uint16_t port = done ? _vexaTcpSocket_GetBoundPort(listener) : 0;
    vexaTcpSocket* client = nullptr;
    vexaTcpSocket* accepted = nullptr;
    if (done)
      done =
          _vexaTcpSocket_CreateClient(&client, VEXA_TCP_FILTER_PLAIN, kIoQueue, 0) == VEXA_TCP_OK;
    if (done) {
      const TcpSocketResult connected = _vexaTcpSocket_Connect(client, loopback, port);
      done = connected == VEXA_TCP_OK || connected == VEXA_TCP_PENDING;
    }
    if (done)
      done = eventually([&] {
               return _vexaTcpSocket_Accept(listener, &accepted, kIoQueue) != VEXA_TCP_PENDING;
             }) &&
             accepted != nullptr;
    if (done) done = _vexaTcpSocket_WaitForConnectionComplete(client, 30.0) == VEXA_SUCCESS;
    _vexaTcpSocket_Destroy(listener);
    if (!done) {
      if (client != nullptr) _vexaTcpSocket_Destroy(client);
      if (accepted != nullptr) _vexaTcpSocket_Destroy(accepted);
      return false;
    }
    if (_vexaIpq_Create(&near_, nullptr, kIoQueue, accepted) != VEXA_SUCCESS) near_ = nullptr;
    if (_vexaIpq_Create(&far_, nullptr, kIoQueue, client) != VEXA_SUCCESS) far_ = nullptr;
    if (near_ == nullptr || far_ == nullptr) return false;
    _vexaIpq_Retain(near_);  // the test's own, beside the router's
    return _vexaIpq_SetMessageCallback(far_, onArrival, this) == VEXA_SUCCESS;
  }
  // The end the router sends on.
  vexaIpq* near() const { return near_; }
  // The far end stops reading (what the router sends then waits in its
  // link once the socket buffers are full), and reads again.
  void pause() { _vexaIpq_Pause(far_); }
  void resume() { _vexaIpq_Resume(far_); }
  int arrived() const { return arrived_.load(); }
  std::vector<std::string> subjects() {
    std::lock_guard hold(lock_);
    return subjects_;
  }
  std::vector<Arrival> arrivals() {
    std::lock_guard hold(lock_);
    return arrivals_;
  }
  void close() {
    if (far_ != nullptr) _vexaIpq_Close(far_, 0);
    far_ = nullptr;
    if (near_ != nullptr) {
      _vexaIpq_Close(near_, 0);  // 3 when the router closed it already
      _vexaIpq_Release(near_);
    }
    near_ = nullptr;
  }

 private:
  static constexpr vexaQueue kIoQueue = 5;
  static void onArrival(vexaIpq*, vexaDpa* messages, void* closure) {
    auto* link = static_cast<NeighborLink*>(closure);
    for (int32_t i = 0; i < messages->count; ++i) {
      auto* message = static_cast<vexaMsg>(messages->items[i]);
      {
        std::lock_guard hold(link->lock_);
        link->subjects_.push_back(sendSubject(message));
        if (_vexaMsg_ConvertEnvelopeToData(message) == VEXA_SUCCESS)
          link->arrivals_.push_back({clock::now(), message});
        else
          _vexaMsg_Release(message);
      }
      link->arrived_.fetch_add(1);
    }
    messages->count = 0;
  }

  vexaIpq* near_ = nullptr;
  vexaIpq* far_ = nullptr;
  std::atomic<int> arrived_{0};
  std::mutex lock_;
  std::vector<std::string> subjects_;
  std::vector<Arrival> arrivals_;
};

class InProcessRouter {
 public:
  // The routing build with the given security services (none: those of
  // the plain build, without a certificate kit).
  explicit InProcessRouter(qvd::SecurityServices* security = nullptr)
      : build_(routingBuild(security)), daemon_(&build_) {}
  InProcessRouter(const InProcessRouter&) = delete;
  InProcessRouter& operator=(const InProcessRouter&) = delete;

  vexaStatus start(std::vector<std::string> arguments = {}) {
    arguments.push_back("-no-http");
    return daemon_.start(arguments);
  }
  void stop() { daemon_.stop(); }
  InProcessDaemon& daemon() { return daemon_; }

  // Runs the call with the instance of the key entered; false when there
  // is no such instance.
  template <typename Call>
  bool entered(const std::string& key, Call call) {
    qvd::RouterInstance* instance = nullptr;
    if (!qvd::rmanEnter(&instance, 0, key.c_str(), "test", __LINE__)) return false;
    call(instance);
    qvd::rmanLeave("test", __LINE__);
    return true;
  }
  // Runs the call under the routing lock without an entry.
  template <typename Call>
  void locked(Call call) {
    qvd::RoutingLock hold;
    call();
  }

  vexaStatus addInstance(const std::string& name) {
    vexaStatus status = VEXA_NOT_INITIALIZED;
    locked([&] { status = qvd::routerCreateInstance(name.c_str(), name.c_str(), 0, false); });
    return status;
  }
  vexaStatus removeInstance(const std::string& name) {
    return qvd::rmanRemoveInstance(name.c_str());
  }
  // Attaches a local network and adds it: 0 with its index, or the
  // status of the attachment or of the add (35 for an unknown instance).
  vexaStatus addLocalNetwork(const std::string& instance, const std::string& lan,
                             const std::string& service, const char* network = nullptr,
                             int32_t* index = nullptr) {
    qvd::LocalNetworkConfig config;
    config.lanName = lan.c_str();
    config.serviceText = service.c_str();
    config.networkText = network;
    qvd::LocalNetworkAttachment attachment;
    char error[512] = {};
    vexaStatus status =
        qvd::rmanAttachLocalNetwork(instance.c_str(), config, 0, &attachment, error, sizeof error);
    lastError_ = error;
    if (status != VEXA_SUCCESS) return status;
    int32_t made = 0;
    status = VEXA_NOT_FOUND;
    if (!entered(instance, [&](qvd::RouterInstance*) {
          status = qvd::routerAddLocalNetwork(config, &attachment, 0, false, &made);
        }))
      qvd::routerReleaseAttachment(&attachment, false);
    if (index != nullptr) *index = made;
    return status;
  }
  void removeLocalNetwork(const std::string& instance, const std::string& lan) {
    entered(instance, [&](qvd::RouterInstance* at) {
      const int32_t index = qvd::routerFindLocalNetwork(lan.c_str());
      if (index > 0) qvd::routerRemoveLocalNetwork(at->interfaces[index]);
    });
  }
  // A configured neighbour without sockets: its index, or -1.
  int32_t addNeighbor(const std::string& instance, const std::string& name) {
    int32_t index = -1;
    entered(instance, [&](qvd::RouterInstance*) {
      qvd::NeighborConfig config;
      config.name = name.c_str();
      config.noSockets = true;
      if (qvd::routerAddNeighbor(config, &index) != VEXA_SUCCESS) index = -1;
    });
    return index;
  }
  // A neighbour as the configuration makes it, with its sockets (listening
  // on its local port, connecting out to its address): its index, or -1.
  int32_t addNeighbor(const std::string& instance, const qvd::NeighborConfig& config) {
    int32_t index = -1;
    entered(instance, [&](qvd::RouterInstance*) {
      if (qvd::routerAddNeighbor(config, &index) != VEXA_SUCCESS) index = -1;
    });
    return index;
  }
  void removeNeighbor(const std::string& instance, const std::string& name) {
    entered(instance, [&](qvd::RouterInstance* at) {
      const int32_t index = qvd::routerFindNeighbor(name.c_str());
      if (index > 0) qvd::routerRemoveNeighbor(at->interfaces[index]);
    });
  }
  // Gives the neighbour the link, up.
  bool installLink(const std::string& instance, int32_t index, NeighborLink& link) {
    if (!link.open()) return false;
    bool done = false;
    entered(instance, [&](qvd::RouterInstance* at) {
      if (!qvd::isNeighbor(at, index)) return;
      at->links[index] = link.near();
      _vexaIpq_SetClosure(link.near(), at);
      _vexaVoidMap_SetInt(at->interfaceByLink, link.near(), index);
      at->interfaces[index]->state = qvd::kInterfaceUp;
      ++at->interfaces[index]->connectionCount;
      done = true;
    });
    return done;
  }
  // The text the last attachment wrote into its caller's buffer.
  const std::string& lastError() const { return lastError_; }

 private:
  static qvd::DaemonBuild routingBuild(qvd::SecurityServices* security) {
    qvd::DaemonBuild build = qvd::plainDaemonBuild();
    if (security != nullptr) build.security = security;
    build.routing = qvd::routingDaemonServices();
    return build;
  }

  qvd::DaemonBuild build_;
  InProcessDaemon daemon_;
  std::string lastError_;
};

}  // namespace vexa::test
