// The readiness contract that filter plug-ins (TLS, compression) rely on,
// driven by a test filter of type 1 on real loopback sockets: all six
// slots, a handshake finished from both pre-emption handlers, both shunts
// set by the filter's own send and receive, and the handler rules: clear
// completions, read thresholds, a failed connect, moving to a queue that
// cannot take the events.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "events_test_support.h"
#include "tcp_socket_record.h"
#include "tcp_test_support.h"

namespace {

using vexa::test::kLoopback;
using vexa::test::Listener;
using vexa::test::RawPeer;
using vexa::test::SocketPair;
using vexa::test::waitUntil;

// The type number that SetUp registers the filter under. Sockets made with it go through the six
// slots below; a socket made with type 0 sees the raw bytes.
constexpr int32_t kFilterType = 1;
constexpr unsigned char kHello = 'H';

// ---- the test filter: a handshake of one byte from the server, bytes sent
// as value + 1, and one round of "must read first" / "must write first" ----

struct FilterState {
  // Set under the socket lock by the two handshake handlers. On the client it becomes true only if
  // the byte read was kHello.
  bool handshakeDone = false;
  // One-shot flags: a test sets one under the socket lock, and the next filterSend or filterRecv
  // clears it, sets the shunt and returns VEXA_TCP_PENDING. The call after that goes through.
  bool sendMustReadFirst = false;
  bool recvMustWriteFirst = false;
};

// Counts how often each slot and pre-emption handler ran, in atomics because they can run in other
// threads than the test's. Nothing resets the counts between tests, so a test may only compare
// them with >= or with a value it took earlier.
struct Calls {
  std::atomic<int> connected{0}, accepted{0}, closed{0}, send{0}, sendv{0}, recv{0};
  std::atomic<int> readPreempts{0}, writePreempts{0};
};
Calls calls;

// The pointer is set from startState until filterClose. The filter's callers dereference it
// unchecked, so they may use it only in that span.
FilterState* stateOf(vexaTcpSocket* socket) {
  return static_cast<FilterState*>(__vexaTcpSocket_GetGuildingPrivate(socket));
}

// Reads the hello byte straight from the OS socket, since a library receive would go through
// filterRecv. A negative result leaves the pre-emption set, so the next read readiness tries
// again. End of stream (got == 0) or a wrong byte completes the connection with 0, a failure.
void clientHandshakeRead(vexaTcpSocket* socket) {  // read pre-emption, lock held
  calls.readPreempts++;
  unsigned char byte = 0;
  ssize_t got = recv(__vexaTcpSocket_GetSocket(socket), &byte, 1, MSG_DONTWAIT);
  if (got < 0) return;  // not yet
  // Cleared before the completion is reported, so that whoever waits for the connection finds
  // neither pre-emption nor its event left. The handshake test checks just that.
  __vexaTcpSocket_ClearReadEventPreempt(socket);
  __vexaTcpSocket_ClearWriteEventPreempt(socket);
  stateOf(socket)->handshakeDone = got == 1 && byte == kHello;
  __vexaTcpSocket_ConnectionComplete(socket, stateOf(socket)->handshakeDone ? 1 : 0);
}

void serverHandshakeWrite(vexaTcpSocket* socket) {  // write pre-emption, lock held
  calls.writePreempts++;
  // If the byte was not taken, the pre-emption stays set and the next write readiness sends it
  // again. MSG_NOSIGNAL keeps a peer that has already gone from killing the test process with
  // SIGPIPE.
  if (send(__vexaTcpSocket_GetSocket(socket), &kHello, 1, MSG_NOSIGNAL) != 1) return;
  __vexaTcpSocket_ClearReadEventPreempt(socket);
  __vexaTcpSocket_ClearWriteEventPreempt(socket);
  stateOf(socket)->handshakeDone = true;
  __vexaTcpSocket_ConnectionComplete(socket, 1);
}

// Gives the socket its own FilterState, owned through the private pointer until filterClose
// deletes it. The nothrow form turns a failed allocation into a result code that both callers pass
// on, instead of an exception crossing the library's callbacks.
TcpSocketResult startState(vexaTcpSocket* socket) {
  auto* state = new (std::nothrow) FilterState{};
  if (state == nullptr) return VEXA_TCP_NO_MEMORY;
  __vexaTcpSocket_SetGuildingPrivate(socket, state);
  return VEXA_TCP_OK;
}

// Pending means that the connection is not usable yet: the state must exist before the pre-emption
// is set, because clientHandshakeRead writes to it, and that handler reports the outcome later.
TcpSocketResult filterConnected(vexaTcpSocket* socket) {
  calls.connected++;
  if (TcpSocketResult made = startState(socket); made != VEXA_TCP_OK) return made;
  __vexaTcpSocket_SetReadEventPreempt(socket, clientHandshakeRead);
  return VEXA_TCP_PENDING;
}

// The server speaks first, so this side waits for write readiness while the client waits for read
// readiness. That is how one handshake covers both kinds of pre-emption.
TcpSocketResult filterAccepted(vexaTcpSocket* socket) {
  calls.accepted++;
  if (TcpSocketResult made = startState(socket); made != VEXA_TCP_OK) return made;
  __vexaTcpSocket_SetWriteEventPreempt(socket, serverHandshakeWrite);
  return VEXA_TCP_PENDING;
}

// Frees what startState made. Deleting a null pointer does nothing, and the pointer is set to null
// afterwards so that no later call finds the freed state.
TcpSocketResult filterClose(vexaTcpSocket* socket) {
  calls.closed++;
  delete stateOf(socket);
  __vexaTcpSocket_SetGuildingPrivate(socket, nullptr);
  return VEXA_TCP_OK;
}

// Either asks for a read first or sends each byte plus one, so "abc" goes out as "bcd". The length
// does not change, so the count from the chunk call is also the number of plain bytes sent, and
// the caller can go on from there after a short send.
TcpSocketResult filterSend(vexaTcpSocket* socket, const void* bytes, uint32_t length,
                           int32_t* count) {
  calls.send++;
  __vexaTcpSocket_Lock(socket);
  FilterState* state = stateOf(socket);
  if (state->sendMustReadFirst) {
    // Cleared before returning, otherwise the retry from the write handler would be put off again
    // and never send.
    state->sendMustReadFirst = false;
    __vexaTcpSocket_ShuntReadToWrite(socket);
    __vexaTcpSocket_Unlock(socket);
    return VEXA_TCP_PENDING;
  }
  // A send that goes ahead ends the shunt, so that write readiness drives the write handler again.
  // The lock covers only the state and the shunt and is released before the chunk is sent.
  __vexaTcpSocket_RemoveShunt(socket);
  __vexaTcpSocket_Unlock(socket);
  // The caller's bytes are const, so the shift is done on a copy.
  std::string shifted(static_cast<const char*>(bytes), length);
  for (char& c : shifted) ++c;
  return _vexaTcpSocket_SendChunk(socket, shifted.data(), length, count);
}

// Sends each entry through filterSend, so each entry also counts in calls.send. A result other
// than OK on the first entry is returned as it is, with the count untouched. On a later entry it
// ends the loop, and the call returns OK with the total so far: if entry 0 sent 2 bytes and entry
// 1 is pending, the count is 2.
TcpSocketResult filterSendv(vexaTcpSocket* socket, vexaIoVector* vector, int32_t* count) {
  calls.sendv++;
  int32_t total = 0;
  for (uint32_t i = 0; i < vector->count; ++i) {
    int32_t sent = 0;
    TcpSocketResult result = filterSend(socket, vector->entries[i].pointer,
                                        static_cast<uint32_t>(vector->entries[i].length), &sent);
    if (result != VEXA_TCP_OK) {
      if (i == 0) return result;
      break;
    }
    total += sent;
  }
  *count = total;
  return VEXA_TCP_OK;
}

// The counterpart of filterSend: either asks for a write first or receives a chunk and takes one
// from each byte in place. Only the first *count bytes are changed, and only after an OK result,
// because otherwise the count need not have been set.
TcpSocketResult filterRecv(vexaTcpSocket* socket, void* buffer, uint32_t size, int32_t* count) {
  calls.recv++;
  __vexaTcpSocket_Lock(socket);
  FilterState* state = stateOf(socket);
  if (state->recvMustWriteFirst) {
    state->recvMustWriteFirst = false;
    __vexaTcpSocket_ShuntWriteToRead(socket);
    __vexaTcpSocket_Unlock(socket);
    return VEXA_TCP_PENDING;
  }
  __vexaTcpSocket_RemoveShunt(socket);
  __vexaTcpSocket_Unlock(socket);
  TcpSocketResult result = _vexaTcpSocket_RecvChunk(socket, buffer, size, count);
  if (result == VEXA_TCP_OK)
    for (int32_t i = 0; i < *count; ++i) --static_cast<char*>(buffer)[i];
  return result;
}

// Reads a field of the socket record under its lock.
template <typename Read>
auto locked(vexaTcpSocket* socket, Read read) {
  // The hold lasts until the result has been made, and the auto return type makes that result a
  // copy. The value is therefore read under the lock but may be out of date once the caller looks
  // at it.
  vexa::tcp::Hold hold(socket);
  return read(socket);
}
// The tests read 0 as "no event is registered for this direction", here and in writeEventOf.
vexaEvent readEventOf(vexaTcpSocket* socket) {
  return locked(socket, [](vexaTcpSocket* s) { return s->readEvent; });
}
vexaEvent writeEventOf(vexaTcpSocket* socket) {
  return locked(socket, [](vexaTcpSocket* s) { return s->writeEvent; });
}
// 0 means that no shunt is set; otherwise it tells which direction is rerouted.
int32_t shuntOf(vexaTcpSocket* socket) {
  return locked(socket, [](vexaTcpSocket* s) { return s->shunt; });
}

// Opens the library and registers the test filter before each test, so that a test can make
// sockets with kFilterType or without it.
class Readiness : public vexa::test::OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    // After the type, the order of the functions is the slot order: connected [0], accepted [1],
    // close [2], send [3], sendv [4], receive [5]. The signatures of some slots are alike, so the
    // compiler would not notice if two of them were swapped.
    vexaTcpSocketGuilding filter{kFilterType, filterConnected, filterAccepted, filterClose,
                                 filterSend,  filterSendv,     filterRecv};
    ASSERT_EQ(__vexaTcpSocket_RegisterGuilding(&filter), 1);
  }
};

// A handler that records the thread, counts its runs and reads what it can.
struct Recorder {
  // Raised on entry, before anything is received. A test that needs the bytes must therefore wait
  // on received() and not on this count.
  std::atomic<int> runs{0};
  std::mutex lock;
  std::string text;
  static void read(vexaTcpSocket* socket, void* closure) {
    auto* self = static_cast<Recorder*>(closure);
    self->runs++;
    char buffer[64];
    int32_t count = 0;
    if (_vexaTcpSocket_Recv(socket, buffer, sizeof buffer, &count) == VEXA_TCP_OK && count > 0) {
      std::lock_guard<std::mutex> hold(self->lock);
      self->text.append(buffer, static_cast<size_t>(count));
    }
  }
  // Counts without reading, so any data stays in the socket. Tests use it where only the number of
  // runs matters.
  static void count(vexaTcpSocket*, void* closure) { static_cast<Recorder*>(closure)->runs++; }
  // Returns a copy made under the lock, because the handler may append from another thread while
  // the test compares.
  std::string received() {
    std::lock_guard<std::mutex> hold(lock);
    return text;
  }
};

TEST_F(Readiness, AFilterDrivesTheHandshakeThroughBothPreemptions) {
  SocketPair pair(kFilterType);  // waits for the client's completion
  // The pair only waits for the client. The server's own completion is a separate step and has to
  // be waited for before its state or data is used.
  ASSERT_TRUE(
      waitUntil([&] { return _vexaTcpSocket_GetState(pair.server) == VEXA_TCP_STATE_CONNECTED; }));
  EXPECT_GE(calls.connected.load(), 1);
  EXPECT_GE(calls.accepted.load(), 1);
  EXPECT_GE(calls.readPreempts.load(), 1);
  EXPECT_GE(calls.writePreempts.load(), 1);
  EXPECT_TRUE(stateOf(pair.client)->handshakeDone);
  // Both pre-emptions are gone, and with them their events.
  EXPECT_EQ(readEventOf(pair.client), 0u);
  EXPECT_EQ(writeEventOf(pair.client), 0u);
  EXPECT_EQ(locked(pair.client, [](vexaTcpSocket* s) { return s->exceptionEvent; }), 0u);

  // Data goes through slots [3], [4] and [5].
  int32_t count = 0;
  ASSERT_EQ(_vexaTcpSocket_Send(pair.client, "abc", 3, &count), VEXA_TCP_OK);
  // Two entries make filterSendv call filterSend twice. With the plain send above that is at least
  // three runs of the send slot, which is checked below.
  vexaIoVector* vector = _vexaIoVector_Create(2);
  _vexaIoVector_Push(vector, "de", 2);
  _vexaIoVector_Push(vector, "f", 1);
  ASSERT_EQ(_vexaTcpSocket_Sendv(pair.client, vector, &count), VEXA_TCP_OK);
  EXPECT_EQ(count, 3);
  _vexaIoVector_Destroy(vector);
  Recorder reader;
  ASSERT_EQ(_vexaTcpSocket_SetReadHandler(pair.server, Recorder::read, &reader), VEXA_SUCCESS);
  ASSERT_TRUE(waitUntil([&] { return reader.received() == "abcdef"; }));
  EXPECT_GE(calls.send.load(), 3);
  EXPECT_GE(calls.sendv.load(), 1);
  EXPECT_GE(calls.recv.load(), 1);
  // The counter runs on over all tests, so the one close is measured as a difference.
  int closedBefore = calls.closed.load();
  _vexaTcpSocket_ClearReadHandler(pair.server, nullptr);
  // The test destroys the server itself, so it takes it out of the pair first. The close slot must
  // have run by the time Destroy returns, as the count is checked without waiting.
  _vexaTcpSocket_Destroy(pair.takeServer());
  EXPECT_EQ(calls.closed.load(), closedBefore + 1);
}

TEST_F(Readiness, TheFilterSeesPlainBytesOnTheWire) {
  Listener listener(kFilterType);
  vexaTcpSocket* client = nullptr;
  // Type 0 gives a client without the filter: nothing reads the hello byte for it and nothing
  // shifts the bytes back, so it sees what is on the wire.
  ASSERT_EQ(_vexaTcpSocket_CreateClient(&client, 0, 5, 0), VEXA_TCP_OK);
  _vexaTcpSocket_Connect(client, kLoopback, listener.port);
  vexaTcpSocket* server = listener.accept();
  ASSERT_EQ(_vexaTcpSocket_WaitForConnectionComplete(client, 30), VEXA_SUCCESS);
  // In this mode the receive of 3 bytes below waits for all of them, so a stream that arrives in
  // pieces cannot fail the test.
  _vexaTcpSocket_SetBlockingMode(client, VEXA_TCP_BLOCKING_WHOLE);
  char hello = 0;
  int32_t count = 0;
  ASSERT_EQ(_vexaTcpSocket_Recv(client, &hello, 1, &count), VEXA_TCP_OK);
  EXPECT_EQ(hello, 'H');
  ASSERT_TRUE(
      waitUntil([&] { return _vexaTcpSocket_GetState(server) == VEXA_TCP_STATE_CONNECTED; }));
  ASSERT_EQ(_vexaTcpSocket_Send(server, "abc", 3, &count), VEXA_TCP_OK);
  // One byte more than is received, and zeroed, so that the string comparison finds its end.
  char wire[4] = {};
  ASSERT_EQ(_vexaTcpSocket_Recv(client, wire, 3, &count), VEXA_TCP_OK);
  EXPECT_STREQ(wire, "bcd");
  _vexaTcpSocket_Destroy(server);
  _vexaTcpSocket_Destroy(client);
}

// The filter's send must read first: it shunts read readiness to the write
// handler, whose next send goes through once data arrived.
TEST_F(Readiness, ShuntReadToWriteRunsTheWriteHandlerOnReadReadiness) {
  SocketPair pair(kFilterType);
  ASSERT_TRUE(
      waitUntil([&] { return _vexaTcpSocket_GetState(pair.server) == VEXA_TCP_STATE_CONNECTED; }));
  // filterSend reads and clears the flag under this lock, so the test sets it under the same one.
  __vexaTcpSocket_Lock(pair.client);
  stateOf(pair.client)->sendMustReadFirst = true;
  __vexaTcpSocket_Unlock(pair.client);
  int32_t count = 0;
  // This send puts nothing on the wire. It uses up the flag and sets the shunt, which must be in
  // place before the write handler is set, or plain write readiness would run the handler.
  ASSERT_EQ(_vexaTcpSocket_Send(pair.client, "x", 1, &count), VEXA_TCP_PENDING);
  struct Writer {
    std::atomic<int> runs{0};
    std::atomic<int> sent{0};
  } writer;
  ASSERT_EQ(
      _vexaTcpSocket_SetWriteHandler(
          pair.client,
          [](vexaTcpSocket* socket, void* closure) {
            auto* self = static_cast<Writer*>(closure);
            self->runs++;
            int32_t n = 0;
            // Once the shunt is gone, ordinary write readiness may run the handler again. The
            // check on sent keeps it from sending a second "x".
            if (self->sent.load() == 0 && _vexaTcpSocket_Send(socket, "x", 1, &n) == VEXA_TCP_OK)
              self->sent++;
          },
          &writer),
      VEXA_SUCCESS);
  // Shunted: only read readiness runs the write handler; no write event.
  EXPECT_EQ(writeEventOf(pair.client), 0u);
  EXPECT_NE(readEventOf(pair.client), 0u);
  EXPECT_EQ(writer.runs.load(), 0);
  // The client never reads this byte. Its arrival alone makes the socket readable, and through the
  // shunt that runs the write handler.
  ASSERT_EQ(_vexaTcpSocket_Send(pair.server, "r", 1, &count), VEXA_TCP_OK);
  ASSERT_TRUE(waitUntil([&] { return writer.sent.load() == 1; }));
  EXPECT_EQ(shuntOf(pair.client), 0);  // removed by the filter's successful send
  _vexaTcpSocket_ClearWriteHandler(pair.client, nullptr);
  char got = 0;
  _vexaTcpSocket_SetBlockingMode(pair.server, VEXA_TCP_BLOCKING_WHOLE);
  ASSERT_EQ(_vexaTcpSocket_Recv(pair.server, &got, 1, &count), VEXA_TCP_OK);
  EXPECT_EQ(got, 'x');
}

// The filter's receive must write first: it shunts write readiness to the
// read handler, which runs as soon as the socket is writable.
TEST_F(Readiness, ShuntWriteToReadRunsTheReadHandlerOnWriteReadiness) {
  SocketPair pair(kFilterType);
  ASSERT_TRUE(
      waitUntil([&] { return _vexaTcpSocket_GetState(pair.server) == VEXA_TCP_STATE_CONNECTED; }));
  __vexaTcpSocket_Lock(pair.server);
  stateOf(pair.server)->recvMustWriteFirst = true;
  __vexaTcpSocket_Unlock(pair.server);
  char byte;
  int32_t count = 0;
  // Uses up the flag and leaves the write-to-read shunt set, before there is a read handler to
  // run.
  ASSERT_EQ(_vexaTcpSocket_Recv(pair.server, &byte, 1, &count), VEXA_TCP_PENDING);
  EXPECT_EQ(shuntOf(pair.server), vexa::tcp::kShuntWriteToRead);
  Recorder reader;
  ASSERT_EQ(_vexaTcpSocket_SetReadHandler(pair.server, Recorder::read, &reader), VEXA_SUCCESS);
  // Writable at once: the read handler runs with nothing to read yet, and
  // its receive removes the shunt; the data then comes by read readiness.
  ASSERT_TRUE(waitUntil([&] { return reader.runs.load() >= 1; }));
  // Recorder::read raises runs before it receives, so the shunt may still be set when the first
  // wait ends. It needs a wait of its own.
  ASSERT_TRUE(waitUntil([&] { return shuntOf(pair.server) == 0; }));
  ASSERT_EQ(_vexaTcpSocket_Send(pair.client, "ok", 2, &count), VEXA_TCP_OK);
  ASSERT_TRUE(waitUntil([&] { return reader.received() == "ok"; }));
  _vexaTcpSocket_ClearReadHandler(pair.server, nullptr);
}

// ---- handler rules -----------------------------------------------------------------

TEST_F(Readiness, HandlersNeedAConnectedOrListeningSocket) {
  // Created but never connected, so setting a handler is refused. Clearing one that was never set
  // gives a different code, VEXA_INVALID_EVENT.
  vexaTcpSocket* open = nullptr;
  ASSERT_EQ(_vexaTcpSocket_CreateClient(&open, 0, 5, 0), VEXA_TCP_OK);
  Recorder recorder;
  EXPECT_EQ(_vexaTcpSocket_SetReadHandler(open, Recorder::count, &recorder),
            VEXA_INVALID_IO_SOURCE);
  EXPECT_EQ(_vexaTcpSocket_ClearReadHandler(open, nullptr), VEXA_INVALID_EVENT);
  EXPECT_EQ(_vexaTcpSocket_ClearWriteHandler(open, nullptr), VEXA_INVALID_EVENT);
  _vexaTcpSocket_Destroy(open);
  Listener listener;
  // A listening socket has incoming connections to report but nothing to write, so it takes a read
  // handler and refuses a write handler.
  EXPECT_EQ(_vexaTcpSocket_SetWriteHandler(listener.socket, Recorder::count, &recorder),
            VEXA_INVALID_IO_SOURCE);
  EXPECT_EQ(_vexaTcpSocket_SetReadHandler(listener.socket, Recorder::count, &recorder),
            VEXA_SUCCESS);
  EXPECT_EQ(_vexaTcpSocket_ClearReadHandler(listener.socket, nullptr), VEXA_SUCCESS);
}

struct Completion {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> thread{0};
  static void record(vexaTcpSocket*, void* closure) {
    auto* self = static_cast<Completion*>(closure);
    // Stored before runs is raised, so a test that has seen the count go up also sees the thread
    // of that run.
    self->thread.store(_vexaThread_Current());
    self->runs++;
  }
};

// On a queue that nobody dispatches the handler never runs, so the clear
// completes at once, in the calling thread.
TEST_F(Readiness, ClearingAWriteHandlerThatIsNotRunningCompletesAtOnce) {
  vexaQueue idle;
  ASSERT_EQ(vexaQueue_Create(&idle), VEXA_SUCCESS);
  SocketPair pair;
  // The queue is changed before the handler is set, so that the handler's event never reaches a
  // queue that something dispatches.
  ASSERT_EQ(_vexaTcpSocket_SetQueue(pair.client, idle), VEXA_SUCCESS);
  Completion completion;
  ASSERT_EQ(_vexaTcpSocket_SetWriteHandler(pair.client, Recorder::count, &completion),
            VEXA_SUCCESS);
  ASSERT_EQ(_vexaTcpSocket_ClearWriteHandler(pair.client, Completion::record), VEXA_SUCCESS);
  EXPECT_EQ(completion.runs.load(), 1);
  EXPECT_EQ(completion.thread.load(), _vexaThread_Current());
  EXPECT_EQ(writeEventOf(pair.client), 0u);
  // The socket goes before the queue it was moved to.
  _vexaTcpSocket_Destroy(pair.takeClient());
  vexaQueue_DestroyEx(idle, nullptr, nullptr);
}

// Cleared from another thread while it runs: the completion runs after the
// handler returns, in the handler's thread, once per clear.
TEST_F(Readiness, ClearingARunningReadHandlerCompletesInItsThreadOncePerClear) {
  RawPeer peer;
  struct Blocking {
    // The steps of the test: 0 before the handler runs, 1 while the handler is held inside, 2 when
    // the test lets it go.
    std::atomic<int> stage{0};
    std::atomic<uint32_t> thread{0};
  } blocking;
  ASSERT_EQ(_vexaTcpSocket_SetReadHandler(
                peer.socket,
                [](vexaTcpSocket*, void* closure) {
                  auto* self = static_cast<Blocking*>(closure);
                  int expected = 0;
                  // Only the call that moves the stage from 0 to 1 blocks. A further call for the
                  // same unread byte returns at once.
                  if (!self->stage.compare_exchange_strong(expected, 1)) return;
                  self->thread.store(_vexaThread_Current());
                  waitUntil([&] { return self->stage.load() == 2; });
                },
                &blocking),
            VEXA_SUCCESS);
  peer.write({1});
  ASSERT_TRUE(waitUntil([&] { return blocking.stage.load() == 1; }));
  // Static so that the lambda below can name it without a capture and still convert to a plain
  // function pointer. The completion cannot take it from its closure argument, which the lambda
  // ignores. A static outlives one run of the test, hence the reset.
  static Completion completion;
  completion.runs = 0;
  auto record = [](vexaTcpSocket* s, void*) { Completion::record(s, &completion); };
  ASSERT_EQ(_vexaTcpSocket_ClearReadHandler(peer.socket, record), VEXA_SUCCESS);
  // Set and clear again while the first call still runs: a second clear.
  ASSERT_EQ(_vexaTcpSocket_SetReadHandler(peer.socket, Recorder::count, nullptr), VEXA_SUCCESS);
  ASSERT_EQ(_vexaTcpSocket_ClearReadHandler(peer.socket, record), VEXA_SUCCESS);
  // Both clears have returned, but the first handler call is still held at stage 1, so neither
  // completion may have run yet. Letting it go must bring two, one for each clear.
  EXPECT_EQ(completion.runs.load(), 0);
  blocking.stage.store(2);
  ASSERT_TRUE(waitUntil([&] { return completion.runs.load() == 2; }));
  EXPECT_EQ(completion.thread.load(), blocking.thread.load());
}

// Readiness that another thread dispatches while the handler runs (a
// second dispatcher of the socket's queue) waits for the running call and
// is then served by it: the handler never runs twice at once.
TEST_F(Readiness, ReadinessFromAnotherThreadWhileTheHandlerRunsIsServedAfterIt) {
  RawPeer peer;
  struct Gate {
    std::atomic<int> inside{0}, mostInside{0}, runs{0}, finished{0};
    std::atomic<bool> open{false};
  } gate;
  ASSERT_EQ(_vexaTcpSocket_SetReadHandler(
                peer.socket,
                [](vexaTcpSocket* socket, void* closure) {
                  auto* self = static_cast<Gate*>(closure);
                  const int now = ++self->inside;
                  int most = self->mostInside.load();
                  // Raises mostInside to now if that is larger. A failed exchange reloads most, so
                  // the loop ends once the stored maximum is at least now: two overlapping runs
                  // would leave 2 there.
                  while (now > most && !self->mostInside.compare_exchange_weak(most, now)) {
                  }
                  // Only the first run waits for the gate; the second goes straight through.
                  if (self->runs++ == 0) waitUntil([&] { return self->open.load(); });
                  char buffer[64];
                  int32_t count = 0;
                  // Takes the byte out of the socket. If it stayed there, read readiness would
                  // keep coming and the count of exactly two runs would not hold.
                  _vexaTcpSocket_Recv(socket, buffer, sizeof buffer, &count);
                  --self->inside;
                  ++self->finished;
                },
                &gate),
            VEXA_SUCCESS);
  peer.write({1});
  ASSERT_TRUE(waitUntil([&] { return gate.runs.load() == 1; }));
  // Plays the second dispatcher from the test's thread while the first run waits at the gate. It
  // must not enter the handler itself; the readiness is kept for the run in progress, which then
  // makes the second run.
  __vexaTcpSocket_RunReadReadiness(peer.socket);  // returns at once
  EXPECT_EQ(gate.runs.load(), 1);
  gate.open.store(true);
  // Waits on finished and not on runs, which goes up at the start of a run, so both runs are over
  // when the counts are checked.
  ASSERT_TRUE(waitUntil([&] { return gate.finished.load() == 2; }));
  EXPECT_EQ(gate.runs.load(), 2);
  EXPECT_EQ(gate.mostInside.load(), 1);
  // The handler is cleared, and no run of it is left, before the peer's
  // end closes the socket: later readiness would run it once more.
  static Completion cleared;
  cleared.runs = 0;
  auto record = [](vexaTcpSocket* s, void*) { Completion::record(s, &cleared); };
  ASSERT_EQ(_vexaTcpSocket_ClearReadHandler(peer.socket, record), VEXA_SUCCESS);
  ASSERT_TRUE(waitUntil([&] { return cleared.runs.load() == 1; }));
}

TEST_F(Readiness, AReadThresholdHoldsTheHandlerBackUntilEnoughBytesAreBuffered) {
  RawPeer peer;
  // The size set here is the threshold: the handler may run only when 12 bytes are buffered.
  ASSERT_EQ(_vexaTcpSocket_SetReadBufferSize(peer.socket, 12), VEXA_SUCCESS);
  struct Seen {
    std::atomic<int> runs{0};
    std::atomic<int> peeked{0};
  } seen;
  ASSERT_EQ(_vexaTcpSocket_SetReadHandler(
                peer.socket,
                [](vexaTcpSocket* socket, void* closure) {
                  auto* self = static_cast<Seen*>(closure);
                  char buffer[12];
                  int32_t count = 0;
                  _vexaTcpSocket_Peek(socket, buffer, 12, &count);
                  self->peeked.store(count);
                  _vexaTcpSocket_Recv(socket, buffer, 12, &count);
                  // Raised last, so that peeked is already stored when the test sees the run.
                  self->runs++;
                },
                &seen),
            VEXA_SUCCESS);
  peer.write({1, 2, 3, 4, 5});
  // Waits until the library itself holds the 5 bytes. Only then does the count of zero runs show
  // that the handler was held back, and not merely that the bytes were late.
  ASSERT_TRUE(waitUntil([&] {
    vexa::tcp::Hold hold(peer.socket);
    return peer.socket->readBufferHeld == 5;
  }));
  EXPECT_EQ(seen.runs.load(), 0);
  // 5 + 7 = 12 bytes reach the threshold exactly, and the first look at the buffer must show all
  // 12.
  peer.write({6, 7, 8, 9, 10, 11, 12});
  ASSERT_TRUE(waitUntil([&] { return seen.runs.load() >= 1; }));
  EXPECT_EQ(seen.peeked.load(), 12);
  _vexaTcpSocket_ClearReadHandler(peer.socket, nullptr);
}

TEST_F(Readiness, AFailedConnectRunsTheOnlyWriteHandlerOnceInStateFailed) {
  uint16_t closedPort = vexa::test::closedPort();
  vexaTcpSocket* socket = nullptr;
  ASSERT_EQ(_vexaTcpSocket_CreateClient(&socket, 0, 5, 0), VEXA_TCP_OK);
  // The case needs a connect still in progress when the handler is set. If the system refuses at
  // once, there is nothing to test and the test is skipped.
  if (_vexaTcpSocket_Connect(socket, kLoopback, closedPort) != VEXA_TCP_PENDING) {
    _vexaTcpSocket_Destroy(socket);
    GTEST_SKIP() << "the refusal came at once";
  }
  struct Seen {
    std::atomic<int> runs{0};
    std::atomic<int> state{-1};
  } seen;
  ASSERT_EQ(_vexaTcpSocket_SetWriteHandler(
                socket,
                [](vexaTcpSocket* s, void* closure) {
                  auto* self = static_cast<Seen*>(closure);
                  if (self->runs++ == 0) self->state.store(_vexaTcpSocket_GetState(s));
                  // The handler removes itself while it runs, so the failure can reach it only
                  // once.
                  _vexaTcpSocket_ClearWriteHandler(s, nullptr);
                },
                &seen),
            VEXA_SUCCESS);
  ASSERT_EQ(_vexaTcpSocket_WaitForConnectionComplete(socket, -1), VEXA_EOF);
  ASSERT_TRUE(waitUntil([&] { return seen.runs.load() >= 1; }));
  EXPECT_EQ(seen.runs.load(), 1);
  EXPECT_EQ(seen.state.load(), VEXA_TCP_STATE_FAILED);
  _vexaTcpSocket_Destroy(socket);
}

// A failed socket stays writable for the OS forever, so it is not left
// watched for writing: a write handler that stays runs once, and so does
// one set again afterwards. Two round trips through the IO thread make
// sure it has polled again since each run.
TEST_F(Readiness, AFailedConnectRunsAWriteHandlerThatStaysOnlyOnce) {
  uint16_t closedPort = vexa::test::closedPort();
  vexaTcpSocket* socket = nullptr;
  ASSERT_EQ(_vexaTcpSocket_CreateClient(&socket, 0, 5, 0), VEXA_TCP_OK);
  if (_vexaTcpSocket_Connect(socket, kLoopback, closedPort) != VEXA_TCP_PENDING) {
    _vexaTcpSocket_Destroy(socket);
    GTEST_SKIP() << "the refusal came at once";
  }
  Recorder writer;
  ASSERT_EQ(_vexaTcpSocket_SetWriteHandler(socket, Recorder::count, &writer), VEXA_SUCCESS);
  ASSERT_EQ(_vexaTcpSocket_WaitForConnectionComplete(socket, -1), VEXA_EOF);
  ASSERT_TRUE(waitUntil([&] { return writer.runs.load() >= 1; }));
  EXPECT_EQ(writeEventOf(socket), 0u);

  RawPeer peer;
  Recorder reader;
  ASSERT_EQ(_vexaTcpSocket_SetReadHandler(peer.socket, Recorder::read, &reader), VEXA_SUCCESS);
  std::string sent;
  // Each byte is sent only after the one before it was seen, which makes two separate passes. Both
  // strings keep growing over the calls: "ab" after the first call, "abab" after the second.
  auto roundTrips = [&] {
    for (char c : {'a', 'b'}) {
      sent += c;
      peer.write({static_cast<unsigned char>(c)});
      ASSERT_TRUE(waitUntil([&] { return reader.received() == sent; }));
    }
  };
  roundTrips();
  EXPECT_EQ(writer.runs.load(), 1);

  // The counter is kept, so the handler set again must bring it from 1 to exactly 2.
  ASSERT_EQ(_vexaTcpSocket_ClearWriteHandler(socket, nullptr), VEXA_SUCCESS);
  ASSERT_EQ(_vexaTcpSocket_SetWriteHandler(socket, Recorder::count, &writer), VEXA_SUCCESS);
  ASSERT_TRUE(waitUntil([&] { return writer.runs.load() >= 2; }));
  roundTrips();
  EXPECT_EQ(writer.runs.load(), 2);
  EXPECT_EQ(writeEventOf(socket), 0u);
  _vexaTcpSocket_ClearReadHandler(peer.socket, nullptr);
  _vexaTcpSocket_Destroy(socket);
}

// A failed socket is readable for the OS forever too. Each handler set at
// the failure hears it once, whichever the shunt routes readiness to, and a
// handler set afterwards hears it once; handlers that stay are not run
// again on later poll passes, and the failed socket is watched for nothing.
TEST_F(Readiness, EachHandlerOfAFailedConnectHearsTheFailureOnceAndStaysQuiet) {
  enum Shunt { kNone, kReadToWrite, kWriteToRead };
  // One combination of handlers and shunt. The two cases with a single handler behind a shunt have
  // it on the side that the shunt routes readiness to.
  struct Case {
    const char* what;
    bool read, write;
    Shunt shunt;
  };
  const Case cases[] = {
      {"a read handler", true, false, kNone},
      {"a read and a write handler", true, true, kNone},
      {"a write handler behind the read-to-write shunt", false, true, kReadToWrite},
      {"a read handler behind the write-to-read shunt", true, false, kWriteToRead},
      {"both handlers behind the read-to-write shunt", true, true, kReadToWrite},
  };
  RawPeer peer;
  // Reads the bytes of the round trips on a working socket. It is shared by all cases, so the text
  // it is compared with also grows from case to case.
  Recorder echo;
  ASSERT_EQ(_vexaTcpSocket_SetReadHandler(peer.socket, Recorder::read, &echo), VEXA_SUCCESS);
  std::string sent;
  // Two round trips through the IO thread: it has polled again since.
  auto pollPasses = [&] {
    for (char c : {'a', 'b'}) {
      sent += c;
      peer.write({static_cast<unsigned char>(c)});
      ASSERT_TRUE(waitUntil([&] { return echo.received() == sent; }));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t closedPort = vexa::test::closedPort();
    vexaTcpSocket* socket = nullptr;
    ASSERT_EQ(_vexaTcpSocket_CreateClient(&socket, 0, 5, 0), VEXA_TCP_OK);
    Recorder reader, writer;
    TcpSocketResult connecting;
    {
      // The completion waits for the socket lock: everything is set by then.
      vexa::tcp::Hold hold(socket);
      // The result is kept and looked at again outside this block, so that the socket is not
      // destroyed while the hold still has its lock.
      connecting = _vexaTcpSocket_Connect(socket, kLoopback, closedPort);
      if (connecting == VEXA_TCP_PENDING) {
        if (c.shunt == kReadToWrite) __vexaTcpSocket_ShuntReadToWrite(socket);
        if (c.shunt == kWriteToRead) __vexaTcpSocket_ShuntWriteToRead(socket);
        if (c.read) {
          ASSERT_EQ(_vexaTcpSocket_SetReadHandler(socket, Recorder::count, &reader), VEXA_SUCCESS);
        }
        if (c.write) {
          ASSERT_EQ(_vexaTcpSocket_SetWriteHandler(socket, Recorder::count, &writer), VEXA_SUCCESS);
        }
      }
    }
    if (connecting != VEXA_TCP_PENDING) {
      _vexaTcpSocket_Destroy(socket);
      GTEST_SKIP() << "the refusal came at once";
    }
    ASSERT_EQ(_vexaTcpSocket_WaitForConnectionComplete(socket, -1), VEXA_EOF);
    // Waits for the runs that must come; the exact counts after the poll passes then show that no
    // further ones followed. For the write handler alone behind its shunt that means 0 reader runs
    // and 1 writer run.
    ASSERT_TRUE(waitUntil([&] {
      return reader.runs.load() >= (c.read ? 1 : 0) && writer.runs.load() >= (c.write ? 1 : 0);
    }));
    pollPasses();
    EXPECT_EQ(reader.runs.load(), c.read ? 1 : 0);
    EXPECT_EQ(writer.runs.load(), c.write ? 1 : 0);
    EXPECT_EQ(readEventOf(socket), 0u);
    EXPECT_EQ(writeEventOf(socket), 0u);

    if (c.read) {
      ASSERT_EQ(_vexaTcpSocket_ClearReadHandler(socket, nullptr), VEXA_SUCCESS);
    }
    if (c.write) {
      ASSERT_EQ(_vexaTcpSocket_ClearWriteHandler(socket, nullptr), VEXA_SUCCESS);
    }
    // This handler comes after the failure and after the others are cleared. It must still hear
    // the failure once, also in the cases with a shunt, which the test does not remove.
    Recorder later;
    ASSERT_EQ(_vexaTcpSocket_SetReadHandler(socket, Recorder::count, &later), VEXA_SUCCESS);
    ASSERT_TRUE(waitUntil([&] { return later.runs.load() >= 1; }));
    pollPasses();
    EXPECT_EQ(later.runs.load(), 1) << "a read handler set on the failed socket";
    EXPECT_EQ(readEventOf(socket), 0u);
    EXPECT_EQ(writeEventOf(socket), 0u);
    _vexaTcpSocket_Destroy(socket);
  }
  _vexaTcpSocket_ClearReadHandler(peer.socket, nullptr);
}

TEST_F(Readiness, MovingToAQueueThatCannotTakeTheEventsDropsBothHandlers) {
  SocketPair pair;
  Recorder reader, writer;
  ASSERT_EQ(_vexaTcpSocket_SetReadHandler(pair.server, Recorder::count, &reader), VEXA_SUCCESS);
  ASSERT_EQ(_vexaTcpSocket_SetWriteHandler(pair.server, Recorder::count, &writer), VEXA_SUCCESS);
  // 999999 is no queue that this test made, so the move has to fail. The handlers set on the old
  // queue are then dropped and not left there.
  EXPECT_NE(_vexaTcpSocket_SetQueue(pair.server, 999999), VEXA_SUCCESS);
  // Declared after the pair, so it is released before the pair's destructor runs. The four fields
  // are read under one hold and so belong to the same moment.
  vexa::tcp::Hold hold(pair.server);
  EXPECT_EQ(pair.server->readHandler, nullptr);
  EXPECT_EQ(pair.server->writeHandler, nullptr);
  EXPECT_EQ(pair.server->readEvent, 0u);
  EXPECT_EQ(pair.server->writeEvent, 0u);
}

TEST_F(Readiness, HandlersRunFromAnApplicationQueue) {
  vexaQueue queue;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  SocketPair pair;
  // Set before the read handler, so that its events go to this queue from the start. The loop
  // below dispatches the queue in the test's own thread, and keeps on because the text may need
  // more than one dispatch to arrive.
  ASSERT_EQ(_vexaTcpSocket_SetQueue(pair.server, queue), VEXA_SUCCESS);
  Recorder reader;
  ASSERT_EQ(_vexaTcpSocket_SetReadHandler(pair.server, Recorder::read, &reader), VEXA_SUCCESS);
  int32_t count = 0;
  ASSERT_EQ(_vexaTcpSocket_Send(pair.client, "queued", 6, &count), VEXA_TCP_OK);
  while (reader.received() != "queued") ASSERT_EQ(vexaQueue_TimedDispatch(queue, 30), VEXA_SUCCESS);
  _vexaTcpSocket_ClearReadHandler(pair.server, nullptr);
  // Again the handler goes first, then the socket, then the queue, so that nothing refers to
  // something already destroyed.
  _vexaTcpSocket_Destroy(pair.takeServer());
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
}

}  // namespace
