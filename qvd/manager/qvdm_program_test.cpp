// A real qvd process run with "-qvdm": the control channel's log line, its
// status requests heard by a scripted manager on the same host, the
// manager's status bringing it to ready, and a clean stop that tells the
// manager; a control-channel text without a colon ends the start-up; no
// session arrives before the control channel is set up.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/daemon_process.h"
#include "support/fake_manager.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::FakeManager;
using vexa::test::RawClient;

constexpr uint8_t kActive = 6, kStop = 9;

TEST(QvdmProgram, ControlChannelAnswersTheManagerAndSaysGoodbye) {
  DaemonProcess qvd(VEXA_QVD_PATH);
  const uint16_t port = vexa::test::freePort();
  qvd.start({"-listen", std::to_string(port), "-no-multicast", "-no-http", "-foreground",
             "-logfile", qvd.path("qvd.log"), "-qvdm", "7601:127.0.0.1"});
  ASSERT_TRUE(qvd.waitListening(port));
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  {
    FakeManager manager("tcp:" + std::to_string(port), "7601", "127.0.0.1", "MGR-P");
    ASSERT_TRUE(manager.ok());
    EXPECT_NE(vexa::test::readFile(qvd.path("qvd.log"))
                  .find("control-channel created [7601:127.0.0.1]\n"),
              std::string::npos);
    const std::string inbox = manager.daemonInbox();
    ASSERT_FALSE(inbox.empty());
    ASSERT_EQ(manager.sendStatus(inbox, {}, nullptr), VEXA_SUCCESS);
    ASSERT_EQ(manager.sendDigest("_QVDM.DIGEST", {}, std::nullopt), VEXA_SUCCESS);
    ASSERT_TRUE(manager.waitForKind(kActive)) << "the daemon reports to its known manager";
    manager.skipReceived();
    EXPECT_EQ(qvd.stop(SIGTERM), 0);
    EXPECT_TRUE(manager.waitForKind(kStop)) << "the stop is announced to the manager";
  }
  vexa_Close();
}

// Connects the moment the daemon accepts connections (probing every 0.1
// ms); false when it ends or never listens.
bool connectAtOnce(DaemonProcess& qvd, uint16_t port, RawClient* client) {
  const auto deadline = std::chrono::steady_clock::now() + vexa::test::kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (client->connectTo(port)) return true;
    if (qvd.pid() <= 0 || kill(qvd.pid(), 0) != 0) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// A session's first init looks up the manager's maps: the daemon sets up
// the control channel before it accepts anyone, so a client that connects
// at once finds it there, and a session without the ready check (never
// held) that follows at once is served.
TEST(QvdmProgram, SessionsArriveOnlyOnceTheControlChannelIsSetUp) {
  DaemonProcess qvd(VEXA_QVD_PATH);
  const uint16_t port = vexa::test::freePort();
  qvd.start({"-listen", std::to_string(port), "-no-multicast", "-no-http", "-foreground",
             "-logfile", qvd.path("qvd.log"), "-qvdm", "7601:127.0.0.1"});
  RawClient first;
  ASSERT_TRUE(connectAtOnce(qvd, port, &first)) << qvd.standardError();
  EXPECT_NE(vexa::test::readFile(qvd.path("qvd.log")).find("control-channel created"),
            std::string::npos)
      << "a connection was accepted before the control channel was set up";
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  {
    FakeManager manager("tcp:" + std::to_string(port), "7601", "127.0.0.1", "MGR-P");
    ASSERT_TRUE(manager.ok());
    EXPECT_FALSE(manager.daemonInbox().empty()) << "the daemon asks its manager for the status";
  }
  vexa_Close();
  EXPECT_EQ(qvd.stop(SIGTERM), 0) << "the daemon stops cleanly";
}

TEST(QvdmProgram, ControlChannelTextWithoutAColonEndsTheStartUp) {
  DaemonProcess qvd(VEXA_QVD_PATH);
  qvd.start({"-listen", std::to_string(vexa::test::freePort()), "-no-multicast", "-qvdm", "7600"});
  EXPECT_EQ(qvd.waitExit(), 1);
  const std::string errors = qvd.standardError();
  EXPECT_NE(errors.find("error parsing control-channel spec '7600': "), std::string::npos)
      << errors;
  EXPECT_NE(errors.find(std::string("startup aborted: ") +
                        vexaStatus_GetText(VEXA_INVALID_ARGUMENT) + ".\n"),
            std::string::npos)
      << errors;
}

}  // namespace
