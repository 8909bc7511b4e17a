// The daemon manager's maps parsed from the manager's messages and the
// lookups on them: serving ports, the entry that carries a published
// subject, and the entries a subscription listens on.
#include "qvdm_maps.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvdm_internal.h"

namespace vexa::qvd {
namespace {

// Host order, as the "pn" field carries it; the parsed maps and the lookups use htons(kPort).
constexpr uint16_t kPort = 7700;

// The result is in network order, so it compares directly with the groups of a MapEntry.
uint32_t group(const char* text) { return inet_addr(text); }

// Holds the binary form of a subject, which the table's lookups take instead of text. As a
// temporary in a call it lives until that call has returned.
struct Subject {
  explicit Subject(const char* text) {
    EXPECT_GT(_vexaSubject_InitFromString(bytes, sizeof bytes, text), 0) << text;
  }
  unsigned char bytes[VEXA_SUBJECT_BUFFER_SIZE];
};

// One element of "sm" in readable form; mapMessage turns it into the fields "s", "lg", "sg" and
// "r".
struct EntryText {
  const char* subject;
  const char* listen;
  const char* send;  // none: the listen group carries both
  int32_t rank;
};

// A map message of the port: default 239.1.1.1, system 239.1.1.2 and the
// entries; with `wildcard` a wildcard entry on 239.1.1.3.
vexaMsg mapMessage(const std::vector<EntryText>& entries, bool wildcard) {
  // The caller owns the returned message; parse destroys it.
  vexaMsg map = nullptr;
  vexaMsg_Create(&map);
  vexaMsg_AddU16Ex(map, "pn", kPort, 0);
  vexaMsg_AddU32Ex(map, "v", 4, 0);
  vexaMsg_AddStringEx(map, "dulg", "239.1.1.1", 0);
  vexaMsg_AddStringEx(map, "dslg", "239.1.1.2", 0);
  if (wildcard) vexaMsg_AddStringEx(map, "wlg", "239.1.1.3", 0);
  std::vector<vexaMsg> elements;
  for (const EntryText& each : entries) {
    vexaMsg element = nullptr;
    vexaMsg_Create(&element);
    vexaMsg_AddStringEx(element, "s", each.subject, 0);
    vexaMsg_AddStringEx(element, "lg", each.listen, 0);
    if (each.send != nullptr) vexaMsg_AddStringEx(element, "sg", each.send, 0);
    vexaMsg_AddI32Ex(element, "r", each.rank, 0);
    elements.push_back(element);
  }
  // Without entries the "sm" field is left out altogether, which the parser accepts.
  if (!elements.empty())
    vexaMsg_AddMsgArrayEx(map, "sm", elements.data(), static_cast<uint32_t>(elements.size()), 0);
  for (vexaMsg element : elements) vexaMsg_Destroy(element);
  return map;
}

// The message is destroyed on success and on failure, so whatever a test reads from the map
// afterwards must not depend on it.
vexaStatus parse(vexaMsg message, SubjectMap* out) {
  vexaStatus status = qvdmParseSubjectMap(message, out);
  vexaMsg_Destroy(message);
  return status;
}

class RankedMap : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entry of rank 5 is listed before that of rank 1 on purpose for the checks: an answer in
    // rank order cannot come from mere insertion order. The differing send groups show which side
    // of an entry was used.
    ASSERT_EQ(parse(mapMessage({{"A.>", "239.2.2.5", "239.3.3.5", 5},
                                {"A.B", "239.2.2.1", "239.3.3.1", 1}},
                               wildcard()),
                    &map_),
              VEXA_SUCCESS);
    ASSERT_NE(map_.table, nullptr);
  }
  void TearDown() override { freeSubjectMap(map_); }
  // SetUp asks this hook, so a derived fixture can add the wildcard entry and keep the same two
  // subject entries.
  virtual bool wildcard() const { return false; }
  // Returns the listen groups in the order of the list, and the tests compare that order as well
  // as the contents.
  std::vector<uint32_t> listenGroups(const char* subject) {
    std::vector<MapEntry> entries;
    EXPECT_EQ(qvdmMapListForSubject(*map_.table, Subject(subject).bytes, &entries), VEXA_SUCCESS);
    std::vector<uint32_t> groups;
    for (const MapEntry& entry : entries) groups.push_back(entry.listenGroup);
    return groups;
  }
  SubjectMap map_;
};

class RankedMapWithWildcard : public RankedMap {
 protected:
  bool wildcard() const override { return true; }
};

TEST(PortMapParse, EntriesServeTheRequestedPortAndOneNumberIsRefused) {
  struct Case {
    // "7500" lacks the serving port, "x:7600" fails at the first number and the empty text
    // converts nothing, so all three are invalid arguments. The repeated 7500 is well formed but
    // not permitted.
    std::vector<const char*> entries;
    vexaStatus status;
  } cases[] = {
      {{"7500:7600"}, VEXA_SUCCESS},     {{"7500:7600", "7501:7601"}, VEXA_SUCCESS},
      {{"7500"}, VEXA_INVALID_ARGUMENT}, {{"x:7600"}, VEXA_INVALID_ARGUMENT},
      {{""}, VEXA_INVALID_ARGUMENT},     {{"7500:7600", "7500:7601"}, VEXA_NOT_PERMITTED},
  };
  for (const Case& each : cases) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_AddU32Ex(message, "v", 2, 0);
    vexaMsg_AddStringArrayEx(message, "pm", const_cast<const char**>(each.entries.data()),
                             static_cast<uint32_t>(each.entries.size()), 0);
    PortMap map;
    EXPECT_EQ(qvdmParsePortMap(message, &map), each.status) << each.entries[0];
    if (each.status == VEXA_SUCCESS) {
      EXPECT_EQ(map.version, 2u);
      EXPECT_EQ(map.ports.at(htons(7500)), htons(7600));
    }
    vexaMsg_Destroy(message);
  }
}

TEST(PortMapParse, VersionZeroIsAnEmptyMap) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_AddU32Ex(message, "v", 0, 0);
  // The entry is valid by itself, so the empty result shows that version 0 alone discards it.
  const char* entries[] = {"7500:7600"};
  vexaMsg_AddStringArrayEx(message, "pm", entries, 1, 0);
  PortMap map;
  EXPECT_EQ(qvdmParsePortMap(message, &map), VEXA_SUCCESS);
  EXPECT_EQ(map.version, 0u);
  EXPECT_TRUE(map.ports.empty());
  vexaMsg_Destroy(message);
}

// A.B matches both patterns and rank 1 beats 5; A.C and A.B.C match only A.>. B.C matches neither
// and takes the default entry, while the leading "_" sends _X.Y to the system entry. Those last
// two have no send group of their own, so the listen group is expected.
TEST_F(RankedMap, PublishedSubjectTakesTheBestRankedEntryElseTheDefault) {
  struct Case {
    const char* subject;
    const char* sendGroup;
    int32_t rank;
  } cases[] = {
      {"A.B", "239.3.3.1", 1},
      {"A.C", "239.3.3.5", 5},
      {"A.B.C", "239.3.3.5", 5},
      {"B.C", "239.1.1.1", kRankDefault},
      {"_X.Y", "239.1.1.2", kRankSystem},
  };
  for (const Case& each : cases) {
    MapEntry entry = map_.table->entryForSubject(Subject(each.subject).bytes);
    EXPECT_EQ(entry.sendGroup, group(each.sendGroup)) << each.subject;
    EXPECT_EQ(entry.rank, each.rank) << each.subject;
    EXPECT_EQ(entry.port, htons(kPort));
  }
}

TEST_F(RankedMap, SubscriptionListensUntilAnEntryCoversTheSubject) {
  using Groups = std::vector<uint32_t>;
  // A.B (rank 1) carries part of A.*; A.> covers the rest, so the
  // default group is not needed.
  EXPECT_EQ(listenGroups("A.*"), (Groups{group("239.2.2.1"), group("239.2.2.5")}));
  // The entry A.B covers this subject completely, so the list ends there although A.> matches as
  // well.
  EXPECT_EQ(listenGroups("A.B"), (Groups{group("239.2.2.1")}));
  EXPECT_EQ(listenGroups("A.C"), (Groups{group("239.2.2.5")}));
  // No entry pattern overlaps B.*, which leaves the default group alone.
  EXPECT_EQ(listenGroups("B.*"), (Groups{group("239.1.1.1")}));
  EXPECT_EQ(listenGroups("_QV.>"), (Groups{group("239.1.1.2")}));
  EXPECT_EQ(listenGroups("_X.Y"), (Groups{group("239.1.1.2")}));
  // A leading wildcard reaches every entry, the default and the system
  // subjects.
  EXPECT_EQ(listenGroups(">"), (Groups{group("239.2.2.1"), group("239.2.2.5"), group("239.1.1.1"),
                                       group("239.1.1.2")}));
}

TEST_F(RankedMapWithWildcard, SubscriptionAlsoListensOnTheWildcardGroup) {
  using Groups = std::vector<uint32_t>;
  // A.> already covers A.*, yet the wildcard group is still added, at the end of the list and
  // without the default group.
  EXPECT_EQ(listenGroups("A.*"),
            (Groups{group("239.2.2.1"), group("239.2.2.5"), group("239.1.1.3")}));
  EXPECT_EQ(listenGroups("B.*"), (Groups{group("239.1.1.1"), group("239.1.1.3")}));
  // System subjects get the wildcard group too, after the system group.
  EXPECT_EQ(listenGroups("_QV.X"), (Groups{group("239.1.1.2"), group("239.1.1.3")}));
  ASSERT_TRUE(map_.table->wildcardEntry.has_value());
  // The message has no "wsg", so the wildcard entry sends on its listen group.
  EXPECT_EQ(map_.table->wildcardEntry->sendGroup, group("239.1.1.3"));
}

// A.B carries only part of A.*; a subject such as A.C would travel on the default group, so the
// subscription needs both, the subject entry first.
TEST(SubjectMapParse, OnlyANarrowEntryLeavesTheDefaultInTheList) {
  SubjectMap map;
  ASSERT_EQ(parse(mapMessage({{"A.B", "239.2.2.1", nullptr, 0}}, false), &map), VEXA_SUCCESS);
  std::vector<MapEntry> entries;
  ASSERT_EQ(qvdmMapListForSubject(*map.table, Subject("A.*").bytes, &entries), VEXA_SUCCESS);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].listenGroup, group("239.2.2.1"));
  EXPECT_EQ(entries[0].sendGroup, group("239.2.2.1"));  // no "sg": the listen group
  EXPECT_EQ(entries[1].rank, kRankDefault);
  freeSubjectMap(map);
}

TEST(SubjectMapParse, SystemAndDuplicateEntriesAreSkipped) {
  SubjectMap map;
  ASSERT_EQ(parse(mapMessage({{"_QV.X", "239.9.9.9", nullptr, 0},
                              {"A.B", "239.2.2.1", nullptr, 3},
                              {"A.B", "239.2.2.7", nullptr, 0}},
                             false),
                  &map),
            VEXA_SUCCESS);
  EXPECT_EQ(map.table->entryForSubject(Subject("A.B").bytes).listenGroup, group("239.2.2.1"));
  EXPECT_EQ(map.table->entryForSubject(Subject("_QV.X").bytes).rank, kRankSystem);
  freeSubjectMap(map);
}

TEST(SubjectMapParse, BadMapsAreRefused) {
  struct Case {
    const char* what;
    std::vector<EntryText> entries;
    vexaStatus status;
  } cases[] = {
      {"negative rank", {{"A.B", "239.2.2.1", nullptr, -1}}, VEXA_INVALID_ARGUMENT},
      {"bad subject", {{"A..B", "239.2.2.1", nullptr, 0}}, VEXA_INVALID_ARGUMENT},
      {"bad group", {{"A.B", "not-a-group", nullptr, 0}}, VEXA_INVALID_ARGUMENT},
  };
  for (const Case& each : cases) {
    SubjectMap map;
    EXPECT_EQ(parse(mapMessage(each.entries, false), &map), each.status) << each.what;
    // A refused map leaves the output as it was, so there is no table and nothing to free.
    EXPECT_EQ(map.table, nullptr) << each.what;
  }
  // This map has a system group but no "dulg". Missing required fields of the map itself give an
  // invalid message, while bad subject entries give an invalid argument.
  vexaMsg noDefault = nullptr;
  vexaMsg_Create(&noDefault);
  vexaMsg_AddU16Ex(noDefault, "pn", kPort, 0);
  vexaMsg_AddU32Ex(noDefault, "v", 1, 0);
  vexaMsg_AddStringEx(noDefault, "dslg", "239.1.1.2", 0);
  SubjectMap map;
  EXPECT_EQ(parse(noDefault, &map), VEXA_INVALID_MESSAGE);
  vexaMsg noPort = nullptr;
  vexaMsg_Create(&noPort);
  vexaMsg_AddU32Ex(noPort, "v", 1, 0);
  EXPECT_EQ(parse(noPort, &map), VEXA_INVALID_MESSAGE);
}

TEST(SubjectMapParse, VersionZeroDeletesWithoutEntries) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_AddU16Ex(message, "pn", kPort, 0);
  // Neither default nor system group is given: version 0 skips building the table, so their
  // absence is no error.
  vexaMsg_AddU32Ex(message, "v", 0, 0);
  SubjectMap map;
  EXPECT_EQ(parse(message, &map), VEXA_SUCCESS);
  EXPECT_EQ(map.version, 0u);
  EXPECT_EQ(map.table, nullptr);
  // Even without a table the map holds its copy of the message, which has to be released.
  freeSubjectMap(map);
}

// No control channel is created in this test, so each lookup finds no manager and returns before
// it reads a table; the output arguments are not written.
TEST(MapLookups, AnswerNothingOnADaemonThatIsNotManaged) {
  uint16_t serving = 0;
  MapEntry entry;
  double seconds = 0;
  EXPECT_EQ(qvdmMapPort(htons(7500), &serving), 0);
  EXPECT_EQ(qvdmIsPortMapped(htons(kPort)), 0);
  EXPECT_EQ(qvdmMapReliability(htons(kPort), &seconds), 0);
  EXPECT_EQ(qvdmSystemEntry(htons(kPort), &entry), 0);
  EXPECT_EQ(qvdmEntryForSubject(htons(kPort), Subject("A.B").bytes, &entry), 0);
  EXPECT_EQ(qvdmCurrentMap(htons(kPort)), nullptr);
}

}  // namespace
}  // namespace vexa::qvd
