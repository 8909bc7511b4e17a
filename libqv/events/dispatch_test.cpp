// Dispatch: timed waits, vector batches, completion callbacks, ownership
// of dispatched messages, and dispatcher threads with their exit
// advisory.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "events_test_support.h"

namespace {

using vexa::test::drain;
using vexa::test::publish;
using vexa::test::Received;
using vexa::test::recordMessage;

// Fixture that gives each test a fresh queue on top of what the base class sets up. Most tests
// dispatch this queue in their own thread, so callbacks have finished when the dispatch call
// returns and their results can be read without waiting. Tests that start a dispatcher poll or
// join instead.
class Dispatch : public vexa::test::OpenLibrary {
 protected:
  void SetUp() override {
    // The base set-up has to come before the queue is created. A failed ASSERT in SetUp makes the
    // framework skip the test body, so no test runs with queue_ still 0.
    OpenLibrary::SetUp();
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
  }
  vexaQueue queue_ = 0;
};

TEST_F(Dispatch, TimedWaits) {
  // With a timeout of 0 an empty queue is answered at once, without watching or parking. The next
  // call goes through the timed wait, and the unknown id fails its lookup before any wait begins.
  EXPECT_EQ(vexaQueue_TimedDispatch(queue_, 0), VEXA_TIMEOUT);
  EXPECT_EQ(vexaQueue_TimedDispatch(queue_, 0.05), VEXA_TIMEOUT);
  EXPECT_EQ(vexaQueue_TimedDispatch(999999, 0), VEXA_INVALID_QUEUE);
  Received received;
  vexaEvent listener;
  ASSERT_EQ(vexaEvent_CreateListener(&listener, queue_, recordMessage, VEXA_PROCESS_TRANSPORT,
                                     "W.x", &received),
            VEXA_SUCCESS);
  // The 50 ms delay is far longer than the 400 microseconds a dispatcher may watch an empty queue.
  // The post therefore normally finds the main thread parked on the condition and has to wake it.
  std::thread producer([] {
    _vexa_Sleep(0.05);
    publish("W.x", 9);
  });
  EXPECT_EQ(vexaQueue_TimedDispatch(queue_, -1), VEXA_SUCCESS) << "waits until an entry arrives";
  // The callback already ran in this thread, so the join is not needed for the values. It is
  // needed because destroying a joinable std::thread terminates the program.
  producer.join();
  EXPECT_EQ(received.values, (std::vector<int32_t>{9}));
}

// What the vector callback saw: one size per call, and the message numbers of the calls run
// together.
struct Vectors {
  std::vector<uint32_t> sizes;
  std::vector<int32_t> values;
};
// Global because a vector callback is called with only the messages and their count, so no closure
// can carry a test's own record. Each test that uses it must reset it first.
Vectors vectors;

void recordVector(vexaMsg messages[], uint32_t count) {
  vectors.sizes.push_back(count);
  for (uint32_t i = 0; i < count; ++i) {
    int32_t n = -1;
    vexaMsg_GetI32Ex(messages[i], "n", &n, 0);
    vectors.values.push_back(n);
  }
}

TEST_F(Dispatch, VectorListenersAreBatchedBy128) {
  vectors = {};
  vexaEvent listener;
  ASSERT_EQ(vexaEvent_CreateVectorListener(&listener, queue_, recordVector,
                                           VEXA_PROCESS_TRANSPORT, "V.x", nullptr),
            VEXA_SUCCESS);
  for (int n = 0; n < 300; ++n) ASSERT_EQ(publish("V.x", n), VEXA_SUCCESS);
  // A pass takes at most 128 messages, so 300 entries shrink to 172 and then 44, and the third
  // pass empties the queue.
  EXPECT_EQ(drain(queue_), 3);
  EXPECT_EQ(vectors.sizes, (std::vector<uint32_t>{128, 128, 44}));
  for (int n = 0; n < 300; ++n) ASSERT_EQ(vectors.values[n], n);
}

TEST_F(Dispatch, VectorBatchesSpanListenersOfOneGroupUnlessOneEvent) {
  vectors = {};
  vexaEvent first, second;
  // Only the address matters: it is the group key, which dispatch compares for equality. Batches
  // merge across the two listeners because callback, key and transport are the same for both.
  int group = 0;
  ASSERT_EQ(vexaEvent_CreateGroupVectorListener(&first, queue_, &group, recordVector,
                                                VEXA_PROCESS_TRANSPORT, "V.a", nullptr),
            VEXA_SUCCESS);
  ASSERT_EQ(vexaEvent_CreateGroupVectorListener(&second, queue_, &group, recordVector,
                                                VEXA_PROCESS_TRANSPORT, "V.b", nullptr),
            VEXA_SUCCESS);
  for (int n = 0; n < 6; ++n) publish(n % 2 == 0 ? "V.a" : "V.b", n);
  // This entry point passes batch flag 1, so the alternating V.a and V.b entries leave in one
  // batch of 6.
  ASSERT_EQ(vexaQueue_TimedDispatch(queue_, 0), VEXA_SUCCESS);
  EXPECT_EQ(vectors.sizes, (std::vector<uint32_t>{6}));
  vectors = {};
  publish("V.a", 0);
  publish("V.a", 1);
  publish("V.b", 2);
  publish("V.a", 3);
  // With batch flag 0 the batch ends at the first entry of another event. From the order a, a, b,
  // a it takes 0 and 1; 2 blocks the way, so 3 stays queued although it belongs to the leading
  // listener.
  ASSERT_EQ(vexaQueue_TimedDispatchOneEvent(queue_, 0), VEXA_SUCCESS);
  EXPECT_EQ(vectors.values, (std::vector<int32_t>{0, 1})) << "only the leading listener's run";
}

TEST_F(Dispatch, MessagesBelongToTheDispatchUnlessDetached) {
  struct Seen {
    vexaStatus destroy = 0;
    vexaMsg kept = nullptr;
  } seen;
  vexaEvent listener;
  ASSERT_EQ(vexaEvent_CreateListener(
                &listener, queue_,
                [](vexaEvent, vexaMsg message, void* c) {
                  auto* s = static_cast<Seen*>(c);
                  // Collecting the batch disabled destruction of the message, so a destroy inside
                  // the callback is refused and the message stays usable.
                  s->destroy = vexaMsg_Destroy(message);
                  // Has to happen before the callback returns, because the end of the pass
                  // releases the batch's messages. Detaching is what lets the pointer be used
                  // after the drain.
                  vexaMsg_Detach(message);
                  s->kept = message;
                },
                VEXA_PROCESS_TRANSPORT, "D.x", &seen),
            VEXA_SUCCESS);
  publish("D.x", 5);
  drain(queue_);
  EXPECT_EQ(seen.destroy, VEXA_NOT_PERMITTED);
  ASSERT_NE(seen.kept, nullptr);
  int32_t n = 0;
  EXPECT_EQ(vexaMsg_GetI32Ex(seen.kept, "n", &n, 0), VEXA_SUCCESS);
  EXPECT_EQ(n, 5);
  uint32_t event = 0;
  // The detached message still carries the id of the listener it was dispatched for.
  EXPECT_EQ(vexaMsg_GetEvent(seen.kept, &event), VEXA_SUCCESS);
  EXPECT_EQ(event, listener);
  // The callback's owner now has to free the message. The same call that was refused during the
  // dispatch succeeds here.
  EXPECT_EQ(vexaMsg_Destroy(seen.kept), VEXA_SUCCESS);
}

// Closure shared by the message callback and the completion callback. The flag inCallback is true
// only while the message callback runs, so a completion that came too early is counted separately.
struct SelfDestroy {
  vexaEvent event = 0;
  std::atomic<int> completions{0};
  std::atomic<int> completionsInsideCallback{0};
  std::atomic<bool> inCallback{false};
};

// The running dispatch holds a count on the event, so the completion has to wait until the finish
// of the pass brings that count to 0 and finds the event removed.
TEST_F(Dispatch, DestroyInsideTheCallbackCompletesAfterIt) {
  SelfDestroy state;
  ASSERT_EQ(vexaEvent_CreateListener(
                &state.event, queue_,
                [](vexaEvent event, vexaMsg, void* c) {
                  auto* s = static_cast<SelfDestroy*>(c);
                  s->inCallback = true;
                  EXPECT_EQ(vexaEvent_DestroyEx(event,
                                                [](vexaEvent, void* closure) {
                                                  auto* t = static_cast<SelfDestroy*>(closure);
                                                  if (t->inCallback) t->completionsInsideCallback++;
                                                  t->completions++;
                                                }),
                            VEXA_SUCCESS);
                  s->inCallback = false;
                },
                VEXA_PROCESS_TRANSPORT, "S.x", &state),
            VEXA_SUCCESS);
  publish("S.x", 1);
  // This second entry is still queued when the first callback destroys the listener. It must be
  // dropped without a callback, which would otherwise destroy the event again and fail the
  // expectation inside.
  publish("S.x", 2);
  drain(queue_);
  EXPECT_EQ(state.completions.load(), 1);
  EXPECT_EQ(state.completionsInsideCallback.load(), 0);
  EXPECT_EQ(vexaEvent_DestroyEx(state.event, nullptr), VEXA_INVALID_EVENT);
}

// A dispatch remembers the event of the entry it took last: the entries
// still queued for a listener destroyed between dispatches, the next one
// among them, reach no callback, while those of another listener of the
// queue still do, in order.
TEST_F(Dispatch, AListenerDestroyedBetweenDispatchesGetsNoMoreCallbacks) {
  Received first, second;
  vexaEvent one, two;
  ASSERT_EQ(vexaEvent_CreateListener(&one, queue_, recordMessage, VEXA_PROCESS_TRANSPORT, "R.one",
                                     &first),
            VEXA_SUCCESS);
  ASSERT_EQ(vexaEvent_CreateListener(&two, queue_, recordMessage, VEXA_PROCESS_TRANSPORT, "R.two",
                                     &second),
            VEXA_SUCCESS);
  // Queues 1, 11, 21, 2, 12, 22, 3, 13, 23. The first dispatch takes 1 and leaves 11 at the head,
  // an entry of the very event the queue now remembers, so a stale remembered event would show up
  // at once.
  for (int32_t n = 1; n <= 3; ++n) {
    publish("R.one", n);
    publish("R.one", 10 + n);
    publish("R.two", 20 + n);
  }
  ASSERT_EQ(vexaQueue_TimedDispatch(queue_, 0), VEXA_SUCCESS);
  EXPECT_EQ(first.values, (std::vector<int32_t>{1}));
  ASSERT_EQ(vexaEvent_DestroyEx(one, nullptr), VEXA_SUCCESS);
  // Entries 11, 2, 12, 3 and 13 must vanish silently. A pass that meets such an entry goes on to
  // the next one, so 21, 22 and 23 are still delivered.
  drain(queue_);
  EXPECT_EQ(first.values, (std::vector<int32_t>{1})) << "none after the destroy";
  EXPECT_EQ(second.values, (std::vector<int32_t>{21, 22, 23}));
  EXPECT_EQ(vexaEvent_DestroyEx(two, nullptr), VEXA_SUCCESS);
}

TEST_F(Dispatch, EventGetters) {
  vexaEvent listener, timer;
  ASSERT_EQ(vexaEvent_CreateListener(&listener, queue_, recordMessage, VEXA_PROCESS_TRANSPORT,
                                     "G.>", nullptr),
            VEXA_SUCCESS);
  // The queue is never dispatched in this test, so no callback runs with the null closures, and
  // the interval of 100 is just a value to read back.
  ASSERT_EQ(vexaEvent_CreateTimer(&timer, queue_, recordMessage, 100, nullptr), VEXA_SUCCESS);
  vexaEventType type;
  vexaQueue queue;
  const char* subject;
  vexaTransport transport;
  double interval;
  EXPECT_EQ(vexaEvent_GetType(listener, &type), VEXA_SUCCESS);
  EXPECT_EQ(type, VEXA_LISTEN_EVENT);
  EXPECT_EQ(vexaEvent_GetQueue(timer, &queue), VEXA_SUCCESS);
  EXPECT_EQ(queue, queue_);
  EXPECT_EQ(vexaEvent_GetListenerSubject(listener, &subject), VEXA_SUCCESS);
  EXPECT_STREQ(subject, "G.>");
  EXPECT_EQ(vexaEvent_GetListenerTransport(listener, &transport), VEXA_SUCCESS);
  EXPECT_EQ(transport, VEXA_PROCESS_TRANSPORT);
  // A getter for one kind of event rejects an event of another kind, even though the id itself is
  // valid.
  EXPECT_EQ(vexaEvent_GetTimerInterval(listener, &interval), VEXA_INVALID_EVENT);
  EXPECT_EQ(vexaEvent_GetTimerInterval(timer, &interval), VEXA_SUCCESS);
  EXPECT_EQ(interval, 100);
  EXPECT_EQ(vexaEvent_GetType(timer, nullptr), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(vexaEvent_CreateTimer(&timer, queue_, recordMessage, -0.5, nullptr),
            VEXA_INVALID_TIME_INTERVAL);
  EXPECT_EQ(vexaEvent_CreateTimer(&timer, queue_, nullptr, 1, nullptr), VEXA_INVALID_CALLBACK);
  EXPECT_EQ(vexaEvent_CreateTimer(nullptr, queue_, recordMessage, 1, nullptr), VEXA_INVALID_EVENT);
  EXPECT_EQ(vexaEvent_CreateTimer(&timer, 999999, recordMessage, 1, nullptr), VEXA_INVALID_QUEUE);
  EXPECT_EQ(vexaEvent_CreateListener(&listener, queue_, recordMessage, VEXA_PROCESS_TRANSPORT,
                                     "_INBOX.a.b", nullptr),
            VEXA_INVALID_SUBJECT)
      << "intra-process inboxes have two elements";
  EXPECT_EQ(vexaEvent_CreateListener(&listener, queue_, recordMessage, VEXA_PROCESS_TRANSPORT,
                                     "_INBOX.a", nullptr),
            VEXA_SUCCESS);
  EXPECT_EQ(vexaEvent_CreateListener(&listener, queue_, recordMessage, 999, "A", nullptr),
            VEXA_INVALID_TRANSPORT);
  EXPECT_EQ(vexaEvent_CreateListener(&listener, queue_, recordMessage, VEXA_PROCESS_TRANSPORT,
                                     "a..b", nullptr),
            VEXA_INVALID_SUBJECT);
}

TEST_F(Dispatch, WildcardListenersAndInboxes) {
  Received wild, inbox;
  vexaEvent a, b;
  ASSERT_EQ(vexaEvent_CreateListener(&a, queue_, recordMessage, VEXA_PROCESS_TRANSPORT, ">",
                                     &wild),
            VEXA_SUCCESS);
  char name[64];
  ASSERT_EQ(vexaTransport_CreateInbox(VEXA_PROCESS_TRANSPORT, name, sizeof name), VEXA_SUCCESS);
  EXPECT_STREQ(name, "_INBOX.1");
  // The name "_INBOX.1" has 8 characters and needs 9 bytes with its terminator, so a buffer of 8
  // is one too small. The listener below takes its subject from the same array after this failed
  // call.
  EXPECT_EQ(vexaTransport_CreateInbox(VEXA_PROCESS_TRANSPORT, name, 8), VEXA_INSUFFICIENT_BUFFER);
  ASSERT_EQ(vexaEvent_CreateListener(&b, queue_, recordMessage, VEXA_PROCESS_TRANSPORT, name,
                                     &inbox),
            VEXA_SUCCESS);
  publish("X.y.z", 1);
  publish(name, 2);
  drain(queue_);
  EXPECT_EQ(wild.values, (std::vector<int32_t>{1})) << "a wildcard never gets inbox messages";
  EXPECT_EQ(inbox.values, (std::vector<int32_t>{2}));
  // No listener names this subject; the interest comes from the ">" listener.
  EXPECT_EQ(vexaTransport_HasInterest(VEXA_PROCESS_TRANSPORT, "any.thing"), 1);
}

struct ExitAdvisory {
  std::atomic<bool> seen{false};
  std::string subject;
  uint32_t status = 0;
  std::string description;
};

// Copies the texts into strings, since the message is released at the end of the pass while the
// tests read the record later. The flag is set last, so whoever sees it true finds the other
// fields filled in.
void recordExit(vexaEvent, vexaMsg message, void* closure) {
  auto* exit = static_cast<ExitAdvisory*>(closure);
  const char* subject = nullptr;
  vexaMsg_GetSendSubject(message, &subject);
  exit->subject = subject != nullptr ? subject : "";
  vexaMsg_GetU32Ex(message, "status", &exit->status, 0);
  const char* text = nullptr;
  vexaMsg_GetStringEx(message, "description", &text, 0);
  exit->description = text != nullptr ? text : "";
  exit->seen = true;
}

TEST_F(Dispatch, DispatcherThatTimesOutPublishesItsExit) {
  ExitAdvisory exit;
  vexaEvent listener;
  ASSERT_EQ(vexaEvent_CreateListener(&listener, queue_, recordExit, VEXA_PROCESS_TRANSPORT,
                                     "_QV.INFO.SYSTEM.DISPATCHER.THREAD_EXITED.>", &exit),
            VEXA_SUCCESS);
  vexaQueue idle;
  ASSERT_EQ(vexaQueue_Create(&idle), VEXA_SUCCESS);
  vexaDispatcher dispatcher;
  // Nothing is ever posted to this queue, so the thread's wait runs out after 0.2 seconds and the
  // thread ends by itself.
  ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, idle, 0.2), VEXA_SUCCESS);
  const char* name = nullptr;
  ASSERT_EQ(vexaDispatcher_GetName(dispatcher, &name), VEXA_SUCCESS);
  EXPECT_STREQ(name, "dispatcher");
  // Waits for the thread's end before the drain. The advisory goes to the listener's queue, not to
  // the idle one, and needs a dispatch here to reach recordExit.
  ASSERT_EQ(vexaDispatcher_Join(dispatcher), VEXA_SUCCESS);
  drain(queue_);
  ASSERT_TRUE(exit.seen.load());
  EXPECT_EQ(exit.subject, "_QV.INFO.SYSTEM.DISPATCHER.THREAD_EXITED.dispatcher");
  EXPECT_EQ(exit.status, VEXA_TIMEOUT);
  EXPECT_EQ(exit.description, "Operation timed out");
  // A dispatcher whose thread has ended and been joined must still be destroyed, and its id is
  // valid for exactly one such call.
  EXPECT_EQ(vexaDispatcher_Destroy(dispatcher), VEXA_SUCCESS);
  EXPECT_EQ(vexaDispatcher_Destroy(dispatcher), VEXA_INVALID_DISPATCHER);
}

// Closure of a callback that destroys the dispatcher running it.
struct DestroyFromInside {
  vexaDispatcher dispatcher = 0;
  std::atomic<bool> done{false};
};

TEST_F(Dispatch, DispatcherDestroyedFromItsOwnCallback) {
  ExitAdvisory exit;
  vexaEvent listener, trigger;
  ASSERT_EQ(vexaEvent_CreateListener(&listener, queue_, recordExit, VEXA_PROCESS_TRANSPORT,
                                     "_QV.INFO.SYSTEM.DISPATCHER.THREAD_EXITED.>", &exit),
            VEXA_SUCCESS);
  vexaQueue work;
  ASSERT_EQ(vexaQueue_Create(&work), VEXA_SUCCESS);
  DestroyFromInside inside;
  ASSERT_EQ(vexaEvent_CreateListener(
                &trigger, work,
                [](vexaEvent, vexaMsg, void* c) {
                  auto* d = static_cast<DestroyFromInside*>(c);
                  EXPECT_EQ(vexaDispatcher_Destroy(d->dispatcher), VEXA_SUCCESS);
                  d->done = true;
                },
                VEXA_PROCESS_TRANSPORT, "KILL", &inside),
            VEXA_SUCCESS);
  // The id is written into the closure here, and the name is set next. Both have to precede the
  // publish of KILL, because the callback reads the id and the exit subject is built from the
  // name.
  ASSERT_EQ(vexaDispatcher_CreateEx(&inside.dispatcher, work, -1), VEXA_SUCCESS);
  ASSERT_EQ(vexaDispatcher_SetName(inside.dispatcher, "worker"), VEXA_SUCCESS);
  publish("KILL", 1);
  // The dispatcher is destroyed in its own thread, so the test has no join to wait on. It
  // dispatches the advisory queue in short waits instead, giving up after about 10 seconds (1000
  // times 0.01).
  for (int i = 0; i < 1000 && !exit.seen.load(); ++i) {
    vexaQueue_TimedDispatch(queue_, 0.01);
  }
  ASSERT_TRUE(exit.seen.load());
  EXPECT_TRUE(inside.done.load());
  EXPECT_EQ(exit.subject, "_QV.INFO.SYSTEM.DISPATCHER.THREAD_EXITED.worker");
  // A destroyed dispatcher reports this status, where one that ran out of time reports
  // VEXA_TIMEOUT.
  EXPECT_EQ(exit.status, VEXA_INVALID_DISPATCHER);
}

// A dispatcher keeps its whole name, however long; its exit is reported
// under the name, or under the longest leading part of it that a subject
// holds.
TEST_F(Dispatch, ExitIsReportedWhateverTheNameLength) {
  std::string dotted;
  // Each piece such as "worker-0." has 9 characters, so the loop stops after 29 pieces (261
  // characters). The cut to 255 leaves 28 whole pieces and "wor".
  for (int i = 0; dotted.size() < 255; ++i) dotted += "worker-" + std::to_string(i % 10) + ".";
  dotted.resize(255);
  std::string plain(199, 'x');
  // Replaces the filler with a repeating alphabet, so that a name cut from the wrong place would
  // not compare equal to the leading part.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + i % 26);
  // In the last case fifteen elements fit, as 49 + 15 * 10 = 199, while a sixteenth would need 209
  // of the 200 bytes. Fifteen pieces of 9 characters less the final dot give the expected 134.
  const struct {
    const char* what;
    std::string name;
    size_t expected;  // characters of the name in the subject
  } cases[] = {{"a short name", "worker", 6},
               {"199 characters in one element", plain, 127},  // an element's limit
               // A send subject holds 200 bytes: the advisory's own five
               // elements take 49, each "worker-N" 10.
               {"255 characters in elements", dotted, 15 * 9 - 1}};
  const std::string head = "_QV.INFO.SYSTEM.DISPATCHER.THREAD_EXITED.";
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    ExitAdvisory exit;
    vexaEvent listener;
    ASSERT_EQ(vexaEvent_CreateListener(&listener, queue_, recordExit, VEXA_PROCESS_TRANSPORT,
                                       "_QV.INFO.SYSTEM.DISPATCHER.THREAD_EXITED.>", &exit),
              VEXA_SUCCESS);
    // The dispatcher is destroyed once it has dispatched, so that its
    // loop ran.
    vexaQueue work;
    ASSERT_EQ(vexaQueue_Create(&work), VEXA_SUCCESS);
    // Lives for one round, like the advisory record above. The listeners that hold their addresses
    // are destroyed at the end of the round, which also keeps a later round's advisory from
    // reaching an old listener.
    std::atomic<bool> ran{false};
    vexaEvent running;
    ASSERT_EQ(
        vexaEvent_CreateListener(
            &running, work,
            [](vexaEvent, vexaMsg, void* c) { static_cast<std::atomic<bool>*>(c)->store(true); },
            VEXA_PROCESS_TRANSPORT, "RUNNING", &ran),
        VEXA_SUCCESS);
    vexaDispatcher dispatcher;
    ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, work, -1), VEXA_SUCCESS);
    ASSERT_EQ(vexaDispatcher_SetName(dispatcher, each.name.c_str()), VEXA_SUCCESS);
    const char* name = nullptr;
    ASSERT_EQ(vexaDispatcher_GetName(dispatcher, &name), VEXA_SUCCESS);
    EXPECT_EQ(std::string(name), each.name) << "kept whole";
    publish("RUNNING", 1);
    // Waits up to about 10 seconds for the other thread to run the callback.
    for (int i = 0; i < 2000 && !ran.load(); ++i) _vexa_Sleep(0.005);
    ASSERT_TRUE(ran.load());
    ASSERT_EQ(vexaDispatcher_Destroy(dispatcher), VEXA_SUCCESS);
    // A single drain is enough only because the advisory is expected to be queued by the time the
    // destroy returns.
    drain(queue_);
    ASSERT_TRUE(exit.seen.load()) << "the exit was reported";
    EXPECT_EQ(exit.status, VEXA_INVALID_DISPATCHER);
    // Has to stop the test on failure, because substr below throws when the subject is shorter
    // than the prefix.
    ASSERT_TRUE(exit.subject.starts_with(head)) << exit.subject;
    const std::string reported = exit.subject.substr(head.size());
    EXPECT_FALSE(reported.empty());
    // The cut must fall at the end of an element, so the dot that would follow it is dropped too.
    EXPECT_FALSE(reported.ends_with('.')) << reported;
    EXPECT_TRUE(each.name.starts_with(reported)) << reported;
    EXPECT_EQ(reported, each.name.substr(0, each.expected)) << reported;
    EXPECT_EQ(vexaEvent_DestroyEx(listener, nullptr), VEXA_SUCCESS);
    EXPECT_EQ(vexaEvent_DestroyEx(running, nullptr), VEXA_SUCCESS);
    EXPECT_EQ(vexaQueue_DestroyEx(work, nullptr, nullptr), VEXA_SUCCESS);
  }
}

TEST_F(Dispatch, ClientDispatcherThreadsRunAtTheirCreatorsPriority) {
  // The unlimited wait keeps the thread alive while its priority is read. On Linux the nice value
  // belongs to a thread, which is why the expected value is asked for by gettid.
  vexaDispatcher dispatcher = 0;
  ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, queue_, -1), VEXA_SUCCESS);
  EXPECT_EQ(vexa::test::levelOfDispatchingThread(queue_),
            getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
  EXPECT_EQ(vexaDispatcher_Destroy(dispatcher), VEXA_SUCCESS);
}

TEST_F(Dispatch, DestroyingADispatcherStopsItsWait) {
  vexaQueue idle;
  ASSERT_EQ(vexaQueue_Create(&idle), VEXA_SUCCESS);
  vexaDispatcher dispatcher;
  ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, idle, -1), VEXA_SUCCESS);
  // Gives the new thread time to get past its short watch and park without limit, so the destroy
  // has to wake it.
  _vexa_Sleep(0.02);
  EXPECT_EQ(vexaDispatcher_Destroy(dispatcher), VEXA_SUCCESS) << "returns once the thread ended";
  // An unknown queue is reported as a bad argument here, unlike in vexaQueue_TimedDispatch, which
  // returns VEXA_INVALID_QUEUE.
  EXPECT_EQ(vexaDispatcher_CreateEx(&dispatcher, 999999, -1), VEXA_INVALID_ARGUMENT);
}

TEST_F(Dispatch, ManyProducersOneDispatcherLoseNothing) {
  Received received;
  vexaEvent listener;
  ASSERT_EQ(vexaEvent_CreateListener(&listener, queue_, recordMessage, VEXA_PROCESS_TRANSPORT,
                                     "M.>", &received),
            VEXA_SUCCESS);
  vexaDispatcher dispatcher;
  ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, queue_, -1), VEXA_SUCCESS);
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p] {
      // Producer p sends the numbers from p * 2000 up to p * 2000 + 1999, so the 8000 values are
      // distinct. The order between producers is open, and the test checks only the number
      // received.
      for (int i = 0; i < kEach; ++i) publish("M.x", p * kEach + i);
    });
  for (auto& producer : producers) producer.join();
  // Once the producers are joined everything is published but perhaps not yet dispatched, so the
  // test allows the dispatcher about 10 seconds to catch up.
  for (int i = 0; i < 2000 && received.size() < kProducers * kEach; ++i) _vexa_Sleep(0.005);
  EXPECT_EQ(received.size(), size_t{kProducers * kEach});
  // Stops the thread before the record its callback writes to goes out of scope.
  vexaDispatcher_Destroy(dispatcher);
}

}  // namespace
