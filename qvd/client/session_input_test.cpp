// Bad input from a client session against a real qvd process: a session
// on a raw socket, past the hand-shake and both inits, sends malformed
// envelopes, unknown kinds, subjects that break the rules and broken
// frames. Each gets the daemon's log line; message-level faults leave the
// session served, frame-level faults and a close mid-message end it; and
// an application on the client library keeps receiving throughout. Also
// the exact form of QVD.CONNECTED and the slow consumer advisory, and a
// stopped consumer's backlog held to the size limit as data is queued.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "events_test_support.h"
#include "support/daemon_process.h"
#include "support/raw_session.h"
#include "vexa_internal.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::RawSession;
using vexa::test::Received;
using vexa::test::recordMessage;
using vexa::test::sendSubject;
using vexa::test::textField;
using Bytes = std::vector<unsigned char>;

size_t count(Received& received, const std::string& subject) {
  std::lock_guard hold(received.lock);
  size_t n = 0;
  for (const std::string& each : received.subjects) n += each == subject;
  return n;
}

// The message's wire bytes with the first occurrence of `find` replaced;
// empty when it does not occur.
Bytes patched(vexaMsg message, const Bytes& find, const Bytes& replace) {
  Bytes bytes = RawSession::bytesOf(message);
  auto at = std::search(bytes.begin(), bytes.end(), find.begin(), find.end());
  if (at == bytes.end()) return {};
  std::copy(replace.begin(), replace.end(), at);
  return bytes;
}

// Whether this program, and so the daemon built with it, runs under a
// sanitizer that keeps its own allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// A size of the process's status in bytes, such as "VmSize:" (its address
// space), "VmRSS:" (resident now) or "VmHWM:" (resident at most); 0 when
// unknown.
uint64_t statusBytes(pid_t pid, const std::string& field) {
  std::istringstream status(vexa::test::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
  return 0;
}

uint64_t addressSpaceOf(pid_t pid) { return statusBytes(pid, "VmSize:"); }

// Starts the process's resident high-water mark again from its resident
// size now; false when the system does not let it.
bool resetResidentPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

class SessionInput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vexa_Open(), VEXA_SUCCESS); }
  void TearDown() override {
    for (vexaEvent event : events_) vexaEvent_DestroyEx(event, nullptr);
    for (vexaTransport transport : transports_) vexaTransport_Destroy(transport);
    if (queue_ != 0) vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    vexa_Close();
    if (port_ != 0) {
      EXPECT_EQ(daemon_.stop(), 0);
    }
  }

  // The daemon, and two library applications: a watcher of "watch.>" and
  // of the LISTEN.STOP advisories of "gone.>", and a publisher.
  void start(std::vector<std::string> extra = {}, std::vector<std::string> environment = {}) {
    port_ = vexa::test::freePort();
    std::vector<std::string> arguments{"-listen",       std::to_string(port_),
                                       "-no-multicast", "-foreground",
                                       "-logfile",      daemon_.path("qvd.log")};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    daemon_.start(arguments, 0, environment);
    ASSERT_TRUE(daemon_.waitListening(port_));
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    watcher_ = transport();
    publisher_ = transport();
    listen(watcher_, "_QV.INFO.SYSTEM.LISTEN.STOP.gone.>");
    listen(watcher_, "watch.>");
    ASSERT_TRUE(othersStillReceive());
  }
  vexaTransport transport() {
    vexaTransport made = 0;
    const std::string spec = "tcp:" + std::to_string(port_);
    EXPECT_EQ(vexaTransport_Create(&made, nullptr, nullptr, spec.c_str()), VEXA_SUCCESS);
    transports_.push_back(made);
    return made;
  }
  void listen(vexaTransport on, const char* subject) {
    vexaEvent event = 0;
    EXPECT_EQ(vexaEvent_CreateListener(&event, queue_, recordMessage, on, subject, &watched_),
              VEXA_SUCCESS);
    events_.push_back(event);
  }
  void publish(vexaTransport from, const std::string& subject, size_t payload = 0) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_SetSendSubject(message, subject.c_str());
    std::vector<unsigned char> bytes(payload, 0x42);
    if (payload > 0)
      vexaMsg_AddOpaqueEx(message, "payload", bytes.data(), static_cast<uint32_t>(payload), 0);
    EXPECT_EQ(vexaTransport_Send(from, message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }
  template <typename Condition>
  bool dispatchUntil(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + vexa::test::kPatience;
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      vexaQueue_TimedDispatch(queue_, 0.05);
    return condition();
  }
  // A fresh message from the publisher reaches the watcher (the first one
  // is sent again until the watcher's listen is known to the daemon).
  bool othersStillReceive() {
    const std::string subject = "watch." + std::to_string(++marks_);
    return dispatchUntil([&] {
      if (count(watched_, subject) == 0) publish(publisher_, subject);
      vexaQueue_TimedDispatch(queue_, 0.05);
      return count(watched_, subject) > 0;
    });
  }
  bool listenStopSeen(const std::string& subject) {
    const std::string advisory = "_QV.INFO.SYSTEM.LISTEN.STOP." + subject;
    return dispatchUntil([&] { return count(watched_, advisory) > 0; });
  }
  // The raw session is still served: it listens to a subject of its own,
  // publishes on it and gets the message back (echo is on by default).
  bool stillServed(RawSession& session) {
    const std::string subject = "raw.echo." + std::to_string(++marks_);
    if (!session.sendMessage(session.envelope("L", subject.c_str())) ||
        !session.sendMessage(session.envelope("D", subject.c_str())))
      return false;
    for (vexaMsg got = session.readMessage(); got != nullptr; got = session.readMessage())
      if (sendSubject(got) == subject) return true;
    return false;
  }
  size_t logCount(const std::string& line) const {
    const std::string log = vexa::test::readFile(daemon_.path("qvd.log"));
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  // The daemon's log holds the line more than `before` times.
  bool logHas(const std::string& line, size_t before = 0) {
    auto deadline = std::chrono::steady_clock::now() + vexa::test::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (logCount(line) > before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  DaemonProcess daemon_{VEXA_QVD_PATH};
  uint16_t port_ = 0;
  vexaQueue queue_ = 0;
  vexaTransport watcher_ = 0, publisher_ = 0;
  Received watched_;
  int marks_ = 0;
  std::vector<vexaTransport> transports_;
  std::vector<vexaEvent> events_;
};

// A message that the daemon refuses with a log line; the session stays.
struct BadMessage {
  const char* what;
  std::function<Bytes(RawSession&)> bytes;
  const char* logLine;
};

Bytes send(RawSession& session, const char* mtype, const char* subject) {
  return RawSession::bytesOf(session.envelope(mtype, subject));
}

Bytes withFields(RawSession& session, const std::function<void(vexaMsg)>& fill) {
  vexaMsg message = session.make();
  fill(message);
  return RawSession::bytesOf(message);
}

const BadMessage kBadMessages[] = {
    {"a \"sub\" that is text",
     [](RawSession& s) {
       return withFields(s, [](vexaMsg m) {
         vexaMsg_AddStringEx(m, "sub", "a.b", 0);
         vexaMsg_AddStringEx(m, "mtype", "D", 0);
         vexaMsg_AddI32Ex(m, "data", 1, 0);
       });
     },
     "corrupt message subject found during envelope processing."},
    {"a binary subject whose element count is wrong",
     [](RawSession& s) {
       return patched(s.envelope("D", "ab.cd"), {2, 4, 'a', 'b', 0, 4, 'c', 'd', 0},
                      {7, 4, 'a', 'b', 0, 4, 'c', 'd', 0});
     },
     "corrupt message subject found during envelope processing."},
    {"a binary subject whose last element runs past its end",
     [](RawSession& s) {
       return patched(s.envelope("D", "ab.cd"), {4, 'a', 'b', 0, 4, 'c', 'd', 0},
                      {4, 'a', 'b', 0, 9, 'c', 'd', 0});
     },
     "corrupt message subject found during envelope processing."},
    {"a text field whose name reads \"sub\" up to a NUL inside it",
     [](RawSession& s) {
       vexaMsg m = s.make();
       vexaMsg_AddStringEx(m, "subxyz", "a.b", 0);
       vexaMsg_AddStringEx(m, "mtype", "D", 0);
       vexaMsg_AddI32Ex(m, "data", 1, 0);
       return patched(m, {'s', 'u', 'b', 'x', 'y', 'z', 0}, {'s', 'u', 'b', 0, 'y', 'z', 0});
     },
     "corrupt message subject found during envelope processing."},
    {"a \"sub\" with a field id that is text",
     [](RawSession& s) {
       return withFields(s, [](vexaMsg m) {
         vexaMsg_AddStringEx(m, "sub", "a.b", 7);
         vexaMsg_AddStringEx(m, "mtype", "D", 0);
         vexaMsg_AddI32Ex(m, "data", 1, 0);
       });
     },
     "corrupt message subject found during envelope processing."},
    {"an \"mtype\" that is a number",
     [](RawSession& s) {
       return withFields(s, [](vexaMsg m) {
         vexaMsg_AddStringAsSubjectEx(m, "sub", "a.b", 0);
         vexaMsg_AddI32Ex(m, "mtype", 68, 0);
         vexaMsg_AddI32Ex(m, "data", 1, 0);
       });
     },
     "received unexpected message type 68"},
    {"a reply subject of 300 bytes",
     [](RawSession& s) {
       return withFields(s, [](vexaMsg m) {
         vexaMsg_AddStringAsSubjectEx(m, "sub", "a.b", 0);
         vexaMsg_AddStringEx(m, "mtype", "D", 0);
         vexaMsg_AddStringEx(m, "return", std::string(300, 'r').c_str(), 0);
         vexaMsg_AddI32Ex(m, "data", 1, 0);
       });
     },
     "corrupt reply subject found during envelope processing."},
    {"an envelope of one field",
     [](RawSession& s) { return withFields(s, [](vexaMsg m) { vexaMsg_AddI32Ex(m, "x", 1, 0); }); },
     "Invalid msg received from client!"},
    {"no \"mtype\"",
     [](RawSession& s) {
       return withFields(s, [](vexaMsg m) {
         vexaMsg_AddStringAsSubjectEx(m, "sub", "a.b", 0);
         vexaMsg_AddI32Ex(m, "data", 1, 0);
       });
     },
     "Invalid msg received from client!"},
    {"an unknown mtype", [](RawSession& s) { return send(s, "Z", "a.b"); },
     "received unexpected message type Z"},
    {"an mtype of two characters", [](RawSession& s) { return send(s, "LL", "a.b"); },
     "received unexpected message type LL"},
    {"a listen without a subject",
     [](RawSession& s) {
       return withFields(s, [](vexaMsg m) { vexaMsg_AddStringEx(m, "mtype", "L", 0); });
     },
     "client subscription with no subject."},
    {"data without a subject",
     [](RawSession& s) {
       return withFields(s, [](vexaMsg m) {
         vexaMsg_AddStringEx(m, "mtype", "D", 0);
         vexaMsg_AddI32Ex(m, "data", 1, 0);
       });
     },
     "failed to distribute subject-less message."},
    {"a configuration without a subtype",
     [](RawSession& s) {
       return withFields(s, [](vexaMsg m) { vexaMsg_AddStringEx(m, "mtype", "S", 0); });
     },
     "failed to process config message, no subtype."},
    {"an unknown configuration subtype",
     [](RawSession& s) {
       return withFields(s, [](vexaMsg m) {
         vexaMsg_AddStringEx(m, "mtype", "S", 0);
         vexaMsg_AddStringEx(m, "control", "Qx", 0);
       });
     },
     "unrecognized config subtype 'Qx'."},
    {"an inbox of host FFFFFFFF", [](RawSession& s) { return send(s, "D", "_INBOX.FFFFFFFF.x"); },
     "unable to send message with bad subject [_INBOX.FFFFFFFF.x]."},
    {"an inbox of host 0", [](RawSession& s) { return send(s, "D", "_INBOX.0.x"); },
     "unable to send message with bad subject [_INBOX.0.x]."},
    {"an inbox of one element", [](RawSession& s) { return send(s, "D", "_INBOX"); },
     "unable to send message with bad subject [_INBOX]."},
    {"an inbox with a bad UDP port",
     [](RawSession& s) { return send(s, "D", "_INBOX.0A000001.Uzz"); },
     "unable to send message with bad _INBOX subject."},
    {"an inbox with UDP port 0", [](RawSession& s) { return send(s, "D", "_INBOX.0A000001.U0"); },
     "unable to send message with bad _INBOX subject."},
};

TEST_F(SessionInput, ABadMessageIsLoggedAndDroppedAndTheSessionStaysServed) {
  start();
  RawSession session;
  ASSERT_TRUE(session.open(port_));
  for (const BadMessage& each : kBadMessages) {
    SCOPED_TRACE(each.what);
    const size_t before = logCount(each.logLine);
    const Bytes bytes = each.bytes(session);
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(session.sendBytes(bytes));
    EXPECT_TRUE(stillServed(session));
    EXPECT_TRUE(logHas(each.logLine, before));
    EXPECT_TRUE(othersStillReceive());
  }
}

TEST_F(SessionInput, MessagesBeforeTheSecondInitAreDropped) {
  start();
  RawSession session;
  ASSERT_TRUE(session.handshake(port_));
  ASSERT_TRUE(session.sendMessage(session.init(false)));
  ASSERT_NE(session.readMessage(), nullptr);
  ASSERT_TRUE(session.sendMessage(session.envelope("L", "early.topic")));
  EXPECT_TRUE(logHas("Invalid msg from client prior to initialization completion."));
  EXPECT_TRUE(othersStillReceive());
}

// Bytes after which the daemon ends the session: broken frames, and a
// frame cut off by the client's close.
struct BadFrame {
  const char* what;
  std::function<Bytes(RawSession&)> bytes;
  bool clientCloses;    // the client closes after the bytes
  const char* logLine;  // "" for none
};

constexpr unsigned char kMagic[] = {0x99, 0x55, 0xEE, 0xAA};

const BadFrame kBadFrames[] = {
    {"a bad magic", [](RawSession&) { return Bytes{0, 0, 0, 16, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2}; },
     false, "bad magic from 127.0.0.1:"},
    {"a size below 8",
     [](RawSession&) { return Bytes{0, 0, 0, 4, kMagic[0], kMagic[1], kMagic[2], kMagic[3]}; },
     false, "message with invalid size from 127.0.0.1:"},
    {"a close notice", [](RawSession&) { return Bytes(8, 0); }, false, ""},
    {"half a frame, then the client closes",
     [](RawSession& s) {
       Bytes whole = send(s, "D", "watch.never");
       return Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
     },
     true, ""},
    {"a header of 2 GiB, then the client closes",
     [](RawSession&) {
       return Bytes{0x7F, 0xFF, 0xFF, 0xF0, kMagic[0], kMagic[1], kMagic[2], kMagic[3], 1, 2, 3};
     },
     true, ""},
    {"a header of 4 GiB, then the client closes",
     [](RawSession&) {
       return Bytes{0xFF, 0xFF, 0xFF, 0xFF, kMagic[0], kMagic[1], kMagic[2], kMagic[3], 1, 2, 3};
     },
     true, ""},
};

TEST_F(SessionInput, ABrokenFrameOrACloseMidMessageEndsTheSession) {
  start();
  int n = 0;
  for (const BadFrame& each : kBadFrames) {
    SCOPED_TRACE(each.what);
    RawSession session;
    ASSERT_TRUE(session.open(port_));
    const std::string subject = "gone." + std::to_string(++n);
    ASSERT_TRUE(session.sendMessage(session.envelope("L", subject.c_str())));
    ASSERT_TRUE(stillServed(session));
    ASSERT_TRUE(session.sendBytes(each.bytes(session)));
    if (each.clientCloses)
      session.socket().closeSocket();
    else
      EXPECT_TRUE(session.socket().closedByPeer());
    EXPECT_TRUE(listenStopSeen(subject));
    if (*each.logLine != '\0') {
      EXPECT_TRUE(logHas(each.logLine));
    }
    EXPECT_TRUE(othersStillReceive());
  }
  RawSession after;
  EXPECT_TRUE(after.open(port_));
  EXPECT_TRUE(stillServed(after));
}

// A text that starts a line of its own, as if the daemon had logged it.
const std::string kForged = "\n2030-01-01 00:00:00 qvd: forged ";
const std::string kForgedEscaped = "\\x0A2030-01-01 00:00:00 qvd: forged ";

// Outside texts that reach a log line, each with a line end, a control
// byte and bytes above 0x7E: one escaped line each, and no forged line.
TEST_F(SessionInput, OutsideTextsInLogLinesAreEscaped) {
  start();
  struct Case {
    const char* what;
    std::function<Bytes(RawSession&, const std::string&)> bytes;
    const char* logLine;  // the line up to the escaped text
    bool init;            // sent as the first init of a fresh session
  };
  const Case cases[] = {
      {"an mtype",
       [](RawSession& s, const std::string& text) { return send(s, ("Z" + text).c_str(), "a.b"); },
       "received unexpected message type Z", false},
      {"a configuration subtype",
       [](RawSession& s, const std::string& text) {
         return withFields(s, [&](vexaMsg m) {
           vexaMsg_AddStringEx(m, "mtype", "S", 0);
           vexaMsg_AddStringEx(m, "control", ("Q" + text).c_str(), 0);
         });
       },
       "unrecognized config subtype 'Q", false},
      {"the network of a first init",
       [](RawSession& s, const std::string& text) {
         return withFields(s, [&](vexaMsg m) {
           vexaMsg_AddStringEx(m, "mtype", "I", 0);
           vexaMsg_AddStringEx(m, "service", "", 0);
           vexaMsg_AddStringEx(m, "network", ("nowhere9" + text).c_str(), 0);
         });
       },
       "unable to resolve network specification ('nowhere9", true},
  };
  int n = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    const std::string mark = std::to_string(++n);
    const std::string text = kForged + mark + "\x01\xC3\xA9\x7F";
    const std::string escaped = each.logLine + kForgedEscaped + mark + "\\x01\\xC3\\xA9\\x7F";
    RawSession session;
    ASSERT_TRUE(each.init ? session.handshake(port_) : session.open(port_));
    ASSERT_TRUE(session.sendBytes(each.bytes(session, text)));
    EXPECT_TRUE(logHas(escaped));
    if (!each.init) {
      EXPECT_TRUE(stillServed(session));
    }
  }
  std::istringstream log(vexa::test::readFile(daemon_.path("qvd.log")));
  for (std::string line; std::getline(log, line);) {
    EXPECT_NE(line.rfind("2030-01-01", 0), 0u) << line;
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) {
      return c == '\t' || (c >= 0x20 && c <= 0x7E);
    })) << line;
  }
  EXPECT_TRUE(othersStillReceive());
}

std::vector<std::string> fieldNames(vexaMsg message) {
  std::vector<std::string> names;
  uint32_t n = 0;
  vexaMsg_GetNumFields(message, &n);
  for (uint32_t i = 0; i < n; ++i) {
    vexaMsgField field;
    if (vexaMsg_GetFieldByIndex(message, &field, i) == VEXA_SUCCESS)
      names.push_back(field.name != nullptr ? field.name : "");
  }
  return names;
}

TEST_F(SessionInput, TheSecondInitIsAnsweredWithQvdConnected) {
  start();
  RawSession session;
  ASSERT_TRUE(session.open(port_));
  vexaMsg connected = session.connected();
  EXPECT_EQ(sendSubject(connected), "_QV.INFO.SYSTEM.QVD.CONNECTED");
  EXPECT_EQ(fieldNames(connected), (std::vector<std::string>{"sub", "mtype", "data"}));
  EXPECT_EQ(textField(connected, "mtype"), "D");  // no kind set: the envelope's default
  vexaMsg data = nullptr;
  ASSERT_EQ(vexaMsg_GetMsgEx(connected, "data", &data, 0), VEXA_SUCCESS);
  EXPECT_EQ(fieldNames(data), (std::vector<std::string>{"ADV_CLASS", "ADV_SOURCE", "ADV_NAME"}));
  EXPECT_EQ(textField(data, "ADV_CLASS"), "INFO");
  EXPECT_EQ(textField(data, "ADV_SOURCE"), "SYSTEM");
  EXPECT_EQ(textField(data, "ADV_NAME"), "QVD.CONNECTED");
}

std::string dotted(uint32_t hostOrder) {
  return std::to_string(hostOrder >> 24) + "." + std::to_string(hostOrder >> 16 & 0xFF) + "." +
         std::to_string(hostOrder >> 8 & 0xFF) + "." + std::to_string(hostOrder & 0xFF);
}

// A session whose name was made for another host (203.0.113.77, an address
// no host has) is told with CLIENT.IP_MISMATCH, and the log line names
// both addresses in dotted form.
TEST_F(SessionInput, ASessionNamedForAnotherHostIsToldOfTheMismatch) {
  start();
  RawSession session;
  session.declareName("CB00714D.5F3A");
  ASSERT_TRUE(session.open(port_));
  vexaMsg advisory = nullptr;
  for (vexaMsg got = session.readMessage(); got != nullptr; got = session.readMessage()) {
    if (sendSubject(got) == "_QV.ERROR.SYSTEM.CLIENT.IP_MISMATCH") {
      advisory = got;
      break;
    }
  }
  ASSERT_NE(advisory, nullptr);
  EXPECT_EQ(textField(advisory, "mtype"), "A");
  vexaMsg data = nullptr;
  ASSERT_EQ(vexaMsg_GetMsgEx(advisory, "data", &data, 0), VEXA_SUCCESS);
  EXPECT_EQ(fieldNames(data),
            (std::vector<std::string>{"ADV_CLASS", "ADV_SOURCE", "ADV_NAME", "tport"}));
  EXPECT_EQ(textField(data, "ADV_CLASS"), "ERROR");
  EXPECT_EQ(textField(data, "ADV_NAME"), "CLIENT.IP_MISMATCH");
  EXPECT_EQ(textField(data, "tport"), "CB00714D.5F3A");
  EXPECT_TRUE(logHas("a client has connected to this daemon at " +
                     dotted(session.serviceAddress()) +
                     ", having previously been connected to a daemon at 203.0.113.77. "))
      << vexa::test::readFile(daemon_.path("qvd.log"));
  EXPECT_TRUE(stillServed(session));
}

// Only a name of the shape the library makes (address, an optional "P" or
// "U" element, identifier) owns inboxes, and no such name is made of the
// first elements of another. A session that declares a name with a
// wildcard, or one that is only the first elements of other sessions'
// names, cannot listen to their inboxes through a pattern that begins
// with its name, and gets none of their point-to-point messages.
TEST_F(SessionInput, ANameNotShapedAsASessionNameOwnsNoInbox) {
  start();
  RawSession owner, direct, sender;
  ASSERT_TRUE(owner.open(port_));
  const std::string host = owner.sessionName().substr(0, 8);
  const std::string gob = owner.sessionName().substr(9);
  // A session named as one with a direct channel on port 0x1234.
  direct.declareName(host + ".P1234." + gob + "1");
  ASSERT_TRUE(direct.open(port_));
  ASSERT_TRUE(sender.open(port_));
  const struct {
    std::string name, pattern;
    RawSession* owner;
  } cases[] = {
      {"*", "_INBOX.*.>", &owner},
      {host + ".*", "_INBOX." + host + ".*.>", &owner},
      {"*.*", "_INBOX.*.*.>", &owner},
      {"*", "_INBOX.*." + gob + ".>", &owner},
      {host, "_INBOX." + host + ".>", &owner},
      {host, "_INBOX." + host + ".>", &direct},
      {host + ".P1234", "_INBOX." + host + ".P1234.>", &direct},
      {host + ".P1234", "_INBOX." + host + ".P1234.*.>", &direct},
  };
  int n = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name + " listening to " + each.pattern);
    RawSession prying;
    prying.declareName(each.name);
    ASSERT_TRUE(prying.open(port_));
    const std::string refused =
        "unable to listen to the inbox of another session [" + each.pattern + "].";
    const size_t before = logCount(refused);
    ASSERT_TRUE(prying.sendMessage(prying.envelope("L", each.pattern.c_str())));
    EXPECT_TRUE(logHas(refused, before));
    // The owner gets a message on its inbox; by then delivery to every
    // session that matched is queued, ahead of the pryer's own echo.
    const std::string inbox = "_INBOX." + each.owner->sessionName() + "." + std::to_string(++n);
    ASSERT_TRUE(each.owner->sendMessage(each.owner->envelope("L", inbox.c_str())));
    ASSERT_TRUE(stillServed(*each.owner));
    ASSERT_TRUE(sender.sendMessage(sender.envelope("D", inbox.c_str())));
    bool ownerGot = false;
    while (!ownerGot) {
      vexaMsg got = each.owner->readMessage();
      if (got == nullptr) break;
      ownerGot = sendSubject(got) == inbox;
    }
    ASSERT_TRUE(ownerGot);
    const std::string echo = "raw.echo.pryer." + std::to_string(n);
    ASSERT_TRUE(prying.sendMessage(prying.envelope("L", echo.c_str())));
    ASSERT_TRUE(prying.sendMessage(prying.envelope("D", echo.c_str())));
    std::vector<std::string> seen;
    for (vexaMsg got = prying.readMessage(); got != nullptr; got = prying.readMessage()) {
      seen.push_back(sendSubject(got));
      if (seen.back() == echo) break;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), echo);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), inbox), 0) << "the pryer got the owner's inbox";
  }
  EXPECT_TRUE(othersStillReceive());
}

// The inboxes of other parties that the library announces for its
// transport (replies routed to it) are the session's to listen to, in
// this build also with wildcards: a router attached to the daemon listens
// to every routed reply.
TEST_F(SessionInput, TheForeignInboxFormsOfTheLibraryMayBeListenedTo) {
  start();
  RawSession router;
  ASSERT_TRUE(router.open(port_));
  const std::string host = router.sessionName().substr(0, 8);
  const std::string subjects[] = {"_INBOX." + host + ".DAEMON",
                                  "_INBOX." + host + ".ROUTED.7",
                                  "_INBOX." + host + ".BROUTED.7",
                                  "_INBOX." + host + ".U1234.ROUTED.7",
                                  "_INBOX.*.ROUTED.>",
                                  "_INBOX.*.*.ROUTED.>",
                                  "_INBOX." + host + ".DAEMON.*.SM.*"};
  for (const std::string& subject : subjects)
    ASSERT_TRUE(router.sendMessage(router.envelope("L", subject.c_str())));
  ASSERT_TRUE(stillServed(router));
  EXPECT_EQ(logCount("unable to listen to the inbox of another session"), 0u);
}

// The plain daemon checks nobody: a session listens to the routed-inbox
// forms with wildcards, as a router attached to it does, and gets what is
// sent to them.
TEST_F(SessionInput, TheRoutedInboxFormsPassWithWildcards) {
  start();
  RawSession router, sender;
  ASSERT_TRUE(router.open(port_));
  ASSERT_TRUE(sender.open(port_));
  const std::string host = router.sessionName().substr(0, 8);
  for (const char* pattern : {"_INBOX.*.ROUTED.>", "_INBOX.*.*.ROUTED.>"})
    ASSERT_TRUE(router.sendMessage(router.envelope("L", pattern)));
  ASSERT_TRUE(stillServed(router));
  for (const std::string& inbox :
       {"_INBOX." + host + ".ROUTED.1", "_INBOX." + host + ".P1F40.ROUTED.2"}) {
    SCOPED_TRACE(inbox);
    ASSERT_TRUE(sender.sendMessage(sender.envelope("D", inbox.c_str())));
    bool got = false;
    for (vexaMsg message = router.readMessage(); message != nullptr && !got;
         message = got ? nullptr : router.readMessage())
      got = sendSubject(message) == inbox;
    EXPECT_TRUE(got);
  }
  EXPECT_EQ(logCount("unable to listen to the inbox of another session"), 0u);
}

// A session that stops reading while the daemon's backlog for it passes
// "-max-consumer-buffer" gets CLIENT.SLOWCONSUMER with the size limit.
TEST_F(SessionInput, AConsumerThatFallsBehindTheSizeLimitIsToldItIsSlow) {
  start({"-max-consumer-buffer", "65536"});
  RawSession slow;
  ASSERT_TRUE(slow.open(port_, true, 4096));
  ASSERT_TRUE(slow.sendMessage(slow.envelope("L", "flood")));
  ASSERT_TRUE(stillServed(slow));
  for (int i = 0; i < 8000; ++i) publish(publisher_, "flood", 4096);
  EXPECT_TRUE(othersStillReceive());
  vexaMsg advisory = nullptr;
  for (vexaMsg got = slow.readMessage(); got != nullptr; got = slow.readMessage()) {
    if (sendSubject(got) == "_QV.ERROR.SYSTEM.CLIENT.SLOWCONSUMER") {
      advisory = got;
      break;
    }
  }
  ASSERT_NE(advisory, nullptr);
  vexaMsg data = nullptr;
  ASSERT_EQ(vexaMsg_GetMsgEx(advisory, "data", &data, 0), VEXA_SUCCESS);
  EXPECT_EQ(fieldNames(data),
            (std::vector<std::string>{"ADV_CLASS", "ADV_SOURCE", "ADV_NAME", "waiting", "dropped",
                                      "bytes_dropped", "reason"}));
  EXPECT_EQ(textField(data, "ADV_NAME"), "CLIENT.SLOWCONSUMER");
  EXPECT_EQ(textField(data, "reason"), "size limit");
  uint32_t dropped = 0, bytes = 0;
  EXPECT_EQ(vexaMsg_GetU32Ex(data, "dropped", &dropped, 0), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_GetU32Ex(data, "bytes_dropped", &bytes, 0), VEXA_SUCCESS);
  EXPECT_GT(dropped, 0u);
  // Mostly flood frames of a little more than 4096 bytes each; the small
  // advisories of earlier ticks, queued behind the flood, can be among them.
  EXPECT_GT(bytes, dropped * 4096u / 2);
  EXPECT_LE(bytes, dropped * (4096u + 512u));
}

// A session that stops reading never makes the daemon hold much more than
// "-max-consumer-buffer" for it, however fast a publisher floods it: the
// oldest of the backlog goes as data is queued. The advisory that tells
// the session counts as waiting no more than fit in the limit and the two
// batches beside it (the one being written and the one just queued), and
// the daemon's resident size grows by little more than the limit.
TEST_F(SessionInput, AStoppedConsumerNeverMakesTheDaemonHoldMuchMoreThanTheSizeLimit) {
  constexpr uint32_t kLimit = 1 << 20;
  constexpr size_t kPayload = 4096;
  constexpr int kChunks = 64;                     // of about 1 MiB each
  constexpr uint32_t kBatch = 160 * 1024;         // the most one read of the daemon takes in
  constexpr uint64_t kSlack = uint64_t{8} << 20;  // pool blocks, thread caches, allocator
  start({"-max-consumer-buffer", std::to_string(kLimit)});
  RawSession slow, flood;
  ASSERT_TRUE(slow.open(port_, true, 4096));
  ASSERT_TRUE(flood.open(port_));
  ASSERT_TRUE(slow.sendMessage(slow.envelope("L", "flood")));
  ASSERT_TRUE(stillServed(slow));
  ASSERT_TRUE(stillServed(flood));

  vexaMsg data = flood.make();
  const Bytes payload(kPayload, 0x42);
  vexaMsg_AddOpaqueEx(data, "payload", payload.data(), static_cast<uint32_t>(kPayload), 0);
  const Bytes frame = RawSession::bytesOf(flood.envelope("D", "flood", data));
  ASSERT_GT(frame.size(), kPayload);
  Bytes chunk;
  while (chunk.size() + frame.size() <= (size_t{1} << 20))
    chunk.insert(chunk.end(), frame.begin(), frame.end());
  const pid_t pid = daemon_.pid();
  const uint64_t idle = statusBytes(pid, "VmRSS:");
  const bool peakFromIdle = resetResidentPeak(pid);
  for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(flood.sendBytes(chunk)) << i;
  ASSERT_TRUE(stillServed(flood)) << "the daemon took in the whole flood";
  const uint64_t peak = statusBytes(pid, "VmHWM:");

  vexaMsg advisory = nullptr;
  for (vexaMsg got = slow.readMessage(); got != nullptr; got = slow.readMessage()) {
    if (sendSubject(got) == "_QV.ERROR.SYSTEM.CLIENT.SLOWCONSUMER") {
      advisory = got;
      break;
    }
  }
  ASSERT_NE(advisory, nullptr);
  vexaMsg fields = nullptr;
  ASSERT_EQ(vexaMsg_GetMsgEx(advisory, "data", &fields, 0), VEXA_SUCCESS);
  EXPECT_EQ(textField(fields, "reason"), "size limit");
  uint32_t waiting = 0;
  ASSERT_EQ(vexaMsg_GetU32Ex(fields, "waiting", &waiting, 0), VEXA_SUCCESS);
  EXPECT_GT(waiting, 0u);
  EXPECT_LE(waiting, (kLimit + 2 * kBatch) / frame.size() + 1);
  if (kSanitized || !peakFromIdle || idle == 0) return;  // a sanitizer's memory is its own
  EXPECT_LE(peak, idle + kLimit + kSlack) << "idle " << idle << " bytes";
}

// The daemon's address space held to a little more than it uses: the
// sessions that each hold a read buffer for a frame still arriving soon
// need a new block of read buffers, which cannot be had. The daemon logs
// "DrainQueue: out of memory." followed by its pool and traffic
// statistics, closes those sessions, and serves on once memory is back.
TEST_F(SessionInput, AReadBufferThatCannotBeHadLogsThePoolStatistics) {
  if (kSanitized)
    GTEST_SKIP() << "a sanitizer's own mappings leave no address-space limit to hold the daemon to";
  // One allocator arena, which grows through the system break, and large
  // blocks in mappings of their own: every block the daemon asks for
  // counts against the limit, none comes from room reserved before it.
  start({}, {"MALLOC_ARENA_MAX=1", "MALLOC_MMAP_THRESHOLD_=131072"});
  constexpr int kSessions = 120;  // their read buffers need 15 MiB
  constexpr rlim_t kRoom = 2 * 1024 * 1024;
  std::vector<std::unique_ptr<RawSession>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(std::make_unique<RawSession>());
    ASSERT_TRUE(sessions.back()->open(port_)) << i;
  }
  ASSERT_TRUE(stillServed(*sessions.back()));

  // The first bytes of a frame of 100 bytes on every session, under the
  // limit.
  const pid_t pid = daemon_.pid();
  struct Limit {
    pid_t pid;
    rlimit before{};
    bool lower(rlim_t to) {
      if (prlimit(pid, RLIMIT_AS, nullptr, &before) != 0) return false;
      rlimit lowered = before;
      lowered.rlim_cur = to;
      return prlimit(pid, RLIMIT_AS, &lowered, nullptr) == 0;
    }
    ~Limit() { prlimit(pid, RLIMIT_AS, &before, nullptr); }
  };
  bool ranOut = false;
  {
    Limit limit{pid};
    const uint64_t used = addressSpaceOf(pid);
    ASSERT_GT(used, 0u);
    ASSERT_TRUE(limit.lower(used + kRoom));
    const Bytes part = {0, 0, 0, 100, 0x99, 0x55, 0xEE, 0xAA, 1, 2, 3, 4};
    for (auto& session : sessions) ASSERT_TRUE(session->sendBytes(part));
    ranOut = logHas("DrainQueue: out of memory.");
  }
  ASSERT_TRUE(ranOut);
  // The statistics follow the line in writes of their own: the last of
  // them, "To clients:", ends what is read.
  std::string log;
  size_t line = std::string::npos, memory = std::string::npos;
  const bool written = vexa::test::eventually([&] {
    log = vexa::test::readFile(daemon_.path("qvd.log"));
    line = log.find("DrainQueue: out of memory.");
    memory = line == std::string::npos ? line : log.find("Memory:", line);
    return memory != std::string::npos && log.find("To clients:", memory) != std::string::npos;
  });
  ASSERT_TRUE(written) << (line == std::string::npos ? log : log.substr(line));
  for (const char* pool : {"Msg pool:", "Accumulator pool:", "IPQ pools:", "To clients:"})
    EXPECT_NE(log.find(pool, memory), std::string::npos) << pool;

  sessions.clear();
  RawSession after;
  ASSERT_TRUE(after.open(port_));
  EXPECT_TRUE(stillServed(after));
  EXPECT_TRUE(othersStillReceive());
}

}  // namespace
