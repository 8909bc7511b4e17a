// Client sessions through a real qvd process: applications on the client
// library exchange messages over loopback through one daemon run with
// "-no-multicast" (wildcard subjects, several listeners, request and
// reply through inboxes), and see the daemon's listen advisories.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "vexa_internal.h"

namespace {

using vexa::test::DaemonProcess;

struct Received {
  std::mutex lock;
  std::vector<std::string> subjects;
  std::vector<vexaMsg> kept;
};

void onMessage(vexaEvent, vexaMsg message, void* closure) {
  auto* received = static_cast<Received*>(closure);
  const char* subject = nullptr;
  vexaMsg_GetSendSubject(message, &subject);
  std::lock_guard hold(received->lock);
  received->subjects.push_back(subject != nullptr ? subject : "");
  if (vexaMsg_Detach(message) == VEXA_SUCCESS) received->kept.push_back(message);
}

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = vexa::test::freePort();
    daemon_.start({"-listen", std::to_string(port_), "-no-multicast", "-foreground", "-logfile",
                   daemon_.path("qvd.log")});
    ASSERT_TRUE(daemon_.waitListening(port_));
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
  }
  void TearDown() override {
    for (vexaEvent event : events_) vexaEvent_DestroyEx(event, nullptr);
    for (vexaTransport transport : transports_) vexaTransport_Destroy(transport);
    for (Received* received : received_) {
      for (vexaMsg message : received->kept) vexaMsg_Destroy(message);
      delete received;
    }
    vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    vexa_Close();
    EXPECT_EQ(daemon_.stop(), 0);
  }
  vexaTransport transport() {
    vexaTransport made = 0;
    EXPECT_EQ(vexaTransport_Create(&made, nullptr, nullptr, daemonSpec().c_str()), VEXA_SUCCESS);
    transports_.push_back(made);
    return made;
  }
  std::string daemonSpec() const { return "tcp:" + std::to_string(port_); }
  Received* listen(vexaTransport on, const char* subject) {
    auto* received = new Received;
    received_.push_back(received);
    vexaEvent event = 0;
    EXPECT_EQ(vexaEvent_CreateListener(&event, queue_, onMessage, on, subject, received),
              VEXA_SUCCESS);
    events_.push_back(event);
    return received;
  }
  static size_t count(Received* received) {
    std::lock_guard hold(received->lock);
    return received->subjects.size();
  }
  // Dispatches until the condition holds (bounded by the helpers' patience).
  template <typename Condition>
  bool dispatchUntil(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + vexa::test::kPatience;
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      vexaQueue_TimedDispatch(queue_, 0.05);
    return condition();
  }
  // A message on the subject, sent after the daemon has seen the listens:
  // a marker on a subject every test listens to goes last.
  void send(vexaTransport from, const char* subject, const char* text) {
    vexaMsg message = nullptr;
    ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    vexaMsg_SetSendSubject(message, subject);
    vexaMsg_AddStringEx(message, "DATA", text, 0);
    EXPECT_EQ(vexaTransport_Send(from, message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }
  // Waits until a listen of `listener` on the subject is known to the
  // daemon: a probe sent from `from` comes back to it.
  void settle(vexaTransport from, vexaTransport listener) {
    Received* probe = listen(listener, "settle.probe");
    ASSERT_TRUE(dispatchUntil([&] {
      send(from, "settle.probe", "probe");
      vexaQueue_TimedDispatch(queue_, 0.05);
      return count(probe) > 0;
    }));
  }

  DaemonProcess daemon_{VEXA_QVD_PATH};
  uint16_t port_ = 0;
  vexaQueue queue_ = 0;
  std::vector<vexaTransport> transports_;
  std::vector<vexaEvent> events_;
  std::vector<Received*> received_;
};

struct WildcardCase {
  const char* pattern;
  size_t expected;  // of the messages a.b, a.b.c, a.x, b.b
};

TEST_F(Sessions, ListenersOfAnotherSessionReceiveWhatTheirSubjectsMatch) {
  const WildcardCase cases[] = {
      {"a.b", 1}, {"a.*", 2}, {"a.>", 3}, {"*.b", 2}, {"a.b.c", 1}, {"c.>", 0},
  };
  vexaTransport publisher = transport();
  vexaTransport subscriber = transport();
  std::vector<Received*> listeners;
  for (const WildcardCase& each : cases) listeners.push_back(listen(subscriber, each.pattern));
  settle(publisher, subscriber);
  for (const char* subject : {"a.b", "a.b.c", "a.x", "b.b"}) send(publisher, subject, subject);
  Received* last = listen(subscriber, "done");
  settle(publisher, subscriber);
  send(publisher, "done", "end");
  ASSERT_TRUE(dispatchUntil([&] { return count(last) == 1; }));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(count(listeners[i]), cases[i].expected) << cases[i].pattern;
}

// One batch from the publisher (a vector send) whose subjects repeat and
// alternate: each message reaches the listeners of its own subject, in
// the order sent.
TEST_F(Sessions, MessagesOfOneBatchReachTheListenersOfTheirOwnSubjects) {
  vexaTransport publisher = transport();
  vexaTransport subscriber = transport();
  Received* ab = listen(subscriber, "a.b");
  Received* cd = listen(subscriber, "c.>");
  Received* all = listen(subscriber, ">");
  settle(publisher, subscriber);
  const char* subjects[] = {"a.b", "a.b", "c.d", "a.b", "c.d", "c.d", "x.y", "a.b"};
  std::vector<vexaMsg> batch;
  for (const char* subject : subjects) {
    vexaMsg message = nullptr;
    ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    vexaMsg_SetSendSubject(message, subject);
    batch.push_back(message);
  }
  EXPECT_EQ(vexaTransport_Sendv(publisher, batch.data(), static_cast<uint32_t>(batch.size())),
            VEXA_SUCCESS);
  for (vexaMsg message : batch) vexaMsg_Destroy(message);
  // What the catch-all listener got of the batch (it hears the probes and
  // the daemon's advisories too).
  auto ofTheBatch = [&] {
    std::lock_guard hold(all->lock);
    std::vector<std::string> seen;
    for (const std::string& subject : all->subjects)
      if (subject == "a.b" || subject == "c.d" || subject == "x.y") seen.push_back(subject);
    return seen;
  };
  ASSERT_TRUE(dispatchUntil([&] {
    return ofTheBatch().size() >= std::size(subjects) && count(ab) >= 4 && count(cd) >= 3;
  }));
  EXPECT_EQ(ofTheBatch(), std::vector<std::string>(std::begin(subjects), std::end(subjects)));
  EXPECT_EQ(count(ab), 4u);
  EXPECT_EQ(count(cd), 3u);
}

TEST_F(Sessions, SeveralSessionsListeningToOneSubjectEachGetTheMessageOnce) {
  vexaTransport publisher = transport();
  std::vector<Received*> got;
  for (int i = 0; i < 3; ++i) {
    vexaTransport subscriber = transport();
    got.push_back(listen(subscriber, "news.>"));
    listen(subscriber, "news.today");  // a second matching subject of the same session
    settle(publisher, subscriber);
  }
  send(publisher, "news.today", "hello");
  ASSERT_TRUE(dispatchUntil([&] {
    for (Received* received : got)
      if (count(received) == 0) return false;
    return true;
  }));
  send(publisher, "settle.probe", "flush");
  for (Received* received : got) {
    EXPECT_TRUE(dispatchUntil([&] { return count(received) >= 1; }));
    EXPECT_EQ(count(received), 1u);
  }
}

// More sessions than the delivery looks up once per run of a subject, each
// listening to two subjects that match: every message of the run reaches
// every session once.
TEST_F(Sessions, ManySessionsListeningTwiceToARepeatedSubjectEachGetEveryMessageOnce) {
  constexpr int kSessions = 70;
  constexpr size_t kMessages = 3;
  vexaTransport publisher = transport();
  std::vector<Received*> exact, all;
  for (int i = 0; i < kSessions; ++i) {
    vexaTransport subscriber = transport();
    exact.push_back(listen(subscriber, "news.today"));
    all.push_back(listen(subscriber, "news.>"));  // after the first on the same link
  }
  auto countOf = [](Received* received, const std::string& subject) {
    std::lock_guard hold(received->lock);
    return static_cast<size_t>(
        std::count(received->subjects.begin(), received->subjects.end(), subject));
  };
  auto everyOneHas = [&](const std::vector<Received*>& each, const char* subject, size_t n) {
    return std::all_of(each.begin(), each.end(),
                       [&](Received* received) { return countOf(received, subject) >= n; });
  };
  // A message that only the second listen matches shows both listens taken.
  // It is sent again at most every 0.2 s: each one makes 140 events, and
  // sent on every dispatch it would flood the queue the test dispatches.
  auto lastWarm = std::chrono::steady_clock::time_point{};
  ASSERT_TRUE(dispatchUntil([&] {
    if (const auto now = std::chrono::steady_clock::now();
        now - lastWarm >= std::chrono::milliseconds(200)) {
      send(publisher, "news.warm", "warm");
      lastWarm = now;
    }
    return everyOneHas(all, "news.warm", 1);
  }));
  for (size_t i = 0; i < kMessages; ++i) send(publisher, "news.today", "hello");
  send(publisher, "news.end", "end");
  ASSERT_TRUE(dispatchUntil([&] { return everyOneHas(all, "news.end", 1); }));
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(countOf(exact[i], "news.today"), kMessages) << i;
    EXPECT_EQ(countOf(all[i], "news.today"), kMessages) << i;
  }
}

TEST_F(Sessions, ARequestIsAnsweredThroughTheRequestersInbox) {
  vexaTransport requester = transport();
  vexaTransport responder = transport();
  Received* requests = listen(responder, "service.time");
  settle(requester, responder);
  vexaMsg request = nullptr;
  ASSERT_EQ(vexaMsg_Create(&request), VEXA_SUCCESS);
  vexaMsg_SetSendSubject(request, "service.time");
  vexaMsg_AddStringEx(request, "ask", "now", 0);
  std::thread answering([&] {
    ASSERT_TRUE(dispatchUntil([&] { return count(requests) == 1; }));
    vexaMsg reply = nullptr;
    vexaMsg_Create(&reply);
    vexaMsg_AddStringEx(reply, "answer", "noon", 0);
    std::lock_guard hold(requests->lock);
    EXPECT_EQ(vexaTransport_SendReply(responder, reply, requests->kept.front()), VEXA_SUCCESS);
    vexaMsg_Destroy(reply);
  });
  vexaMsg reply = nullptr;
  EXPECT_EQ(vexaTransport_SendRequest(requester, request, &reply, 30.0), VEXA_SUCCESS);
  answering.join();
  const char* answer = nullptr;
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(vexaMsg_GetStringEx(reply, "answer", &answer, 0), VEXA_SUCCESS);
  EXPECT_STREQ(answer, "noon");
  vexaMsg_Destroy(reply);
  vexaMsg_Destroy(request);
}

TEST_F(Sessions, TheFirstAndLastListenersOfASubjectAreAnnounced) {
  vexaTransport watcher = transport();
  Received* starts = listen(watcher, "_QV.INFO.SYSTEM.LISTEN.START.topic");
  Received* stops = listen(watcher, "_QV.INFO.SYSTEM.LISTEN.STOP.topic");
  vexaTransport subscriber = transport();
  settle(subscriber, watcher);
  vexaEvent first = 0, second = 0;
  Received sink;
  ASSERT_EQ(vexaEvent_CreateListener(&first, queue_, onMessage, subscriber, "topic", &sink),
            VEXA_SUCCESS);
  ASSERT_TRUE(dispatchUntil([&] { return count(starts) == 1; }));
  {
    std::lock_guard hold(starts->lock);
    vexaMsg advisory = starts->kept.front();
    const char* sub = nullptr;
    const char* id = nullptr;
    int32_t refcnt = -1;
    EXPECT_EQ(vexaMsg_GetStringEx(advisory, "sub", &sub, 0), VEXA_SUCCESS);
    EXPECT_STREQ(sub, "topic");
    EXPECT_EQ(vexaMsg_GetI32Ex(advisory, "refcnt", &refcnt, 0), VEXA_SUCCESS);
    EXPECT_EQ(refcnt, 1);
    EXPECT_EQ(vexaMsg_GetStringEx(advisory, "id", &id, 0), VEXA_SUCCESS);
    EXPECT_NE(std::string(id).find(".DAEMON."), std::string::npos) << id;
  }
  vexaEvent_DestroyEx(first, nullptr);
  ASSERT_TRUE(dispatchUntil([&] { return count(stops) == 1; }));
  int32_t refcnt = -1;
  std::lock_guard hold(stops->lock);
  EXPECT_EQ(vexaMsg_GetI32Ex(stops->kept.front(), "refcnt", &refcnt, 0), VEXA_SUCCESS);
  EXPECT_EQ(refcnt, 0);
  (void)second;
  for (vexaMsg message : sink.kept) vexaMsg_Destroy(message);
}

}  // namespace

// The prefix of the transport's inboxes: all but the counter.
std::string inboxPrefix(vexaTransport transport) {
  char inbox[128] = "";
  vexaTransport_CreateInbox(transport, inbox, sizeof inbox);
  std::string text = inbox;
  return text.substr(0, text.rfind('.'));
}

TEST_F(Sessions, TransportsReconnectToARestartedDaemonUnderTheirNames) {
  vexaTransport listener = transport(), publisher = transport();
  Received* got = listen(listener, "again.>");
  Received* lost = listen(listener, "_QV.WARN.SYSTEM.QVD.DISCONNECTED");
  settle(publisher, listener);
  const std::string before = inboxPrefix(listener);

  ASSERT_EQ(daemon_.stop(), 0);
  ASSERT_TRUE(dispatchUntil([&] { return count(lost) > 0; }));
  daemon_.start({"-listen", std::to_string(port_), "-no-multicast", "-foreground", "-logfile",
                 daemon_.path("qvd-again.log")});
  ASSERT_TRUE(daemon_.waitListening(port_));

  // Both reconnect on their own; the listener's subjects are announced
  // again, so what the publisher sends reaches it.
  ASSERT_TRUE(dispatchUntil([&] {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_SetSendSubject(message, "again.x");
    vexaTransport_Send(publisher, message);  // refused while the link is down
    vexaMsg_Destroy(message);
    vexaQueue_TimedDispatch(queue_, 0.1);
    return count(got) > 0;
  }));
  EXPECT_EQ(inboxPrefix(listener), before);
}
