// Inbox traffic between daemons on test hosts: an application on one host
// asks, an application on another answers to its inbox, and the answers
// travel between the daemons over KOAL point-to-point sessions, also under
// loss from nftables rules and from the daemon's own "-loss" aid.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/host_transport.h"
#include "support/packet_capture.h"
#include "support/test_hosts.h"
#include "util/byte_order.h"
#include "vexa.h"

namespace {

using vexa::test::TestHosts;
using Clock = std::chrono::steady_clock;

// startDaemon() and connect() both use this port on a host, so a client finds its daemon only
// while the two agree.
constexpr uint16_t kListenPort = 7500;
constexpr const char* kService = "7602";
constexpr const char* kGroup = "239.77.0.2";

std::string networkOf(int host) { return TestHosts::address(host) + ";" + kGroup; }

// Closure of answer(). The transport must be set before the listener is created, since replies
// leave through it. The request count only feeds the failure message.
struct Server {
  vexaTransport transport = 0;
  std::atomic<uint32_t> requests{0};
};

// Replies with the number it was asked, so the asker can tell which answers arrived. A request
// without "n" is counted but gets no reply.
void answer(vexaEvent, vexaMsg request, void* closure) {
  auto* server = static_cast<Server*>(closure);
  ++server->requests;
  uint32_t n = 0;
  if (vexaMsg_GetU32Ex(request, "n", &n, 0) != VEXA_SUCCESS) return;
  vexaMsg reply = nullptr;
  if (vexaMsg_Create(&reply) != VEXA_SUCCESS) return;
  vexaMsg_AddU32Ex(reply, "n", n, 0);
  // The size varies with n from 100 to 3099 bytes, so replies are both shorter and longer than a
  // usual 1500-byte Ethernet frame: n = 1 gives 231 bytes, n = 22 gives 2982, and n = 23 wraps
  // round to 113. The fill byte is n modulo 256.
  std::vector<unsigned char> data(100 + (n * 131) % 3000, static_cast<unsigned char>(n));
  vexaMsg_AddOpaqueEx(reply, "data", data.data(), static_cast<uint32_t>(data.size()), 0);
  vexaTransport_SendReply(server->transport, reply, request);
  vexaMsg_Destroy(reply);
}

// Distinct reply numbers. A set, because number 0 may be asked and answered several times and must
// count once. The mutex is not recursive, so count() must not be called with the lock held.
struct Replies {
  std::mutex lock;
  std::set<uint32_t> numbers;
  size_t count() {
    std::lock_guard hold(lock);
    return numbers.size();
  }
};

void collect(vexaEvent, vexaMsg reply, void* closure) {
  auto* replies = static_cast<Replies*>(closure);
  uint32_t n = 0;
  if (vexaMsg_GetU32Ex(reply, "n", &n, 0) != VEXA_SUCCESS) return;
  std::lock_guard hold(replies->lock);
  replies->numbers.insert(n);
}

using Capture = vexa::test::PacketCapture;

// One loss setup. The name becomes the test's suffix, so it must be unique and a valid test name.
// The arguments go to the answerer's daemon alone; the drop rate is a percentage applied on the
// asker's host.
struct LossCase {
  const char* name;
  std::vector<std::string> answererArguments;
  int askerDropIn;
};

class KoalPointHosts : public ::testing::TestWithParam<LossCase> {
 protected:
  KoalPointHosts() : hosts_(2) {}
  void SetUp() override {
    if (!hosts_.ready()) GTEST_SKIP() << hosts_.skipReason();
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    opened_ = true;
  }
  // Also runs after a skipped or failed SetUp(), hence the check of opened_. Listeners go before
  // the transports they listen on, and clients before their daemons, whose exit status is then
  // checked; the queue outlives its listeners.
  void TearDown() override {
    if (!opened_) return;
    for (vexaEvent event : events_) vexaEvent_DestroyEx(event, nullptr);
    for (vexaTransport transport : transports_) vexaTransport_Destroy(transport);
    for (int host = 0; host < hosts_.count(); ++host) {
      if (hosts_.daemon(host) == nullptr) continue;
      EXPECT_EQ(hosts_.stopDaemon(host), 0) << hosts_.daemonLog(host);
    }
    vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    vexa_Close();
  }
  void startDaemon(int host, std::vector<std::string> arguments = {}) {
    ASSERT_TRUE(hosts_.startDaemon(host, VEXA_QVD_PATH, kListenPort, arguments))
        << hosts_.daemonLog(host);
  }
  vexaTransport connect(int host) {
    vexaStatus status = VEXA_SUCCESS;
    vexaTransport made =
        vexa::test::connectOnHost(hosts_, host, kService, networkOf(host), kListenPort, &status);
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
    EXPECT_EQ(status, VEXA_SUCCESS);
    transports_.push_back(made);
    return made;
  }
  // The closure must stay valid for as long as queue_ is dispatched, which here happens only in
  // the test body.
  void listen(vexaTransport on, vexaEventCallback callback, const char* subject, void* closure) {
    vexaEvent event = 0;
    ASSERT_EQ(vexaEvent_CreateListener(&event, queue_, callback, on, subject, closure),
              VEXA_SUCCESS);
    events_.push_back(event);
  }
  // Runs callbacks on the calling thread until the condition holds or time is up. The condition is
  // evaluated once more for the result, so one with side effects repeats them even after success.
  template <typename Condition>
  bool dispatchUntil(Condition condition, std::chrono::seconds patience) {
    auto deadline = Clock::now() + patience;
    while (!condition() && Clock::now() < deadline) vexaQueue_TimedDispatch(queue_, 0.02);
    return condition();
  }
  static void ask(vexaTransport from, const char* inbox, uint32_t n) {
    vexaMsg request = nullptr;
    ASSERT_EQ(vexaMsg_Create(&request), VEXA_SUCCESS);
    vexaMsg_SetSendSubject(request, "koal.request");
    vexaMsg_SetReplySubject(request, inbox);
    vexaMsg_AddU32Ex(request, "n", n, 0);
    EXPECT_EQ(vexaTransport_Send(from, request), VEXA_SUCCESS);
    vexaMsg_Destroy(request);
  }

  TestHosts hosts_;
  vexaQueue queue_ = 0;
  bool opened_ = false;
  std::vector<vexaEvent> events_;
  std::vector<vexaTransport> transports_;
};

TEST_P(KoalPointHosts, RepliesReachTheAskerThroughItsInbox) {
  const LossCase& loss = GetParam();
  startDaemon(0);
  startDaemon(1, loss.answererArguments);
  // Starts before either client connects, so the session's opening packets are captured.
  Capture capture(hosts_, 0);
  vexaTransport asker = connect(0);
  Server server;
  server.transport = connect(1);
  listen(server.transport, answer, "koal.request", &server);
  char inbox[256];
  ASSERT_EQ(vexaTransport_CreateInbox(asker, inbox, sizeof inbox), VEXA_SUCCESS);
  Replies replies;
  listen(asker, collect, inbox, &replies);
  // The first request finds the answerer once both daemons are up.
  ASSERT_TRUE(dispatchUntil(
      [&] {
        // Each evaluation sends request 0 again, including the final one in dispatchUntil(). The
        // extra replies collapse into one entry of the set.
        ask(asker, inbox, 0);
        vexaQueue_TimedDispatch(queue_, 0.2);
        return replies.count() > 0;
      },
      std::chrono::seconds(30)))
      << "requests seen by the answerer: " << server.requests.load() << "\n"
      << hosts_.daemonLog(0) << "\n---\n"
      << hosts_.daemonLog(1);
  // The drop rule starts only after the first reply has arrived, whereas the daemon's own loss
  // argument acts from its start.
  ASSERT_TRUE(hosts_.setLoss(0, loss.askerDropIn, true));
  constexpr uint32_t kCount = 300;
  for (uint32_t n = 1; n <= kCount; ++n) {
    ask(asker, inbox, n);
    // Handles requests and replies during the burst as well, with 12 such pauses in 300 requests.
    if (n % 25 == 0) vexaQueue_TimedDispatch(queue_, 0.01);
  }
  // Requests are broadcast and may be lost before the answerer; the
  // replies that were sent must all arrive.
  EXPECT_TRUE(
      dispatchUntil([&] { return replies.count() >= kCount + 1; }, std::chrono::seconds(60)))
      << "replies " << replies.count() << "\n"
      << hosts_.daemonLog(0) << "\n---\n"
      << hosts_.daemonLog(1);
  hosts_.setLoss(0, 0, true);
  // The asker's interface shows the opening: a request on 1000 from the
  // answerer's daemon, the acknowledgement 1000, then data from 1001.
  // (The capture sees what arrives before the nftables rules drop it.)
  const Capture::Packet* firstRequest = nullptr;
  const Capture::Packet* firstAck = nullptr;
  const Capture::Packet* firstData = nullptr;
  // The three pointers refer into this vector, so it must not change while they are in use.
  std::vector<Capture::Packet> packets = capture.packets();
  for (const Capture::Packet& packet : packets) {
    // Big-endian header fields: the type is at offset 16 and the sequence number at offset 20.
    // Type 6 is data, 7 an acknowledgement request and 8 an acknowledgement. Direction is as seen
    // from the asker's host.
    const uint16_t type = vexa::loadU16BE(packet.koal.data() + 16);
    if (type == 7 && !packet.outgoing && firstRequest == nullptr) firstRequest = &packet;
    if (type == 8 && packet.outgoing && firstAck == nullptr) firstAck = &packet;
    if (type == 6 && !packet.outgoing && firstData == nullptr) firstData = &packet;
  }
  ASSERT_TRUE(firstRequest != nullptr && firstAck != nullptr && firstData != nullptr);
  EXPECT_EQ(vexa::loadU32BE(firstRequest->koal.data() + 20), 1000u);
  EXPECT_EQ(vexa::loadU32BE(firstAck->koal.data() + 20), 1000u);
  EXPECT_EQ(vexa::loadU32BE(firstData->koal.data() + 20), 1001u);
  EXPECT_LT(firstRequest->at, firstData->at);
  // The window of 25: at most 25 new packets go out between two
  // acknowledgement requests, and a full window of 25 packets in a row
  // is followed at once by a request carrying the 25th number.
  std::vector<uint32_t> run;  // data since the last request
  // Starting at 1000, the number of the opening request, makes data packet 1001 count as new. A
  // resend is not above the highest number, so it enters the run but not the count of new packets.
  uint32_t highest = 1000, newSinceRequest = 0, mostNew = 0, fullWindows = 0;
  for (const Capture::Packet& packet : packets) {
    const uint16_t type = vexa::loadU16BE(packet.koal.data() + 16);
    const uint32_t sequence = vexa::loadU32BE(packet.koal.data() + 20);
    if (packet.outgoing) continue;
    if (type == 6) {
      run.push_back(sequence);
      if (sequence > highest) {
        highest = sequence;
        ++newSinceRequest;
      }
    } else if (type == 7) {
      mostNew = std::max(mostNew, newSinceRequest);
      // The size check comes first: it protects back() on an empty run, as when two requests
      // follow each other, and keeps size() - 25 from wrapping.
      if (run.size() >= 25 && run.back() == sequence) {
        bool window = true;
        // Compares the last 25 packets with the numbers ending at the request: for a request on
        // 1050 they must be 1026 to 1050 in order. A resend or gap among them disqualifies the
        // run.
        for (uint32_t i = 0; i < 25; ++i) window &= run[run.size() - 25 + i] == sequence - 24 + i;
        fullWindows += window;
      }
      run.clear();
      newSinceRequest = 0;
    }
  }
  EXPECT_LE(mostNew, 25u);
  // One full window is enough, since pauses and loss can break up the others.
  EXPECT_GT(fullWindows, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Point, KoalPointHosts,
    ::testing::Values(LossCase{"NoLoss", {}, 0}, LossCase{"AskerDropsFivePercent", {}, 5},
                      LossCase{"AnswererDaemonLossTenPercent", {"-loss", "10"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
