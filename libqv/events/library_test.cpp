// Library open and close, the wait for the last close, process detach,
// the object registry's ids across them, and the trace lines of library
// and event calls.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "derror.h"
#include "events_test_support.h"
#include "library_internal.h"
#include "object_id_internal.h"
#include "pool_internal.h"
#include "trace_internal.h"

namespace {

// Smallest record that carries its header inside itself. The header comes first, so the record's
// address and the header's are the same.
struct Probe {
  vexaObjectHeader header;
  int payload;
};

// Shared by the tests of this file and never reset, so a test compares it with a value read
// beforehand. It is a plain int: where threads run the destructor, the count may be read only
// after they are joined.
int destructorRuns = 0;
// Frees the record it is given, so records registered with it must come from calloc, and a pointer
// to one dangles once its last reference is released.
void countDestruction(void* object) {
  ++destructorRuns;
  std::free(object);
}

// Returns a zeroed record that has no id yet and holds one creation reference. A test ends it by
// removing the id and releasing that reference, which runs countDestruction.
Probe* newProbe(int32_t type) {
  auto* probe = static_cast<Probe*>(std::calloc(1, sizeof(Probe)));
  EXPECT_EQ(_vexaObjectId_CreateInBuffer(probe, sizeof *probe, type, countDestruction),
            VEXA_SUCCESS);
  return probe;
}

TEST(Library, OpensAreCountedAndLibraryObjectsComeBack) {
  EXPECT_EQ(vexa_Close(), VEXA_NOT_INITIALIZED);
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  // initialiseOnce sets the id counter to 1000, so the first assigned id is 1001; the library's
  // queues and transport have fixed ids and use none up. The check holds only if nothing in this
  // process opened the library before, because a reopen doesn't reset the counter.
  EXPECT_EQ(_vexaObjectId_Verify(1001, VEXA_OBJECT_DISPATCHER), VEXA_SUCCESS)
      << "the first assigned id is the work queue's dispatcher";
  vexaQueue first = 0;
  ASSERT_EQ(vexaQueue_Create(&first), VEXA_SUCCESS);
  // The library's own objects refuse to be destroyed while it is open. vexa_Close destroys them
  // with the same calls, but clears the open flag first.
  EXPECT_EQ(vexaQueue_DestroyEx(VEXA_DEFAULT_QUEUE, nullptr, nullptr), VEXA_NOT_PERMITTED);
  EXPECT_EQ(vexaTransport_Destroy(VEXA_PROCESS_TRANSPORT), VEXA_NOT_PERMITTED);
  // Lowers the open count from 2 to 1 and returns before any teardown.
  EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
  uint32_t count = 9;
  EXPECT_EQ(vexaQueue_GetCount(first, &count), VEXA_SUCCESS) << "still open once";
  EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
  EXPECT_EQ(vexaQueue_GetCount(first, &count), VEXA_INVALID_QUEUE) << "gone with the last close";
  // An old id and a new create fail differently: the registry tables outlive the close, so the
  // lookup runs and finds no such queue, while the create is refused because the library is
  // closed.
  EXPECT_EQ(vexaQueue_Create(&first), VEXA_NOT_INITIALIZED);

  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  // Fixed ids come back with every open. Queue 3 is kWorkQueue, and queue 5 belongs to the IO
  // thread that vexa_Open starts in the client flavour before it returns.
  for (vexaObjectId queue : {1u, 2u, 3u, 5u}) {
    const char* name = nullptr;
    EXPECT_EQ(vexaQueue_GetName(queue, &name), VEXA_SUCCESS) << queue;
  }
  const char* name = nullptr;
  vexaQueue_GetName(2, &name);
  EXPECT_STREQ(name, "Event Manager Timer Queue");
  vexaQueue_GetName(5, &name);
  EXPECT_STREQ(name, "VEXA IO Queue 1");
  EXPECT_EQ(_vexaObjectId_Verify(VEXA_PROCESS_TRANSPORT, VEXA_OBJECT_TRANSPORT), VEXA_SUCCESS);
  vexaQueue next = 0;
  ASSERT_EQ(vexaQueue_Create(&next), VEXA_SUCCESS);
  // The counter keeps its value over a close, so an id kept from the earlier open can't name a new
  // object by accident. A detach does start it over.
  EXPECT_GT(next, first) << "ids continue across a reopen";
  EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
}

// Needs no open library: each call returns a constant whatever its arguments are.
TEST(Library, SmallCalls) {
  EXPECT_STREQ(vexa_Version(), "8.5.2");
  EXPECT_EQ(vexa_IsEMBD(), 0);
  EXPECT_EQ(vexa_OpenEx("vexaembd.cfg"), VEXA_IN_PROCESS_ONLY);
  EXPECT_EQ(vexa_SetQVParameters(0, nullptr), VEXA_IN_PROCESS_ONLY);
  EXPECT_EQ(vexa_SetCodePages("a", nullptr), VEXA_SUCCESS);
}

TEST(Library, TheWaitForCloseEndsOnlyWithTheLastClose) {
  vexa::library::waitForClose();  // closed: returns at once
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> openWhenItReturned{true};
  auto waiter = std::async(std::launch::async, [&] {
    // Set before the wait begins, so the closes below may overtake the waiter. That does no harm:
    // a late waiter finds the library closed and returns at once.
    started = true;
    vexa::library::waitForClose();
    openWhenItReturned = vexa::library::isOpen();
    returned = true;
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);  // one use remains
  // Can catch a wait that ended too early but not prove that none will; openWhenItReturned covers
  // the rest by recording the state at the moment of return.
  EXPECT_FALSE(returned) << "the wait ended while the library was still open";
  EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
  if (waiter.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the wait did not end with the last close";
    // A future from std::async joins its thread in its destructor, so returning from the test here
    // would hang for as long as the waiter does. Aborting ends the run with the failure already
    // reported.
    std::abort();
  }
  EXPECT_FALSE(openWhenItReturned) << "the wait ended while the library was still open";
}

// Process detach runs in a child process of its own, since it takes the
// process-wide state with it. The child's exit code names the first check
// that failed.
[[noreturn]] void detachAClosedLibrary() {
  // Takes the library through open, detach while open, close, detach, and a second open and close,
  // with a distinct exit code for each step.
  if (vexa_Open() != VEXA_SUCCESS) std::exit(1);
  vexaQueue queue = 0;
  if (vexaQueue_Create(&queue) != VEXA_SUCCESS) std::exit(2);
  vexa::library::detach();  // open: nothing changes
  uint32_t count = 0;
  if (vexa::buffer::defaultPool() == nullptr) std::exit(3);
  if (vexaQueue_GetCount(queue, &count) != VEXA_SUCCESS) std::exit(4);
  if (vexa_Close() != VEXA_SUCCESS) std::exit(5);
  if (vexa::buffer::defaultPool() == nullptr) std::exit(6);  // close keeps the pools
  // Now detach finds the globals built, the library closed, no queue completion owed and no
  // library thread running, which are its four conditions for giving everything back.
  vexa::library::detach();
  uint32_t capacity = 0;
  uint32_t available = 0;
  if (vexa::buffer::defaultPool() != nullptr) std::exit(7);
  if (_vexaBuffer_GetPoolStats(&capacity, &available) != VEXA_NOT_INITIALIZED) std::exit(8);
  // The next open runs the one-time initialisation again: the id counter
  // starts over, so the work queue's dispatcher is 1001 once more.
  if (vexa_Open() != VEXA_SUCCESS) std::exit(9);
  // detach put initOnce back to its initial value, so this open ran initialiseOnce again and the
  // counter went back to 1000.
  if (_vexaObjectId_Verify(1001, VEXA_OBJECT_DISPATCHER) != VEXA_SUCCESS) std::exit(10);
  if (vexa::buffer::defaultPool() == nullptr) std::exit(11);
  if (vexa_Close() != VEXA_SUCCESS) std::exit(12);
  // std::exit also runs the library's destructor function, so detach is called a third time, on
  // the reopened and closed library.
  std::exit(0);
}

TEST(LibraryDetachDeathTest, AClosedLibraryGivesBackItsGlobalsAndOpensAfreshAfterwards) {
  // In this style the child runs the test binary afresh instead of going on from a fork, so it
  // inherits neither threads nor library state from tests that ran earlier.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(detachAClosedLibrary(), ::testing::ExitedWithCode(0), "");
}

// Body of a library thread that stays alive until the flag is set. The flag lives on the starter's
// stack, so the starter must join the thread before that frame ends.
void* waitForRelease(void* flag) {
  while (!static_cast<std::atomic<bool>*>(flag)->load()) std::this_thread::yield();
  return nullptr;
}

[[noreturn]] void detachWhileALibraryThreadRuns() {
  if (vexa_Open() != VEXA_SUCCESS) std::exit(1);
  std::atomic<bool> release{false};
  vexaThread* thread = nullptr;
  // Started through the library's own thread layer, so that runningThreadCount() includes it.
  if (_vexaThread_Create(&thread, waitForRelease, &release) != VEXA_SUCCESS) std::exit(2);
  if (vexa_Close() != VEXA_SUCCESS) std::exit(3);
  // The library is closed and no completion is owed, so the running thread alone keeps detach from
  // taking the pools.
  vexa::library::detach();
  if (vexa::buffer::defaultPool() == nullptr) std::exit(4);
  release = true;
  // The join must come before the second detach, which would otherwise still find a running thread
  // and change nothing.
  _vexaThread_Join(thread);
  _vexaThread_Destroy(thread);
  vexa::library::detach();
  if (vexa::buffer::defaultPool() != nullptr) std::exit(5);
  std::exit(0);
}

TEST(LibraryDetachDeathTest, NothingGoesWhileALibraryThreadStillRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(detachWhileALibraryThreadRuns(), ::testing::ExitedWithCode(0), "");
}

// The tests need an open library, since vexa_Open builds the registry tables they work on.
class Registry : public vexa::test::OpenLibrary {};

TEST_F(Registry, LookupsTypesAndRemoval) {
  Probe* probe = newProbe(VEXA_OBJECT_QUEUE_GROUP);
  vexaObjectId id = 0;
  ASSERT_EQ(_vexaObjectId_Set(probe, &id), VEXA_SUCCESS);
  EXPECT_GT(id, 1000u);
  void* found = nullptr;
  // A live id asked for under another type gives an invalid type, not a missing id. The failed
  // lookup takes no reference: the two releases at the end match the two successful lookups.
  EXPECT_EQ(_vexaObjectId_GetEx(id, VEXA_OBJECT_EVENT, &found, 0, 0), VEXA_INVALID_TYPE);
  EXPECT_EQ(_vexaObjectId_Verify(id, VEXA_OBJECT_EVENT), VEXA_INVALID_TYPE);
  ASSERT_EQ(_vexaObjectId_GetEx(id, VEXA_OBJECT_QUEUE_GROUP, &found, 0, 0), VEXA_SUCCESS);
  EXPECT_EQ(found, probe);
  // Destroying removes the id at once; the holder's reference keeps it.
  void* removed = nullptr;
  ASSERT_EQ(_vexaObjectId_GetEx(id, VEXA_OBJECT_QUEUE_GROUP, &removed, 0, 1), VEXA_SUCCESS);
  // The id is gone although the object lives on, so new lookups fail while earlier holders keep a
  // valid pointer.
  EXPECT_EQ(_vexaObjectId_GetEx(id, VEXA_OBJECT_QUEUE_GROUP, &removed, 0, 0), VEXA_NOT_FOUND);
  EXPECT_TRUE(_vexaObjectId_IsInvalid(probe));
  int before = destructorRuns;
  // Two releases are owed: one for the plain lookup, and one for the removing lookup, which takes
  // over the creation reference. The first leaves one reference, the second runs the destructor.
  _vexaObjectId_ReleaseEx(removed, 0);
  EXPECT_EQ(destructorRuns, before) << "the first lookup still holds it";
  _vexaObjectId_ReleaseEx(found, 0);
  EXPECT_EQ(destructorRuns, before + 1);
}

TEST_F(Registry, PrivilegedIdsArePerType) {
  // The intra-process transport is 10; a queue may be 10 as well.
  vexaQueue ten = 0;
  // Fixed ids end at 1000. The queue call reports 1001 as a failed allocation, while the registry
  // call below reports the same id as an invalid argument.
  EXPECT_EQ(_vexaQueue_CreateWithId(&ten, 1001, "too high"), VEXA_MEMORY_ALLOCATION_FAILED);
  ASSERT_EQ(_vexaQueue_CreateWithId(&ten, 10, "ten"), VEXA_SUCCESS);
  EXPECT_EQ(ten, 10u);
  EXPECT_EQ(_vexaObjectId_Verify(10, VEXA_OBJECT_QUEUE), VEXA_SUCCESS);
  EXPECT_EQ(_vexaObjectId_Verify(10, VEXA_OBJECT_TRANSPORT), VEXA_SUCCESS);
  Probe* probe = newProbe(VEXA_OBJECT_HTTP_INTERFACE);
  EXPECT_EQ(_vexaObjectId_SetPrivileged(probe, 1001), VEXA_INVALID_ARGUMENT);
  // The refused id left the probe without one, so the same probe can still be given 10, now held
  // by a third type.
  EXPECT_EQ(_vexaObjectId_SetPrivileged(probe, 10), VEXA_SUCCESS);
  // Removal alone would leak the probe, and a release alone would leave 10 taken for this type.
  _vexaObjectId_RemoveObject(probe);
  _vexaObjectId_ReleaseEx(probe, 0);
  EXPECT_EQ(vexaQueue_DestroyEx(ten, nullptr, nullptr), VEXA_SUCCESS);
}

TEST_F(Registry, ShortRecordsGetASeparateHeader) {
  // One byte under the smallest accepted size; the aligned buffer leaves the length as the reason
  // for the refusal. Being static, it needs no destructor.
  alignas(8) static unsigned char tooShort[15];
  EXPECT_EQ(_vexaObjectId_CreateInBuffer(tooShort, sizeof tooShort, VEXA_OBJECT_HTTP_INTERFACE, nullptr),
            VEXA_INVALID_ARGUMENT);
  // Sixteen bytes are accepted, but the header is kept apart from the record. The caller goes on
  // using its own pointer as the handle in every call below.
  auto* stub = static_cast<unsigned char*>(std::calloc(1, 16));
  ASSERT_EQ(_vexaObjectId_CreateInBuffer(stub, 16, VEXA_OBJECT_HTTP_INTERFACE, countDestruction),
            VEXA_SUCCESS);
  vexaObjectId id = 0;
  ASSERT_EQ(_vexaObjectId_Set(stub, &id), VEXA_SUCCESS);
  void* found = nullptr;
  // The fourth argument of the lookup and the second of its release go together: a lookup made
  // with 1 is released with 1.
  ASSERT_EQ(_vexaObjectId_GetEx(id, VEXA_OBJECT_HTTP_INTERFACE, &found, 1, 0), VEXA_SUCCESS);
  EXPECT_EQ(found, stub) << "the caller's own record";
  EXPECT_EQ(_vexaObjectId_GetId(found), id);
  _vexaObjectId_ReleaseEx(found, 1);
  int before = destructorRuns;
  _vexaObjectId_RemoveObject(stub);
  _vexaObjectId_ReleaseEx(stub, 0);
  // The destructor must have been handed the record itself and not the separate header, because it
  // frees what it gets.
  EXPECT_EQ(destructorRuns, before + 1);
}

// Two threads race to remove the same id. Exactly one lookup may win, and its release then drops
// the last reference.
TEST_F(Registry, ConcurrentDestroysRunTheDestructorOnce) {
  for (int round = 0; round < 50; ++round) {
    Probe* probe = newProbe(VEXA_OBJECT_HTTP_INTERFACE);
    vexaObjectId id = 0;
    ASSERT_EQ(_vexaObjectId_Set(probe, &id), VEXA_SUCCESS);
    int before = destructorRuns;
    std::atomic<int> succeeded{0}, missed{0};
    auto destroy = [&] {
      void* object = nullptr;
      // Goes by the id, not by probe: the other thread may already have freed the record when this
      // one starts.
      vexaStatus status = _vexaObjectId_GetEx(id, VEXA_OBJECT_HTTP_INTERFACE, &object, 0, 1);
      if (status == VEXA_SUCCESS) {
        ++succeeded;
        _vexaObjectId_ReleaseEx(object, 0);
      } else {
        EXPECT_EQ(status, VEXA_NOT_FOUND);
        ++missed;
      }
    };
    std::thread a(destroy), b(destroy);
    a.join();
    b.join();
    EXPECT_EQ(succeeded.load(), 1);
    EXPECT_EQ(missed.load(), 1);
    // Read after both joins, which makes the winner's plain increment visible here.
    EXPECT_EQ(destructorRuns, before + 1);
  }
}

TEST_F(Registry, WrappedCounterSkipsIdsInUse) {
  Probe* held = newProbe(VEXA_OBJECT_HTTP_INTERFACE);
  // The counter holds the id given out last, so the next one is 4294967295, the highest there is.
  vexa::registry::setCounter(UINT32_MAX - 1, false);
  vexaObjectId last = 0;
  ASSERT_EQ(_vexaObjectId_Set(held, &last), VEXA_SUCCESS);
  EXPECT_EQ(last, UINT32_MAX);
  // Past 4294967295 the counter wraps to 1001 and searches up for a free id.
  Probe* wrappedProbe = newProbe(VEXA_OBJECT_HTTP_INTERFACE);
  vexaObjectId wrapped = 0;
  ASSERT_EQ(_vexaObjectId_Set(wrappedProbe, &wrapped), VEXA_SUCCESS);
  EXPECT_GE(wrapped, 1001u);
  // The exact id depends on what else is alive: if 1001 and 1002 are held, the search ends at
  // 1003. The bound leaves room for the library's own objects.
  EXPECT_LT(wrapped, 1100u);
  // Once wrapped, an id still in use is skipped.
  vexa::registry::setCounter(wrapped - 1, true);
  Probe* third = newProbe(VEXA_OBJECT_HTTP_INTERFACE);
  vexaObjectId skipped = 0;
  ASSERT_EQ(_vexaObjectId_Set(third, &skipped), VEXA_SUCCESS);
  EXPECT_GT(skipped, wrapped);
  for (Probe* probe : {held, wrappedProbe, third}) {
    _vexaObjectId_RemoveObject(probe);
    _vexaObjectId_ReleaseEx(probe, 0);
  }
  // The counter outlives the library's close, so later tests would inherit the wrapped state
  // without this.
  vexa::registry::setCounter(5000, false);
}

}  // namespace

namespace {

// A file that can't be opened reads as empty, so a missing trace shows up as a failed search in
// the caller.
std::string readAll(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "r");
  if (in == nullptr) return {};
  std::string text;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, got);
  std::fclose(in);
  return text;
}

TEST(LibraryTracing, OpenStartsTracingFromTheEnvironment) {
  // A writable array, because mkstemp puts the real name in place of the Xs. The descriptor is
  // closed at once, since the library opens the file by name.
  char pattern[] = "/tmp/vexa-trace-XXXXXX";
  int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  // Both variables must be set before the open, as vexa_Open reads them only when it really opens
  // the library, not when it merely counts another use. RECV carries a subject filter that lets
  // ORDERS.new through and holds PRICES.new back.
  setenv("_QV_TRACING_MODULES", "QUEUE,DISP,RECV=ORDERS.>", 1);
  setenv("_QV_TRACING_FILE", pattern, 1);
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  vexaQueue queue;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  vexaEvent listener;
  vexa::test::Received received;
  // Listens to every subject, so both messages are delivered and a missing line can only come from
  // the trace filter.
  ASSERT_EQ(vexaEvent_CreateListener(&listener, queue, vexa::test::recordMessage,
                                     VEXA_PROCESS_TRANSPORT, ">", &received),
            VEXA_SUCCESS);
  vexa::test::publish("ORDERS.new", 1);
  vexa::test::publish("PRICES.new", 2);
  vexa::test::drain(queue);
  // The last close stops the trace, so the file is complete before it is read.
  EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
  // Left set, they would turn tracing on again in every later open of this process.
  unsetenv("_QV_TRACING_MODULES");
  unsetenv("_QV_TRACING_FILE");
  std::string trace = readAll(pattern);
  std::remove(pattern);
  EXPECT_NE(trace.find("Version 8.5.2"), std::string::npos) << "the banner";
  EXPECT_NE(trace.find("[QUEUE]"), std::string::npos);
  EXPECT_NE(trace.find("vexaQueue_Create(" + std::to_string(queue) + ")"), std::string::npos);
  EXPECT_NE(trace.find("vexaQueue_TimedDispatch(" + std::to_string(queue)), std::string::npos);
  EXPECT_EQ(trace.find("vexaEvent_CreateListener"), std::string::npos) << "EVENTS is off";
  EXPECT_NE(trace.find("(ORDERS.new)"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("(PRICES.new)"), std::string::npos) << "filtered out";
}

// Serves as timer, IO and listener callback alike. Its address is what matters: the test that uses
// it never dispatches the queue, so it never runs.
void onTimer(vexaEvent, vexaMsg, void*) {}
void onVector(vexaMsg[], uint32_t) {}

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off, which is ample for one trace line.
std::string formatted(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

// The create-timer line prints its interval with a pointer format, so the expected text needs the
// double's raw bits: 2.5 is 0x4004000000000000. This relies on pointers of 64 bits.
void* pointerOf(double value) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(std::bit_cast<uint64_t>(value)));
}

// Each event call writes its line in the EVENTS module, arguments in the
// order and form of its format.
TEST(LibraryTracing, EventCallsWriteTheirLines) {
  char pattern[] = "/tmp/vexa-trace-XXXXXX";
  int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  vexa::trace::resetModules();  // modules an earlier start switched on stay on
  ASSERT_EQ(_vexaTrace_Init("EVENTS", pattern, "BANNER"), VEXA_SUCCESS);
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  int closure = 0;
  void* const cb = reinterpret_cast<void*>(onTimer);
  vexaEvent timer = 0, io = 0, listener = 0, vector = 0;
  double interval = 0;
  vexaEventType kind{};
  int32_t socket = 0;
  vexaQueue eventQueue = 0;
  vexaIOType condition = VEXA_IO_READ;
  const char* subject = nullptr;
  vexaTransport transport = 0;
  // The call, and the line it writes.
  const std::vector<std::pair<std::function<vexaStatus()>, std::function<std::string()>>> cases = {
      {[&] { return vexaEvent_CreateTimer(&timer, queue, onTimer, 2.5, &closure); },
       [&] {
         // The interval appears here as raw bits, whereas the reset line further down prints it as
         // a decimal number.
         return formatted("vexaEvent_CreateTimer(%u, %u, %p, %p, %p)", timer, queue, cb,
                          pointerOf(2.5), static_cast<void*>(&closure));
       }},
      {[&] { return vexaEvent_CreateIO(&io, queue, onTimer, sockets[0], VEXA_IO_READ, &closure); },
       [&] {
         return formatted("vexaEvent_CreateIO(%u, %u, %p, %d, %u, %p)", io, queue, cb, sockets[0],
                          1u, static_cast<void*>(&closure));
       }},
      {[&] {
         return vexaEvent_CreateListener(&listener, queue, onTimer, VEXA_PROCESS_TRANSPORT, "A.B",
                                         &closure);
       },
       [&] {
         return formatted("vexaEvent_CreateListener(%u, %u, %p, %u, \"%s\", %p)", listener, queue,
                          cb, 10u, "A.B", static_cast<void*>(&closure));
       }},
      {[&] {
         // A subject's control bytes stay in the line, escaped.
         return vexaEvent_CreateVectorListener(&vector, queue, onVector, VEXA_PROCESS_TRANSPORT,
                                               "C\nD\x1b.>", &closure);
       },
       [&] {
         // Each control byte turns into four visible characters, newline into \x0A and escape into
         // \x1B, so a subject can't break the trace line in two.
         return formatted("vexaEvent_CreateVectorListener(%u, %u, %p, %u, \"%s\", %p)", vector,
                          queue, reinterpret_cast<void*>(onVector), 10u, "C\\x0AD\\x1B.>",
                          static_cast<void*>(&closure));
       }},
      {[&] { return vexaEvent_GetType(timer, &kind); },
       [&] { return formatted("vexaEvent_GetType(%u, %p)", timer, static_cast<void*>(&kind)); }},
      {[&] { return vexaEvent_GetQueue(io, &eventQueue); },
       [&] {
         // Getter lines show the address of the result variable, not the value stored there.
         return formatted("vexaEvent_GetQueue(%u, %p)", io, static_cast<void*>(&eventQueue));
       }},
      {[&] { return vexaEvent_GetTimerInterval(timer, &interval); },
       [&] {
         return formatted("vexaEvent_GetTimerInterval(%u, %p)", timer,
                          static_cast<void*>(&interval));
       }},
      {[&] { return vexaEvent_GetIOSource(io, &socket); },
       [&] { return formatted("vexaEvent_GetIOSource(%u, %p)", io, static_cast<void*>(&socket)); }},
      {[&] { return vexaEvent_GetIOType(io, &condition); },
       [&] {
         return formatted("vexaEvent_GetIOType(%u, %p)", io, static_cast<void*>(&condition));
       }},
      {[&] { return vexaEvent_GetListenerSubject(listener, &subject); },
       [&] {
         return formatted("vexaEvent_GetListenerSubject(%u, %p)", listener,
                          static_cast<void*>(&subject));
       }},
      {[&] { return vexaEvent_GetListenerTransport(listener, &transport); },
       [&] {
         return formatted("vexaEvent_GetListenerTransport(%u, %p)", listener,
                          static_cast<void*>(&transport));
       }},
      {[&] { return vexaEvent_ResetTimerInterval(timer, 0.75); },
       [&] { return formatted("vexaEvent_ResetTimerInterval(%u, %f)", timer, 0.75); }},
      {[&] { return vexaEvent_DestroyEx(timer, nullptr); },
       [&] { return formatted("vexaEvent_DestroyEx(%u, %p)", timer, nullptr); }},
  };
  // The order of the cases matters: the creates fill the ids that later cases use, and the timer
  // is destroyed last. Everything is captured by reference, so line() gives the right ids only
  // after call() has run.
  for (const auto& [call, line] : cases) {
    // Remembers the file's length so that the search covers just what this call appended, not a
    // similar line from an earlier case.
    const size_t before = readAll(pattern).size();
    ASSERT_EQ(call(), VEXA_SUCCESS) << line();
    const std::string written = readAll(pattern).substr(before);
    // The leading part of the line is left out and the closing newline is included, so the match
    // allows a prefix but nothing after the arguments.
    const std::string expected =
        "[EVENTS][" + std::to_string(_vexaThread_Current()) + "]: " + line() + "\n";
    EXPECT_NE(written.find(expected), std::string::npos)
        << "written: " << written << "expected a line ending with: " << expected;
  }
  // The timer is missing here because the last case already destroyed it.
  for (vexaEvent event : {io, listener, vector}) vexaEvent_DestroyEx(event, nullptr);
  vexa::trace::stop();
  vexa::trace::resetModules();
  // Stream, flags and modules are process-wide and would carry over into later tests.
  vexa::log::setStream(nullptr);
  vexa::log::clearFlags(VEXA_LOG_UTC);
  EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
  // Closed after the IO event is destroyed and the library is closed, so no IO thread is still
  // watching these descriptors when their numbers become free.
  close(sockets[0]);
  close(sockets[1]);
  std::remove(pattern);
}

}  // namespace
