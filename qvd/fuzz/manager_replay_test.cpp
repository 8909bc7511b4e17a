// Replays the kept inputs of the daemon-manager fuzz target (qvd/fuzz/
// manager: the seeds and every input the fuzzer found) and the inputs made
// here through a managed daemon's state machine; none may crash, hang or
// leak. Needs root for the target's network namespace. With
// VEXA_WRITE_FUZZ_SEEDS set in the environment the made inputs are also
// written into the corpus directory as the seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "fuzz/manager_exercise.h"
#include "fuzz/replay_inputs.h"

#ifndef VEXA_MANAGER_CORPUS_DIR
#error "the replay test needs the corpus directory"
#endif

namespace vexa::qvd::fuzz {
namespace {

constexpr const char* kManager = "MGR-A";
constexpr const char* kReply = "_INBOX.7F000001.manager.1";

// A control message of the manager: "pv", "ui" and "pmc", then `fill`.
Bytes control(uint8_t pmc, const std::function<void(vexaMsg)>& fill = {}, const char* ui = kManager,
              const char* subject = "_QVDM.CONTROL") {
  // The fields "ui" and "pmc" are what fromManager looks for, so a message without them would be
  // dropped before the state machine.
  return envelope(subject, kReply, [&](vexaMsg m) {
    vexaMsg_AddU8Ex(m, "pv", 1, 0);
    vexaMsg_AddStringEx(m, "ui", ui, 0);
    vexaMsg_AddU8Ex(m, "pmc", pmc, 0);
    // An empty std::function throws when called, hence the test.
    if (fill) fill(m);
  });
}

// The parameters "ro" in milliseconds: active-transport interval, update
// timeout and back-off, incident interval and back-off.
void addParameters(vexaMsg m, std::vector<double> values = {5000, 20000, 0, 20000, 0}) {
  vexaMsg ro = nullptr;
  vexaMsg_Create(&ro);
  const char* names[] = {"atti", "uti", "utbo", "it", "itbo"};
  // The shorter of the two lists ends the loop: three values would give "atti", "uti" and "utbo"
  // and leave the last two fields out.
  for (size_t i = 0; i < values.size() && i < std::size(names); ++i)
    vexaMsg_AddF64Ex(ro, names[i], values[i], 0);
  vexaMsg_AddMsgEx(m, "ro", ro, 0);
  vexaMsg_Destroy(ro);
}

// Nests a map under the given field, with a single subject entry in its "sm" array.
void addSubjectMap(vexaMsg m, const char* field, uint16_t port, uint32_t version) {
  vexaMsg map = nullptr;
  vexaMsg_Create(&map);
  vexaMsg_AddU16Ex(map, "pn", port, 0);
  vexaMsg_AddU32Ex(map, "v", version, 0);
  vexaMsg_AddStringEx(map, "dulg", "239.1.1.1", 0);
  vexaMsg_AddStringEx(map, "dslg", "239.1.1.2", 0);
  vexaMsg entry = nullptr;
  vexaMsg_Create(&entry);
  vexaMsg_AddStringEx(entry, "s", "orders.>", 0);
  vexaMsg_AddStringEx(entry, "lg", "239.1.1.3", 0);
  vexaMsg_AddI32Ex(entry, "r", 1, 0);
  vexaMsg_AddMsgArrayEx(map, "sm", &entry, 1, 0);
  vexaMsg_Destroy(entry);
  vexaMsg_AddMsgEx(m, field, map, 0);
  vexaMsg_Destroy(map);
}

// The name "pm" occurs at two levels: the nested message in m, and the array of strings inside it.
void addPortMap(vexaMsg m, uint32_t version, std::vector<const char*> entries) {
  vexaMsg map = nullptr;
  vexaMsg_Create(&map);
  vexaMsg_AddU32Ex(map, "v", version, 0);
  vexaMsg_AddStringArrayEx(map, "pm", entries.data(), static_cast<uint32_t>(entries.size()), 0);
  vexaMsg_AddMsgEx(m, "pm", map, 0);
  vexaMsg_Destroy(map);
}

// Versions 3 for port 7700 and 2 for the port map are the ones digest() names, so a digest after
// this status reports nothing new.
Bytes status() {
  return control(5, [](vexaMsg m) {
    vexaMsg_AddStringEx(m, "n", "seed manager", 0);
    vexaMsg_AddStringEx(m, "url", "http://manager.invalid/", 0);
    vexaMsg_AddU64Ex(m, "u", 7, 0);
    addParameters(m);
    addSubjectMap(m, "s", 7700, 3);
    addPortMap(m, 2, {"7500:7600"});
  });
}

// Another ui makes the same digest come from a different sender than the status before it.
Bytes digest(const char* ui = kManager) {
  return control(
      3,
      [](vexaMsg m) {
        const char* maps[] = {"7700:3"};
        vexaMsg_AddStringArrayEx(m, "ssd", maps, 1, 0);
        vexaMsg_AddU32Ex(m, "pmd", 2, 0);
      },
      ui);
}

// The key ties the messages of one update together: a later type 5 or 6 message carries the key of
// the type 1 or 2 message it belongs to, or a different one on purpose.
Bytes update(uint8_t type, uint32_t key, const std::function<void(vexaMsg)>& fill = {}) {
  return control(7, [&](vexaMsg m) {
    vexaMsg_AddU8Ex(m, "ut", type, 0);
    vexaMsg_AddU32Ex(m, "uk", key, 0);
    if (fill) fill(m);
  });
}

// Here the map's fields lie directly in the message, not nested as in addSubjectMap. After
// status(), version 4 is one above the known 3.
Bytes serviceUpdate(uint32_t key, uint32_t version) {
  return update(2, key, [&](vexaMsg m) {
    vexaMsg_AddU16Ex(m, "pn", 7700, 0);
    vexaMsg_AddU32Ex(m, "v", version, 0);
    vexaMsg_AddStringEx(m, "dulg", "239.1.1.4", 0);
    vexaMsg_AddStringEx(m, "dslg", "239.1.1.5", 0);
  });
}

// Version 3 follows the 2 of status(), and both entries differ from its single "7500:7600".
Bytes portMapUpdate(uint32_t key, uint32_t version) {
  return update(1, key, [&](vexaMsg m) {
    vexaMsg_AddU32Ex(m, "v", version, 0);
    const char* entries[] = {"7500:7601", "7501:7700"};
    vexaMsg_AddStringArrayEx(m, "pm", entries, 2, 0);
  });
}

// Each series starts from a reset manager state, so it has to carry its own status when it wants
// one. The cases include matching keys (5 then 5), a key that does not match (10 then 11), updates
// with no update begun, senders that differ by name or only by case, and one key used twice with
// versions 5 and 6. The position in this list gives the seed file its number, so a new series
// belongs at the end.
std::vector<Bytes> seeds() {
  return {
      series({status(), digest()}),
      series({status(), serviceUpdate(5, 4), update(6, 5)}),
      series({status(), serviceUpdate(6, 4), update(5, 6)}),
      series({status(), portMapUpdate(9, 3), update(6, 9)}),
      series({status(), portMapUpdate(10, 3), update(6, 11)}),
      series({digest(), update(6, 1), update(5, 1), status()}),
      series({status(), digest("MGR-B"), digest("mgr-a")}),
      series({control(5,
                      [](vexaMsg m) {
                        // Infinite, NaN and huge values of both signs test how the intervals are
                        // converted from doubles.
                        const double huge = std::numeric_limits<double>::infinity();
                        addParameters(m, {-1e300, huge, std::nan(""), 1e300, huge});
                      }),
              serviceUpdate(7, 0)}),
      series({status(), serviceUpdate(8, 5), serviceUpdate(8, 6), update(6, 8)}),
  };
}

// Both tests share one daemon in the process, so it is stopped once after all tests and not in a
// fixture, where the second test would find it gone.
class World : public ::testing::Environment {
 public:
  void TearDown() override { endManagerWorld(); }
};
// GoogleTest takes ownership of the environment and deletes it. Registering it in a static
// initializer puts it in place before the tests run.
[[maybe_unused]] const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new World);

// GTEST_SKIP returns from this function only, so the replay loops check IsSkipped after each call.
void replay(const Bytes& input) {
  if (!exerciseManagerMessages(input.data(), input.size()))
    GTEST_SKIP() << "no network namespace for the daemon (needs root)";
}

TEST(ManagerFuzzReplay, MadeInputsPassThroughTheStateMachine) {
  replayMadeInputs(seeds(), VEXA_MANAGER_CORPUS_DIR, replay);
}

// Fails when the corpus directory holds no entry, so a wrong path or an empty corpus cannot pass
// unnoticed.
TEST(ManagerFuzzReplay, EveryKeptInputPassesThroughTheStateMachine) {
  replayKeptInputs(VEXA_MANAGER_CORPUS_DIR, replay);
}

}  // namespace
}  // namespace vexa::qvd::fuzz
