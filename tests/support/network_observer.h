// Two helpers for tests of routers on a local network:
//
// NetworkObserver, a plain application on the network (Application) that
// listens on the router protocol ("_QV.QVRD.P") and the system advisories
// ("_QV.INFO.SYSTEM.>"). Routers mark what they send as routed, which the
// daemons withhold only from hidden sessions, so the observer sees every
// hello and protocol message of every router there.
//
// FakeLanRouter, a hidden transport that publishes scripted router
// messages (hellos, or any message a test builds) on the network, as a
// router there would, and any message on any subject, as another host's
// daemon would.
//
// Both take a transport the test made (on the in-process daemon or on a
// test host) and destroy it with themselves; the library must be open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/application.h"
#include "support/daemon_process.h"
#include "vexa.h"

namespace vexa::test {

inline constexpr char kRouterProtocolSubject[] = "_QV.QVRD.P";

class NetworkObserver {
 public:
  explicit NetworkObserver(vexaTransport transport) : application_(transport) {
    application_.listen(kRouterProtocolSubject);
    application_.listen("_QV.INFO.SYSTEM.>");
  }

  // The router protocol messages received so far.
  size_t count() { return application_.count(kRouterProtocolSubject); }
  // The hellos of the router (by "name") among the protocol messages after
  // the first `from`, in order; they stay the observer's.
  std::vector<vexaMsg> hellos(const std::string& router, size_t from = 0) {
    std::vector<vexaMsg> found;
    const std::vector<vexaMsg> all = application_.received(kRouterProtocolSubject);
    for (size_t i = from; i < all.size(); ++i)
      if (text(all[i], "rtype") == "hello" && text(all[i], "name") == router)
        found.push_back(all[i]);
    return found;
  }
  // Waits for a hello of the router, after the first `from` protocol
  // messages, that passes the check.
  template <typename Check>
  bool awaitHello(const std::string& router, size_t from, Check check) {
    return eventually([&] {
      for (vexaMsg hello : hellos(router, from))
        if (check(hello)) return true;
      return false;
    });
  }
  Application& application() { return application_; }

  static std::string text(vexaMsg message, const char* name) {
    const char* value = nullptr;
    return vexaMsg_GetStringEx(message, name, &value, 0) == VEXA_SUCCESS && value != nullptr ? value
                                                                                             : "";
  }
  static std::vector<uint32_t> addresses(vexaMsg message, const char* name) {
    const uint32_t* values = nullptr;
    uint32_t count = 0;
    if (vexaMsg_GetU32ArrayEx(message, name, &values, &count, 0) != VEXA_SUCCESS) return {};
    return std::vector<uint32_t>(values, values + count);
  }

 private:
  Application application_;
};

// The hello of a router on a local network, as the protocol has it.
struct LanHelloFields {
  std::string name;
  std::string lname;  // "<8 hex digits of the address>/<local network name>"
  uint32_t sid = 0;   // network order
  uint32_t inst = 1000;
  uint32_t prio = 10;
  std::string dr;  // none when empty
  double up = 1;
  std::vector<uint32_t> better, worse;  // host order
  bool withPrio = true;
};

class FakeLanRouter {
 public:
  // Makes the transport hidden: what it sends reaches the routers, and it
  // hears nothing routed.
  explicit FakeLanRouter(vexaTransport transport) : transport_(transport) {
    EXPECT_EQ(vexaTransport_SetHidden(transport_, 1), VEXA_SUCCESS);
  }
  ~FakeLanRouter() { vexaTransport_Destroy(transport_); }
  FakeLanRouter(const FakeLanRouter&) = delete;
  FakeLanRouter& operator=(const FakeLanRouter&) = delete;

  void hello(const LanHelloFields& fields) {
    vexaMsg message = nullptr;
    ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    vexaMsg_AddStringEx(message, "rtype", "hello", 0);
    vexaMsg_AddStringEx(message, "name", fields.name.c_str(), 0);
    vexaMsg_AddU32Ex(message, "inst", fields.inst, 0);
    vexaMsg_AddU32Ex(message, "vmaj", 8, 0);
    vexaMsg_AddU32Ex(message, "vmin", 5, 0);
    vexaMsg_AddU32Ex(message, "vupd", 2, 0);
    vexaMsg_AddU32Ex(message, "zcpr", 0, 0);
    if (fields.withPrio) vexaMsg_AddU32Ex(message, "prio", fields.prio, 0);
    if (!fields.dr.empty()) vexaMsg_AddStringEx(message, "dr", fields.dr.c_str(), 0);
    vexaMsg_AddStringEx(message, "lname", fields.lname.c_str(), 0);
    vexaMsg_AddIPAddr32Ex(message, "sid", fields.sid, 0);
    vexaMsg_AddF64Ex(message, "up", fields.up, 0);
    if (!fields.better.empty())
      vexaMsg_AddU32ArrayEx(message, "bi", fields.better.data(),
                            static_cast<uint32_t>(fields.better.size()), 0);
    if (!fields.worse.empty())
      vexaMsg_AddU32ArrayEx(message, "wi", fields.worse.data(),
                            static_cast<uint32_t>(fields.worse.size()), 0);
    send(message);
  }
  // Publishes a router protocol message the test built (an "rtype" and
  // its fields), and destroys it.
  void protocol(vexaMsg message) { send(message); }
  // Publishes a message the test built on any subject (an advisory, an
  // answer to an inbox), and destroys it.
  void publish(const std::string& subject, vexaMsg message) {
    vexaMsg_SetSendSubject(message, subject.c_str());
    EXPECT_EQ(vexaTransport_Send(transport_, message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }
  // Publishes an advisory about a host ("hostaddr" the address).
  void advisory(const std::string& subject, uint32_t host) {
    vexaMsg message = nullptr;
    ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    vexaMsg_AddIPAddr32Ex(message, "hostaddr", host, 0);
    vexaMsg_SetSendSubject(message, subject.c_str());
    EXPECT_EQ(vexaTransport_Send(transport_, message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }

 private:
  void send(vexaMsg message) {
    vexaMsg_SetSendSubject(message, kRouterProtocolSubject);
    EXPECT_EQ(vexaTransport_Send(transport_, message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }

  vexaTransport transport_ = 0;
};

}  // namespace vexa::test
