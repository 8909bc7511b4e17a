// A test suite on one in-process routing engine (InProcessRouter) started
// once for the suite with "-debug 6" (the neighbour and hello traces) and
// "-neighbor-timeout 13" (hellos every 3 s, heartbeats every second,
// routers of a local network lost after 13 s), with connection logging on;
// each test gets a router instance named after it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "support/daemon_process.h"
#include "support/inprocess_router.h"

namespace vexa::test {

class RouterSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() { startSuite({}); }
  // The engine started with more "-debug" bit numbers than 6: the trace
  // switches are read without a lock, so they are set only at the start.
  static void startSuite(const std::vector<std::string>& moreDebugBits) {
    router_ = new InProcessRouter;
    std::vector<std::string> arguments = {"-debug", "6"};
    arguments.insert(arguments.end(), moreDebugBits.begin(), moreDebugBits.end());
    arguments.insert(arguments.end(), {"-neighbor-timeout", "13"});
    ASSERT_EQ(router_->start(arguments), VEXA_SUCCESS);
    qvd::logFlags().store(qvd::logFlags().load() | kLogConnections);
  }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }
  void SetUp() override {
    name_ = std::string("r") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(router_->addInstance(name_), VEXA_SUCCESS);
  }
  void TearDown() override { router_->removeInstance(name_); }

  static std::string log() { return router_->daemon().logText(); }
  static bool logged(const std::string& text) {
    return eventually([&] { return log().find(text) != std::string::npos; });
  }
  static size_t times(const std::string& text) { return occurrences(log(), text); }

  // Reads the test's instance under the routing lock.
  template <typename Read>
  auto read(Read what) {
    decltype(what(static_cast<qvd::RouterInstance*>(nullptr))) value{};
    router_->entered(name_, [&](qvd::RouterInstance* at) { value = what(at); });
    return value;
  }

  static inline InProcessRouter* router_ = nullptr;
  std::string name_;

 private:
  static constexpr uint32_t kLogConnections = 1;
};

}  // namespace vexa::test
