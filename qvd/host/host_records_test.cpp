// The small rules of host records and daemon queries: the version text a
// host record keeps of an advisory's "ver", and which reply subjects name
// the inbox of a daemon.
#include "host_records.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "daemon_queries.h"

namespace vexa::qvd {
namespace {

TEST(HostRecords, VersionTextIsCutAtTheFirstBlankAndKeepsBeta) {
  struct Case {
    const char* ver;
    const char* expected;
  } cases[] = {
      {"8.5.2", "8.5.2"},
      {"8.5.2 Beta 3", "8.5.2 Beta"},
      {"8.4.1 V7 2019", "8.4.1"},
      {"9.0.0Beta", "9.0.0Beta Beta"},
      {"", ""},
      {nullptr, "pre 4.0.0"},
  };
  for (const Case& each : cases)
    EXPECT_EQ(hostVersionText(each.ver), each.expected) << (each.ver ? each.ver : "none");
}

TEST(DaemonQueries, OnlyTheInboxOfADaemonGetsAReply) {
  struct Case {
    const char* reply;
    uint32_t expected;  // host order
  } cases[] = {
      {"_INBOX.0A000001.1", 0x0A000001},
      {"_INBOX.c0a80102.SM.7", 0xC0A80102},
      {"_INBOX.FFFFFFFF.1", 0},
      {"_INBOX.00000000.1", 0},
      {"_INBOX.0A00001.1", 0},
      {"_INBOX.0A0000011.1", 0},
      {"_INBOX.0A00000G.1", 0},
      {"_INBOX", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const Case& each : cases)
    EXPECT_EQ(daemonInboxAddress(each.reply), htonl(each.expected))
        << (each.reply ? each.reply : "none");
  std::string longest = "_INBOX.0A000001." + std::string(240, 'x');
  EXPECT_EQ(daemonInboxAddress(longest.c_str()), 0u);
}

}  // namespace
}  // namespace vexa::qvd
