// Virtual circuits between two ends in one process, over the intra-process
// transport: the handshake, ordered data with reply subjects, request and
// reply across the circuit, heartbeats and the remote time-out on a driven
// clock, a gap that ends both ends with "data loss", and destroy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events_test_support.h"
#include "library_internal.h"
#include "util/clock.h"

namespace {

using vexa::test::Received;
using vexa::test::recordMessage;

constexpr vexaTransport kIntra = VEXA_PROCESS_TRANSPORT;

// The "vct" of a circuit message, or "".
std::string circuitKind(vexaMsg message) {
  vexaMsg envelope = nullptr;
  std::string kind;
  if (vexaMsg_GetEnvelope(message, &envelope) == VEXA_SUCCESS) {
    const char* vct = nullptr;
    if (vexaMsg_GetStringEx(envelope, "vct", &vct, 0) == VEXA_SUCCESS && vct != nullptr)
      kind = vct;
    vexaMsg_Destroy(envelope);
  }
  return kind;
}

// What the advisory listener of one end saw.
struct Advisories {
  std::mutex lock;
  std::vector<std::string> seen;  // "<subject>|<ADV_DESC>"
  bool has(const std::string& entry) {
    std::lock_guard<std::mutex> hold(lock);
    for (const std::string& s : seen)
      if (s == entry) return true;
    return false;
  }
};

void recordAdvisory(vexaEvent, vexaMsg message, void* closure) {
  auto* advisories = static_cast<Advisories*>(closure);
  const char* subject = nullptr;
  const char* description = nullptr;
  vexaMsg_GetSendSubject(message, &subject);
  if (vexaMsg_GetStringEx(message, "ADV_DESC", &description, 0) != VEXA_SUCCESS)
    description = "-";
  std::lock_guard<std::mutex> hold(advisories->lock);
  advisories->seen.push_back(std::string(subject) + "|" + description);
}

// Counts the circuit messages that pass through the parent, and drops
// those the test names.
struct Traffic {
  std::mutex lock;
  std::vector<std::string> sent;
  std::function<bool(const std::string&, int)> drop;  // kind, its delivery index
  std::vector<std::string> delivered;
  int count(const std::string& kind) {
    std::lock_guard<std::mutex> hold(lock);
    int n = 0;
    for (const std::string& s : sent) n += s == kind;
    return n;
  }
};

vexaStatus onSent(vexaTransport, vexaMsg* message, void* closure) {
  auto* traffic = static_cast<Traffic*>(closure);
  std::string kind = circuitKind(*message);
  std::lock_guard<std::mutex> hold(traffic->lock);
  traffic->sent.push_back(kind);
  return VEXA_SUCCESS;
}

vexaStatus onDelivered(vexaTransport, vexaMsg* message, void* closure) {
  auto* traffic = static_cast<Traffic*>(closure);
  std::string kind = circuitKind(*message);
  std::lock_guard<std::mutex> hold(traffic->lock);
  int index = 0;
  for (const std::string& s : traffic->delivered) index += s == kind;
  traffic->delivered.push_back(kind);
  return traffic->drop && traffic->drop(kind, index) ? VEXA_NOT_PERMITTED : VEXA_SUCCESS;
}

class Circuits : public vexa::test::OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    ASSERT_EQ(vexaTransportHook_CreateSendHook(&sendHook_, kIntra, onSent, nullptr, &traffic_),
              VEXA_SUCCESS);
    ASSERT_EQ(vexaTransportHook_CreateDeliveryHook(&deliveryHook_, kIntra, onDelivered, nullptr,
                                                   &traffic_),
              VEXA_SUCCESS);
  }
  void TearDown() override {
    vexaTransportHook_Destroy(sendHook_);
    vexaTransportHook_Destroy(deliveryHook_);
    vexa::clock::release();
    OpenLibrary::TearDown();
  }

  // Both ends, connected, each with a listener on its "_QV.>" advisories.
  void connect() {
    const char* subject = nullptr;
    ASSERT_EQ(vexaTransport_CreateAcceptVc(&accepting_, &subject, kIntra), VEXA_SUCCESS);
    watch(accepting_, acceptingAdvisories_);
    ASSERT_EQ(vexaTransport_CreateConnectVc(&connecting_, subject, kIntra), VEXA_SUCCESS);
    watch(connecting_, connectingAdvisories_);
    ASSERT_EQ(vexaTransport_WaitForVcConnection(connecting_, 10.0), VEXA_SUCCESS);
    ASSERT_EQ(vexaTransport_WaitForVcConnection(accepting_, 10.0), VEXA_SUCCESS);
  }

  void watch(vexaTransport circuit, Advisories& advisories) {
    vexaEvent listener = 0;
    ASSERT_EQ(vexaEvent_CreateListener(&listener, queue_, recordAdvisory, circuit, "_QV.>",
                                       &advisories),
              VEXA_SUCCESS);
  }

  // Dispatches the test queue until the condition holds (real time).
  bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      vexaQueue_TimedDispatch(queue_, 0.01);
    }
    return true;
  }

  static vexaMsg message(const char* subject, int32_t n, const char* reply = nullptr) {
    vexaMsg m = nullptr;
    vexaMsg_Create(&m);
    vexaMsg_AddI32Ex(m, "n", n, 0);
    vexaMsg_SetSendSubject(m, subject);
    if (reply != nullptr) vexaMsg_SetReplySubject(m, reply);
    return m;
  }

  static vexaStatus send(vexaTransport circuit, const char* subject, int32_t n,
                         const char* reply = nullptr) {
    vexaMsg m = message(subject, n, reply);
    vexaStatus status = vexaTransport_Send(circuit, m);
    vexaMsg_Destroy(m);
    return status;
  }

  vexaQueue queue_ = 0;
  vexaTransportHook sendHook_ = nullptr, deliveryHook_ = nullptr;
  Traffic traffic_;
  vexaTransport accepting_ = 0, connecting_ = 0;
  Advisories acceptingAdvisories_, connectingAdvisories_;
};

TEST_F(Circuits, ConnectAndExchangeInOrderWithReplySubjects) {
  connect();
  // The connecting end's listener exists only once the circuit does, so
  // a fast connect may raise that end's advisory before anyone listens.
  EXPECT_TRUE(
      waitFor([&] { return acceptingAdvisories_.has("_QV.INFO.SYSTEM.VC.CONNECTED|-"); }));
  Received got;
  vexaEvent listener = 0;
  ASSERT_EQ(vexaEvent_CreateListener(&listener, queue_, recordMessage, connecting_, "data.>", &got),
            VEXA_SUCCESS);
  for (int n = 0; n < 20; ++n) ASSERT_EQ(send(accepting_, "data.x", n), VEXA_SUCCESS);
  ASSERT_EQ(send(accepting_, "data.reply", 99, "some.where"), VEXA_SUCCESS);
  ASSERT_TRUE(waitFor([&] { return got.size() == 21; }));
  std::vector<int32_t> expected;
  for (int n = 0; n < 20; ++n) expected.push_back(n);
  expected.push_back(99);
  EXPECT_EQ(got.values, expected);
  EXPECT_EQ(got.subjects.back(), "data.reply");
}

TEST_F(Circuits, AReplySubjectCrossesTheCircuit) {
  connect();
  struct Seen {
    std::mutex lock;
    std::string reply;
  } seen;
  vexaEvent listener = 0;
  ASSERT_EQ(vexaEvent_CreateListener(
                &listener, queue_,
                [](vexaEvent, vexaMsg m, void* c) {
                  auto* s = static_cast<Seen*>(c);
                  const char* reply = nullptr;
                  vexaMsg_GetReplySubject(m, &reply);
                  std::lock_guard<std::mutex> hold(s->lock);
                  s->reply = reply != nullptr ? reply : "(none)";
                },
                accepting_, "ask", &seen),
            VEXA_SUCCESS);
  ASSERT_EQ(send(connecting_, "ask", 1, "back.to.me"), VEXA_SUCCESS);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> hold(seen.lock);
    return !seen.reply.empty();
  }));
  EXPECT_EQ(seen.reply, "back.to.me");
}

// Answers requests on the accepting end with "n" + 1.
void answerOnCircuit(vexaEvent, vexaMsg request, void* closure) {
  auto circuit = static_cast<vexaTransport>(reinterpret_cast<uintptr_t>(closure));
  int32_t n = 0;
  vexaMsg_GetI32Ex(request, "n", &n, 0);
  vexaMsg reply = nullptr;
  vexaMsg_Create(&reply);
  vexaMsg_AddI32Ex(reply, "n", n + 1, 0);
  EXPECT_EQ(vexaTransport_SendReply(circuit, reply, request), VEXA_SUCCESS);
  vexaMsg_Destroy(reply);
}

TEST_F(Circuits, RequestAndReplyOverTheCircuit) {
  connect();
  vexaQueue serving = 0;
  ASSERT_EQ(vexaQueue_Create(&serving), VEXA_SUCCESS);
  vexaEvent listener = 0;
  ASSERT_EQ(vexaEvent_CreateListener(&listener, serving, answerOnCircuit, accepting_, "svc",
                                     reinterpret_cast<void*>(static_cast<uintptr_t>(accepting_))),
            VEXA_SUCCESS);
  vexaDispatcher dispatcher = 0;
  ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, serving, -1), VEXA_SUCCESS);
  vexaMsg request = message("svc", 41);
  vexaMsg reply = nullptr;
  ASSERT_EQ(vexaTransport_SendRequest(connecting_, request, &reply, 20.0), VEXA_SUCCESS);
  int32_t n = 0;
  vexaMsg_GetI32Ex(reply, "n", &n, 0);
  EXPECT_EQ(n, 42);
  const char* inbox = nullptr;
  vexaMsg_GetReplySubject(request, &inbox);
  char prefix[64];
  ASSERT_EQ(vexaTransport_CreateInbox(connecting_, prefix, sizeof prefix), VEXA_SUCCESS);
  EXPECT_EQ(std::strncmp(inbox, prefix, std::strlen(prefix) - 1), 0)
      << "the reply inbox lies under the circuit's own prefix: " << inbox << " " << prefix;
  vexaMsg_Destroy(reply);
  vexaMsg_Destroy(request);
  vexaDispatcher_Destroy(dispatcher);
}

TEST_F(Circuits, StatusesBeforeAndWithoutAPeer) {
  EXPECT_EQ(vexaTransport_WaitForVcConnection(kIntra, 0.01), VEXA_INVALID_TRANSPORT);
  vexaTransport lonely = 0;
  ASSERT_EQ(vexaTransport_CreateConnectVc(&lonely, "_INBOX.999", kIntra), VEXA_SUCCESS);
  EXPECT_EQ(vexaTransport_WaitForVcConnection(lonely, 0.05), VEXA_TIMEOUT);
  EXPECT_EQ(send(lonely, "data.x", 1), VEXA_VC_NOT_CONNECTED);
  vexaTransport nested = 0;
  const char* subject = nullptr;
  EXPECT_EQ(vexaTransport_CreateAcceptVc(&nested, &subject, lonely), VEXA_INVALID_TRANSPORT)
      << "a circuit cannot be a parent";
  // A destroy ends a wait without limit.
  std::atomic<vexaStatus> waited{0};
  std::thread waiter([&] { waited = vexaTransport_WaitForVcConnection(lonely, -1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(vexaTransport_Destroy(lonely), VEXA_SUCCESS);
  waiter.join();
  EXPECT_EQ(waited.load(), VEXA_INVALID_TRANSPORT);
}

TEST_F(Circuits, ASecondConnectRequestToAConnectedEndIsIgnored) {
  const char* subject = nullptr;
  ASSERT_EQ(vexaTransport_CreateAcceptVc(&accepting_, &subject, kIntra), VEXA_SUCCESS);
  ASSERT_EQ(vexaTransport_CreateConnectVc(&connecting_, subject, kIntra), VEXA_SUCCESS);
  ASSERT_EQ(vexaTransport_WaitForVcConnection(accepting_, 10.0), VEXA_SUCCESS);
  vexaTransport late = 0;
  ASSERT_EQ(vexaTransport_CreateConnectVc(&late, subject, kIntra), VEXA_SUCCESS);
  EXPECT_EQ(vexaTransport_WaitForVcConnection(late, 0.2), VEXA_TIMEOUT);
  EXPECT_EQ(vexaTransport_WaitForVcConnection(connecting_, 1.0), VEXA_SUCCESS);
}

TEST_F(Circuits, AGapEndsBothEndsWithDataLoss) {
  traffic_.drop = [](const std::string& kind, int index) { return kind == "vctd" && index == 1; };
  connect();
  Received got;
  vexaEvent listener = 0;
  ASSERT_EQ(vexaEvent_CreateListener(&listener, queue_, recordMessage, connecting_, "d", &got),
            VEXA_SUCCESS);
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(send(accepting_, "d", n), VEXA_SUCCESS);
  ASSERT_TRUE(waitFor([&] {
    return connectingAdvisories_.has("_QV.ERROR.SYSTEM.VC.DISCONNECTED|data loss") &&
           acceptingAdvisories_.has("_QV.ERROR.SYSTEM.VC.DISCONNECTED|data loss");
  }));
  waitFor([&] { return got.size() >= 1; });
  EXPECT_EQ(got.values, (std::vector<int32_t>{1})) << "nothing after the gap";
  EXPECT_EQ(vexaTransport_WaitForVcConnection(connecting_, 1.0), VEXA_VC_NOT_CONNECTED);
  EXPECT_EQ(send(accepting_, "d", 4), VEXA_VC_NOT_CONNECTED);
}

TEST_F(Circuits, DestroyingOneEndSaysByeToTheOther) {
  connect();
  ASSERT_EQ(vexaTransport_Destroy(accepting_), VEXA_SUCCESS);
  ASSERT_TRUE(waitFor(
      [&] { return connectingAdvisories_.has("_QV.INFO.SYSTEM.VC.DISCONNECTED|-"); }));
  EXPECT_EQ(vexaTransport_WaitForVcConnection(connecting_, 1.0), VEXA_VC_NOT_CONNECTED);
}

class DrivenCircuits : public Circuits {
 protected:
  void SetUp() override {
    Circuits::SetUp();
    vexa::clock::freezeAt(1.9e9);
  }

  // Waits until the work queue has run what was queued on it before: a
  // zero-interval timer on that queue fires after the timer thread's
  // current callbacks, so its occurrence lands behind the messages they
  // sent. The flag outlives the test, as an occurrence may still be
  // running when the timer is destroyed.
  static bool drainWorkQueue() {
    static std::atomic<bool> reached;
    reached = false;
    vexaEvent marker = 0;
    if (vexaEvent_CreateTimer(&marker, vexa::library::kWorkQueue, onMarker, 0.0, &reached) !=
        VEXA_SUCCESS)
      return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reached.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vexaEvent_DestroyEx(marker, nullptr);
    return reached.load();
  }
  static void onMarker(vexaEvent, vexaMsg, void* closure) {
    static_cast<std::atomic<bool>*>(closure)->store(true);
  }
};

TEST_F(DrivenCircuits, HeartbeatsKeepASilentCircuitAlive) {
  connect();
  // Thirty seconds at a time, each end sends one heartbeat; waiting for
  // them keeps the ends' ticks and their receipt in step.
  for (int step = 1; step <= 8; ++step) {
    vexa::clock::advance(30.0);
    ASSERT_TRUE(waitFor([&] { return traffic_.count("vcth") >= 2 * step; })) << step;
    // The ends take their messages on the work queue's thread; the next
    // step's ticks must not come before they have heard this step's
    // heartbeats, or their silence count runs ahead of the frozen clock.
    ASSERT_TRUE(drainWorkQueue()) << step;
  }
  EXPECT_EQ(vexaTransport_WaitForVcConnection(accepting_, 1.0), VEXA_SUCCESS);
  EXPECT_EQ(vexaTransport_WaitForVcConnection(connecting_, 1.0), VEXA_SUCCESS);
}

TEST_F(DrivenCircuits, APeerThatFallsSilentTimesOut) {
  // Heartbeats and byes are lost: each end hears nothing from the other.
  traffic_.drop = [](const std::string& kind, int) { return kind == "vcth" || kind == "vctb"; };
  connect();
  vexa::clock::advance(90.0);  // nine ticks: three heartbeats each
  ASSERT_TRUE(waitFor([&] { return traffic_.count("vcth") == 6; }));
  EXPECT_EQ(vexaTransport_WaitForVcConnection(accepting_, 1.0), VEXA_SUCCESS);
  vexa::clock::advance(20.0);  // the eleventh tick
  EXPECT_TRUE(waitFor([&] {
    return acceptingAdvisories_.has("_QV.ERROR.SYSTEM.VC.DISCONNECTED|remote timeout") &&
           connectingAdvisories_.has("_QV.ERROR.SYSTEM.VC.DISCONNECTED|remote timeout");
  }));
}

}  // namespace
