// The session protocol's messages and the daemon specification: parsing
// rules, the init's fields in order, the reply's statuses and the session
// name forms.
#include "session_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "events_test_support.h"

namespace {

namespace protocol = vexa::transport::protocol;
using vexa::test::fieldNames;
using vexa::transport::Session;

// Each row pairs an input with the status it must give and, for accepted input, the text and flag
// handed back. The null and empty rows both expect "7500", and an accepted prefix such as "tcp:"
// stays in the copy.
TEST(DaemonSpec, ParsingRules) {
  const struct {
    const char* text;
    vexaStatus status;
    const char* copy;
    // Expected true where no host is named: "tcp:7501" and ":7501" give 1, "localhost:7501" gives
    // 0. Rows that expect a failure never compare it.
    bool autoStart;
  } cases[] = {
      {nullptr, VEXA_SUCCESS, "7500", true},
      {"", VEXA_SUCCESS, "7500", true},
      {"7501", VEXA_SUCCESS, "7501", true},
      {"tcp:7501", VEXA_SUCCESS, "tcp:7501", true},
      {"ssl:7501", VEXA_SUCCESS, "ssl:7501", true},
      {":7501", VEXA_SUCCESS, ":7501", true},
      {"localhost:7501", VEXA_SUCCESS, "localhost:7501", false},
      {"tcp:127.0.0.1:7501", VEXA_SUCCESS, "tcp:127.0.0.1:7501", false},
      {"-listen", VEXA_NOT_PERMITTED, "", true},
      {"ipc:7501", VEXA_INVALID_ARGUMENT, "", true},
      {"tcp:", VEXA_INVALID_ARGUMENT, "", true},
  };
  for (const auto& c : cases) {
    char* copy = nullptr;
    // Starts at -1, which is neither expected value, so a successful parse that leaves the flag
    // unwritten fails the comparison below.
    int32_t autoStart = -1;
    const char* shown = c.text != nullptr ? c.text : "(null)";
    ASSERT_EQ(_vexaTransport_ParseDaemonSpec(c.text, &copy, &autoStart), c.status) << shown;
    if (c.status != VEXA_SUCCESS) {
      EXPECT_EQ(copy, nullptr) << shown << ": nothing is given back on failure";
      continue;
    }
    ASSERT_NE(copy, nullptr) << shown;
    EXPECT_STREQ(copy, c.copy) << shown;
    EXPECT_EQ(autoStart, c.autoStart ? 1 : 0) << shown;
    // The copy belongs to the caller, who releases it with std::free.
    std::free(copy);
  }
  char* copy = nullptr;
  int32_t autoStart = 0;
  // The specification is valid here, so the missing output is the only reason for the refusal.
  // Both outputs are required.
  EXPECT_EQ(_vexaTransport_ParseDaemonSpec("7501", nullptr, &autoStart), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaTransport_ParseDaemonSpec("7501", &copy, nullptr), VEXA_INVALID_ARGUMENT);
}

// Unlike the specification parser, this one returns 1 for success and 0 for failure, and it writes
// both outputs in network order.
TEST(DaemonSpec, AddressAndPort) {
  uint32_t address = 1;
  uint16_t port = 0;
  ASSERT_EQ(_vexaLink_ParseAddress("tcp:127.0.0.1:7600", &address, &port), 1);
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(port), 7600) << "ports come in network order";
  ASSERT_EQ(_vexaLink_ParseAddress("7601", &address, &port), 1);
  // With no host in "7601" the address has to be written as 0, replacing the loopback address left
  // by the previous parse.
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(ntohs(port), 7601);
  EXPECT_EQ(_vexaLink_ParseAddress("tcp:127.0.0.1:notaport", &address, &port), 0);
  EXPECT_EQ(_vexaLink_ParseAddress(nullptr, &address, &port), 0);
  // The host is looked for after the prefix: "ssl:localhost:1" has one, while "tcp::1" has nothing
  // between its two colons.
  EXPECT_TRUE(protocol::namesHost("ssl:localhost:1"));
  EXPECT_FALSE(protocol::namesHost("tcp::1"));
}

class SessionMessages : public vexa::test::OpenLibrary {
 protected:
  Session session_;
  // Overrides the base's SetUp, so it has to call it explicitly, and does so before filling in the
  // session.
  void SetUp() override {
    OpenLibrary::SetUp();
    session_.userName = "alice";
    session_.service = "7500";
    session_.processId = 42;
  }
};

// Compares whole field lists, so a missing, extra or moved field fails. The first build uses the
// fixture's few values: "network" is present although never set, while "session", "ipaddr",
// "descr", "echo", "hide" and "rli" are absent.
TEST_F(SessionMessages, InitFieldsInOrder) {
  vexaMsg init = nullptr;
  ASSERT_EQ(protocol::buildInit(session_, false, &init), VEXA_SUCCESS);
  EXPECT_EQ(fieldNames(init), (std::vector<std::string>{"mtype", "userid", "service", "network",
                                                        "vmaj", "vmin", "vupd", "pid", "rc"}));
  // The handle is reused for the second build, so the first message has to go before it is
  // overwritten.
  vexaMsg_Destroy(init);

  // From here the session has a name, an own address and settings changed from their defaults,
  // which brings in the six remaining fields. "session" goes between "userid" and "service", the
  // others after "rc".
  session_.sessionName = "C0A80001.1A2B";
  session_.ownAddress = htonl(0x0A000001);
  session_.hasDescription = true;
  session_.description = "orders";
  session_.echo = false;
  session_.hide = true;
  session_.reliability = 30;
  ASSERT_EQ(protocol::buildInit(session_, true, &init), VEXA_SUCCESS);
  EXPECT_EQ(
      fieldNames(init),
      (std::vector<std::string>{"mtype", "userid", "session", "service", "network", "vmaj", "vmin",
                                "vupd", "pid", "rc", "ipaddr", "descr", "echo", "hide", "rli"}));
  const char* text = nullptr;
  ASSERT_EQ(vexaMsg_GetStringEx(init, "session", &text, 0), VEXA_SUCCESS);
  EXPECT_STREQ(text, "C0A80001.1A2B");
  int32_t major = 0;
  vexaMsg_GetI32Ex(init, "vmaj", &major, 0);
  EXPECT_EQ(major, 8);
  vexaMsg_Destroy(init);
}

// The daemon's reply: an envelope on "QVD.INITRESP" (or refused) with "data".
vexaMsg reply(const char* subject, const char* mtype, vexaMsg data, const char* outerGob) {
  vexaMsg outer = nullptr;
  vexaMsg_Create(&outer);
  vexaMsg_AddStringAsSubjectEx(outer, "sub", subject, 0);
  vexaMsg_AddStringEx(outer, "mtype", mtype, 0);
  if (outerGob != nullptr) vexaMsg_AddStringEx(outer, "gob", outerGob, 0);
  if (data != nullptr) {
    vexaMsg_AddMsgEx(outer, "data", data, 0);
    // The helper consumes its data message, so callers can write replyData(...) in place and must
    // not use or destroy the data afterwards. The returned envelope is theirs to destroy.
    vexaMsg_Destroy(data);
  }
  return outer;
}

// Builds the data part for version 8.2.1. The flags and null arguments leave out single fields, so
// that a test can break one condition at a time.
vexaMsg replyData(bool address, bool port, const char* gob, const char* type) {
  vexaMsg data = nullptr;
  vexaMsg_Create(&data);
  if (address) vexaMsg_AddIPAddr32Ex(data, "ipaddr", htonl(0xC0A80001), 0);
  // Added without a byte swap, unlike the address above. ReplyValuesAndSessionNames expects the
  // same 7500 in servicePort, so the handler must not swap it either.
  if (port) vexaMsg_AddIPPort16Ex(data, "ipport", 7500, 0);
  vexaMsg_AddI32Ex(data, "vmaj", 8, 0);
  vexaMsg_AddI32Ex(data, "vmin", 2, 0);
  vexaMsg_AddI32Ex(data, "vupd", 1, 0);
  if (gob != nullptr) vexaMsg_AddStringEx(data, "gob", gob, 0);
  if (type != nullptr) vexaMsg_AddStringEx(data, "dtyp", type, 0);
  return data;
}

TEST_F(SessionMessages, ReplyStatuses) {
  vexaMsg refusedData = nullptr;
  vexaMsg_Create(&refusedData);
  // The code in "error" is the status that handling the refusal must return.
  vexaMsg_AddI32Ex(refusedData, "error", VEXA_NOT_PERMITTED, 0);
  // The first row is accepted. After the refusal, each row departs from it in what decides the
  // status: no port, no address, message type "D" instead of "R", or no data at all.
  const struct {
    vexaMsg message;
    vexaStatus status;
  } cases[] = {
      {reply("QVD.INITRESP", "R", replyData(true, true, "G1", nullptr), nullptr), VEXA_SUCCESS},
      {reply("QVD.INITREFUSED", "R", refusedData, nullptr), VEXA_NOT_PERMITTED},
      {reply("QVD.INITRESP", "R", replyData(true, false, nullptr, nullptr), nullptr),
       VEXA_SERVICE_NOT_RESOLVED},
      {reply("QVD.INITRESP", "R", replyData(false, true, nullptr, nullptr), nullptr),
       VEXA_NETWORK_NOT_RESOLVED},
      {reply("QVD.INITRESP", "D", replyData(true, true, nullptr, nullptr), nullptr),
       VEXA_INITIALIZATION_FAILED},
      {reply("QVD.INITRESP", "R", nullptr, nullptr), VEXA_INITIALIZATION_FAILED},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new session for each reply, so that an address or port kept from an earlier row cannot
    // satisfy a later one.
    Session session;
    EXPECT_EQ(protocol::handleInitReply(session, c.message), c.status) << i++;
    vexaMsg_Destroy(c.message);
  }
}

TEST_F(SessionMessages, ReplyValuesAndSessionNames) {
  vexaMsg message = reply("QVD.INITRESP", "R", replyData(true, true, "ABC", "zph"), "OUTER");
  ASSERT_EQ(protocol::handleInitReply(session_, message), VEXA_SUCCESS);
  vexaMsg_Destroy(message);
  EXPECT_EQ(session_.gob, "ABC") << "the data's gob wins over the envelope's";
  EXPECT_TRUE(session_.zph);
  EXPECT_EQ(session_.servicePort, 7500) << "kept as the daemon sent it";
  // Together the two checks place the version at 8.2.1 or later but before 8.2.2.
  EXPECT_TRUE(session_.version.atLeast(8, 2, 1));
  EXPECT_FALSE(session_.version.atLeast(8, 2, 2));

  session_.zph = false;
  protocol::nameSession(session_, 0);
  EXPECT_EQ(session_.sessionName, "C0A80001.ABC");
  // Stored in network order but named by its host value, padded to four hex digits: 0x1F becomes
  // "U001F".
  session_.cid = htons(0x1F);
  protocol::nameSession(session_, 0);
  EXPECT_EQ(session_.sessionName, "C0A80001.U001F.ABC");
  // A nonzero argument takes precedence over the cid, which is still 0x1F here, and changes the
  // letter to P.
  protocol::nameSession(session_, 0x2000);
  EXPECT_EQ(session_.sessionName, "C0A80001.P2000.ABC");
  session_.zph = true;
  session_.ownAddress = htonl(0x0A000002);
  protocol::nameSession(session_, 0x2000);
  EXPECT_EQ(session_.sessionName, "0A000002.P2000.ABC") << "a ZPH daemon names the own host";

  // With no gob, the last part joins serial, creation time and process id in hex: 3, 10 and 2A
  // give "3102A".
  Session fresh;
  fresh.daemonInterface = htonl(0x7F000001);
  fresh.serial = 3;
  fresh.created = 0x10;
  fresh.processId = 0x2A;
  protocol::nameSession(fresh, 0);
  EXPECT_EQ(fresh.sessionName, "7F000001.3102A") << "the default gob";
}

TEST_F(SessionMessages, SettingsAndInterest) {
  session_.description = "desk 4";
  vexaMsg control = nullptr;
  ASSERT_EQ(protocol::buildControl('D', session_, &control), VEXA_SUCCESS);
  EXPECT_EQ(fieldNames(control), (std::vector<std::string>{"mtype", "control", "data"}));
  const char* text = nullptr;
  vexaMsg_GetStringEx(control, "data", &text, 0);
  EXPECT_STREQ(text, "desk 4");
  vexaMsg_Destroy(control);
  // An unknown control letter is refused. The handle still has its old, destroyed value, so only
  // the status is looked at.
  EXPECT_EQ(protocol::buildControl('Q', session_, &control), VEXA_INVALID_ARGUMENT);

  vexaMsg interest = nullptr;
  ASSERT_EQ(protocol::buildInterest('L', "a.b.>", &interest), VEXA_SUCCESS);
  EXPECT_EQ(fieldNames(interest), (std::vector<std::string>{"mtype", "sub"}));
  vexaMsgField field;
  ASSERT_EQ(vexaMsg_GetFieldEx(interest, "sub", &field, 0), VEXA_SUCCESS);
  // The subject must travel as a subject field, not as a string, which a check of the field names
  // alone would not notice.
  EXPECT_EQ(field.type, VEXAMSG_SUBJECT);
  vexaMsg_Destroy(interest);
}

}  // namespace
