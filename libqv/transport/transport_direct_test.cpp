// Network transports with direct channels on loopback, each on a scripted
// daemon of its own: inbox traffic goes straight between them in order
// (multi-fragment messages included), requests are answered over the
// channel, the daemon never sees it, the session name tells the channel
// port, the channel takes only the transport's own inboxes, and its data
// losses become advisories: inbound for a lying fragment, outbound when a
// silent peer is given up after the resend schedule (on the driven clock).
#include "transport_direct.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "events_test_support.h"
#include "ptp_channel.h"
#include "support/daemon_process.h"
#include "support/direct_transports.h"
#include "support/ptp_hand_peer.h"
#include "transport_record.h"
#include "util/clock.h"

namespace {

using vexa::test::Arrivals;
using vexa::test::DirectEnd;

// Records advisories with their fields.
struct Advisory {
  std::string subject, description, host;
  uint32_t bytes = 0;
  double at = 0;
};
struct Advisories {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Advisory> seen;
  bool waitFor(size_t count, double seconds = 30) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::duration<double>(seconds),
                            [&] { return seen.size() >= count; });
  }
  std::vector<Advisory> list() {
    std::lock_guard<std::mutex> hold(lock);
    return seen;
  }
};

void recordAdvisory(vexaEvent, vexaMsg message, void* closure) {
  auto* advisories = static_cast<Advisories*>(closure);
  Advisory advisory;
  const char* text = nullptr;
  if (vexaMsg_GetSendSubject(message, &text) == VEXA_SUCCESS && text) advisory.subject = text;
  if (vexaMsg_GetStringEx(message, "ADV_DESC", &text, 0) == VEXA_SUCCESS && text)
    advisory.description = text;
  if (vexaMsg_GetStringEx(message, "host", &text, 0) == VEXA_SUCCESS && text) advisory.host = text;
  vexaMsg_GetU32Ex(message, "bytes_dropped", &advisory.bytes, 0);
  advisory.at = vexa::clock::now();
  // Told under the lock: the waiter may end the record as soon as it sees it.
  std::lock_guard<std::mutex> hold(advisories->lock);
  advisories->seen.push_back(advisory);
  advisories->changed.notify_all();
}

// The channel port a session name tells ("<address>.P<port>.<gob>"), 0
// without one.
uint16_t namedPort(const std::string& name) {
  unsigned port = 0;
  char gob[64];
  if (std::sscanf(name.c_str(), "7F000001.P%4X.%63s", &port, gob) != 2) return 0;
  return static_cast<uint16_t>(port);
}

// Connections of the transport's channel.
uint32_t peers(vexaTransport id) {
  vexa::transport::TransportRecord* transport = vexa::transport::lookup(id);
  if (transport == nullptr) return 0;
  uint32_t count = vexa::ptp::peerCount(transport->directChannel);
  vexa::transport::release(transport);
  return count;
}

uint64_t refused(vexaTransport id) {
  vexa::transport::TransportRecord* transport = vexa::transport::lookup(id);
  if (transport == nullptr) return 0;
  uint64_t count = vexa::transport::direct::refusedCount(transport);
  vexa::transport::release(transport);
  return count;
}

class DirectTransports : public vexa::test::OpenLibrary {
 protected:
  void TearDown() override {
    a_.reset();
    b_.reset();
    vexa::clock::release();
    OpenLibrary::TearDown();
  }
  void makeBoth() {
    a_ = std::make_unique<DirectEnd>();
    b_ = std::make_unique<DirectEnd>();
    ASSERT_EQ(a_->status, VEXA_SUCCESS);
    ASSERT_EQ(b_->status, VEXA_SUCCESS);
  }
  // A listener on an advisory subject of the end's transport.
  void watch(DirectEnd& end, const char* subject, Advisories* into) {
    vexaEvent event = 0;
    ASSERT_EQ(
        vexaEvent_CreateListener(&event, end.queue, recordAdvisory, end.transport, subject, into),
        VEXA_SUCCESS);
  }

  std::unique_ptr<DirectEnd> a_, b_;
};

TEST_F(DirectTransports, TheSessionNameTellsTheChannelPort) {
  makeBoth();
  const std::string name = a_->sessionName();
  EXPECT_EQ(name.rfind("7F000001.P", 0), 0u) << name;
  EXPECT_NE(namedPort(name), 0);
  EXPECT_EQ(a_->inbox.rfind("_INBOX." + name + ".", 0), 0u) << a_->inbox;
  EXPECT_NE(namedPort(name), namedPort(b_->sessionName()));
  EXPECT_EQ(a_->toldName(), name);
  ASSERT_TRUE(a_->daemon.waitFor([](const auto& frames) { return frames.size() >= 3; }));
  EXPECT_EQ(a_->daemon.lines("L").front(), "L _INBOX." + name + ".>");
}

TEST_F(DirectTransports, ServiceTextsDecideTheChannel) {
  const struct {
    const char* service;
    vexaStatus status;
    bool channel;
  } cases[] = {
      {"7500", VEXA_SUCCESS, false},
      {"7500:", VEXA_SUCCESS, true},
      {"7500:0:ignored", VEXA_SUCCESS, true},
      {"7500:7500", VEXA_NOT_PERMITTED, false},
      {"7500:no-such-udp-service", VEXA_SERVICE_NOT_RESOLVED, false},
      {"7500:99999", VEXA_SERVICE_NOT_RESOLVED, false},
  };
  for (const auto& c : cases) {
    DirectEnd end({}, c.service);
    EXPECT_EQ(end.status, c.status) << c.service;
    if (end.status == VEXA_SUCCESS) {
      EXPECT_EQ(namedPort(end.sessionName()) != 0, c.channel)
          << c.service << " " << end.sessionName();
    }
  }
  // A fixed port is taken as given, and a second transport cannot have it.
  const uint16_t free = vexa::test::freePort();
  const std::string fixed = "7500:" + std::to_string(free);
  DirectEnd first({}, fixed);
  ASSERT_EQ(first.status, VEXA_SUCCESS);
  EXPECT_EQ(namedPort(first.sessionName()), free);
  DirectEnd second({}, fixed);
  EXPECT_EQ(second.status, VEXA_PORT_BUSY);
}

TEST_F(DirectTransports, InboxTrafficGoesStraightAndInOrder) {
  makeBoth();
  const size_t sizes[] = {0, 100, 1380, 1433, 5000, 70000};
  constexpr int kMessages = 120;
  for (int n = 0; n < kMessages; ++n)
    ASSERT_EQ(b_->send(a_->inbox, n, sizes[n % std::size(sizes)]), VEXA_SUCCESS);
  ASSERT_TRUE(a_->arrivals.waitFor(kMessages));
  std::lock_guard<std::mutex> hold(a_->arrivals.lock);
  for (int n = 0; n < kMessages; ++n) {
    EXPECT_EQ(a_->arrivals.values[n], n);
    EXPECT_EQ(a_->arrivals.blobs[n], sizes[n % std::size(sizes)]) << n;
    EXPECT_TRUE(a_->arrivals.intact[n]) << n;
    EXPECT_EQ(a_->arrivals.subjects[n], a_->inbox);
  }
  EXPECT_EQ(b_->dataFrames(), 0u) << "nothing went through the daemon";
  EXPECT_EQ(a_->dataFrames(), 0u);
}

TEST_F(DirectTransports, RequestsAreAnsweredOverTheChannel) {
  makeBoth();
  a_->arrivals.answerOn = a_->transport;
  for (int n = 1; n <= 5; ++n) {
    vexaMsg request = vexa::test::makeMessage(a_->inbox.c_str(), n, n * 1000);
    vexaMsg reply = nullptr;
    ASSERT_EQ(vexaTransport_SendRequest(b_->transport, request, &reply, 10), VEXA_SUCCESS) << n;
    int32_t answered = 0;
    vexaMsg_GetI32Ex(reply, "n", &answered, 0);
    EXPECT_EQ(answered, n);
    vexaMsg_Destroy(reply);
    vexaMsg_Destroy(request);
  }
  EXPECT_EQ(a_->dataFrames() + b_->dataFrames(), 0u);
}

TEST_F(DirectTransports, AVectorSendSplitsChannelAndDaemonTraffic) {
  makeBoth();
  std::vector<vexaMsg> batch;
  for (int n = 0; n < 6; ++n)
    batch.push_back(vexa::test::makeMessage(n % 2 ? "plain.subject" : a_->inbox.c_str(), n));
  ASSERT_EQ(vexaTransport_Sendv(b_->transport, batch.data(), 6), VEXA_SUCCESS);
  for (vexaMsg message : batch) vexaMsg_Destroy(message);
  ASSERT_TRUE(a_->arrivals.waitFor(3));
  ASSERT_TRUE(b_->daemon.waitFor([](const auto& frames) {
    size_t data = 0;
    for (const auto& frame : frames) data += frame.mtype == "D";
    return data == 3;
  }));
  std::lock_guard<std::mutex> hold(a_->arrivals.lock);
  EXPECT_EQ(a_->arrivals.values, (std::vector<int32_t>{0, 2, 4}));
  EXPECT_EQ(b_->daemon.lines("D"), (std::vector<std::string>(3, "D plain.subject")));
}

// Whatever reaches the channel on another subject than one of the
// transport's own inboxes is dropped and counted, whoever sends it.
TEST_F(DirectTransports, TheChannelTakesOnlyTheTransportsOwnInboxes) {
  makeBoth();
  Arrivals plain;
  vexaEvent everything = 0;
  ASSERT_EQ(vexaEvent_CreateListener(&everything, a_->queue, vexa::test::recordArrival,
                                     a_->transport, "plain.>", &plain),
            VEXA_SUCCESS);
  const std::string otherInbox = "_INBOX.7F000001.P0001.someone.else.1";
  vexa::test::Delivered unused;
  vexa::test::Channel stranger(&unused);
  ASSERT_EQ(stranger.status(), VEXA_SUCCESS);
  const uint16_t port = htons(namedPort(a_->sessionName()));
  const std::string subjects[] = {"plain.news", otherInbox, "_QV.ERROR.SYSTEM.FAKE", a_->inbox};
  for (size_t i = 0; i < std::size(subjects); ++i) {
    vexaMsg message = vexa::test::makeMessage(subjects[i].c_str(), static_cast<int32_t>(i));
    ASSERT_EQ(stranger.send(port, message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }
  ASSERT_TRUE(a_->arrivals.waitFor(1));
  EXPECT_EQ(a_->arrivals.values, (std::vector<int32_t>{3}));
  EXPECT_EQ(plain.size(), 0u);
  EXPECT_EQ(refused(a_->transport), 3u);
}

TEST_F(DirectTransports, ALyingFragmentIsReportedAsInboundLoss) {
  makeBoth();
  Advisories advisories;
  watch(*a_, "_QV.ERROR.SYSTEM.DATALOSS.>", &advisories);
  vexa::test::HandPeer peer;
  peer.channelPort = htons(namedPort(a_->sessionName()));
  ASSERT_TRUE(peer.connect());
  peer.sendData(std::vector<unsigned char>(1412, 7),
                vexa::test::fragmentOption(64u * 1024 * 1024 + 1, peer.nextSend, 0));
  ASSERT_TRUE(advisories.waitFor(1));
  const Advisory advisory = advisories.list()[0];
  EXPECT_EQ(advisory.subject, "_QV.ERROR.SYSTEM.DATALOSS.INBOUND.PTP");
  EXPECT_EQ(advisory.description,
            "dataloss: remote daemon did not satisfy our retransmission requests");
  EXPECT_EQ(advisory.host, "127.0.0.1");
  EXPECT_EQ(advisory.bytes, 1412u);
}

// A peer that never answers: the connect packet goes out again 1, 3, 7,
// 15, 31 and 63 seconds after the first, and at 95 seconds the data is
// given up with the outbound loss advisory.
TEST_F(DirectTransports, ASilentPeerIsGivenUpWithTheOutboundAdvisory) {
  constexpr double kStart = 1.9e9;
  makeBoth();
  Advisories advisories;
  watch(*a_, "_QV.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP", &advisories);
  vexa::test::RawPeer silent;
  char subject[128];
  std::snprintf(subject, sizeof subject, "_INBOX.7F000001.P%04X.gone.1", ntohs(silent.port()));
  vexa::clock::freezeAt(kStart);
  ASSERT_EQ(a_->send(subject, 1, 100), VEXA_SUCCESS);
  std::vector<double> sent;
  // The clock stops where the peer is given up, so that the advisory's
  // arrival tells that moment.
  for (int step = 0; step < 220 && peers(a_->transport) > 0; ++step) {
    while (silent.pending()) {
      vexa::test::Seen seen;
      ASSERT_TRUE(silent.receive(&seen, 1));
      EXPECT_TRUE(seen.flags & 2) << "only connect packets";
      sent.push_back(seen.at - kStart);
    }
    vexa::test::advanceClock(0.5);
  }
  EXPECT_EQ(sent, (std::vector<double>{0, 1, 3, 7, 15, 31, 63}));
  ASSERT_TRUE(advisories.waitFor(1, 5));
  const Advisory advisory = advisories.list()[0];
  EXPECT_EQ(advisory.at - kStart, 95.0);
  EXPECT_EQ(advisory.description, "dataloss: remote daemon did not acknowledge our transmission");
  EXPECT_EQ(advisory.host, "127.0.0.1");
  EXPECT_EQ(advisory.bytes, 1432u);
}

}  // namespace
