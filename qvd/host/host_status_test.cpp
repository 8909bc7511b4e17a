// Host status and daemon queries through a real qvd process, seen by raw
// client sessions: the periodic HOST.STATUS with its exact fields, a
// status round asked on the daemon inbox, host records made from the
// advisories of another daemon (published here by a session on its
// behalf), the one local HOST.STOP for a daemon that falls silent, and the
// replies of the "sessions", "subscriptions" and "host-list" queries.
// The status and silence periods are shortened through
// VEXA_TEST_HOST_PERIODS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/raw_session.h"
#include "vexa_internal.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::RawSession;
using vexa::test::sendSubject;
using vexa::test::textField;

constexpr double kStatusSeconds = 1;
constexpr double kSilenceSeconds = 3;

vexaMsg dataOf(vexaMsg envelope) {
  vexaMsg data = nullptr;
  if (vexaMsg_GetMsgEx(envelope, "data", &data, 0) != VEXA_SUCCESS) return nullptr;
  return data;
}

std::vector<std::string> fieldNames(vexaMsg message) {
  std::vector<std::string> names;
  uint32_t count = 0;
  vexaMsg_GetNumFields(message, &count);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) != VEXA_SUCCESS) break;
    names.push_back(field.name != nullptr ? field.name : "");
  }
  return names;
}

// The unnamed fields of a type, as texts.
std::vector<std::string> unnamedTexts(vexaMsg message, vexaFieldType type) {
  std::vector<std::string> texts;
  uint32_t count = 0;
  vexaMsg_GetNumFields(message, &count);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) != VEXA_SUCCESS) break;
    if (field.name != nullptr && field.name[0] != '\0') continue;
    if (field.type != type) continue;
    if (type == VEXAMSG_STRING) texts.emplace_back(static_cast<const char*>(field.data.buf));
    if (type == VEXAMSG_SUBJECT) {
      char text[VEXA_SUBJECT_BUFFER_SIZE];
      if (_vexaSubject_ToString(text, sizeof text, field.data.buf) != nullptr)
        texts.emplace_back(text);
    }
  }
  return texts;
}

std::string hex8(uint32_t hostOrder) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", hostOrder);
  return text;
}

class HostStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VEXA_TEST_HOST_PERIODS", "1,3", 1);
    port_ = vexa::test::freePort();
    // The administration interface on loopback, which the advisories do
    // not announce.
    std::vector<std::string> arguments = {
        "-listen",       std::to_string(port_),
        "-no-multicast", "-foreground",
        "-logfile",      daemon_.path("qvd.log"),
        "-http",         "127.0.0.1:" + std::to_string(vexa::test::freePort())};
    for (const std::string& more : extraArguments()) arguments.push_back(more);
    daemon_.start(arguments);
    unsetenv("VEXA_TEST_HOST_PERIODS");
    ASSERT_TRUE(daemon_.waitListening(port_));
  }
  virtual std::vector<std::string> extraArguments() const { return {}; }
  void TearDown() override {
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.standardError()
                                 << vexa::test::readFile(daemon_.path("qvd.log"));
  }

  // A session, opened, listening to the subjects.
  RawSession& session(std::initializer_list<const char*> subjects, int32_t versionMajor = 8) {
    sessions_.emplace_back(std::make_unique<RawSession>());
    RawSession& made = *sessions_.back();
    made.setVersionMajor(versionMajor);
    EXPECT_TRUE(made.open(port_));
    for (const char* subject : subjects) made.sendMessage(made.envelope("L", subject));
    return made;
  }
  // The daemon's interface (the address of the sessions' names).
  std::string daemonHex(RawSession& any) { return any.sessionName().substr(0, 8); }
  std::string daemonInbox(RawSession& any) { return "_INBOX." + daemonHex(any) + ".DAEMON"; }

  // A data message from the session, with a reply subject when given.
  void publish(RawSession& from, const std::string& subject, vexaMsg data,
               const std::string& reply = "", const char* routedBy = nullptr) {
    vexaMsg message = from.make();
    vexaMsg_AddStringAsSubjectEx(message, "sub", subject.c_str(), 0);
    vexaMsg_AddStringEx(message, "mtype", "D", 0);
    if (!reply.empty()) vexaMsg_AddStringEx(message, "return", reply.c_str(), 0);
    if (routedBy != nullptr) vexaMsg_AddStringEx(message, "ro", routedBy, 0);
    vexaMsg_AddMsgEx(message, "data", data, 0);
    ASSERT_TRUE(from.sendMessage(message));
  }
  // Reads until a message whose subject satisfies the test; null when the
  // link closed or the wait ran out (`within`, when given, is checked after
  // each message that does not satisfy it).
  vexaMsg readUntil(RawSession& on, const std::function<bool(const std::string&)>& wanted,
                    std::vector<std::string>* passed = nullptr,
                    std::chrono::milliseconds within = std::chrono::milliseconds::zero()) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (within.count() > 0 && std::chrono::steady_clock::now() > deadline) return nullptr;
      vexaMsg message = on.readMessage();
      if (message == nullptr) return nullptr;
      std::string subject = sendSubject(message);
      if (wanted(subject)) return message;
      if (passed != nullptr) passed->push_back(subject);
    }
  }
  static std::function<bool(const std::string&)> startsWith(const std::string& prefix) {
    return [prefix](const std::string& subject) { return subject.starts_with(prefix); };
  }
  // A query to the daemon inbox; its reply, read by `asker`. The query
  // follows what `asker` sent before it; what other sessions sent may
  // still be on its way.
  vexaMsg query(RawSession& asker, const char* what,
                const std::function<void(vexaMsg)>& fill = nullptr) {
    const std::string reply = "_INBOX." + asker.sessionName() + "." + std::to_string(++queries_);
    asker.sendMessage(asker.envelope("L", reply.c_str()));
    vexaMsg request = asker.make();
    vexaMsg_AddStringEx(request, "op", "get", 0);
    vexaMsg_AddStringEx(request, "what", what, 0);
    if (fill) fill(request);
    publish(asker, daemonInbox(asker), request, reply);
    vexaMsg answer = readUntil(asker, [&](const std::string& s) { return s == reply; });
    return answer != nullptr ? dataOf(answer) : nullptr;
  }
  // Host advisory of another daemon, published by a session for it.
  void fakeHost(RawSession& from, const char* kind, uint32_t hostOrder, const char* ver,
                int cid = -1, const char* routedBy = nullptr) {
    vexaMsg data = from.make();
    vexaMsg_AddStringEx(data, "ADV_CLASS", "INFO", 0);
    vexaMsg_AddStringEx(data, "ADV_SOURCE", "SYSTEM", 0);
    vexaMsg_AddIPAddr32Ex(data, "hostaddr", htonl(hostOrder), 0);
    if (cid >= 0) vexaMsg_AddU16Ex(data, "cid", static_cast<uint16_t>(cid), 0);
    if (ver != nullptr) vexaMsg_AddStringEx(data, "ver", ver, 0);
    vexaMsg_AddU32Ex(data, "up", 100, 0);
    publish(from, std::string("_QV.INFO.SYSTEM.HOST.") + kind + "." + hex8(hostOrder), data, "",
            routedBy);
  }
  std::vector<std::string> hostList(RawSession& asker) {
    std::vector<std::string> hosts;
    vexaMsg reply = query(asker, "host-list");
    if (reply == nullptr) return {"no reply"};
    for (uint32_t i = 1;; ++i) {
      vexaMsgField field{};
      if (vexaMsg_GetFieldInstance(reply, "host", &field, i) != VEXA_SUCCESS) break;
      uint32_t address = 0;
      uint16_t cid = 0;
      std::string entry = "not a message";
      if (field.type == VEXAMSG_MSG) {
        vexaMsg_GetIPAddr32Ex(field.data.msg, "addr", &address, 0);
        entry = hex8(ntohl(address));
        if (vexaMsg_GetU16Ex(field.data.msg, "cid", &cid, 0) == VEXA_SUCCESS)
          entry += "/" + std::to_string(cid);
      }
      hosts.push_back(entry);
    }
    return hosts;
  }
  // Sends a marker from `from` and returns the subjects `on` read before
  // it: everything the daemon sent `on` up to now.
  std::vector<std::string> drain(RawSession& on, RawSession& from) {
    const std::string marker = "marker." + std::to_string(++markers_);
    on.sendMessage(on.envelope("L", marker.c_str()));
    std::vector<std::string> passed;
    std::vector<std::string> drained;
    // The listen is in place once a marker sent after it comes back.
    for (int attempt = 0; attempt < 100; ++attempt) {
      vexaMsg data = from.make();
      publish(from, marker, data);
      if (readUntil(
              on, [&](const std::string& s) { return s == marker; }, &drained,
              std::chrono::milliseconds(500)) != nullptr)
        break;
    }
    return drained;
  }

  DaemonProcess daemon_{VEXA_QVD_PATH};
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<RawSession>> sessions_;
  int queries_ = 0;
  int markers_ = 0;
};

TEST_F(HostStatus, StatusAdvisoryCarriesItsFieldsInOrder) {
  RawSession& listener = session({"_QV.>"});
  session({});  // a second session of the service: "cc" counts both
  const std::string subject = "_QV.INFO.SYSTEM.HOST.STATUS." + daemonHex(listener);
  // A status made before the second session joined counts one client.
  vexaMsg advisory = nullptr;
  for (int i = 0; i < 5; ++i) {
    advisory = readUntil(listener, [&](const std::string& s) { return s == subject; });
    uint32_t counted = 0;
    if (advisory == nullptr ||
        (vexaMsg_GetU32Ex(dataOf(advisory), "cc", &counted, 0) == VEXA_SUCCESS && counted == 2))
      break;
  }
  ASSERT_NE(advisory, nullptr);
  EXPECT_EQ(textField(advisory, "mtype"), "A");
  vexaMsg data = dataOf(advisory);
  ASSERT_NE(data, nullptr);
  const std::vector<std::string> expected = {
      "ADV_CLASS", "ADV_SOURCE", "ADV_NAME", "hostaddr", "os",     "ver",     "time",   "up", "rli",
      "ms",        "bs",         "mr",       "br",       "ps",     "pr",      "rx",     "pm", "idl",
      "odl",       "irrs",       "orrs",     "cc",       "ipport", "service", "network"};
  EXPECT_EQ(fieldNames(data), expected);
  EXPECT_EQ(textField(data, "ADV_NAME"), "HOST.STATUS." + daemonHex(listener));
  uint8_t os = 0;
  uint32_t clients = 0, address = 0;
  uint16_t ipport = 0;
  double reliability = 0;
  EXPECT_EQ(vexaMsg_GetU8Ex(data, "os", &os, 0), VEXA_SUCCESS);
  EXPECT_EQ(os, 130);
  EXPECT_EQ(textField(data, "ver"), "8.5.2");
  EXPECT_EQ(vexaMsg_GetIPAddr32Ex(data, "hostaddr", &address, 0), VEXA_SUCCESS);
  EXPECT_EQ(hex8(ntohl(address)), daemonHex(listener));
  EXPECT_EQ(vexaMsg_GetU32Ex(data, "cc", &clients, 0), VEXA_SUCCESS);
  EXPECT_EQ(clients, 2u);
  EXPECT_EQ(vexaMsg_GetIPPort16Ex(data, "ipport", &ipport, 0), VEXA_SUCCESS);
  EXPECT_EQ(ntohs(ipport), port_);
  EXPECT_EQ(vexaMsg_GetF64Ex(data, "rli", &reliability, 0), VEXA_SUCCESS);
  EXPECT_EQ(reliability, 60.0);
  uint64_t sent = 1;
  EXPECT_EQ(vexaMsg_GetU64Ex(data, "ms", &sent, 0), VEXA_SUCCESS);
}

// What sessions publish counts as received by the service ("mr", "br"),
// what the daemon hands to TCP sessions as sent ("ms", "bs").
TEST_F(HostStatus, StatusCountsWhatSessionsPublishAndReceive) {
  RawSession& listener = session({"_QV.>", "DATA.COUNTED"});
  RawSession& sender = session({});
  constexpr int kMessages = 10;
  // The listener's subscription may reach the daemon after the first
  // publishes: publish until it has heard enough.
  int heard = 0;
  for (int attempt = 0; attempt < 200 && heard < kMessages; ++attempt) {
    vexaMsg data = sender.make();
    vexaMsg_AddStringEx(data, "text", "counted by the service", 0);
    publish(sender, "DATA.COUNTED", data);
    if (readUntil(
            listener, [](const std::string& s) { return s == "DATA.COUNTED"; }, nullptr,
            std::chrono::milliseconds(200)) != nullptr)
      ++heard;
  }
  ASSERT_EQ(heard, kMessages);
  const std::string subject = "_QV.INFO.SYSTEM.HOST.STATUS." + daemonHex(listener);
  uint64_t received = 0, receivedBytes = 0, sent = 0, sentBytes = 0;
  for (int round = 0; round < 5 && sent < kMessages; ++round) {
    vexaMsg advisory = readUntil(listener, [&](const std::string& s) { return s == subject; });
    ASSERT_NE(advisory, nullptr);
    vexaMsg data = dataOf(advisory);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(vexaMsg_GetU64Ex(data, "mr", &received, 0), VEXA_SUCCESS);
    EXPECT_EQ(vexaMsg_GetU64Ex(data, "br", &receivedBytes, 0), VEXA_SUCCESS);
    EXPECT_EQ(vexaMsg_GetU64Ex(data, "ms", &sent, 0), VEXA_SUCCESS);
    EXPECT_EQ(vexaMsg_GetU64Ex(data, "bs", &sentBytes, 0), VEXA_SUCCESS);
  }
  EXPECT_GE(received, static_cast<uint64_t>(kMessages));
  EXPECT_GT(receivedBytes, received * 20) << "each message's wire size";
  EXPECT_GE(sent, static_cast<uint64_t>(kMessages)) << "the deliveries to the listener";
  EXPECT_GT(sentBytes, sent * 20);
}

TEST_F(HostStatus, StatusRequestOnTheDaemonInboxStartsARound) {
  RawSession& listener = session({"_QV.>"});
  vexaMsg request = listener.make();
  vexaMsg_AddStringEx(request, "op", "status", 0);
  publish(listener, daemonInbox(listener), request);
  const std::string subject = "_QV.INFO.SYSTEM.HOST.STATUS." + daemonHex(listener);
  vexaMsg round = readUntil(listener, [&](const std::string& s) { return s == subject; });
  // Periodic statuses may come first; the round's carries "slct".
  uint8_t select = 0;
  while (round != nullptr && vexaMsg_GetU8Ex(dataOf(round), "slct", &select, 0) != VEXA_SUCCESS)
    round = readUntil(listener, [&](const std::string& s) { return s == subject; });
  ASSERT_NE(round, nullptr);
  EXPECT_EQ(select, 1);
  EXPECT_EQ(fieldNames(dataOf(round)).back(), "slct");
}

TEST_F(HostStatus, SilentHostGivesOneLocalStopAndIsForgotten) {
  RawSession& listener = session({"_QV.>"});
  RawSession& other = session({});
  fakeHost(other, "START", 0x0A000001, "8.5.2 Beta 3");
  const std::vector<std::string> own = {daemonHex(listener)};
  std::vector<std::string> withHost = {daemonHex(listener), "0A000001"};
  EXPECT_EQ(hostList(other), withHost);
  // A status from the same daemon keeps the one record.
  fakeHost(other, "STATUS", 0x0A000001, nullptr);
  EXPECT_EQ(hostList(other), withHost);

  vexaMsg stop = readUntil(listener, startsWith("_QV.INFO.SYSTEM.HOST.STOP."));
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(sendSubject(stop), "_QV.INFO.SYSTEM.HOST.STOP.0A000001");
  const std::vector<std::string> stopFields = {"ADV_CLASS", "ADV_SOURCE", "ADV_NAME", "hostaddr"};
  EXPECT_EQ(fieldNames(dataOf(stop)), stopFields);
  EXPECT_EQ(hostList(other), own);
  // Two more silence periods: no second stop.
  std::this_thread::sleep_for(std::chrono::duration<double>(2 * kSilenceSeconds + 1));
  for (const std::string& subject : drain(listener, other))
    EXPECT_FALSE(subject.starts_with("_QV.INFO.SYSTEM.HOST.STOP.")) << subject;
}

TEST_F(HostStatus, StopAdvisoryAndOwnAdvisoriesLeaveNoRecord) {
  RawSession& listener = session({"_QV.>"});
  RawSession& other = session({});
  fakeHost(other, "START", 0x0A000002, nullptr);
  std::vector<std::string> withHost = {daemonHex(listener), "0A000002"};
  EXPECT_EQ(hostList(other), withHost);
  fakeHost(other, "STOP", 0x0A000002, nullptr);
  // This daemon's own address never makes a record, nor does an advisory
  // that a router carried here (envelope text "ro").
  fakeHost(other, "STATUS", std::stoul(daemonHex(listener), nullptr, 16), nullptr);
  fakeHost(other, "START", 0x0A000003, nullptr, -1, "router");
  const std::vector<std::string> own = {daemonHex(listener)};
  EXPECT_EQ(hostList(other), own);
  std::this_thread::sleep_for(std::chrono::duration<double>(kSilenceSeconds + 1));
  // The one stop seen is the one published above.
  size_t stops = 0;
  for (const std::string& subject : drain(listener, other))
    stops += subject.starts_with("_QV.INFO.SYSTEM.HOST.STOP.");
  EXPECT_EQ(stops, 1u);
}

TEST_F(HostStatus, SessionsQueryListsTheDaemonThenSessionsOfTheirOwn) {
  RawSession& asker = session({});
  RawSession& old1 = session({}, 5);
  RawSession& old2 = session({}, 5);
  vexaMsg reply = query(asker, "sessions");
  ASSERT_NE(reply, nullptr);
  std::vector<std::string> names = unnamedTexts(reply, VEXAMSG_STRING);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_NE(names[0].find(".DAEMON."), std::string::npos) << names[0];
  EXPECT_EQ(names[0].substr(0, 8), daemonHex(asker));
  std::set<std::string> others(names.begin() + 1, names.end());
  EXPECT_EQ(others, (std::set<std::string>{old1.sessionName(), old2.sessionName()}));
}

struct SubscriptionCase {
  const char* label;
  std::vector<const char*> filters;
  std::vector<std::string> expected;  // sorted
};

TEST_F(HostStatus, SubscriptionsQueryFiltersAndListsEachSubjectOnce) {
  RawSession& asker = session({"A.B", "A.C", "B.D", "_LOCAL.X", "_QV.>"});
  RawSession& second = session({"A.B", "A.C.E", "_QV.>"});
  drain(second, asker);  // the second session's listens are in place
  const SubscriptionCase cases[] = {
      {"no filter", {}, {"A.B", "A.C", "A.C.E", "B.D", "marker.1"}},
      {"A.>", {"A.>"}, {"A.B", "A.C", "A.C.E"}},
      {"two filters", {"B.*", "A.C.*"}, {"A.C.E", "B.D"}},
      {"nothing", {"C.>"}, {}},
  };
  for (const SubscriptionCase& each : cases) {
    vexaMsg reply = query(asker, "subscriptions", [&](vexaMsg request) {
      for (const char* filter : each.filters)
        vexaMsg_AddStringAsSubjectEx(request, nullptr, filter, 0);
    });
    ASSERT_NE(reply, nullptr) << each.label;
    std::vector<std::string> subjects = unnamedTexts(reply, VEXAMSG_SUBJECT);
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, each.expected) << each.label;
    int32_t end = 0;
    EXPECT_EQ(vexaMsg_GetI32Ex(reply, "end", &end, 0), VEXA_SUCCESS) << each.label;
    EXPECT_EQ(end, 1);
    EXPECT_EQ(fieldNames(reply).front(), "user") << each.label;
  }
}

TEST_F(HostStatus, SubscriptionsQueryOfOneSession) {
  RawSession& asker = session({"A.B", "_QV.>"});
  RawSession& old = session({"O.P", "O.Q", "_QV.>"}, 5);
  drain(old, asker);  // the old session's listens are in place
  vexaMsg reply = query(asker, "subscriptions", [&](vexaMsg request) {
    vexaMsg_AddStringEx(request, "session", old.sessionName().c_str(), 0);
  });
  ASSERT_NE(reply, nullptr);
  std::vector<std::string> subjects = unnamedTexts(reply, VEXAMSG_SUBJECT);
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"O.P", "O.Q", "marker.1"}));
  // A session that is not here is not active.
  reply = query(asker, "subscriptions",
                [&](vexaMsg request) { vexaMsg_AddStringEx(request, "session", "0A000001.1", 0); });
  ASSERT_NE(reply, nullptr);
  uint8_t notActive = 0;
  EXPECT_EQ(vexaMsg_GetU8Ex(reply, "not-active", &notActive, 0), VEXA_SUCCESS);
  EXPECT_TRUE(unnamedTexts(reply, VEXAMSG_SUBJECT).empty());
}

// "locl" 1 asks for the local subscriptions: a hidden session's listens
// (a router forwarding for its neighbours) are left out, as they are of
// the LISTEN advisories.
TEST_F(HostStatus, ALocalSubscriptionsQueryLeavesOutHiddenSessions) {
  RawSession& asker = session({"A.B", "_QV.>"});
  RawSession& hidden = session({});
  vexaMsg hide = hidden.envelope("S", "hide");
  vexaMsg_AddStringEx(hide, "control", "C", 0);
  vexaMsg_AddBoolEx(hide, "data", 1, 0);
  ASSERT_TRUE(hidden.sendMessage(hide));
  hidden.sendMessage(hidden.envelope("L", "H.x"));
  drain(asker, hidden);  // what the hidden session sent before is in place
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"all", {"A.B", "H.x", "marker.1"}}, {"local", {"A.B", "marker.1"}}};
  for (const auto& [label, expected] : cases) {
    const bool local = std::string(label) == "local";
    vexaMsg reply = query(asker, "subscriptions", [&](vexaMsg request) {
      if (local) vexaMsg_AddU8Ex(request, "locl", 1, 0);
    });
    ASSERT_NE(reply, nullptr) << label;
    std::vector<std::string> subjects = unnamedTexts(reply, VEXAMSG_SUBJECT);
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, expected) << label;
  }
}

TEST_F(HostStatus, QueryWithABadFilterIsRefusedAndLogged) {
  RawSession& asker = session({"A.B"});
  const std::string reply = "_INBOX." + asker.sessionName() + ".bad";
  asker.sendMessage(asker.envelope("L", reply.c_str()));
  vexaMsg request = asker.make();
  vexaMsg_AddStringEx(request, "op", "get", 0);
  vexaMsg_AddStringEx(request, "what", "subscriptions", 0);
  vexaMsg_AddI32Ex(request, "filter", 7, 0);
  publish(asker, daemonInbox(asker), request, reply);
  // The next query is answered; the bad one was not.
  vexaMsg answer = query(asker, "sessions");
  ASSERT_NE(answer, nullptr);
  EXPECT_NE(vexa::test::readFile(daemon_.path("qvd.log"))
                .find("unable to send session list: " +
                      std::string(vexaStatus_GetText(VEXA_CORRUPT_MESSAGE))),
            std::string::npos);
}

// With "-reuse-port" daemons are told apart by address and "cid".
class HostStatusReusePort : public HostStatus {
 protected:
  std::vector<std::string> extraArguments() const override { return {"-reuse-port", "7777"}; }
};

TEST_F(HostStatusReusePort, DaemonsOfOneAddressAreToldApartByTheirCid) {
  RawSession& listener = session({"_QV.>"});
  RawSession& other = session({});
  const uint32_t own = static_cast<uint32_t>(std::stoul(daemonHex(listener), nullptr, 16));
  fakeHost(other, "START", 0x0A000001, nullptr, 1);
  fakeHost(other, "START", 0x0A000001, nullptr, 2);
  fakeHost(other, "STATUS", own, nullptr, 7777);  // this daemon itself
  fakeHost(other, "STATUS", own, nullptr, 7778);  // another daemon of this host
  std::vector<std::string> hosts = hostList(other);
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hosts.front(), daemonHex(listener) + "/7777");
  std::sort(hosts.begin() + 1, hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{daemonHex(listener) + "/7777", "0A000001/1",
                                             "0A000001/2", daemonHex(listener) + "/7778"}));
  fakeHost(other, "STOP", 0x0A000001, nullptr, 2);
  hosts = hostList(other);
  std::sort(hosts.begin() + 1, hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{daemonHex(listener) + "/7777", "0A000001/1",
                                             daemonHex(listener) + "/7778"}));
  // This daemon's own advisories carry its cid.
  const std::string subject = "_QV.INFO.SYSTEM.HOST.STATUS." + daemonHex(listener);
  // (The advisories published above on the same subject have no "os".)
  vexaMsg status = nullptr;
  uint8_t os = 0;
  do {
    status = readUntil(listener, [&](const std::string& s) { return s == subject; });
  } while (status != nullptr && vexaMsg_GetU8Ex(dataOf(status), "os", &os, 0) != VEXA_SUCCESS);
  ASSERT_NE(status, nullptr);
  uint16_t cid = 0;
  EXPECT_EQ(vexaMsg_GetU16Ex(dataOf(status), "cid", &cid, 0), VEXA_SUCCESS);
  EXPECT_EQ(cid, 7777);
  const std::vector<std::string> names = fieldNames(dataOf(status));
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.begin() + 6),
            (std::vector<std::string>{"hostaddr", "cid", "scid"}));
}

}  // namespace
