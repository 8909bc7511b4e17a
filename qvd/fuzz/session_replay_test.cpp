// Replays the kept inputs of the client-session fuzz target (qvd/fuzz/
// session: the seeds and every input the fuzzer found) and the inputs made
// here through a session of the daemon; none may crash, hang or leak.
// Needs root for the target's network namespace. With VEXA_WRITE_FUZZ_SEEDS
// set in the environment the made inputs are also written into the corpus
// directory as the seeds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/daemon_world.h"
#include "fuzz/fuzz_seeds.h"
#include "fuzz/replay_inputs.h"
#include "fuzz/session_exercise.h"

#ifndef VEXA_SESSION_CORPUS_DIR
#error "the replay test needs the corpus directory"
#endif

namespace vexa::qvd::fuzz {
namespace {

// Builds whole client sessions as byte inputs and plays them, and the kept corpus, through
// exerciseClientSession. A typical input is an init, a second init that takes up the session name,
// and then a fixed run of traffic. The byte that series puts in front sets the batch size, as 1
// plus its value modulo 8. The order inside an input matters, since the second init depends on the
// reply to the first. The daemon world is shared by both tests and stopped after the last.
Bytes init(const char* service, const char* network,
           const std::function<void(vexaMsg)>& more = {}) {
  return plainMessage([&](vexaMsg m) {
    vexaMsg_AddStringEx(m, "mtype", "I", 0);
    vexaMsg_AddStringEx(m, "service", service, 0);
    vexaMsg_AddStringEx(m, "network", network, 0);
    vexaMsg_AddI32Ex(m, "vmaj", 8, 0);
    vexaMsg_AddI32Ex(m, "vmin", 5, 0);
    vexaMsg_AddI32Ex(m, "vupd", 2, 0);
    vexaMsg_AddI32Ex(m, "pid", 4242, 0);
    if (more) more(m);
  });
}

// The "@" makes the exerciser hand over all pending messages first and then put in the real name,
// so the first init has been handled by the time the name is read.
Bytes secondInit() {
  return plainMessage([](vexaMsg m) {
    vexaMsg_AddStringEx(m, "mtype", "I", 0);
    vexaMsg_AddStringEx(m, "session", "@", 0);
  });
}

// The nested data message is added only for types starting with D or A, and after whatever more
// adds. An "L" or "C" message therefore ends with its subject, type and extra fields.
Bytes kind(const char* mtype, const char* subject, const std::function<void(vexaMsg)>& more = {}) {
  return plainMessage([&](vexaMsg m) {
    vexaMsg_AddStringAsSubjectEx(m, "sub", subject, 0);
    vexaMsg_AddStringEx(m, "mtype", mtype, 0);
    if (more) more(m);
    if (mtype[0] == 'D' || mtype[0] == 'A') {
      vexaMsg data = nullptr;
      vexaMsg_Create(&data);
      vexaMsg_AddI32Ex(data, "n", 1, 0);
      vexaMsg_AddMsgEx(m, "data", data, 0);
      vexaMsg_Destroy(data);
    }
  });
}

// The callback adds the "data" field itself because its type changes with the control letter: a
// boolean for "E", a double for "R", a string for "D".
Bytes config(const char* control, const std::function<void(vexaMsg)>& data) {
  return plainMessage([&](vexaMsg m) {
    vexaMsg_AddStringEx(m, "mtype", "S", 0);
    vexaMsg_AddStringEx(m, "control", control, 0);
    data(m);
  });
}

std::vector<Bytes> seeds() {
  // Shared by the full sessions. "L" on a.b comes before "D" on a.b, and "C" on it comes last,
  // after the settings messages.
  const std::vector<Bytes> traffic = {
      kind("L", "a.b"),
      kind("D", "a.b"),
      kind("L", "_INBOX.7F000001.x"),
      kind("D", "_INBOX.7F000001.U1F40.y"),
      kind("D", "_LOCAL.here"),
      config("E", [](vexaMsg m) { vexaMsg_AddBoolEx(m, "data", 0, 0); }),
      config("R", [](vexaMsg m) { vexaMsg_AddF64Ex(m, "data", 0.5, 0); }),
      config("D", [](vexaMsg m) { vexaMsg_AddStringEx(m, "data", "described", 0); }),
      kind("C", "a.b"),
  };
  // Eleven messages in all. With batch byte 7 (size 8) they arrive as 1, 8 and 2: the second init
  // forces the first out alone, then it fills a batch with seven of the traffic messages, and two
  // remain for the end. With byte 0 each arrives alone.
  auto session = [&](uint8_t batch, const Bytes& first) {
    std::vector<Bytes> messages = {first, secondInit()};
    messages.insert(messages.end(), traffic.begin(), traffic.end());
    return series(messages, {batch});
  };
  // Besides full sessions there are failing ones: an unknown network, a service that is no port,
  // traffic before the init, repeated inits, and a message without a type. The empty input at the
  // end has no batch byte, and the exerciser returns before it opens a link.
  return {
      session(0, init("", "")),
      session(7, init("", "")),
      session(0, init("7600", ";239.1.1.1")),
      session(2, init("udp:7601", "127.0.0.1;239.2.2.2,239.2.2.3;239.2.2.4")),
      session(0, init("", "",
                      [](vexaMsg m) {
                        // Optional init fields, added after the required ones.
                        vexaMsg_AddF64Ex(m, "rli", 2.2, 0);
                        vexaMsg_AddBoolEx(m, "echo", 0, 0);
                        vexaMsg_AddBoolEx(m, "hide", 1, 0);
                        vexaMsg_AddStringEx(m, "descr", "seed session", 0);
                        vexaMsg_AddStringEx(m, "http", "http://seed.invalid/", 0);
                      })),
      series({init("", "nowhere9;239.3.3.3"), kind("L", "a.b")}, {0}),
      series({init("not a port", ""), secondInit()}, {0}),
      series({kind("L", "early"), init("", ""), init("", ""), secondInit(), secondInit()}, {3}),
      series({plainMessage([](vexaMsg m) { vexaMsg_AddI32Ex(m, "x", 1, 0); })}, {0}),
      {},
  };
}

class World : public ::testing::Environment {
 public:
  void TearDown() override { stopDaemonWorld(); }
};
// Static initialization registers the object before the tests run, and the test library deletes
// it.
[[maybe_unused]] const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new World);

// A skip ends this call only, so the loop over the inputs continues while the test counts as
// skipped.
void replay(const Bytes& input) {
  if (!exerciseClientSession(input.data(), input.size()))
    GTEST_SKIP() << "no network namespace for the daemon (needs root)";
}

TEST(SessionFuzzReplay, MadeInputsPassThroughASession) {
  replayMadeInputs(seeds(), VEXA_SESSION_CORPUS_DIR, replay);
}

TEST(SessionFuzzReplay, EveryKeptInputPassesThroughASession) {
  replayKeptInputs(VEXA_SESSION_CORPUS_DIR, replay);
}

}  // namespace
}  // namespace vexa::qvd::fuzz
