// Secure client sessions end to end: one qvsd process, its store prepared
// by the store writer, serves applications of this process that connect
// over TLS client links ("ssl:127.0.0.1:PORT", the test kit's client side
// of socket filter type 3). The daemon admits them by password or by a
// stored certificate and refuses the others with 27, grants the
// network/service pair from the store's pairs and default, drops what
// they may not publish, refuses what they may not subscribe to, and keeps
// each application to its own inboxes, also across reconnections and
// against a second application that declares the same session name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ssl_binding.h"
#include "support/daemon_process.h"
#include "support/raw_session.h"
#include "support/test_certificates.h"
#include "support/tls_client.h"
#include "tls_roles.h"
#include "vexa_internal.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::eventually;
using vexa::test::kPatience;
using vexa::test::TlsClientSettings;
using Mode = TlsClientSettings::Mode;

constexpr vexaQueue kIoQueue = 5;

// The application side of a raw session over a TLS client link. The kit
// runs the TLS handshake only (mode kNothing); the link then sends the
// credential block it was given, as the library would.
class TlsRawClient {
 public:
  TlsRawClient() = default;
  ~TlsRawClient() { closeSocket(); }
  TlsRawClient(const TlsRawClient&) = delete;
  TlsRawClient& operator=(const TlsRawClient&) = delete;

  void useCredentials(const std::string& user, const std::string& password) {
    useBlock(vexa::test::tlsCredentialBlock(user, password));
  }
  // The bytes sent in place of a credential block, whatever they hold.
  void useBlock(const std::string& block) { block_.assign(block.begin(), block.end()); }
  // Sends nothing more: the daemon reads the end of the stream.
  void endWriting() {
    if (socket_ != nullptr) shutdown(__vexaTcpSocket_GetSocket(socket_), SHUT_WR);
  }
  bool connectTo(uint16_t port, int /*receiveBuffer*/ = 0) {
    closeSocket();
    if (_vexaTcpSocket_CreateClient(&socket_, vexa::tls::kTlsRoleClientLinks, kIoQueue, 0) !=
        VEXA_TCP_OK)
      return false;
    TcpSocketResult connected =
        _vexaTcpSocket_Connect(socket_, htonl(INADDR_LOOPBACK), htons(port));
    if (connected == VEXA_TCP_PENDING)
      connected =
          _vexaTcpSocket_WaitForConnectionComplete(socket_, kPatience.count()) == VEXA_SUCCESS
              ? VEXA_TCP_OK
              : VEXA_TCP_FAILED;
    if (connected != VEXA_TCP_OK) return false;
    _vexaTcpSocket_SetTimeLimit(socket_, static_cast<double>(kPatience.count()));
    return sendBytes(block_);
  }
  bool sendBytes(const std::vector<unsigned char>& bytes) {
    if (socket_ == nullptr) return false;
    _vexaTcpSocket_SetBlockingMode(socket_, VEXA_TCP_BLOCKING_WHOLE);
    int32_t sent = 0;
    const auto size = static_cast<uint32_t>(bytes.size());
    return _vexaTcpSocket_Send(socket_, bytes.data(), size, &sent) == VEXA_TCP_OK &&
           sent == static_cast<int32_t>(size);
  }
  // Exactly n bytes, or fewer when the peer closed or the wait ran out.
  std::vector<unsigned char> readBytes(size_t n) {
    std::vector<unsigned char> got;
    if (socket_ == nullptr) return got;
    _vexaTcpSocket_SetBlockingMode(socket_, VEXA_TCP_BLOCKING);
    while (got.size() < n) {
      unsigned char buffer[256];
      int32_t count = 0;
      const auto wanted = static_cast<uint32_t>(std::min(sizeof buffer, n - got.size()));
      if (_vexaTcpSocket_Recv(socket_, buffer, wanted, &count) != VEXA_TCP_OK || count <= 0) break;
      got.insert(got.end(), buffer, buffer + count);
    }
    return got;
  }
  void closeSocket() {
    if (socket_ != nullptr) _vexaTcpSocket_Destroy(socket_);
    socket_ = nullptr;
  }

 private:
  vexaTcpSocket* socket_ = nullptr;
  std::vector<unsigned char> block_;
};

using TlsRawSession = vexa::test::BasicRawSession<TlsRawClient>;

// Messages a listener received, by subject; a responder answers each
// request through the requester's inbox.
struct Received {
  std::mutex lock;
  std::vector<std::string> subjects;
  vexaTransport responder = 0;
  size_t count() {
    std::lock_guard hold(lock);
    return subjects.size();
  }
};

void onMessage(vexaEvent, vexaMsg message, void* closure) {
  auto* received = static_cast<Received*>(closure);
  const char* subject = nullptr;
  vexaMsg_GetSendSubject(message, &subject);
  if (received->responder != 0) {
    vexaMsg reply = nullptr;
    vexaMsg_Create(&reply);
    vexaMsg_AddStringEx(reply, "answer", "yes", 0);
    vexaTransport_SendReply(received->responder, reply, message);
    vexaMsg_Destroy(reply);
  }
  std::lock_guard hold(received->lock);
  received->subjects.push_back(subject != nullptr ? subject : "");
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The session name of a transport: its inboxes less "_INBOX." and the
// counter.
std::string sessionNameOf(vexaTransport transport) {
  char inbox[VEXA_SUBJECT_BUFFER_SIZE] = "";
  if (vexaTransport_CreateInbox(transport, inbox, sizeof inbox) != VEXA_SUCCESS) return "";
  std::string text = inbox;
  text = text.substr(0, text.rfind('.'));
  return text.substr(text.find('.') + 1);
}

std::string notPermittedListen(const std::string& subject) {
  return "Security: cannot subscribe message with not permitted subject [" + subject + "].";
}
std::string anotherSessionsInbox(const std::string& subject) {
  return "unable to listen to the inbox of another session [" + subject + "].";
}
std::string authenticated(const std::string& user, bool accepted) {
  return "User [" + user + "] Cert [NULL] authentication=" + (accepted ? "succeeded" : "failed");
}

// A qvsd process on a free loopback port with its store file and logs.
struct SecureDaemon {
  DaemonProcess process{VEXA_QVSD_PATH};
  uint16_t port = 0;
  std::string store, log;
  int run = 0;

  // Writes the store (the descriptions of the store writer) and starts.
  bool prepare(const std::vector<std::string>& records) {
    store = process.path("qvsd.store");
    std::string command = std::string(VEXA_STORE_WRITER_PATH) + " '" + store + "'";
    for (const std::string& record : records) command += " '" + record + "'";
    if (std::system(command.c_str()) != 0) return false;
    port = vexa::test::freePort();
    return start();
  }
  bool start() {
    log = process.path("qvsd-" + std::to_string(++run) + ".log");
    process.start({"-store", store, "-listen", std::to_string(port), "-foreground", "-no-multicast",
                   "-no-http", "-logfile", log});
    return process.waitListening(port);
  }
  std::string logText() const { return vexa::test::readFile(log); }
  bool waitForLog(const std::string& line, size_t times = 1) const {
    return eventually([&] { return occurrences(logText(), line) >= times; });
  }
  std::string spec() const { return "ssl:127.0.0.1:" + std::to_string(port); }
};

// A TCP relay between applications and a daemon. cut() closes the
// applications' side of every link relayed so far and keeps the daemon's
// side open and silent: a link whose loss the daemon has not seen yet.
// Links accepted later are relayed as before. A link accepted while the
// daemon does not listen waits, its bytes unread, until the daemon
// listens again: an application that reconnects to a restarted daemon
// through the relay reaches it at its first attempt.
class LinkRelay {
 public:
  explicit LinkRelay(uint16_t target) : target_(target) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LinkRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const Pair& pair : pairs_) {
      if (pair.application >= 0) close(pair.application);
      close(pair.daemon);
    }
    for (int daemon : kept_) close(daemon);
    for (int application : waiting_) close(application);
    if (listener_ >= 0) close(listener_);
  }
  uint16_t port() const { return port_; }
  void cut() {
    cutAsked_ = true;
    eventually([&] { return !cutAsked_.load(); });
  }
  // The daemon's side of the links cut so far that the daemon has not
  // closed.
  int keptOpen() {
    std::lock_guard hold(lock_);
    int open = 0;
    for (int daemon : kept_) {
      char byte;
      const ssize_t got = recv(daemon, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++open;
    }
    return open;
  }

 private:
  struct Pair {
    int application, daemon;
    bool ended = false;
  };
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }
  void accept_() {
    const int application = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (application >= 0) waiting_.push_back(application);
  }
  // Pairs each waiting application with a new link to the daemon, once
  // the daemon accepts one.
  void connectWaiting() {
    while (!waiting_.empty()) {
      const int daemon = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = loopback(target_);
      if (daemon < 0) return;
      if (connect(daemon, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(daemon);
        return;
      }
      pairs_.push_back({waiting_.front(), daemon});
      waiting_.erase(waiting_.begin());
    }
  }
  // Moves what one side has to the other; false when the side closed.
  static bool pass(int from, int to) {
    char buffer[16384];
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got <= 0) return false;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t wrote = write(to, buffer + sent, static_cast<size_t>(got - sent));
      if (wrote <= 0) return false;
      sent += wrote;
    }
    return true;
  }
  void cutNow() {
    std::lock_guard hold(lock_);
    for (const Pair& pair : pairs_) {
      close(pair.application);
      kept_.push_back(pair.daemon);
    }
    pairs_.clear();
  }
  void run() {
    while (!stop_) {
      if (cutAsked_) {
        cutNow();
        cutAsked_ = false;
      }
      connectWaiting();
      std::vector<pollfd> watched{{listener_, POLLIN, 0}};
      // An ended pair is watched no more (its sockets stay until the end).
      for (const Pair& pair : pairs_) {
        watched.push_back({pair.ended ? -1 : pair.application, POLLIN, 0});
        watched.push_back({pair.ended ? -1 : pair.daemon, POLLIN, 0});
      }
      if (poll(watched.data(), watched.size(), 50) <= 0) continue;
      if (watched[0].revents & POLLIN) accept_();
      for (size_t i = 0; i + 1 < watched.size() && i / 2 < pairs_.size(); i += 2) {
        Pair& pair = pairs_[i / 2];
        const bool fromApplication = watched[i + 1].revents & (POLLIN | POLLHUP);
        const bool fromDaemon = watched[i + 2].revents & (POLLIN | POLLHUP);
        if ((fromApplication && !pass(pair.application, pair.daemon)) ||
            (fromDaemon && !pass(pair.daemon, pair.application))) {
          shutdown(pair.application, SHUT_RDWR);
          shutdown(pair.daemon, SHUT_RDWR);
          pair.ended = true;
        }
      }
    }
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cutAsked_{false};
  std::mutex lock_;           // kept_, against keptOpen
  std::vector<Pair> pairs_;   // the relay thread's
  std::vector<int> waiting_;  // the relay thread's: applications without a daemon side
  std::vector<int> kept_;
};

// The store of the program's daemon: anne and bob with passwords, carol
// with certificates only (one of them expired); pairs on 127.0.0.1 and the
// default pair on a multicast network; open.> for both lists, shut.> only
// publishable, wide.> and the routed-inbox form only subscribable; the
// kit's slot 0 prepared.
std::vector<std::string> storeRecords(const vexa::test::TestCertificates& made) {
  return {vexa::test::preparedSlotZero(),
          "user:anne=pw-anne",
          "user:bob=pw-bob",
          "user:carol",
          "certificate:carol=" + made.selfClientPem.path,
          "certificate:carol=" + made.expiredCertificate.path,
          "pairs:127.0.0.1/7501,127.0.0.1/,/7502",
          "default:;239.1.2.3/7500",
          "subjects:open.>,shut.>/open.>,wide.>,_INBOX.*.ROUTED.>"};
}

TlsClientSettings withPassword(const std::string& user, const std::string& password) {
  TlsClientSettings settings;
  settings.mode = Mode::kCredentials;
  settings.user = user;
  settings.password = password;
  settings.verifyPeer = false;
  return settings;
}
TlsClientSettings withCertificate(const std::string& pem) {
  TlsClientSettings settings;
  settings.mode = Mode::kCertificate;
  settings.certificate = pem;
  settings.verifyPeer = false;
  return settings;
}
TlsClientSettings handshakeOnly() {
  TlsClientSettings settings;
  settings.verifyPeer = false;
  return settings;
}

class QvsdSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vexa::ssl::loadSslLibraries(nullptr);
    const auto& made = vexa::test::testCertificates();
    ASSERT_TRUE(made.ok) << made.error;
    daemon_ = new SecureDaemon;
    ASSERT_TRUE(daemon_->prepare(storeRecords(made))) << daemon_->process.standardError();
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    dispatching_ = true;
    dispatcher_ = new std::thread([] {
      while (dispatching_) vexaQueue_TimedDispatch(queue_, 0.05);
    });
  }
  static void TearDownTestSuite() {
    dispatching_ = false;
    if (dispatcher_ != nullptr) dispatcher_->join();
    delete dispatcher_;
    vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    vexa_Close();
    if (daemon_ != nullptr) {
      EXPECT_EQ(daemon_->process.stop(), 0);
    }
    delete daemon_;
  }
  void TearDown() override {
    for (vexaEvent event : events_) vexaEvent_DestroyEx(event, nullptr);
    for (vexaTransport transport : transports_) vexaTransport_Destroy(transport);
    for (Received* received : received_) delete received;
  }

  // A transport of the user with a password; 0 when it is refused.
  vexaTransport application(const std::string& user, const std::string& password) {
    return application(user, password, daemon_->spec());
  }
  // The same of the daemon specification ("ssl:127.0.0.1:PORT").
  vexaTransport application(const std::string& user, const std::string& password,
                            const std::string& spec) {
    EXPECT_EQ(vexa::test::tlsClientConfigure(withPassword(user, password)), 0);
    vexaTransport made = 0;
    EXPECT_EQ(vexaTransport_Create(&made, "", "", spec.c_str()), VEXA_SUCCESS);
    if (made != 0) transports_.push_back(made);
    return made;
  }
  Received* listen(vexaTransport on, const std::string& subject, vexaTransport responder = 0) {
    auto* received = new Received;
    received->responder = responder;
    received_.push_back(received);
    vexaEvent event = 0;
    EXPECT_EQ(vexaEvent_CreateListener(&event, queue_, onMessage, on, subject.c_str(), received),
              VEXA_SUCCESS);
    events_.push_back(event);
    return received;
  }
  static void send(vexaTransport from, const std::string& subject) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_SetSendSubject(message, subject.c_str());
    vexaTransport_Send(from, message);
    vexaMsg_Destroy(message);
  }
  // Until the listener on `subject` of `to` is known to the daemon: the
  // probe sent from `from` arrives.
  static bool reaches(vexaTransport from, const std::string& subject, Received* at) {
    const size_t before = at->count();
    return eventually([&] {
      send(from, subject);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return at->count() > before;
    });
  }
  // A request from `requester` answered through its inbox within the
  // wait; the responder listens on the subject with answering on.
  static bool answered(vexaTransport requester, const std::string& subject, double wait) {
    vexaMsg request = nullptr;
    vexaMsg_Create(&request);
    vexaMsg_SetSendSubject(request, subject.c_str());
    vexaMsg reply = nullptr;
    vexaStatus status = vexaTransport_SendRequest(requester, request, &reply, wait);
    vexaMsg_Destroy(request);
    if (reply != nullptr) vexaMsg_Destroy(reply);
    return status == VEXA_SUCCESS && reply != nullptr;
  }
  // Until a request is answered. A request sent before the daemon knows
  // the responder's listener is lost, so each waits a short while only.
  static bool answeredSoon(vexaTransport requester, const std::string& subject) {
    return eventually([&] { return answered(requester, subject, 0.25); });
  }
  // The session's last listen was handled without a refusal: a later
  // listen of the same session that is refused has been logged, and no
  // refusal names the subject.
  template <typename Session>
  bool passed(Session& session, const std::string& subject) {
    const std::string marker = "_INBOX.marker" + std::to_string(++markers_);
    if (!session.sendMessage(session.envelope("L", marker.c_str())) ||
        !daemon_->waitForLog(anotherSessionsInbox(marker)))
      return false;
    const std::string log = daemon_->logText();
    return occurrences(log, anotherSessionsInbox(subject)) == 0 &&
           occurrences(log, notPermittedListen(subject)) == 0;
  }

  static SecureDaemon* daemon_;
  static vexaQueue queue_;
  static std::atomic<bool> dispatching_;
  static std::thread* dispatcher_;
  static int markers_;
  std::vector<vexaTransport> transports_;
  std::vector<vexaEvent> events_;
  std::vector<Received*> received_;
};

SecureDaemon* QvsdSessions::daemon_ = nullptr;
vexaQueue QvsdSessions::queue_ = 0;
std::atomic<bool> QvsdSessions::dispatching_{false};
std::thread* QvsdSessions::dispatcher_ = nullptr;
int QvsdSessions::markers_ = 0;

struct AdmissionCase {
  const char* name;
  TlsClientSettings settings;
  // What the transport's creation returns; for raw bytes the error of
  // QVD.INITREFUSED, or 21 where the link ends in the TLS handshake.
  vexaStatus expected;
  // What the daemon logs: the authentication line, or the TLS library's
  // error where the handshake ends (none to wait for when empty).
  std::string logged;
  // Bytes that a raw session sends in place of the credential block.
  std::optional<std::string> block = std::nullopt;
};

std::string byteText(std::initializer_list<int> values) {
  std::string made;
  for (int value : values) made += static_cast<char>(value);
  return made;
}

// Runs a case whose credential bytes are raw: the reply to the first init,
// or a link that the daemon closes before its greeting.
void admitRaw(const AdmissionCase& each, uint16_t port) {
  ASSERT_EQ(vexa::test::tlsClientConfigure(handshakeOnly()), 0);
  TlsRawSession raw;
  raw.socket().useBlock(*each.block);
  if (each.expected == VEXA_NOT_CONNECTED_TO_DAEMON) {
    ASSERT_TRUE(raw.socket().connectTo(port));
    raw.socket().endWriting();
    EXPECT_TRUE(raw.socket().readBytes(12).empty()) << "no link greeting";
    return;
  }
  ASSERT_TRUE(raw.handshake(port));
  ASSERT_TRUE(raw.sendMessage(raw.init(false)));
  vexaMsg reply = raw.readMessage();
  ASSERT_NE(reply, nullptr);
  vexaMsg data = nullptr;
  int32_t error = 0;
  if (vexaMsg_GetMsgEx(reply, "data", &data, 0) == VEXA_SUCCESS)
    vexaMsg_GetI32Ex(data, "error", &error, 0);
  EXPECT_EQ(vexa::test::sendSubject(reply), "QVD.INITREFUSED");
  EXPECT_EQ(error, static_cast<int32_t>(each.expected));
  EXPECT_TRUE(raw.socket().readBytes(1).empty()) << "the daemon closes the link";
}

// Every refusal leaves the daemon to its other sessions: an application
// admitted before the table still receives what one admitted after it
// publishes.
TEST_F(QvsdSessions, AdmitsByPasswordOrStoredCertificateAndRefusesOthersWith27) {
  const auto& made = vexa::test::testCertificates();
  const std::string anyLine = "] Cert [NULL] authentication=";
  const size_t linesBefore = occurrences(daemon_->logText(), anyLine);
  vexaTransport before = application("bob", "pw-bob");
  ASSERT_NE(before, 0u);
  Received* served = listen(before, "open.admission");
  const std::string garbage = byteText({1, 0xFF, 'g', 'a', 'r', 'b', 0x7F, 0, 0xFE, 0});
  std::string largest(1, static_cast<char>(254));
  for (int i = 0; i < 254; ++i) largest += static_cast<char>(1 + (i * 37) % 255);
  const AdmissionCase cases[] = {
      {"password", withPassword("anne", "pw-anne"), VEXA_SUCCESS, authenticated("anne", true)},
      {"stored certificate", withCertificate(made.selfClientPem.text), VEXA_SUCCESS,
       authenticated("NULL", true)},
      {"wrong password", withPassword("anne", "pw-bob"), VEXA_NOT_PERMITTED,
       authenticated("anne", false)},
      {"unknown user", withPassword("dave", "pw-anne"), VEXA_NOT_PERMITTED,
       authenticated("dave", false)},
      {"unknown certificate", withCertificate(made.serverPem.text), VEXA_NOT_PERMITTED,
       authenticated("NULL", false)},
      {"no credentials", withPassword("", ""), VEXA_NOT_PERMITTED, authenticated("NULL", false)},
      // Stored for carol, but the handshake refuses a certificate out of
      // its validity before the store is asked.
      {"expired certificate", withCertificate(made.expiredPem.text), VEXA_NOT_CONNECTED_TO_DAEMON,
       "SSL routines::certificate verify failed"},
      {"empty user name with a password", handshakeOnly(), VEXA_NOT_PERMITTED,
       authenticated("NULL", false), std::string("\x09\0pw-anne\0", 10)},
      {"no terminating NULs", handshakeOnly(), VEXA_NOT_PERMITTED, authenticated("NULL", false),
       "\x0B"
       "annepw-anne"},
      {"garbage", handshakeOnly(), VEXA_NOT_PERMITTED, authenticated("\\x01\\xFFgarb\\x7F", false),
       static_cast<char>(garbage.size()) + garbage},
      {"the largest block, garbage without a NUL", handshakeOnly(), VEXA_NOT_PERMITTED,
       authenticated("NULL", false), largest},
      // The length announces more than follows: the daemon waits for the
      // rest until the stream ends.
      {"length beyond the bytes sent", handshakeOnly(), VEXA_NOT_CONNECTED_TO_DAEMON, "",
       "\xC8" + std::string("anne\0pw-anne\0", 13)},
  };
  size_t lines = 0;
  for (const AdmissionCase& each : cases) {
    SCOPED_TRACE(each.name);
    const size_t before = each.logged.empty() ? 0 : occurrences(daemon_->logText(), each.logged);
    if (each.block) {
      admitRaw(each, daemon_->port);
    } else {
      ASSERT_EQ(vexa::test::tlsClientConfigure(each.settings), 0);
      vexaTransport made = 0;
      EXPECT_EQ(vexaTransport_Create(&made, "", "", daemon_->spec().c_str()), each.expected);
      EXPECT_EQ(made != 0, each.expected == VEXA_SUCCESS);
      if (made != 0) transports_.push_back(made);
    }
    if (!each.logged.empty()) {
      EXPECT_TRUE(daemon_->waitForLog(each.logged, before + 1)) << daemon_->logText();
    }
    if (each.logged.find(anyLine) != std::string::npos) ++lines;
  }
  const size_t admitted = occurrences(daemon_->logText(), authenticated("anne", true));
  vexaTransport after = application("anne", "pw-anne");
  ASSERT_NE(after, 0u);
  EXPECT_TRUE(reaches(after, "open.admission", served));
  // The log is written in order: once the last admission's line is there,
  // every earlier one is, and no case without a line of its own left one.
  EXPECT_TRUE(daemon_->waitForLog(authenticated("anne", true), admitted + 1));
  EXPECT_EQ(occurrences(daemon_->logText(), anyLine), linesBefore + lines + 2)
      << daemon_->logText();
}

TEST_F(QvsdSessions, APlainTcpClientIsClosedInTheTlsHandshake) {
  vexa::test::RawClient plain;
  ASSERT_TRUE(plain.connectTo(daemon_->port));
  // What a plain client would answer to the link greeting, where the TLS
  // handshake expects its hello.
  ASSERT_TRUE(plain.sendBytes({0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1}));
  EXPECT_TRUE(plain.readBytes(12).empty()) << "no link greeting without TLS";
  EXPECT_TRUE(plain.closedByPeer());
  EXPECT_NE(application("anne", "pw-anne"), 0u) << "the daemon carries on";
}

struct PairCase {
  const char* network;
  const char* service;
  int32_t refusal;  // the error of QVD.INITREFUSED; 0 for QVD.INITRESP
};

// Default ";239.1.2.3"/"7500"; pairs 127.0.0.1/7501, 127.0.0.1 alone and
// 7502 alone. The sessions stay open, so the default service stays bound
// to the default network.
TEST_F(QvsdSessions, TheRequestedPairIsCompletedFromTheDefaultAndChecked) {
  const PairCase cases[] = {
      {"", "", 0},                                 // the default pair
      {"", "7502", 0},                             // a service allowed alone, the default network
      {"", "7503", VEXA_NOT_PERMITTED},            // nor with the default network
      {"127.0.0.1", "7501", 0},                    // a stored pair
      {"127.0.0.1", "7503", VEXA_NOT_PERMITTED},   // not stored
      {";239.1.2.3", "7500", 0},                   // the default pair, asked for
      {";239.1.2.3", "7501", VEXA_NOT_PERMITTED},  // the default network with another service
      {";239.4.5.6", "", VEXA_NOT_PERMITTED},      // neither alone nor with the default service
      // A network allowed alone is admitted with the default service, which
      // the daemon serves on the default network already: the bind refuses.
      {"127.0.0.1", "", VEXA_ARGUMENTS_CONFLICT},
  };
  ASSERT_EQ(vexa::test::tlsClientConfigure(handshakeOnly()), 0);
  std::vector<std::unique_ptr<TlsRawSession>> sessions;
  for (const PairCase& each : cases) {
    SCOPED_TRACE(std::string(each.network) + "/" + each.service);
    TlsRawSession& session = *sessions.emplace_back(std::make_unique<TlsRawSession>());
    session.socket().useCredentials("bob", "pw-bob");
    session.requestPair(each.network, each.service);
    ASSERT_TRUE(session.handshake(daemon_->port));
    ASSERT_TRUE(session.sendMessage(session.init(false)));
    vexaMsg reply = session.readMessage();
    ASSERT_NE(reply, nullptr);
    vexaMsg data = nullptr;
    int32_t error = 0;
    if (vexaMsg_GetMsgEx(reply, "data", &data, 0) == VEXA_SUCCESS)
      vexaMsg_GetI32Ex(data, "error", &error, 0);
    EXPECT_EQ(vexa::test::sendSubject(reply),
              each.refusal == 0 ? "QVD.INITRESP" : "QVD.INITREFUSED");
    EXPECT_EQ(error, each.refusal);
  }
}

TEST_F(QvsdSessions, AnUnpermittedPublishIsDroppedWhileAPermittedOneArrives) {
  vexaTransport publisher = application("anne", "pw-anne");
  vexaTransport subscriber = application("bob", "pw-bob");
  ASSERT_NE(publisher, 0u);
  ASSERT_NE(subscriber, 0u);
  Received* wide = listen(subscriber, "wide.x");
  Received* open = listen(subscriber, "open.publish");
  ASSERT_TRUE(reaches(publisher, "open.publish", open));
  const size_t opened = open->count();  // before the send: its message may come at once
  send(publisher, "wide.x");
  send(publisher, "open.publish");
  EXPECT_TRUE(
      daemon_->waitForLog("Security: unable to send message with not permitted subject [wide.x]."));
  ASSERT_TRUE(eventually([&] { return open->count() > opened; }));
  EXPECT_EQ(wide->count(), 0u);
}

TEST_F(QvsdSessions, AnUnpermittedSubscriptionIsRefusedAndReceivesNothing) {
  vexaTransport publisher = application("anne", "pw-anne");
  vexaTransport subscriber = application("bob", "pw-bob");
  ASSERT_NE(publisher, 0u);
  ASSERT_NE(subscriber, 0u);
  Received* shut = listen(subscriber, "shut.>");
  EXPECT_TRUE(daemon_->waitForLog(notPermittedListen("shut.>")));
  Received* open = listen(subscriber, "open.subscribe");
  ASSERT_TRUE(reaches(publisher, "open.subscribe", open));
  const size_t opened = open->count();  // before the send: its message may come at once
  send(publisher, "shut.x");
  send(publisher, "open.subscribe");
  ASSERT_TRUE(eventually([&] { return open->count() > opened; }));
  EXPECT_EQ(shut->count(), 0u) << "published, but to nobody";
}

struct InboxCase {
  std::string subject;
  std::string refusal;  // the logged refusal; empty when the listen passes
};

TEST_F(QvsdSessions, InboxListensAreKeptToTheSessionsOwnAndTheForeignForms) {
  vexaTransport requester = application("anne", "pw-anne");
  vexaTransport responder = application("bob", "pw-bob");
  ASSERT_NE(requester, 0u);
  ASSERT_NE(responder, 0u);
  ASSERT_EQ(vexa::test::tlsClientConfigure(handshakeOnly()), 0);
  TlsRawSession session;
  session.socket().useCredentials("anne", "pw-anne");
  ASSERT_TRUE(session.open(daemon_->port));
  const std::string other = "_INBOX." + sessionNameOf(responder) + ".1";
  const InboxCase cases[] = {
      {"_INBOX.>", anotherSessionsInbox("_INBOX.>")},
      {other, anotherSessionsInbox(other)},
      {"_INBOX.7F000001.DAEMON", ""},
      {"_INBOX.7F000001.ROUTED.1", ""},
      {"_INBOX.7F000001.P1F40.ROUTED.1", ""},
      {"_INBOX.*.ROUTED.>", ""},  // authorized as subscribable
      {"_INBOX.*.BROUTED.>", notPermittedListen("_INBOX.*.BROUTED.>")},
      {"_INBOX." + session.sessionName() + ".7", ""},
  };
  for (const InboxCase& each : cases) {
    SCOPED_TRACE(each.subject);
    ASSERT_TRUE(session.sendMessage(session.envelope("L", each.subject.c_str())));
    if (each.refusal.empty()) {
      EXPECT_TRUE(passed(session, each.subject)) << daemon_->logText();
    } else {
      EXPECT_TRUE(daemon_->waitForLog(each.refusal));
    }
  }
  listen(responder, "open.ask", responder);
  EXPECT_TRUE(answeredSoon(requester, "open.ask")) << "through the requester's own inbox";
}

// A second application that declares the session name of a live first one
// owns none of its inboxes unless it authenticated as the same user; nor
// may it listen to the foreign inboxes a transport announces.
TEST_F(QvsdSessions, ASecondSessionUnderTheSameNameOwnsItsInboxesOnlyForTheSameUser) {
  vexaTransport first = application("anne", "pw-anne");
  ASSERT_NE(first, 0u);
  const std::string name = sessionNameOf(first);
  ASSERT_EQ(vexa::test::tlsClientConfigure(handshakeOnly()), 0);
  TlsRawSession intruder, twin;
  intruder.socket().useCredentials("bob", "pw-bob");
  intruder.declareName(name);
  ASSERT_TRUE(intruder.open(daemon_->port));
  twin.socket().useCredentials("anne", "pw-anne");
  twin.declareName(name);
  ASSERT_TRUE(twin.open(daemon_->port));

  const std::string host = name.substr(0, 8);
  for (const std::string& taken :
       {"_INBOX." + name + ".intruder", "_INBOX." + host + ".DAEMON.intruder"}) {
    ASSERT_TRUE(intruder.sendMessage(intruder.envelope("L", taken.c_str())));
    EXPECT_TRUE(daemon_->waitForLog(notPermittedListen(taken)));
  }
  for (const std::string& shared :
       {"_INBOX." + name + ".twin", "_INBOX." + host + ".DAEMON.twin"}) {
    ASSERT_TRUE(twin.sendMessage(twin.envelope("L", shared.c_str())));
    EXPECT_TRUE(passed(twin, shared)) << daemon_->logText();
  }
}

// A session name with a wildcard owns no inbox: "_INBOX.*.>" would read
// every application's inboxes.
TEST_F(QvsdSessions, ASessionNamedStarOwnsNoInbox) {
  ASSERT_EQ(vexa::test::tlsClientConfigure(handshakeOnly()), 0);
  TlsRawSession star;
  star.socket().useCredentials("anne", "pw-anne");
  star.declareName("*");
  ASSERT_TRUE(star.open(daemon_->port));
  ASSERT_TRUE(star.sendMessage(star.envelope("L", "_INBOX.*.>")));
  EXPECT_TRUE(daemon_->waitForLog(anotherSessionsInbox("_INBOX.*.>")));
}

// A transport that lost its link comes back under its session name to a
// restarted daemon: its inboxes are its own again.
TEST_F(QvsdSessions, RequestsAreAnsweredAfterTheTransportReconnectedToARestartedDaemon) {
  SecureDaemon own;
  ASSERT_TRUE(own.prepare(storeRecords(vexa::test::testCertificates())));
  // The transports reconnect at once, while the daemon is down: through
  // the relay their first attempt waits for the restarted daemon.
  LinkRelay relay(own.port);
  ASSERT_NE(relay.port(), 0);
  const std::string relayed = "ssl:127.0.0.1:" + std::to_string(relay.port());
  vexaTransport requester = application("anne", "pw-anne", relayed);
  vexaTransport responder = application("bob", "pw-bob", relayed);
  ASSERT_NE(requester, 0u);
  ASSERT_NE(responder, 0u);
  Received* lost = listen(requester, "_QV.WARN.SYSTEM.QVD.DISCONNECTED");
  listen(responder, "open.ask", responder);
  ASSERT_TRUE(answeredSoon(requester, "open.ask"));
  const std::string name = sessionNameOf(requester);

  ASSERT_EQ(own.process.stop(), 0);
  ASSERT_TRUE(eventually([&] { return lost->count() > 0; }));
  ASSERT_TRUE(own.start());
  EXPECT_TRUE(answeredSoon(requester, "open.ask")) << own.logText();
  EXPECT_EQ(sessionNameOf(requester), name);
  EXPECT_EQ(occurrences(own.logText(), "not permitted subject [_INBOX." + name), 0u);
  EXPECT_EQ(own.process.stop(), 0);
}

// A transport whose link was lost comes back under its session name while
// the daemon still holds its old link open: the new session belongs to
// the same user, so the name's inboxes are its own and requests are
// answered through them.
TEST_F(QvsdSessions, RequestsAreAnsweredAfterAReconnectionBeforeTheOldLinkIsSeenToClose) {
  LinkRelay relay(daemon_->port);
  ASSERT_NE(relay.port(), 0);
  vexaTransport responder = application("bob", "pw-bob");
  ASSERT_NE(responder, 0u);
  listen(responder, "open.relayed", responder);
  // The reconnection sends the credentials configured last.
  ASSERT_EQ(vexa::test::tlsClientConfigure(withPassword("anne", "pw-anne")), 0);
  vexaTransport requester = 0;
  ASSERT_EQ(vexaTransport_Create(&requester, "", "",
                                 ("ssl:127.0.0.1:" + std::to_string(relay.port())).c_str()),
            VEXA_SUCCESS);
  transports_.push_back(requester);
  Received* lost = listen(requester, "_QV.WARN.SYSTEM.QVD.DISCONNECTED");
  ASSERT_TRUE(answeredSoon(requester, "open.relayed"));
  const std::string name = sessionNameOf(requester);

  relay.cut();
  ASSERT_TRUE(eventually([&] { return lost->count() > 0; }));
  EXPECT_TRUE(answeredSoon(requester, "open.relayed"));
  EXPECT_EQ(sessionNameOf(requester), name);
  EXPECT_EQ(relay.keptOpen(), 1) << "the daemon still holds the old link";
  EXPECT_EQ(occurrences(daemon_->logText(), "not permitted subject [_INBOX." + name), 0u);
}

}  // namespace
