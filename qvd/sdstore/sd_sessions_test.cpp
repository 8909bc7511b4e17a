// The authorization store under the daemon engine's sessions: the engine
// runs in this process with security services that admit, and check the
// sends and listens of, its client sessions through the real store, while
// the administration operations change that store from another thread.
// Eight sessions connect again and again, listen, and publish to permitted
// and refused subjects; every admission, delivery and refusal must hold
// while users, passwords, certificates, pairs, the default pair and the
// subject lists change around them (the ThreadSanitizer build runs this
// program to find any data race between the two sides).
//
// The client links carry a socket filter of type 3 that passes the bytes
// through unchanged (the TLS layer has tests of its own), so the peer's
// credentials come from these services instead of a TLS handshake: every
// other admission presents the user's password, the others no credentials
// and a certificate stored for the user, so that both the user table and
// the certificate index are read while they change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "build_services.h"
#include "sd_store.h"
#include "sd_test_support.h"
#include "ssl_binding.h"
#include "support/inprocess_daemon.h"
#include "support/raw_session.h"
#include "support/test_certificates.h"

namespace vexa::qvd {
namespace {

using test::RawSession;
using test::sendSubject;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "secret";
constexpr const char* kNetwork = ";239.77.0.1";

// The secure daemon's services over the real store, except for the peer,
// which alternates between the user's password and the user's stored
// certificate (the test's, never freed by the engine). No certificate kit
// is started, so the store's client-link use finds no kit to register
// with and the pass-through filter of type 3 stays.
class StoreSecurity final : public SecurityServices {
 public:
  explicit StoreSecurity(X509* presented) : presented_(presented) {}
  int byCertificate() const { return byCertificate_.load(); }

  bool secure() const override { return true; }
  // The engine opens the "-store" file for builds with a kit.
  bool hasCertificateKit() const override { return true; }
  vexaStatus vantikInit(vexaDr*, vexaMutex*, const char*) override { return VEXA_SUCCESS; }
  // The engine asks for the certificate right after the credentials, on
  // the same thread.
  vexaStatus tlsGetPeerCredentials(vexaTcpSocket*, const char** user,
                                   const char** password) override {
    presenting = admissions_.fetch_add(1) % 2 == 1;
    *user = presenting ? nullptr : kUser;
    *password = presenting ? nullptr : kPassword;
    return presenting ? static_cast<vexaStatus>(VEXA_NOT_FOUND)
                      : static_cast<vexaStatus>(VEXA_SUCCESS);
  }
  vexaStatus tlsGetPeerCertificate(vexaTcpSocket*, void** certificate) override {
    *certificate = presenting ? presented_ : nullptr;
    if (presenting) byCertificate_.fetch_add(1);
    return VEXA_SUCCESS;
  }
  void tlsReleasePeerCertificate(void*) override {}
  std::string peerIdentity(const char* user, const void* certificate) override {
    return sdPeerIdentity(user, certificate);
  }
  vexaStatus sdStoreInit() override { return qvd::sdStoreInit(); }
  void sdStoreClear() override { qvd::sdStoreClear(); }
  void sdStoreDestroy() override { qvd::sdStoreDestroy(); }
  void sdDefaultNetworkService(std::string* network, std::string* service) override {
    qvd::sdDefaultNetworkService(network, service);
  }
  int sdAuthenticate(const char* user, const char* password, const void* certificate) override {
    return qvd::sdAuthenticate(user, password, certificate);
  }
  int sdIsNetworkServiceAuthorized(const char* network, const char* service) override {
    return qvd::sdIsNetworkServiceAuthorized(network, service);
  }
  int sdMayPublish(const void* subject) override { return qvd::sdMayPublish(subject); }
  int sdMaySubscribe(const void* subject) override { return qvd::sdMaySubscribe(subject); }

 private:
  static thread_local bool presenting;
  X509* const presented_;
  std::atomic<int> admissions_{0}, byCertificate_{0};
};
thread_local bool StoreSecurity::presenting = false;

// What one session thread saw.
struct SessionTally {
  int admitted = 0;
  int ownDelivered = 0;
  int forbiddenDelivered = 0;  // a message on a refused subject, or another's inbox message
  int incomplete = 0;          // a round without its own last message or inbox message
};

class StoreUnderSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ssl::loadSslLibraries(nullptr);
    const vexaTcpSocketGuilding passThrough{3,       nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr};
    ASSERT_EQ(__vexaTcpSocket_RegisterGuilding(&passThrough), 1);
  }
  void SetUp() override {
    ASSERT_TRUE(certificates().ok) << certificates().error;
    build_ = plainDaemonBuild();
    build_.security = &security_;
    daemon_ = std::make_unique<test::InProcessDaemon>(&build_);
    ASSERT_EQ(daemon_->start({"-no-http", "-store", directory_.path("store")}), VEXA_SUCCESS);
    service_ = std::to_string(test::freePort());
    char message[256] = {};
    ASSERT_EQ(sdAddUserWithPassword(kUser, kPassword, message, sizeof message), VEXA_SUCCESS)
        << message;
    ASSERT_EQ(sdAddCertificateFromText(kUser, "", certificates().clientCertificate.text.c_str(),
                                       nullptr, 0, message, sizeof message),
              VEXA_SUCCESS)
        << message;
    ASSERT_EQ(sdSetDefaultNetworkService(kNetwork, service_.c_str(), message, sizeof message),
              VEXA_SUCCESS)
        << message;
    for (const char* pattern : {"P.>", "deny.>"})
      ASSERT_EQ(sdAddAuthorizedSubject(kSdPublishable, pattern, 1, message, sizeof message),
                VEXA_SUCCESS);
    for (const char* pattern : {"P.>", "Q.>"})
      ASSERT_EQ(sdAddAuthorizedSubject(kSdSubscribable, pattern, 1, message, sizeof message),
                VEXA_SUCCESS);
  }
  void TearDown() override { daemon_.reset(); }

  // One session's rounds: connect (admitted through the store), listen to
  // permitted and refused patterns, to its own inbox and to every inbox
  // (refused), publish to permitted and refused subjects and to its inbox,
  // and read until its own last message and its inbox message came.
  SessionTally runSession(int index, int rounds, int messages) {
    SessionTally tally;
    const std::string own = "P." + std::to_string(index) + ".";
    const std::string last = own + "end";
    for (int round = 0; round < rounds; ++round) {
      RawSession session;
      if (!session.open(daemon_->port())) continue;
      ++tally.admitted;
      const std::string inbox = "_INBOX." + session.sessionName() + ".";
      for (const std::string& pattern :
           {std::string("P.>"), std::string("Q.>"), std::string("deny.>"), inbox + ">",
            std::string("_INBOX.>")})
        session.sendMessage(session.envelope("L", pattern.c_str()));
      for (int i = 0; i < messages; ++i) {
        const std::string n = std::to_string(index) + "." + std::to_string(i);
        for (const std::string& subject : {"P." + n, "Q." + n, "deny." + n})
          session.sendMessage(session.envelope("D", subject.c_str()));
      }
      session.sendMessage(session.envelope("D", (inbox + "reply").c_str()));
      session.sendMessage(session.envelope("D", last.c_str()));
      bool ended = false, replied = false;
      while (!ended || !replied) {
        vexaMsg message = session.readMessage();
        if (message == nullptr) break;
        const std::string subject = sendSubject(message);
        if (subject == last) {
          ended = true;
        } else if (subject == inbox + "reply") {
          replied = true;
        } else if (subject.starts_with(own)) {
          ++tally.ownDelivered;
        } else if (subject.starts_with("Q.") || subject.starts_with("deny.") ||
                   subject.starts_with("_INBOX.")) {
          ++tally.forbiddenDelivered;
        }
      }
      if (!ended || !replied) ++tally.incomplete;
    }
    return tally;
  }

  // One round of administration operations over every kind of store
  // entry; the user, password, pair and patterns the sessions rely on are
  // written again unchanged.
  void changeStore(int round) {
    const test::TestCertificates& made = certificates();
    char message[256] = {};
    const std::string n = std::to_string(round);
    EXPECT_EQ(sdSetUserPassword(kUser, kPassword, message, sizeof message), VEXA_SUCCESS);
    EXPECT_EQ(sdSetDefaultNetworkService(kNetwork, service_.c_str(), message, sizeof message),
              VEXA_SUCCESS);
    EXPECT_EQ(sdAddUserWithPassword("bob", "pw", message, sizeof message), VEXA_SUCCESS);
    EXPECT_EQ(sdAddCertificateFromFile("bob", made.leafCertificate.path.c_str(), nullptr, message,
                                       sizeof message),
              VEXA_SUCCESS)
        << message;
    EXPECT_EQ(sdAddCertificateFromText("bob", "", made.serverCertificate.text.c_str(), nullptr, 0,
                                       message, sizeof message),
              VEXA_SUCCESS)
        << message;
    std::vector<sdUserView::Certificate> list;
    EXPECT_EQ(sdGetUserCertificates(&list, "bob", message, sizeof message), VEXA_SUCCESS);
    if (list.size() == 2) {
      EXPECT_EQ(sdMoveCertificateUp(list[0].id, message, sizeof message), VEXA_SUCCESS);
      EXPECT_EQ(sdRemoveCertificate(list[1].id, message, sizeof message), VEXA_SUCCESS);
    }
    EXPECT_EQ(sdAddNetworkServicePair(kNetwork, n.c_str(), 1, message, sizeof message),
              VEXA_SUCCESS);
    EXPECT_EQ(sdRemoveNetworkServicePair((std::string(kNetwork) + "/" + n).c_str(), 1, message,
                                         sizeof message),
              VEXA_SUCCESS);
    for (int32_t list : {kSdPublishable, kSdSubscribable}) {
      const std::string pattern = "P.extra." + n + ".>";
      EXPECT_EQ(sdAddAuthorizedSubject(list, pattern.c_str(), 1, message, sizeof message),
                VEXA_SUCCESS);
      EXPECT_EQ(sdRemoveAuthorizedSubject(list, pattern.c_str(), 1, message, sizeof message),
                VEXA_SUCCESS);
    }
    sdUserNames();
    sdNetworkServicePairs();
    sdAuthorizedSubjects(kSdPublishable);
    EXPECT_EQ(sdRemoveUser("bob", message, sizeof message), VEXA_SUCCESS);
  }

  static const test::TestCertificates& certificates() { return test::testCertificates(); }

  sdtest::PeerCertificate presented_{certificates().clientCertificate.text};
  StoreSecurity security_{presented_.get()};
  DaemonBuild build_;
  test::TempDirectory directory_;
  std::unique_ptr<test::InProcessDaemon> daemon_;
  std::string service_;
};

TEST_F(StoreUnderSessions, EightSessionsKeepTheirRightsWhileTheStoreChanges) {
  constexpr int kSessions = 8, kRounds = 3, kMessages = 20, kMostChanges = 200;
  std::atomic<bool> sessionsDone{false};
  std::atomic<int> changes{0};
  std::thread administration([&] {
    // At least a few rounds, then for as long as the sessions run (within
    // a bound).
    for (int round = 0; round < kMostChanges && (round < 3 || !sessionsDone.load()); ++round) {
      changeStore(round);
      changes.fetch_add(1);
    }
  });
  std::vector<SessionTally> tallies(kSessions);
  std::vector<std::thread> sessions;
  for (int index = 0; index < kSessions; ++index)
    sessions.emplace_back([&, index] { tallies[index] = runSession(index, kRounds, kMessages); });
  for (std::thread& session : sessions) session.join();
  sessionsDone.store(true);
  administration.join();
  for (int index = 0; index < kSessions; ++index) {
    const SessionTally& tally = tallies[index];
    EXPECT_EQ(tally.admitted, kRounds) << "session " << index;
    EXPECT_EQ(tally.incomplete, 0) << "session " << index;
    EXPECT_EQ(tally.ownDelivered, kRounds * kMessages) << "session " << index;
    EXPECT_EQ(tally.forbiddenDelivered, 0) << "session " << index;
  }
  EXPECT_GE(changes.load(), 3);
  EXPECT_GE(security_.byCertificate(), kSessions * kRounds / 2 - 1);
  EXPECT_TRUE(
      daemon_->waitForLog("Security: unable to send message with not permitted subject [Q.0.0]."));
  EXPECT_TRUE(daemon_->waitForLog(
      "Security: cannot subscribe message with not permitted subject [deny.>]."));
  EXPECT_TRUE(daemon_->waitForLog("unable to listen to the inbox of another session [_INBOX.>]."));
  std::vector<std::string> users = sdUserNames();
  EXPECT_EQ(users, std::vector<std::string>{kUser});
}

}  // namespace
}  // namespace vexa::qvd
