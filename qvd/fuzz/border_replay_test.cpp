// Replays the kept inputs of the border fuzz target (qvd/fuzz/border: the
// seeds and every input the fuzzer found) and the inputs made here through
// border routing's intake: the border protocol with its connections and
// hellos, path messages and their acknowledgements, floods, router
// protocol relayed in the zone and inbox forms, well made and not. None may crash, hang, end the process or leak.
// Needs root for the target's network namespace. With
// VEXA_WRITE_FUZZ_SEEDS set in the environment the made inputs are also
// written into the corpus directory as the seeds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fuzz/border_exercise.h"
#include "fuzz/daemon_world.h"
#include "fuzz/fuzz_seeds.h"
#include "fuzz/replay_inputs.h"

#ifndef VEXA_BORDER_CORPUS_DIR
#error "the replay test needs the corpus directory"
#endif

namespace vexa::qvd::fuzz {
namespace {

constexpr uint8_t kTowardsBorder = 0, kFromLocalNetwork = 1;
// The zone's own name: "i:/br:" and the digest key of "br:z1:fb".
constexpr char kSelf[] = "i:/br:ECEFA4C55F38A86BA064CE7D8D5498DD";
constexpr char kProtocolInbox[] = "_INBOX.1.BPROTO";

// The header a peer puts in the envelope.
struct Header {
  uint64_t cid = 100;
  uint64_t seqno = 1;
  uint32_t guidWords = 2;
  const char* dname = kSelf;
  bool withCid = true, withSeqno = true;
};

Bytes wire(vexaMsg message) {
  const void* bytes = nullptr;
  Bytes out;
  if (vexaMsg_GetAsEnvelopeBytes(message, &bytes) == VEXA_SUCCESS && bytes != nullptr) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    const uint32_t size = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    out.assign(p, p + size);
  }
  return out;
}

// A border protocol message of the kind, from the fuzz peer.
Bytes border(const char* rtype, const Header& header = {},
             const std::function<void(vexaMsg)>& fill = {}, const char* subject = kProtocolInbox) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  if (rtype != nullptr) vexaMsg_AddStringEx(message, "rtype", rtype, 0);
  vexaMsg_AddStringEx(message, "name", kFuzzPeerName, 0);
  if (fill) fill(message);
  vexaMsg_SetSendSubject(message, subject);
  _vexaMsg_ConvertDataToEnvelope(message);
  const uint64_t guid[3] = {0x0123456789ABCDEFull, 0x0011223344556677ull, 9};
  vexaMsg_AddU64ArrayEx(message, "guid", guid, header.guidWords, 0);
  if (header.withCid) vexaMsg_AddU64Ex(message, "cid", header.cid, 0);
  if (header.withSeqno) vexaMsg_AddU64Ex(message, "seqno", header.seqno, 0);
  if (header.dname != nullptr) vexaMsg_AddStringEx(message, "dname", header.dname, 0);
  vexaMsg_AddU8Ex(message, "hop", 1, 0);
  Bytes out = wire(message);
  vexaMsg_Destroy(message);
  return out;
}

Header at(uint64_t seqno, uint64_t cid = 100) {
  Header header;
  header.seqno = seqno;
  header.cid = cid;
  return header;
}

// A router protocol message a zone instance sends towards the border.
Bytes router(const char* rtype, const std::function<void(vexaMsg)>& fill = {}) {
  return envelope("_QVRD.P", nullptr, [&](vexaMsg m) {
    vexaMsg_AddStringEx(m, "rtype", rtype, 0);
    if (fill) fill(m);
  });
}

Bytes hello(const Header& header, const std::function<void(vexaMsg)>& more = {}) {
  return border("bhello", header, [&](vexaMsg m) {
    vexaMsg_AddU32Ex(m, "prio", 10, 0);
    vexaMsg_AddStringEx(m, "zone", "FUZZZONE", 0);
    vexaMsg_AddU32Ex(m, "up", 30, 0);
    if (more) more(m);
  });
}

Bytes flood(uint8_t hop, uint32_t rid) {
  return border("f_id", at(3), [&](vexaMsg m) {
    vexaMsg_AddU8Ex(m, "hop", hop, 0);
    vexaMsg_AddU32Ex(m, "rid", rid, 0);
  });
}

std::vector<Bytes> seeds() {
  std::vector<Bytes> made;
  for (uint8_t head : {kTowardsBorder, kFromLocalNetwork}) {
    // A connection in order, with a duplicate, a gap and the going-down
    // flag; the peer then comes back under a newer connection.
    made.push_back(series({hello(at(1)), border("npth", at(2)), border("npth", at(2)), flood(63, 7),
                           flood(64, 8), flood(1, 7), border("gpth", at(9)), hello(at(1, 200)),
                           hello(at(2, 200),
                                 [](vexaMsg m) {
                                   vexaMsg_AddStringEx(m, "dr", kFuzzPeerName, 0);
                                   vexaMsg_AddU8Ex(m, "slt", 1, 0);
                                   vexaMsg_AddU8Ex(m, "aslt", 2, 0);
                                   vexaMsg_AddU8Ex(m, "brcnt", 200, 0);
                                   vexaMsg_AddU8Ex(m, "pref", 1, 0);
                                 }),
                           hello(at(3, 200), [](vexaMsg m) { vexaMsg_AddU32Ex(m, "flgs", 1, 0); })},
                          {head}));
    // Headers that do not hold, kinds nobody takes, fields of other
    // types.
    Header oneWord, noCid, noSeqno, elsewhere, noName;
    oneWord.guidWords = 1;
    noCid.withCid = false;
    noSeqno.withSeqno = false;
    elsewhere.dname = "i:/br:SOMEONEELSE";
    noName.dname = nullptr;
    made.push_back(
        series({hello(oneWord), hello(noCid), hello(noSeqno), hello(elsewhere), hello(noName),
                border(nullptr), border("bsub", at(1)), border("nothing", at(1)),
                hello(at(1),
                      [](vexaMsg m) {
                        vexaMsg_AddStringEx(m, "rcid", "not a number", 0);
                        vexaMsg_AddStringEx(m, "flgs", "x", 0);
                      }),
                hello(at(1, 300), [](vexaMsg m) { vexaMsg_AddU64Ex(m, "rcid", 5, 0); })},
               {head}));
    // Inbox forms, routed on through the zone or picked out.
    made.push_back(series(
        {border("bhello", at(1), {}, "_INBOX.0A000001.ROUTED.1.br:ELSEWHERE._INBOX.1.BPROTO"),
         border("bhello", at(1), {},
                "_INBOX.0A000001.ROUTED.1.br:ECEFA4C55F38A86BA064CE7D8D5498DD._INBOX.1.BPROTO"),
         border("bhello", at(1), {}, "_INBOX.0A000001.ROUTED.1"),
         border("bhello", at(1), {}, "_INBOX.1.BROUTED.1.Z.x"),
         border("bhello", at(1), {}, "_INBOX"),
         envelope("_INBOX.a.b", nullptr,
                  [](vexaMsg m) { vexaMsg_AddStringEx(m, "dname", kSelf, 0); })},
        {head}));
  }
  // The router protocol of a zone instance, relayed in its zone.
  made.push_back(
      series({router("hello"), router("rsub"),
              router("links", [](vexaMsg m) { vexaMsg_AddU8Ex(m, "stype", 0, 0); }),
              router("lsub", [](vexaMsg m) { vexaMsg_AddStringEx(m, "src", "x/y", 0); }),
              router("lcan"), router("f_id"), router("psrc"), router("sreq"),
              envelope("_QV.QVRD.P", nullptr, [](vexaMsg) {}),
              envelope("_QV.INFO.SYSTEM.LISTEN.START.x", nullptr, [](vexaMsg) {}),
              envelope("some.data", nullptr,
                       [](vexaMsg m) { vexaMsg_AddStringEx(m, "sub0", "not.subject", 0); })},
             {kTowardsBorder}));
  // Name and guid paths, each a peer's announcement or (flag bit 0) its
  // withdrawal, asking for a token back; `spoil` then changes the made
  // fields.
  using Fill = std::function<void(vexaMsg)>;
  const auto list = [](vexaMsg m, const char* name, const Fill& add) {
    vexaMsg inner = nullptr;
    vexaMsg_Create(&inner);
    if (add) add(inner);
    vexaMsg_AddMsgEx(m, name, inner, 0);
    vexaMsg_Destroy(inner);
  };
  const auto subjects = [&](vexaMsg m, const char* text) {
    list(m, "subl", [&](vexaMsg inner) {
      unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
      if (_vexaSubject_InitFromString(subject, sizeof subject, text) > 0)
        vexaMsg_AddSubjectEx(inner, nullptr, subject, 0);
    });
  };
  const auto hops = [](size_t count, const char* stem) {
    return [=](vexaMsg inner) {
      for (size_t i = 0; i < count; ++i)
        vexaMsg_AddStringEx(inner, nullptr, (stem + std::to_string(i)).c_str(), 0);
    };
  };
  const auto guidHops = [](size_t count, uint32_t words) {
    return [=](vexaMsg inner) {
      for (size_t i = 0; i < count; ++i) {
        const uint64_t guid[3] = {0xABCD000000000000ull + i, 0x00000000000000FFull, 7};
        vexaMsg_AddU64ArrayEx(inner, nullptr, guid, words, 0);
      }
    };
  };
  const auto common = [](vexaMsg m, uint32_t flags) {
    vexaMsg_AddU32Ex(m, "flgs", flags, 0);
    vexaMsg_AddU32Ex(m, "prio", 5, 0);
  };
  const auto namePath = [&](uint64_t seqno, uint32_t flags, const Fill& spoil = {},
                            size_t hopCount = 1, const char* subject = "fuzz.path.>") {
    return border("npth", at(seqno), [&](vexaMsg m) {
      common(m, flags);
      const uint64_t guid[2] = {0x00000000000000AAull, 0x00000000000000BBull};
      vexaMsg_AddU64ArrayEx(m, "guid", guid, 2, 0);
      vexaMsg_AddStringEx(m, "ctxt", "far:BR9", 0);
      subjects(m, subject);
      list(m, "nlst", hops(hopCount, "10.0.0.1/lan"));
      vexaMsg_AddU32Ex(m, "fctk", 1, 0);
      if (spoil) spoil(m);
    });
  };
  const auto guidPath = [&](uint64_t seqno, uint32_t flags, const Fill& spoil = {},
                            size_t hopCount = 1) {
    return border("gpth", at(seqno), [&](vexaMsg m) {
      // The path's name in place of the peer's.
      vexaMsg_RemoveFieldEx(m, "name", 0);
      vexaMsg_AddStringEx(m, "name", "FARZONE", 0);
      common(m, flags);
      vexaMsg_AddStringEx(m, "ctxt", "far:BR9", 0);
      list(m, "glst", guidHops(hopCount, 2));
      vexaMsg_AddU32Ex(m, "fctk", 1, 0);
      if (spoil) spoil(m);
    });
  };
  const auto ack = [](uint64_t seqno, const char* kind, const Fill& more = {}) {
    return border("fcack", at(seqno), [&](vexaMsg m) {
      if (kind != nullptr) vexaMsg_AddStringEx(m, "fctp", kind, 0);
      if (more) more(m);
    });
  };
  const auto replaced = [](const char* name, const Fill& add) {
    return [=](vexaMsg m) {
      vexaMsg_RemoveFieldEx(m, name, 0);
      if (add) add(m);
    };
  };
  const auto asText = [&](const char* name, const char* text) {
    return replaced(name, [=](vexaMsg m) { vexaMsg_AddStringEx(m, name, text, 0); });
  };
  const auto guidOf = [&](uint32_t words) {
    return replaced("guid", [=](vexaMsg m) {
      const uint64_t guid[3] = {0xAA, 0xBB, 0xCC};
      vexaMsg_AddU64ArrayEx(m, "guid", guid, words, 0);
    });
  };
  for (uint8_t head : {kTowardsBorder, kFromLocalNetwork}) {
    // A path announced and withdrawn (twice), one never announced
    // withdrawn, a guid path announced and withdrawn, and acknowledgements
    // of more than is outstanding, of each window, of an unknown kind and
    // naming no kind.
    made.push_back(series({hello(at(1)), namePath(2, 0), namePath(3, 1), namePath(4, 1),
                           namePath(5, 1, {}, 1, "never.announced"), guidPath(6, 0), guidPath(7, 1),
                           ack(8, "npth", [](vexaMsg m) { vexaMsg_AddU32Ex(m, "fctk", 5, 0); }),
                           ack(9, "gpth", [](vexaMsg m) { vexaMsg_AddU32Ex(m, "fctk", 1, 0); }),
                           ack(10, "bsub", [](vexaMsg m) { vexaMsg_AddU32Ex(m, "fcep", 3, 0); }),
                           ack(11, "nothing", [](vexaMsg m) { vexaMsg_AddU32Ex(m, "fctk", 1, 0); }),
                           ack(12, nullptr, [](vexaMsg m) { vexaMsg_AddU32Ex(m, "fctk", 1, 0); })},
                          {head}));
    // Path messages that do not hold: guids of other lengths, lists
    // missing, empty or of other fields, and numbers sent as text (one
    // that reads as a number, one that does not).
    const Fill noHops = [](vexaMsg inner) {
      vexaMsg_AddU32Ex(inner, nullptr, 1, 0);
      vexaMsg_AddStringEx(inner, nullptr, "", 0);
      vexaMsg_AddStringEx(inner, "named", "10.0.0.9/lan", 0);
    };
    const Fill noSubjects = [](vexaMsg inner) {
      vexaMsg_AddStringEx(inner, nullptr, "fuzz.path", 0);
      vexaMsg_AddU32Ex(inner, nullptr, 1, 0);
    };
    made.push_back(series(
        {hello(at(1)), namePath(2, 0, guidOf(1)), namePath(3, 0, guidOf(3)),
         namePath(4, 0, replaced("subl", {})), namePath(5, 0, replaced("nlst", {})),
         namePath(6, 0, replaced("nlst", [&](vexaMsg m) { list(m, "nlst", {}); })),
         namePath(7, 0, replaced("nlst", [&](vexaMsg m) { list(m, "nlst", noHops); })),
         namePath(8, 0, replaced("subl", [&](vexaMsg m) { list(m, "subl", noSubjects); })),
         guidPath(9, 0, replaced("name", {})), guidPath(10, 0, replaced("glst", {})),
         guidPath(11, 0, replaced("glst", [&](vexaMsg m) { list(m, "glst", guidHops(2, 1)); })),
         guidPath(12, 0, replaced("glst", [&](vexaMsg m) { list(m, "glst", guidHops(2, 3)); })),
         namePath(13, 0, asText("flgs", "x")), namePath(14, 0, asText("prio", "x")),
         namePath(15, 0, asText("fctk", "x")), guidPath(16, 0, asText("flgs", "5")),
         guidPath(17, 0, asText("prio", "5")), guidPath(18, 0, asText("fctk", "5")),
         ack(19, "npth", asText("fctk", "5"))},
        {head}));
    // Hop lists longer than the buckets share the last one, with a path
    // that fills it exactly: both taken and withdrawn in turn.
    made.push_back(series(
        {hello(at(1)), namePath(2, 0, {}, 300), namePath(3, 0, {}, 256), namePath(4, 1, {}, 300),
         namePath(5, 1, {}, 256), guidPath(6, 0, {}, 300), guidPath(7, 1, {}, 300)},
        {head}));
  }
  return made;
}

class World : public ::testing::Environment {
 public:
  void TearDown() override { stopDaemonWorld(); }
};
[[maybe_unused]] const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new World);

void replay(const Bytes& input) {
  if (!exerciseBorderMessages(input.data(), input.size()))
    GTEST_SKIP() << "no network namespace for the daemon (needs root)";
}

TEST(BorderFuzzReplay, MadeInputsPassThroughTheBorderIntake) {
  replayMadeInputs(seeds(), VEXA_BORDER_CORPUS_DIR, replay);
}

TEST(BorderFuzzReplay, EveryKeptInputPassesThroughTheBorderIntake) {
  replayKeptInputs(VEXA_BORDER_CORPUS_DIR, replay);
}

}  // namespace
}  // namespace vexa::qvd::fuzz
