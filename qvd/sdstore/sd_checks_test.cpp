// The admission and permission checks: authentication by password or by a
// stored certificate with its log line, the pair check, the coverage of
// subjects by the publishable and subscribable patterns, the exemption of
// inbox subjects from the publish check, and the checks running on several
// threads while the store changes.
#include "sd_test_support.h"

namespace vexa::qvd {
namespace {

using sdtest::allowed;
using sdtest::certificates;
using sdtest::PeerCertificate;
using sdtest::StoreFile;

// The tests ask the check functions of the store, which take no store argument, so each test works
// on the state that its fixture sets up and its own administration calls extend. SetUp starts the
// store, adds the checked user with a password and a certificate, and adds bob with an empty
// password. The tests then add pairs or patterns and compare answers, where 1 admits and 0
// refuses. The last test asks from four threads while its own thread keeps adding entries, and
// asks again once the threads have stopped.
class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(file_.start(), VEXA_SUCCESS);
    // A fatal assertion inside a helper returns only from that helper. The wrapper turns it into a
    // fatal failure of SetUp, so the test body is not run on a half-filled store.
    ASSERT_NO_FATAL_FAILURE(sdtest::addCheckedUser());
    char message[256] = {};
    // An empty password is accepted here, but it leaves bob without any password that could
    // authenticate him, which the first test relies on.
    ASSERT_EQ(sdAddUserWithPassword("bob", "", message, sizeof message), VEXA_SUCCESS);
  }

  StoreFile file_;
};

TEST_F(Checks, AuthenticationByPasswordOrStoredCertificate) {
  // The client certificate is the one the store holds for the checked user. The server certificate
  // is never added, so it stands for a certificate the store does not know.
  const test::TestCertificates& made = certificates();
  PeerCertificate stored(made.clientCertificate.text);
  PeerCertificate other(made.serverCertificate.text);
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    X509* certificate;
    int expected;
    const char* logged;
  };
  // Either credential is enough alone. A stored certificate admits even with another user's name
  // and a wrong password, and a matching password admits even with an unknown certificate. The log
  // line repeats the user name the caller gave, so bob is logged when alice's certificate admits
  // him, and the certificate part reads NULL in every case.
  const Case cases[] = {
      {"MatchingPasswordWithoutCertificate", "alice", "secret", nullptr, 1,
       "User [alice] Cert [NULL] authentication=succeeded"},
      {"NoCredentials", nullptr, nullptr, nullptr, 0,
       "User [NULL] Cert [NULL] authentication=failed"},
      {"WrongPassword", "alice", "Secret", nullptr, 0,
       "User [alice] Cert [NULL] authentication=failed"},
      {"UnknownUser", "mallory", "secret", nullptr, 0,
       "User [mallory] Cert [NULL] authentication=failed"},
      {"UserWithoutPasswordAndEmptyOne", "bob", "", nullptr, 0,
       "User [bob] Cert [NULL] authentication=failed"},
      {"CertificateOfAnotherUserWithWrongPassword", "bob", "wrong", stored.get(), 1,
       "User [bob] Cert [NULL] authentication=succeeded"},
      {"StoredCertificateWithoutName", nullptr, nullptr, stored.get(), 1,
       "User [NULL] Cert [NULL] authentication=succeeded"},
      {"UnknownCertificate", "alice", "wrong", other.get(), 0,
       "User [alice] Cert [NULL] authentication=failed"},
      {"MatchingPasswordWithUnknownCertificate", "alice", "secret", other.get(), 1,
       "User [alice] Cert [NULL] authentication=succeeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a capture of its own. WrongPassword and UnknownCertificate expect the same
    // text, so one shared capture could let the line of the first satisfy the second.
    test::LogCapture log;
    EXPECT_EQ(sdAuthenticate(c.user, c.password, c.certificate), c.expected);
    EXPECT_TRUE(log.contains(c.logged));
  }
}

TEST_F(Checks, PairCheckIsExactAndAnEmptyServiceIsNoService) {
  char message[256] = {};
  ASSERT_EQ(sdAddNetworkServicePair("eth0;239.1.1.1", "7500", 1, message, sizeof message),
            VEXA_SUCCESS);
  // A pair with an empty service matches a question with a null or an empty service, but it is no
  // wildcard: "net" with "7500" stays refused.
  ASSERT_EQ(sdAddNetworkServicePair("net", "", 1, message, sizeof message), VEXA_SUCCESS);
  EXPECT_EQ(sdIsNetworkServiceAuthorized("eth0;239.1.1.1", "7500"), 1);
  EXPECT_EQ(sdIsNetworkServiceAuthorized("ETH0;239.1.1.1", "7500"), 0);
  EXPECT_EQ(sdIsNetworkServiceAuthorized("eth0;239.1.1.1", "7501"), 0);
  EXPECT_EQ(sdIsNetworkServiceAuthorized("eth0;239.1.1.1", nullptr), 0);
  EXPECT_EQ(sdIsNetworkServiceAuthorized("net", nullptr), 1);
  EXPECT_EQ(sdIsNetworkServiceAuthorized("net", ""), 1);
  EXPECT_EQ(sdIsNetworkServiceAuthorized("net", "7500"), 0);
  EXPECT_EQ(sdIsNetworkServiceAuthorized(nullptr, nullptr), 0);
  // The pair without network and service is an entry like the others. The null question is refused
  // before this call and admitted after it, again with null and empty text treated alike.
  ASSERT_EQ(sdAddNetworkServicePair(nullptr, nullptr, 1, message, sizeof message), VEXA_SUCCESS);
  EXPECT_EQ(sdIsNetworkServiceAuthorized(nullptr, nullptr), 1);
  EXPECT_EQ(sdIsNetworkServiceAuthorized("", ""), 1);
}

TEST_F(Checks, PatternsCoverSubjectsElementByElement) {
  char message[256] = {};
  // In these patterns "*" stands for exactly one element and ">" for one or more, so "A.*" covers
  // "A.x" but neither "A" nor "A.x.y", while "B.>" covers "B.x.y" but not "B".
  ASSERT_EQ(sdAddAuthorizedSubject(kSdPublishable, "A.*", 1, message, sizeof message),
            VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdPublishable, "B.>", 1, message, sizeof message),
            VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdSubscribable, "A.*", 1, message, sizeof message),
            VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdSubscribable, "B.>", 1, message, sizeof message),
            VEXA_SUCCESS);
  // This pattern is on the subscribable list alone, so the "C.d" row shows that the two checks
  // read separate lists.
  ASSERT_EQ(sdAddAuthorizedSubject(kSdSubscribable, "C.d", 1, message, sizeof message),
            VEXA_SUCCESS);
  struct Case {
    const char* subject;
    int publish;
    int subscribe;
  };
  // The subject asked about may be a pattern itself, and is covered only if everything it can
  // match is covered. "B.*" lies within "B.>", but "A.>" is refused under "A.*" because it would
  // also match "A.x.y". The comparison is case-sensitive, and the inbox exemption needs "_INBOX"
  // as the whole first element.
  const Case cases[] = {
      {"A.x", 1, 1},      {"A.x.y", 0, 0},  {"A", 0, 0},          {"A.*", 1, 1},      {"A.>", 0, 0},
      {"B.x", 1, 1},      {"B.x.y", 1, 1},  {"B.>", 1, 1},        {"B.*", 1, 1},      {"B", 0, 0},
      {"C.d", 0, 1},      {"C.*", 0, 0},    {"C.>", 0, 0},        {"a.x", 0, 0},      {"Z", 0, 0},
      {"_INBOX.x", 1, 0}, {"_INBOX", 1, 0}, {"_INBOXES.x", 0, 0}, {"x._INBOX", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allowed(sdMayPublish, c.subject), c.publish) << c.subject;
    EXPECT_EQ(allowed(sdMaySubscribe, c.subject), c.subscribe) << c.subject;
  }
}

// SetUp adds no patterns, so both lists are empty here and the inbox exemption is the only thing
// that can admit a subject. It holds for publishing only: subscribing to an inbox subject is
// refused by this check.
TEST_F(Checks, EmptyPublishableListRefusesAllButInboxSubjects) {
  EXPECT_EQ(allowed(sdMayPublish, "A"), 0);
  EXPECT_EQ(allowed(sdMayPublish, ">"), 0);
  EXPECT_EQ(allowed(sdMayPublish, "_INBOX.0A000001.U.7500"), 1);
  EXPECT_EQ(allowed(sdMayPublish, "_INBOXES.x"), 0);
  EXPECT_EQ(allowed(sdMaySubscribe, "_INBOX.x"), 0);
  EXPECT_EQ(sdMayPublish(nullptr), 0);
  EXPECT_EQ(sdMaySubscribe(nullptr), 0);
}

TEST_F(Checks, SamePatternTwiceIsListedOnce) {
  char message[256] = {};
  // The capture starts before both calls, because the second one, which leaves the list as it is,
  // must still succeed and log its line.
  test::LogCapture log;
  ASSERT_EQ(sdAddAuthorizedSubject(kSdPublishable, "A.>", 1, message, sizeof message),
            VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdPublishable, "A.>", 1, message, sizeof message),
            VEXA_SUCCESS);
  EXPECT_EQ(sdAuthorizedSubjects(kSdPublishable), std::vector<std::string>{"A.>"});
  int lines = 0;
  for (const std::string& text : log.texts())
    if (text.find("Authorized publishable subject [A.>].") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 2);
  // Two dots in a row leave an empty element, which makes the subject invalid.
  EXPECT_EQ(sdAddAuthorizedSubject(kSdPublishable, "a..b", 1, message, sizeof message),
            VEXA_INVALID_SUBJECT);
}

// The checks on client threads while the administration thread changes
// the store.
TEST_F(Checks, ChecksRunWhileTheStoreChanges) {
  PeerCertificate stored(certificates().clientCertificate.text);
  test::LogCapture log;
  // The threads use the certificate by reference, so it is declared before them and outlives them.
  // Only the refusals of the checked user are returned, since that user stays valid throughout.
  // The other answers are dropped because they depend on whether the matching entry has been added
  // yet.
  sdtest::CheckingThreads clients(4, [&] {
    const int refused = sdtest::checkedUserRefusals(stored.get());
    allowed(sdMayPublish, "P.7.x");
    allowed(sdMaySubscribe, "S.7");
    sdIsNetworkServiceAuthorized("net7", "7500");
    std::string network, service;
    sdDefaultNetworkService(&network, &service);
    return refused;
  });
  char message[256] = {};
  // Round 7 adds the very pattern, subject and pair that the threads ask about, so those answers
  // turn from 0 to 1 while the checks are running.
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(sdAddAuthorizedSubject(kSdPublishable, ("P." + n + ".*").c_str(), 1, message,
                                     sizeof message),
              VEXA_SUCCESS);
    EXPECT_EQ(
        sdAddAuthorizedSubject(kSdSubscribable, ("S." + n).c_str(), 1, message, sizeof message),
        VEXA_SUCCESS);
    EXPECT_EQ(sdAddNetworkServicePair(("net" + n).c_str(), "7500", 1, message, sizeof message),
              VEXA_SUCCESS);
    EXPECT_EQ(sdSetDefaultNetworkService(("net" + n).c_str(), "7500", message, sizeof message),
              VEXA_SUCCESS);
    EXPECT_EQ(sdAddUserWithPassword(("user" + n).c_str(), "pw", message, sizeof message),
              VEXA_SUCCESS);
  }
  // The threads are stopped before the last questions, and a sum other than 0 would mean that the
  // checked user was refused during a change.
  EXPECT_EQ(clients.stop(), 0);
  EXPECT_EQ(allowed(sdMayPublish, "P.7.x"), 1);
  EXPECT_EQ(allowed(sdMaySubscribe, "S.7"), 1);
  EXPECT_EQ(sdIsNetworkServiceAuthorized("net7", "7500"), 1);
}

}  // namespace
}  // namespace vexa::qvd
