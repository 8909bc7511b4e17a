// A RouterSuite whose instance has the local network "lan1" on a service
// of its own, with an observer application and a fake router of the
// network (a client of the same daemon), as tests of a network's routers,
// elections and subject lists use them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "router.h"
#include "support/inprocess_router.h"
#include "support/network_observer.h"
#include "support/router_suite.h"
#include "vexa_internal.h"

namespace vexa::test {

// An address in network order as its eight hexadecimal digits.
inline std::string hexOf(uint32_t address) {
  char text[9];
  _vexa_IPAddrToHexString(address, text, sizeof text);
  return text;
}

class LanRouterSuite : public RouterSuite {
 public:
  void SetUp() override {
    RouterSuite::SetUp();
    service_ = std::to_string(freePort());
    ASSERT_EQ(router_->addLocalNetwork(name_, "lan1", service_, nullptr, &index_), VEXA_SUCCESS)
        << router_->lastError();
    vexaTransport observed = 0, fake = 0;
    ASSERT_EQ(vexaTransport_Create(&observed, service_.c_str(), nullptr,
                                   router_->daemon().daemonSpec().c_str()),
              VEXA_SUCCESS);
    observer_ = std::make_unique<NetworkObserver>(observed);
    ASSERT_EQ(_vexaTransport_CreateInternal(&fake, service_.c_str(), nullptr,
                                            std::to_string(router_->daemon().port()).c_str()),
              VEXA_SUCCESS);
    fake_ = std::make_unique<FakeLanRouter>(fake);
    router_->entered(name_, [this](qvd::RouterInstance* at) { own_ = lan(at)->lanAddress; });
    ownSource_ = hexOf(own_) + "/lan1";
  }
  void TearDown() override {
    fake_.reset();
    observer_.reset();
    RouterSuite::TearDown();
  }

  qvd::RouterInterface* lan(qvd::RouterInstance* at) const { return at->interfaces[index_]; }
  static std::string text(vexaMsg message, const char* name) {
    return NetworkObserver::text(message, name);
  }

  std::string service_;
  int32_t index_ = 0;
  std::unique_ptr<NetworkObserver> observer_;
  std::unique_ptr<FakeLanRouter> fake_;
  uint32_t own_ = 0;  // the network's address of this router, network order
  std::string ownSource_;
};

}  // namespace vexa::test
