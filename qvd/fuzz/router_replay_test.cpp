// Replays the kept inputs of the router fuzz target (qvd/fuzz/router: the
// seeds and every input the fuzzer found) and the inputs made here through
// a router instance's protocol, data, inbox and advisory intake; none may crash, hang,
// end the process or leak. Needs root for the target's network namespace.
// With VEXA_WRITE_FUZZ_SEEDS set in the environment the made inputs are
// also written into the corpus directory as the seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/daemon_world.h"
#include "fuzz/fuzz_seeds.h"
#include "fuzz/replay_inputs.h"
#include "fuzz/router_exercise.h"

#ifndef VEXA_ROUTER_CORPUS_DIR
#error "the replay test needs the corpus directory"
#endif

namespace vexa::qvd::fuzz {
namespace {

// Builds router messages by hand and feeds them, and after them the kept corpus, to
// exerciseRouterMessages. The builders rest on one another: envelope yields a message's bytes,
// protocol puts the record type in front, hello, interest and subjectList add their own fields,
// and series joins messages behind a first byte made from these constants. seeds gathers the
// protocol inputs and appends those of dataSeeds, and replay hands over one input at a time. The
// router instance outlives an input, so state left by one can meet the next; the world is stopped
// once, after the last test.
constexpr uint8_t kNeighbor = 0, kLocalNetwork = 1, kAnyNeighbor = 2;
// A local network's listeners other than the protocol listener.
constexpr uint8_t kLanData = kLocalNetwork | 1 << 2, kLanInbox = kLocalNetwork | 2 << 2,
                  kLanAdvisory = kLocalNetwork | 3 << 2;
// The subject protocol() uses unless a caller gives another; one seed passes "_QVRD.P" so that the
// second form is covered too.
constexpr char kProtocol[] = "_QV.QVRD.P";

// The record type goes in before anything fill adds, and fill may be empty: protocol("hello") is
// then a message with "rtype" and no other field, which is how the seeds make a hello without a
// name.
Bytes protocol(const char* rtype, const std::function<void(vexaMsg)>& fill = {},
               const char* subject = kProtocol) {
  return envelope(subject, nullptr, [&](vexaMsg m) {
    if (rtype != nullptr) vexaMsg_AddStringEx(m, "rtype", rtype, 0);
    if (fill) fill(m);
  });
}

// The fields of a hello that both sides share. More runs last, so a caller adds to a complete
// hello; a seed that needs a broken or missing field starts from protocol("hello") instead.
Bytes hello(const char* name, uint32_t inst, const std::function<void(vexaMsg)>& more = {}) {
  return protocol("hello", [&](vexaMsg m) {
    vexaMsg_AddStringEx(m, "name", name, 0);
    vexaMsg_AddU32Ex(m, "inst", inst, 0);
    vexaMsg_AddU32Ex(m, "vmaj", 8, 0);
    vexaMsg_AddU32Ex(m, "vmin", 5, 0);
    vexaMsg_AddU32Ex(m, "zcpr", 1, 0);
    if (more) more(m);
  });
}

Bytes lanHello(const char* name, const char* lname, uint32_t sid, double up,
               const std::function<void(vexaMsg)>& more = {}) {
  return hello(name, 77, [&](vexaMsg m) {
    vexaMsg_AddU32Ex(m, "prio", 10, 0);
    vexaMsg_AddStringEx(m, "dr", lname, 0);
    vexaMsg_AddStringEx(m, "lname", lname, 0);
    vexaMsg_AddIPAddr32Ex(m, "sid", sid, 0);
    vexaMsg_AddF64Ex(m, "up", up, 0);
    if (more) more(m);
  });
}

// "rsub"/"rcan"/"lsub"/"lcan" with their subjects and sources.
Bytes interest(const char* rtype, const std::vector<const char*>& subjects,
               const std::vector<std::string>& sources, const char* exporter = nullptr) {
  return protocol(rtype, [&](vexaMsg m) {
    // Only "rsub" and "rcan" start with r, so "lsub" and "lcan" go out without a hop count.
    if (rtype[0] == 'r') vexaMsg_AddU8Ex(m, "hop", 0, 0);
    if (exporter != nullptr) vexaMsg_AddStringEx(m, "exptr", exporter, 0);
    // Repeated fields share one name, so the receiver has to walk them by position; two subjects
    // and three sources make two "sub" and three "src" fields.
    for (const char* subject : subjects) vexaMsg_AddStringAsSubjectEx(m, "sub", subject, 0);
    for (const std::string& source : sources) vexaMsg_AddStringEx(m, "src", source.c_str(), 0);
  });
}

// 120 different names, source-0 to source-119, used once to add interest and once to cancel it, so
// both paths meet a long list.
std::vector<std::string> manySources() {
  std::vector<std::string> sources;
  for (int i = 0; i < 120; ++i) sources.push_back("source-" + std::to_string(i));
  return sources;
}

// Each import is a pair of neighbouring fields, the subject and then its weight, so the order of
// the two adds must stay. {"E.>", 30} and {"E.h", 5} become isubj, iw8, isubj, iw8. Exports carry
// no weight, and either list may be empty.
Bytes subjectList(const char* lname, uint8_t stype, const std::vector<const char*>& exports,
                  const std::vector<std::pair<const char*, uint32_t>>& imports) {
  return protocol("tlst", [&](vexaMsg m) {
    vexaMsg_AddStringEx(m, "lname", lname, 0);
    vexaMsg_AddU8Ex(m, "stype", stype, 0);
    for (const char* subject : exports) vexaMsg_AddStringAsSubjectEx(m, "esubj", subject, 0);
    for (const auto& [subject, weight] : imports) {
      vexaMsg_AddStringAsSubjectEx(m, "isubj", subject, 0);
      vexaMsg_AddU32Ex(m, "iw8", weight, 0);
    }
  });
}

// Routed data: the envelope fields that `routing` adds beside the data.
Bytes routed(const std::string& subject, const char* reply,
             const std::function<void(vexaMsg)>& routing) {
  // The order of the steps matters: "n" is added first and becomes the data, the conversion moves
  // it into an envelope, routing then adds its fields beside it, and the last conversion restores
  // the data view that envelope expects from its fill function.
  return envelope(subject.c_str(), reply, [&](vexaMsg m) {
    vexaMsg_AddI32Ex(m, "n", 1, 0);
    _vexaMsg_ConvertDataToEnvelope(m);
    routing(m);
    _vexaMsg_ConvertEnvelopeToData(m);
  });
}

// The usual routed message, with source and hop in their proper types. The hop is a single byte,
// so 255 is the highest a seed can claim.
Bytes fromRouter(const std::string& subject, const char* reply, const char* source, uint8_t hop) {
  return routed(subject, reply, [&](vexaMsg m) {
    vexaMsg_AddStringEx(m, "src", source, 0);
    vexaMsg_AddU8Ex(m, "hop", hop, 0);
  });
}

// Advisories carry plain fields and no routing, so they skip the envelope conversions of routed.
Bytes advisory(const std::string& subject, const std::function<void(vexaMsg)>& fill) {
  return envelope(subject.c_str(), nullptr, fill);
}

// Data, routed replies and advisories of every shape, on both sides.
std::vector<Bytes> dataSeeds() {
  // Two very long elements, 238 characters in all (7 + 120 + 1 + 110), so that any prefix put in
  // front brings the reply subject near 255 characters.
  const std::string longInbox = "_INBOX." + std::string(120, 'q') + "." + std::string(110, 'r');
  // Routed replies whose count and contents disagree: the number after ROUTED is too large, zero,
  // not a number, or 4294967296, which is one more than 32 bits hold and would wrap to 0. Others
  // name an unknown network or stop right after the name, with no inner subject left.
  const char* lying[] = {"_INBOX.0A000002.ROUTED.9.A.x", "_INBOX.0A000002.ROUTED.0.A.x",
                         "_INBOX.0A000002.ROUTED.x.A.x", "_INBOX.0A000002.ROUTED.4294967296.A.x",
                         "_INBOX.0A000002.U1F40.ROUTED.1.lan1._INBOX.0A000002.1",
                         "_INBOX.0A000002.ROUTED.1.nowhere._INBOX.0A000002.1",
                         "_INBOX.0A000002.ROUTED.1.lan1"};
  std::vector<Bytes> replies, data;
  for (const char* subject : lying) replies.push_back(fromRouter(subject, nullptr, "peer/x", 1));
  // One data message for each form of reply subject: an inbox with an address, a direct one, an
  // inbox whose second element is no address, and an ordinary subject.
  for (const char* reply : {"_INBOX.0A000002.1", "_DIRECT.0A000002.1F40.1", "_INBOX.x", "plain.x"})
    data.push_back(fromRouter("D.x", reply, "0A000002/east.lan", 1));
  data.push_back(fromRouter("D.x", longInbox.c_str(), "0A000002/A", 1));
  // The reply is already in routed form and the hop count is high, so a second routing step starts
  // from a subject that was routed before.
  data.push_back(fromRouter("_QV.QVRD.D.D.x", "_INBOX.0A000002.ROUTED.1.A.x", "0A000002/A", 200));
  data.push_back(fromRouter("_QVRD.D", nullptr, "0A000002/A", 255));
  // Every routing field has the wrong type here: numbers where a source name belongs, text for the
  // hop and a plain string for the subject "sub2".
  data.push_back(routed("D.y", nullptr, [](vexaMsg m) {
    vexaMsg_AddU32Ex(m, "src", 5, 0);
    vexaMsg_AddStringEx(m, "hop", "1", 0);
    vexaMsg_AddStringEx(m, "sub2", "D.z", 0);
    vexaMsg_AddU32Ex(m, "osrc", 1, 0);
  }));
  // Here the field types fit but the values are odd: an empty source, a wildcard in "sub2", and
  // routed subjects in the two "cm" fields.
  data.push_back(routed("D.y", nullptr, [](vexaMsg m) {
    vexaMsg_AddStringEx(m, "src", "", 0);
    vexaMsg_AddU8Ex(m, "hop", 1, 0);
    vexaMsg_AddStringAsSubjectEx(m, "sub2", "D.>", 0);
    vexaMsg_AddStringEx(m, "osrc", "0A000002/A", 0);
    vexaMsg_AddStringAsSubjectEx(m, "cmret", "_INBOX.0A000002.ROUTED.2.A.x", 0);
    vexaMsg_AddStringAsSubjectEx(m, "cmssub", "_INBOX.0A000002.ROUTED.1.lan1.x.y", 0);
  }));
  // Goes through both conversions with no routing field added, so the receiver finds neither
  // source nor hop.
  data.push_back(routed("D.y", nullptr, [](vexaMsg) {}));
  std::vector<Bytes> advisories;
  const char* listen = "_QV.INFO.SYSTEM.LISTEN.START.";
  // The only start advisory with a session id; the SESSION.STOP one further down names the same
  // "session-1", so this one has to come first in the series. The reference count is negative.
  advisories.push_back(advisory(std::string(listen) + "A.b", [](vexaMsg m) {
    vexaMsg_AddStringEx(m, "id", "session-1", 0);
    vexaMsg_AddIPAddr32Ex(m, "hostaddr", 0x0200000A, 0);
    vexaMsg_AddI32Ex(m, "refcnt", -4, 0);
  }));
  // The types are swapped against the start advisory: the id is a number and the count is text.
  advisories.push_back(advisory("_QV.INFO.SYSTEM.LISTEN.STOP.A.b", [](vexaMsg m) {
    vexaMsg_AddU32Ex(m, "id", 1, 0);
    vexaMsg_AddStringEx(m, "refcnt", "2", 0);
  }));
  // The address is given as text, although the start advisory sends it as an address field.
  advisories.push_back(advisory("_QV.INFO.SYSTEM.HOST.STATUS.0A000002", [](vexaMsg m) {
    vexaMsg_AddStringEx(m, "hostaddr", "10.0.0.2", 0);
  }));
  advisories.push_back(advisory("_QV.INFO.SYSTEM.HOST.STOP", [](vexaMsg) {}));
  advisories.push_back(advisory("_QV.INFO.SYSTEM.SESSION.STOP.x", [](vexaMsg m) {
    vexaMsg_AddStringEx(m, "id", "session-1", 0);
  }));
  advisories.push_back(advisory("_QV.INFO.SYSTEM.CLIENT.DISCONNECTED", [](vexaMsg) {}));
  advisories.push_back(
      advisory("_QV.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST", [](vexaMsg m) {
        vexaMsg_AddIPAddr32Ex(m, "host", 0x0200000A, 0);
      }));
  // The neighbour is new for each input, so its series opens with a hello before any data. The
  // messages are copied in, since data and replies are used again for the local network below.
  std::vector<Bytes> neighbor = {hello("peer", 5)};
  neighbor.insert(neighbor.end(), data.begin(), data.end());
  neighbor.insert(neighbor.end(), replies.begin(), replies.end());
  // One input per listener. The first bytes come to 5 for data (1 | 1 << 2), 9 for inbox (1 | 2 <<
  // 2), 13 for advisories (1 | 3 << 2) and 0 for the neighbour.
  return {series(data, {kLanData}), series(replies, {kLanInbox}), series(advisories, {kLanAdvisory}),
          series(neighbor, {kNeighbor})};
}

std::vector<Bytes> seeds() {
  // The count of 5 given with this array in the "bi" field below must follow its length.
  const uint32_t many[] = {1, 2, 0xFFFFFFFF, 0x7F000001, 0};
  const double huge = std::numeric_limits<double>::infinity();
  std::vector<Bytes> kinds;
  // Eleven record types, each with nothing but an "stype" field and no hello before them. The list
  // is sent to both sides, so each side also meets the types meant for the other.
  for (const char* rtype :
       {"links", "rsub", "rcan", "lsub", "lcan", "psrc", "tlst", "sreq", "f_name", "f_", "other"})
    kinds.push_back(protocol(rtype, [](vexaMsg m) { vexaMsg_AddU8Ex(m, "stype", 1, 0); }));
  // Within a series the order carries the meaning: the first one repeats a hello with instance 5
  // and then moves to 6, so it covers both a repeated and a changed instance number.
  std::vector<Bytes> made = {
      series({hello("peer", 5), hello("peer", 5), hello("peer", 6), hello("peer", 6)}, {kNeighbor}),
      series({hello("other", 5), hello("fz", 5), protocol("hello"),
              protocol("hello", [](vexaMsg m) { vexaMsg_AddU32Ex(m, "name", 1, 0); })},
             {kNeighbor}),
      series({hello("visitor", 9), hello("peer", 9), hello("visitor", 10)}, {kAnyNeighbor}),
      series(kinds, {kNeighbor}),
      series(kinds, {kLocalNetwork}),
      series({lanHello("a", "0A000002/lan1", 0x0200000A, 5),
              lanHello("b", "0A000003/lan1", 0x0300000A, huge,
                       [&](vexaMsg m) { vexaMsg_AddU32ArrayEx(m, "bi", many, 5, 0); }),
              lanHello("c", "0A000004/elsewhere", 0x0400000A, 1),
              lanHello("d", "no slash", 0x0500000A, -1),
              lanHello("a", "0A000002/lan1", 0x0200000A, std::nan(""))},
             {kLocalNetwork}),
      // Wrong types everywhere, and a hello under the short subject form.
      series({protocol("hello",
                       [](vexaMsg m) {
                         // The name is right, so the message is not turned away for its sender
                         // before the mistyped fields are read.
                         vexaMsg_AddStringEx(m, "name", "peer", 0);
                         vexaMsg_AddStringEx(m, "inst", "5", 0);
                         vexaMsg_AddF64Ex(m, "vmaj", 7, 0);
                         vexaMsg_AddStringEx(m, "bi", "x", 0);
                       }),
              hello("peer", 3, [](vexaMsg m) { vexaMsg_AddU32Ex(m, "up", 9, 0); })},
             {kNeighbor}),
      series({protocol(
                 "hello", [](vexaMsg m) { vexaMsg_AddStringEx(m, "name", "peer", 0); }, "_QVRD.P")},
             {kNeighbor}),
      // Interest from a neighbour: sources known, new, own and empty, a
      // subject of the wrong type, many sources, a resend request.
      series({hello("peer", 5),
              interest("rsub", {"A.b", "A.>"}, {"0A000002/lan1", "peer", "fz", ""}),
              interest("rsub", {"B.c"}, manySources()),
              interest("rcan", {"A.b"}, {"0A000002/lan1"}),
              protocol("rsub",
                       [](vexaMsg m) {
                         // The source is a number as well, so neither field has the type that
                         // interest() would give it.
                         vexaMsg_AddStringEx(m, "sub", "A.b", 0);
                         vexaMsg_AddU32Ex(m, "src", 3, 0);
                       }),
              interest("rcan", {"A.>", "B.c"}, manySources()),
              protocol("sreq", [](vexaMsg m) { vexaMsg_AddStringEx(m, "name", "peer", 0); })},
             {kNeighbor}),
      // Interest and subject lists on the local network, from a router
      // that said hello and from names nobody here has.
      series({lanHello("a", "0A000002/lan1", 0x0200000A, 5),
              interest("lsub", {"C.d"}, {"0A000002/lan1"}, "0A000002/lan1"),
              interest("lsub", {"C.e"}, {}),
              interest("lsub", {"C.f"}, {"x"}, "0A0000FF/lan1"),
              interest("lcan", {"C.d", "C.e"}, {"0A000002/lan1"}, "0A000002/lan1"),
              subjectList("0A000002/lan1", 1, {"E.>", "F.g"}, {{"E.>", 30}, {"E.h", 5}}),
              subjectList("0A000002/lan1", 0, {}, {{"G.>", 0}}),
              protocol("tlst",
                       [](vexaMsg m) {
                         vexaMsg_AddStringEx(m, "lname", "0A000002/lan1", 0);
                         vexaMsg_AddStringEx(m, "esubj", "not a subject field", 0);
                       }),
              protocol("tlst", [](vexaMsg m) { vexaMsg_AddU8Ex(m, "stype", 1, 0); }),
              protocol("sreq", [](vexaMsg m) { vexaMsg_AddStringEx(m, "name", "0A000002/lan1", 0); })},
             {kLocalNetwork}),
  };
  // Moving the elements out is fine because the vector is a temporary that nobody else holds; the
  // range loop keeps it alive until the end. The ten inputs above become fourteen.
  for (Bytes& input : dataSeeds()) made.push_back(std::move(input));
  return made;
}

// Ends the daemon world once after all tests, not after each, because both tests share the same
// one.
class World : public ::testing::Environment {
 public:
  void TearDown() override { stopDaemonWorld(); }
};
// Registration happens during static initialization, ahead of RUN_ALL_TESTS, as the test library
// requires. The library owns and deletes the object; the pointer exists only to make the call run.
[[maybe_unused]] const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new World);

// Returns void because GTEST_SKIP is a return statement. It leaves only this function: the test is
// marked as skipped, but the caller goes on with its next input.
void replay(const Bytes& input) {
  if (!exerciseRouterMessages(input.data(), input.size()))
    GTEST_SKIP() << "no network namespace for the daemon (needs root)";
}

// Goes first in the file, so with seed writing turned on the made inputs are in the directory
// before the test below reads it.
TEST(RouterFuzzReplay, MadeInputsPassThroughTheRoutersIntake) {
  replayMadeInputs(seeds(), VEXA_ROUTER_CORPUS_DIR, replay);
}

TEST(RouterFuzzReplay, EveryKeptInputPassesThroughTheRoutersIntake) {
  replayKeptInputs(VEXA_ROUTER_CORPUS_DIR, replay);
}

}  // namespace
}  // namespace vexa::qvd::fuzz
