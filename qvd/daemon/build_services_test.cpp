// The engine inside the test process with scripted services of a daemon
// build in place of the plain build's: the security checks at the first
// init (peer credentials and certificate, authentication, the
// network/service pair with the store's defaults), at sends and at
// listens, with the replies and log lines of their refusals; the routing
// manager's drain after local delivery, outside the engine's locks; the
// routed mark of a message that a router's internal transport sends; the
// administration addresses in host advisories; the store file that builds
// with records require; and the engine operations the subsystems call.
#include "build_services.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "daemon_start.h"
#include "message_distribution.h"
#include "network_spec.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "stop_signal.h"
#include "support/daemon_process.h"
#include "support/inprocess_daemon.h"
#include "support/raw_session.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::RawSession;
using test::sendSubject;

// Drives a real engine inside the test process through raw client sessions and internal
// transports, and judges it by its replies, its log and the calls its services received. A test
// hands its services to start(), which installs them before it parses the options and opens the
// engine; TearDown drops transports and sessions before it closes the engine and restores the
// plain build. Because the engine works on other threads, a test first waits for a marker (an
// advisory, a later message or a sync round trip) before it takes the absence of something as
// proof.
std::string subjectText(const void* subject) {
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  return _vexaSubject_ToString(text, sizeof text, subject) != nullptr ? text : "?";
}

// Every failing status becomes null, so a caller cannot tell why there is no nested message.
vexaMsg dataOf(vexaMsg envelope) {
  vexaMsg data = nullptr;
  if (vexaMsg_GetMsgEx(envelope, "data", &data, 0) != VEXA_SUCCESS) return nullptr;
  return data;
}

// Names come in index order with duplicates kept, which lets a caller check the order of fields. A
// field without a name gives an empty text, so that positions still match; a failing read ends the
// list early with the names found so far.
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

// The certificate the scripted peer presents.
int presentedCertificate = 0;

// Security services that answer from a script and note every call, in
// order, as a short text.
class ScriptedSecurity final : public SecurityServices {
 public:
  // As it stands the script describes a peer that is admitted. The sets work in opposite
  // directions: a pair is refused unless listed in pairs, while a subject is allowed unless listed
  // in one of the two last sets.
  struct Script {
    vexaStatus credentials = VEXA_SUCCESS;
    const char* user = "ann";
    const char* password = "secret";
    vexaStatus certificate = VEXA_SUCCESS;
    int authenticates = 1;
    std::string defaultNetwork, defaultService;
    std::set<std::string> pairs;  // "network|service"
    std::set<std::string> unpublishable, unsubscribable;
  };

  // The new script and the empty call list take effect under one hold of the lock, so no call
  // answered by the old script lands in the new list. The count of certificates is left alone: a
  // reference still out from an earlier case keeps showing.
  void play(Script script) {
    std::lock_guard hold(lock_);
    script_ = std::move(script);
    calls_.clear();
  }
  // Returns a copy, so the caller can walk it while daemon threads go on adding calls.
  std::vector<std::string> calls() {
    std::lock_guard hold(lock_);
    return calls_;
  }
  // The calls that begin with the text.
  std::vector<std::string> calls(const std::string& prefix) {
    std::vector<std::string> chosen;
    // The lock is not taken here, because calls() takes it and a std::mutex cannot be locked twice
    // by one thread.
    for (const std::string& call : calls())
      if (call.starts_with(prefix)) chosen.push_back(call);
    return chosen;
  }
  // Certificates handed out less those given back: 0 when balanced, above 0 when a release is
  // missing, below 0 when there was one too many.
  int certificatesOut() {
    std::lock_guard hold(lock_);
    return certificatesOut_;
  }

  bool secure() const override { return true; }
  bool hasCertificateKit() const override { return true; }

  vexaStatus tlsGetPeerCredentials(vexaTcpSocket*, const char** user,
                                   const char** password) override {
    std::lock_guard hold(lock_);
    calls_.push_back("credentials");
    // On a failing status both texts are null, whatever the script holds, so the engine cannot go
    // on with leftover credentials.
    const bool given = script_.credentials == VEXA_SUCCESS;
    *user = given ? script_.user : nullptr;
    *password = given ? script_.password : nullptr;
    return script_.credentials;
  }
  vexaStatus tlsGetPeerCertificate(vexaTcpSocket*, void** certificate) override {
    std::lock_guard hold(lock_);
    calls_.push_back("certificate");
    *certificate = nullptr;
    // A failing lookup hands out null and leaves the count as it was, so the engine owes no
    // release for it.
    if (script_.certificate != VEXA_SUCCESS) return script_.certificate;
    *certificate = &presentedCertificate;
    ++certificatesOut_;
    return VEXA_SUCCESS;
  }
  void tlsReleasePeerCertificate(void* certificate) override {
    std::lock_guard hold(lock_);
    // A pointer other than the one handed out is noted under a different text, which makes a
    // comparison of the whole call list fail.
    calls_.push_back(certificate == &presentedCertificate ? "release" : "release ?");
    --certificatesOut_;
  }
  void sdDefaultNetworkService(std::string* network, std::string* service) override {
    std::lock_guard hold(lock_);
    calls_.push_back("defaults");
    *network = script_.defaultNetwork;
    *service = script_.defaultService;
  }
  int sdAuthenticate(const char* user, const char* password, const void* certificate) override {
    std::lock_guard hold(lock_);
    // A missing text or certificate is noted as "-". A peer without credentials but with the
    // certificate gives "authenticate - - cert".
    calls_.push_back(std::string("authenticate ") + (user != nullptr ? user : "-") + " " +
                     (password != nullptr ? password : "-") + " " +
                     (certificate == &presentedCertificate ? "cert" : "-"));
    return script_.authenticates;
  }
  int sdIsNetworkServiceAuthorized(const char* network, const char* service) override {
    std::lock_guard hold(lock_);
    // Null and empty texts give the same pair, so a question without network and service is noted
    // and looked up as "|".
    const std::string pair =
        std::string(network != nullptr ? network : "") + "|" + (service != nullptr ? service : "");
    calls_.push_back("pair " + pair);
    return script_.pairs.count(pair) != 0 ? 1 : 0;
  }
  // The subject arrives in binary form and is turned into text first. The lookup compares whole
  // texts and knows no wildcards.
  int sdMayPublish(const void* subject) override {
    std::lock_guard hold(lock_);
    const std::string text = subjectText(subject);
    calls_.push_back("publish " + text);
    return script_.unpublishable.count(text) != 0 ? 0 : 1;
  }
  // The set holds patterns as they are asked for: with "deny.>" in it a listen to "deny.>" is
  // refused, while one to "deny.x" would be allowed.
  int sdMaySubscribe(const void* subject) override {
    std::lock_guard hold(lock_);
    const std::string text = subjectText(subject);
    calls_.push_back("subscribe " + text);
    return script_.unsubscribable.count(text) != 0 ? 0 : 1;
  }

 private:
  // Guards the three members below, which daemon threads change while the test thread reads them
  // or plays a new script.
  std::mutex lock_;
  Script script_;
  std::vector<std::string> calls_;
  int certificatesOut_ = 0;
};

// Routing services whose drain runs a hook of the test.
class HookedRouting final : public RoutingServices {
 public:
  std::function<void(uint16_t)> onDrain;  // set while the daemon is stopped

  void rmanDrainLanQueue(uint16_t port) override {
    std::lock_guard hold(lock_);
    // The hook runs with the lock held. It may therefore use plain fields of its test without a
    // lock of its own, but it must not lead back into this drain on the same thread, which would
    // block forever.
    if (onDrain) onDrain(port);
  }

 private:
  std::mutex lock_;  // one drain at a time, like the routing lock
};

// Administration services that record the addresses of servers that do
// not exist.
class RecordingAdministration final : public AdministrationServices {
 public:
  // Fill this in before the engine starts: it is read without a lock when the administration is
  // started.
  AdminAddresses addresses;
  std::atomic<int> starts{0};

  vexaStatus httpAdminStart() override {
    ++starts;
    publishAdminAddresses(addresses);
    return VEXA_SUCCESS;
  }
  void httpAdminStop() override {}
};

// Security services of a build with a certificate kit but no secure
// store.
class KitOnlySecurity final : public SecurityServices {
 public:
  bool secure() const override { return false; }
  bool hasCertificateKit() const override { return true; }
  // Keeps the store pointer as a sign that the engine reached this step with an open store.
  vexaStatus vantikInit(vexaDr* store, vexaMutex*, const char*) override {
    kitStore = store;
    return VEXA_SUCCESS;
  }
  // The four checks have no default in the base class, so they must be given here; they let
  // everything through, as this build is about the store file alone.
  int sdAuthenticate(const char*, const char*, const void*) override { return 1; }
  int sdIsNetworkServiceAuthorized(const char*, const char*) override { return 1; }
  int sdMayPublish(const void*) override { return 1; }
  int sdMaySubscribe(const void*) override { return 1; }

  // Nothing resets this when the daemon stops, so after that it tells only that vantikInit once
  // ran, not that the store is still open.
  vexaDr* kitStore = nullptr;
};

// Runs one engine at a time. A test may go through start() and stop() several times, each run with
// its own port but with the same directory and therefore the same log file, so text from earlier
// runs is still there to be found.
class BuildServices : public ::testing::Test {
 protected:
  void SetUp() override {
    sigtermResetForTest();
    installDaemonEngine();
  }
  // The order matters: transports and sessions go while the engine is still open, then the engine
  // closes. The plain build is put back last because the installed build points to services that
  // are members of the fixture and die with it.
  void TearDown() override {
    destroyTransports();
    sessions_.clear();
    stop();
    setDaemonBuild(plainDaemonBuild());
  }
  // Starts the engine with the build, listening on a free port without
  // multicast, with a log file, in the foreground.
  vexaStatus start(const DaemonBuild& build, std::vector<std::string> arguments = {}) {
    // The build must be in place before the options are parsed and the engine opens, since both
    // depend on what it carries.
    setDaemonBuild(build);
    port_ = test::freePort();
    resetOptions();
    options().programName = "qvd";
    // The common options go in front of the test's own. No program name is among them: the parser
    // gets options only, and the name is set directly above.
    arguments.insert(arguments.begin(), {"-listen", std::to_string(port_), "-no-multicast",
                                         "-foreground", "-logfile", logPath()});
    std::vector<const char*> argv;
    // The pointers refer to the strings in arguments, so that vector must not change from here on.
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    prescanNoMulticast(static_cast<int>(argv.size()), argv.data());
    vexaStatus status =
        parseDaemonOptions(static_cast<int>(argv.size()), argv.data(), build.security->secure());
    // Options that do not parse end the start before the engine is opened, so there is nothing for
    // stop() to close.
    if (status != VEXA_SUCCESS) return status;
    status = vexa_Open();
    // Remembers whether vexa_Open succeeded, so that stop() closes the engine only when it was
    // really opened.
    open_ = status == VEXA_SUCCESS;
    return status;
  }
  // Clearing the flag makes a second call close nothing, so a test may stop the engine itself and
  // leave TearDown to call this again.
  void stop() {
    if (open_) vexa_Close();
    open_ = false;
    sigtermResetForTest();
    vexa::clock::release();
  }
  std::string logPath() const { return directory_.path("qvd.log"); }
  std::string logText() const { return test::readFile(logPath()); }
  bool logged(const std::string& text) const {
    // Waits for the text, because a line may be written by another thread after the test saw its
    // effect. It suits only lines that must appear; for a line that must not, tests read logText()
    // once something later is known to be done.
    return eventually([&] { return logText().find(text) != std::string::npos; });
  }

  // An internal transport of the daemon's process.
  vexaTransport internalTransport(const char* service = nullptr, const char* network = nullptr) {
    vexaTransport made = 0;
    // An expectation rather than an assertion, since the function returns a value. After a failure
    // the test goes on with the id 0.
    EXPECT_EQ(_vexaTransport_CreateInternal(&made, service, network, std::to_string(port_).c_str()),
              VEXA_SUCCESS);
    transports_.push_back(made);
    return made;
  }
  void destroyTransports() {
    for (vexaTransport transport : transports_) vexaTransport_Destroy(transport);
    // Emptying the list lets a test destroy its transports early without TearDown destroying them
    // a second time.
    transports_.clear();
  }

  // A session, opened, listening to the subjects.
  RawSession& session(std::initializer_list<const char*> subjects = {}) {
    // Sessions are held by pointer, so the references handed out here stay valid when the vector
    // grows.
    sessions_.push_back(std::make_unique<RawSession>());
    RawSession& made = *sessions_.back();
    EXPECT_TRUE(made.open(port_));
    // The listens are only sent here. A test that needs them in place must wait for an effect,
    // such as the advisory on the last one.
    for (const char* subject : subjects) made.sendMessage(made.envelope("L", subject));
    return made;
  }
  // Reads until a message on the subject; the subjects passed on the way
  // are added to `passed`. Null when the link closed or the wait ran out.
  static vexaMsg readUntil(RawSession& on, const std::string& wanted,
                           std::vector<std::string>* passed = nullptr) {
    // Messages read on the way are gone from the link. Where two messages may arrive in either
    // order, the caller must look for the second among the passed subjects before it reads on, or
    // it would wait for one already taken.
    for (;;) {
      vexaMsg message = on.readMessage();
      if (message == nullptr) return nullptr;
      const std::string subject = sendSubject(message);
      if (subject == wanted) return message;
      if (passed != nullptr) passed->push_back(subject);
    }
  }
  static void publish(RawSession& from, const std::string& subject, vexaMsg data = nullptr) {
    // A failed assertion leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(from.sendMessage(from.envelope("D", subject.c_str(), data)));
  }
  static std::string daemonInbox(RawSession& any) {
    // Takes the first eight characters of the session name: a name that begins with "0A010203"
    // gives "_INBOX.0A010203.DAEMON".
    return "_INBOX." + any.sessionName().substr(0, 8) + ".DAEMON";
  }

  static bool notAdvisory(const std::string& subject) { return !subject.starts_with("_QV."); }
  static std::vector<std::string> withoutAdvisories(std::vector<std::string> subjects) {
    // Advisories turn up between the messages of a test at times it does not control, so they are
    // dropped before an exact comparison: {"_QV.a", "b"} becomes {"b"}.
    std::erase_if(subjects, [](const std::string& subject) { return !notAdvisory(subject); });
    return subjects;
  }

  // Services a test may hand to its build; they outlive the daemon.
  HookedRouting routing_;
  RecordingAdministration administration_;
  KitOnlySecurity kit_;

  test::TempDirectory directory_;
  uint16_t port_ = 0;
  bool open_ = false;
  std::vector<vexaTransport> transports_;
  std::vector<std::unique_ptr<RawSession>> sessions_;
};

// The secure fixture: client links carry a filter of type 3 (the
// client-link TLS role of the secure builds), here one that passes the
// bytes through unchanged, and the scripted security decides.
class SecureBuild : public BuildServices {
 protected:
  void SetUp() override {
    BuildServices::SetUp();
    // All hooks are null, so bytes pass unchanged, but the type must be registered before the
    // engine starts because the links of a secure build ask for it.
    const vexaTcpSocketGuilding passThrough{3,       nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr};
    ASSERT_EQ(__vexaTcpSocket_RegisterGuilding(&passThrough), 1);
    // A free port number as the default service keeps these sessions apart from the service that
    // sessions without any texts get in the plain build.
    defaultService_ = std::to_string(test::freePort());
    // The script must be ready before the engine can ask its first question.
    security_.play(defaults());
    DaemonBuild build = plainDaemonBuild();
    build.security = &security_;
    // The scripted build reports a certificate kit, so a store file has to be named.
    ASSERT_EQ(start(build, {"-no-http", "-store", directory_.path("store")}), VEXA_SUCCESS);
  }
  // A peer that sends credentials and presents a certificate, and a
  // store whose default pair every session without texts of its own gets.
  ScriptedSecurity::Script defaults() const {
    ScriptedSecurity::Script script;
    script.defaultNetwork = kDefaultNetwork;
    script.defaultService = defaultService_;
    return script;
  }
  // A first init with the texts; the daemon's reply (its envelope).
  vexaMsg firstInit(RawSession& raw, const std::string& network, const std::string& service) {
    // Stops at the first reply instead of opening the whole session, so a test can look at a
    // refusal. Null means that the hand-shake or the send failed, or that no reply came.
    if (!raw.handshake(port_)) return nullptr;
    vexaMsg init = raw.make();
    vexaMsg_AddStringEx(init, "mtype", "I", 0);
    // Both texts are sent even when empty, so the engine sees empty fields here and not missing
    // ones.
    vexaMsg_AddStringEx(init, "service", service.c_str(), 0);
    vexaMsg_AddStringEx(init, "network", network.c_str(), 0);
    vexaMsg_AddI32Ex(init, "vmaj", 8, 0);
    vexaMsg_AddI32Ex(init, "vmin", 5, 0);
    vexaMsg_AddI32Ex(init, "vupd", 2, 0);
    if (!raw.sendMessage(init)) return nullptr;
    return raw.readMessage();
  }
  static int32_t refusal(vexaMsg reply) {
    int32_t error = 0;
    // Anything but a well-formed refusal gives -1, be it no reply, another subject or a missing
    // error field, so it cannot pass for the status a test expects.
    if (reply == nullptr || sendSubject(reply) != "QVD.INITREFUSED" ||
        vexaMsg_GetI32Ex(dataOf(reply), "error", &error, 0) != VEXA_SUCCESS)
      return -1;
    return error;
  }

  // The text has the form "interface;groups;send address". The interface part is empty here, and
  // one multicast group follows.
  static constexpr const char* kDefaultNetwork = ";239.77.0.1";
  ScriptedSecurity security_;
  std::string defaultService_;
};

TEST_F(SecureBuild, FirstInitAsksThePeerAndTheStoreBeforeBinding) {
  RawSession& raw = session();
  // The comparison fixes the order and the absence of other calls. The certificate goes back right
  // after the authentication, and no "pair" question follows: a session that names neither network
  // nor service gets the complete default pair unasked.
  EXPECT_EQ(security_.calls(),
            (std::vector<std::string>{"credentials", "certificate", "authenticate ann secret cert",
                                      "release", "defaults"}));
  EXPECT_EQ(security_.certificatesOut(), 0) << "the certificate is given back";
  // Without texts of its own the session gets the store's default pair.
  uint16_t port = 0;
  ASSERT_EQ(parseServiceSpec(defaultService_.c_str(), &port), VEXA_SUCCESS);
  DaemonService* service = findService(port);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->networkText, kDefaultNetwork);
  EXPECT_EQ(service->serviceText, defaultService_);
  // Every findService that finds a service is matched by a release, so the test does not keep the
  // service alive.
  serviceRelease(service);
  EXPECT_NE(raw.connected(), nullptr) << "the session goes on to its second init";
}

TEST_F(SecureBuild, InternalSessionsAreNotAskedAbout) {
  vexaTransport inside = internalTransport(defaultService_.c_str(), kDefaultNetwork);
  ASSERT_EQ(syncTransportInit(inside), VEXA_SUCCESS);
  vexaMsg message = nullptr;
  ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "inside.x"), VEXA_SUCCESS);
  EXPECT_EQ(vexaTransport_Send(inside, message), VEXA_SUCCESS);
  vexaMsg_Destroy(message);
  // This second round trip is the barrier: it uses the same transport after the send. The empty
  // list below thus covers the listens and inbox sends of both round trips as well as the message
  // between them.
  ASSERT_EQ(syncTransportInit(inside), VEXA_SUCCESS) << "the send above is handled by now";
  EXPECT_EQ(security_.calls(), std::vector<std::string>{});
}

// One peer and what must come of it. The calls are compared as a whole and in order, the log lines
// only for being present.
struct AdmissionCase {
  const char* what;
  vexaStatus credentials;
  vexaStatus certificate;
  int authenticates;
  int32_t refused;  // the INITREFUSED status, 0 when admitted
  std::vector<std::string> calls;
  std::vector<std::string> logged;
};

TEST_F(SecureBuild, PeersThatTheStoreDoesNotKnowAreRefused) {
  const std::string credentialsFailed = std::string("Getting username and password failed with: ") +
                                        vexaStatus_GetText(VEXA_NOT_FOUND) + " - ";
  const std::string certificateFailed = std::string("Getting certificate failed with: ") +
                                        vexaStatus_GetText(VEXA_INVALID_ARGUMENT) + " - ";
  // The failures differ in weight. Without credentials the engine still offers the certificate to
  // the store, which may admit the peer. When the certificate lookup fails, the store is not asked
  // at all and nothing is released. A refusal by the store itself comes after the lookup
  // succeeded, so the release must still happen.
  const AdmissionCase cases[] = {
      {"no credentials: the certificate alone is offered",
       VEXA_NOT_FOUND,
       VEXA_SUCCESS,
       1,
       0,
       {"credentials", "certificate", "authenticate - - cert", "release", "defaults"},
       {credentialsFailed}},
      {"no TLS state: no certificate",
       VEXA_SUCCESS,
       VEXA_INVALID_ARGUMENT,
       1,
       VEXA_NOT_PERMITTED,
       {"credentials", "certificate"},
       {certificateFailed, "Guilding type check failed while processing connection request."}},
      {"not authenticated",
       VEXA_SUCCESS,
       VEXA_SUCCESS,
       0,
       VEXA_NOT_PERMITTED,
       {"credentials", "certificate", "authenticate ann secret cert", "release"},
       {}},
  };
  for (const AdmissionCase& c : cases) {
    ScriptedSecurity::Script script = defaults();
    script.credentials = c.credentials;
    script.certificate = c.certificate;
    script.authenticates = c.authenticates;
    security_.play(script);
    // A new link for each case, because the questions belong to the first init of a session.
    RawSession raw;
    vexaMsg reply = firstInit(raw, "", "");
    ASSERT_NE(reply, nullptr) << c.what;
    if (c.refused != 0) {
      EXPECT_EQ(refusal(reply), c.refused) << c.what;
      // A refused session must lose its link as well, not just receive the reply.
      EXPECT_TRUE(raw.socket().closedByPeer()) << c.what;
    } else {
      EXPECT_EQ(sendSubject(reply), "QVD.INITRESP") << c.what;
    }
    EXPECT_EQ(security_.calls(), c.calls) << c.what;
    EXPECT_EQ(security_.certificatesOut(), 0) << c.what;
    for (const std::string& line : c.logged) EXPECT_TRUE(logged(line)) << c.what << ": " << line;
  }
}

// Texts of a pair case: "N1", "N2" stand for two networks, "P", "Q" for
// two service ports of the case.
struct PairCase {
  // Null and empty mean different things for the granted texts: null is a refusal, while two empty
  // texts are a granted pair that names nothing.
  const char *network, *service;                // asked for by the session
  const char *defaultNetwork, *defaultService;  // of the store
  std::vector<std::string> authorized;          // "network|service"
  std::vector<std::string> asked;               // the pairs the store is asked about
  const char *grantedNetwork, *grantedService;  // none: refused with 27
};

TEST_F(SecureBuild, TheSessionGetsThePairTheStoreGrants) {
  // With both defaults empty, a session that leaves out either text is refused unasked, even where
  // the store lists its pair. Otherwise its own texts are asked about first, then the pair with
  // the gap filled from the defaults. For network N1 and default service P that is "N1|", then
  // "N1|P". If the store says no, the pair is still granted when it equals the default pair, as
  // the rows with an empty list and a grant show.
  const PairCase cases[] = {
      {"", "", "N1", "P", {}, {}, "N1", "P"},
      {"", "", "", "", {}, {}, nullptr, nullptr},
      {"", "", "", "P", {}, {"|"}, nullptr, nullptr},
      {"", "", "N1", "", {"|"}, {"|"}, "", ""},
      {"N1", "", "", "", {"N1|"}, {}, nullptr, nullptr},
      {"N1", "", "", "P", {"N1|"}, {"N1|"}, "N1", "P"},
      {"N1", "", "", "P", {"N1|P"}, {"N1|", "N1|P"}, "N1", "P"},
      {"N1", "", "N1", "P", {}, {"N1|", "N1|P"}, "N1", "P"},
      {"N1", "", "N2", "P", {}, {"N1|", "N1|P"}, nullptr, nullptr},
      {"", "P", "", "", {"|P"}, {}, nullptr, nullptr},
      {"", "P", "N1", "", {"|P"}, {"|P"}, "N1", "P"},
      {"", "P", "N1", "", {"N1|P"}, {"|P", "N1|P"}, "N1", "P"},
      {"", "P", "N1", "Q", {}, {"|P", "N1|P"}, nullptr, nullptr},
      {"N1", "P", "", "", {"N1|P"}, {"N1|P"}, "N1", "P"},
      {"N1", "P", "N1", "P", {}, {"N1|P"}, "N1", "P"},
      {"N1", "P", "N2", "P", {}, {"N1|P"}, nullptr, nullptr},
      {"N1", "P", "N1", "Q", {}, {"N1|P"}, nullptr, nullptr},
  };
  // Each case gets two ports of its own, so it does not meet a service made by an earlier case.
  // With base 20000 the first case uses 20000 and 20001, the fourth 20006 and 20007.
  const uint16_t base = test::freePort();
  int index = 0;
  for (const PairCase& c : cases) {
    const std::string p = std::to_string(base + 2 * index),
                      q = std::to_string(base + 2 * index + 1);
    ++index;
    // Turns the short names of the table into real texts. An empty text matches none of them and
    // stays empty.
    auto text = [&](const std::string& token) -> std::string {
      if (token == "N1") return ";239.1.1.1";
      if (token == "N2") return ";239.1.1.2";
      if (token == "P") return p;
      if (token == "Q") return q;
      return token;
    };
    auto pair = [&](const std::string& both) {
      const size_t bar = both.find('|');
      return text(both.substr(0, bar)) + "|" + text(both.substr(bar + 1));
    };
    // The index has been raised already, so the labels count the rows from 1.
    const std::string label = "case " + std::to_string(index);
    ScriptedSecurity::Script script = defaults();
    script.defaultNetwork = text(c.defaultNetwork);
    script.defaultService = text(c.defaultService);
    for (const std::string& authorized : c.authorized) script.pairs.insert(pair(authorized));
    security_.play(script);
    RawSession raw;
    vexaMsg reply = firstInit(raw, text(c.network), text(c.service));
    ASSERT_NE(reply, nullptr) << label;
    std::vector<std::string> asked;
    for (const std::string& both : c.asked) asked.push_back("pair " + pair(both));
    // Checked before the outcome, so that refused rows prove which questions were asked too.
    EXPECT_EQ(security_.calls("pair "), asked) << label;
    if (c.grantedNetwork == nullptr) {
      EXPECT_EQ(refusal(reply), VEXA_NOT_PERMITTED) << label;
      EXPECT_TRUE(raw.socket().closedByPeer()) << label;
      continue;
    }
    ASSERT_EQ(sendSubject(reply), "QVD.INITRESP") << label;
    uint16_t port = 0, expected = 0;
    EXPECT_EQ(vexaMsg_GetIPPort16Ex(dataOf(reply), "ipport", &port, 0), VEXA_SUCCESS);
    // The expected port is worked out by the engine's own parser, which also covers the row whose
    // granted service is empty.
    ASSERT_EQ(parseServiceSpec(text(c.grantedService).c_str(), &expected), VEXA_SUCCESS);
    EXPECT_EQ(port, expected) << label;
    DaemonService* service = findService(port);
    ASSERT_NE(service, nullptr) << label;
    // The service keeps the texts it was made with, which shows the pair that was granted and not
    // just the port.
    EXPECT_EQ(service->networkText, text(c.grantedNetwork)) << label;
    EXPECT_EQ(service->serviceText, text(c.grantedService)) << label;
    serviceRelease(service);
  }
}

TEST_F(SecureBuild, SendsOutsideInboxesNeedThePublishPermission) {
  ScriptedSecurity::Script script = defaults();
  // Only this very subject is refused for sending. The listen to "deny.>" below stays allowed, so
  // the listener would receive the message if it got through.
  script.unpublishable = {"deny.x"};
  security_.play(script);
  RawSession& listener = session();
  const std::string inbox = "_INBOX." + listener.sessionName() + ".x";
  listener.sendMessage(listener.envelope("L", ("_INBOX." + listener.sessionName() + ".>").c_str()));
  // The order counts: "deny.>" comes last, so the advisory about it stands for the listens before
  // it.
  for (const char* subject : {"_QV.INFO.SYSTEM.LISTEN.>", "allow.>", "deny.>"})
    listener.sendMessage(listener.envelope("L", subject));
  // The listener's own advisory says that its listens are in place.
  ASSERT_NE(readUntil(listener, "_QV.INFO.SYSTEM.LISTEN.START.deny.>"), nullptr);
  RawSession& sender = session();
  publish(sender, "deny.x");
  publish(sender, inbox);
  publish(sender, "allow.x");
  // Inbox messages of a batch go after its data messages.
  std::vector<std::string> passed;
  ASSERT_NE(readUntil(listener, "allow.x", &passed), nullptr);
  // The inbox message may have been read while waiting for "allow.x"; only if it was not is there
  // another one to wait for.
  if (std::find(passed.begin(), passed.end(), inbox) == passed.end()) {
    ASSERT_NE(readUntil(listener, inbox, &passed), nullptr);
  }
  // "deny.x" was sent before the two others on the same link, so with both of them here it would
  // have arrived as well.
  EXPECT_EQ(std::find(passed.begin(), passed.end(), "deny.x"), passed.end())
      << "the refused send is dropped";
  EXPECT_EQ(security_.calls("publish "),
            (std::vector<std::string>{"publish deny.x", "publish allow.x"}))
      << "inbox sends are not checked";
  EXPECT_TRUE(logged("Security: unable to send message with not permitted subject [deny.x]."));
  // The daemon's own transports publish unchecked.
  vexaTransport inside = internalTransport(defaultService_.c_str(), kDefaultNetwork);
  ASSERT_EQ(syncTransportInit(inside), VEXA_SUCCESS);
  vexaMsg message = nullptr;
  ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "deny.x"), VEXA_SUCCESS);
  EXPECT_EQ(vexaTransport_Send(inside, message), VEXA_SUCCESS);
  vexaMsg_Destroy(message);
  EXPECT_NE(readUntil(listener, "deny.x"), nullptr);
  // Still the two questions of the client's sends: the same subject went out through the internal
  // transport without a third.
  EXPECT_EQ(security_.calls("publish ").size(), 2u);
}

TEST_F(SecureBuild, ListensNeedTheSubscribePermissionAndCancelsDoNot) {
  ScriptedSecurity::Script script = defaults();
  script.unsubscribable = {"deny.>"};
  security_.play(script);
  // The watcher is in place before the other session sends its requests, so no advisory about them
  // can be missed. Its second subject is the marker for that.
  RawSession& watcher = session({"_QV.INFO.SYSTEM.LISTEN.>", "watch.ready"});
  ASSERT_NE(readUntil(watcher, "_QV.INFO.SYSTEM.LISTEN.START.watch.ready"), nullptr);
  RawSession& listener = session();
  const std::string inboxes = "_INBOX." + listener.sessionName() + ".>";
  // The cancel names the subject whose listen was just refused, so neither a start nor a stop may
  // be announced for it. "allow.>" comes last and marks that the whole list was handled.
  const std::pair<const char*, const char*> requests[] = {
      {"L", "deny.>"}, {"C", "deny.>"}, {"L", inboxes.c_str()}, {"L", "allow.>"}};
  for (const auto& [kind, subject] : requests)
    listener.sendMessage(listener.envelope(kind, subject));
  std::vector<std::string> passed;
  ASSERT_NE(readUntil(watcher, "_QV.INFO.SYSTEM.LISTEN.START.allow.>", &passed), nullptr);
  for (const std::string& subject : passed)
    EXPECT_EQ(subject.find("deny"), std::string::npos) << subject << ": no advisory";
  // The first two entries are the watcher's own listens, as the calls are counted from the moment
  // the script is played.
  EXPECT_EQ(security_.calls("subscribe "),
            (std::vector<std::string>{"subscribe _QV.INFO.SYSTEM.LISTEN.>", "subscribe watch.ready",
                                      "subscribe deny.>", "subscribe allow.>"}))
      << "the cancel and the inbox listen are not checked";
  EXPECT_TRUE(logged("Security: cannot subscribe message with not permitted subject [deny.>]."));
  RawSession& sender = session();
  // The refused subject is published first, so the arrival of "allow.x" shows that its turn has
  // passed.
  publish(sender, "deny.x");
  publish(sender, "allow.x");
  passed.clear();
  ASSERT_NE(readUntil(listener, "allow.x", &passed), nullptr);
  EXPECT_EQ(withoutAdvisories(passed), std::vector<std::string>{})
      << "the refused listen delivers nothing";
}

// The inboxes of other parties that a transport announces (replies routed
// to it) are taken as they are when literal; with a wildcard they open
// other sessions' replies, so the store must allow subscribing to that
// very pattern.
TEST_F(SecureBuild, ForeignInboxesWithAWildcardNeedTheSubscribePermission) {
  ScriptedSecurity::Script script = defaults();
  // The set holds one of the two patterns used below, so one is asked about and refused and the
  // other is asked about and allowed.
  script.unsubscribable = {"_INBOX.*.ROUTED.>"};
  security_.play(script);
  RawSession& watcher = session({"_QV.INFO.SYSTEM.LISTEN.>"});
  RawSession& router = session();
  const std::string host = router.sessionName().substr(0, 8);
  // Literal inboxes that begin with the router's own host part but lie outside the inboxes under
  // its full session name.
  const std::string literal[] = {"_INBOX." + host + ".DAEMON", "_INBOX." + host + ".ROUTED.7",
                                 "_INBOX." + host + ".BROUTED.7",
                                 "_INBOX." + host + ".U1234.ROUTED.7"};
  for (const std::string& subject : literal)
    router.sendMessage(router.envelope("L", subject.c_str()));
  // "synced" is the last listen on the link, so its advisory shows that the inbox listens before
  // it were decided.
  for (const char* subject : {"_INBOX.*.ROUTED.>", "_INBOX.*.*.ROUTED.>", "synced"})
    router.sendMessage(router.envelope("L", subject));
  ASSERT_NE(readUntil(watcher, "_QV.INFO.SYSTEM.LISTEN.START.synced"), nullptr);
  // The filter matches every question about an inbox, so one about a literal subject would make
  // the lists differ.
  EXPECT_EQ(
      security_.calls("subscribe _INBOX"),
      (std::vector<std::string>{"subscribe _INBOX.*.ROUTED.>", "subscribe _INBOX.*.*.ROUTED.>"}))
      << "literal foreign inboxes are not asked about";
  EXPECT_TRUE(
      logged("Security: cannot subscribe message with not permitted subject [_INBOX.*.ROUTED.>]."));
  EXPECT_EQ(logText().find("unable to listen to the inbox of another session"), std::string::npos);
}

// Runs on the thread that dispatches the queue. The closure must outlive the listener, so a test
// destroys the listener before its counter goes out of scope.
void countDelivery(vexaEvent, vexaMsg, void* closure) {
  static_cast<std::atomic<int>*>(closure)->fetch_add(1);
}

// The routing code's internal transports listen to every routed reply.
// They are the daemon's own and are not checked, also where the store
// would refuse the pattern to an application.
TEST_F(SecureBuild, AnInternalTransportListensToEveryRoutedReply) {
  ScriptedSecurity::Script script = defaults();
  script.unsubscribable = {"_INBOX.*.ROUTED.>"};
  security_.play(script);
  vexaTransport router = internalTransport(defaultService_.c_str(), kDefaultNetwork);
  ASSERT_EQ(syncTransportInit(router), VEXA_SUCCESS);
  ASSERT_EQ(vexaTransport_SetHidden(router, 1), VEXA_SUCCESS);  // lets it listen with wildcards
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  std::atomic<int> delivered{0};
  vexaEvent listener = 0;
  ASSERT_EQ(vexaEvent_CreateListener(&listener, queue, countDelivery, router, "_INBOX.*.ROUTED.>",
                                     &delivered),
            VEXA_SUCCESS);
  ASSERT_EQ(syncTransportInit(router), VEXA_SUCCESS) << "the listen is handled by now";
  RawSession& sender = session();
  publish(sender, "_INBOX." + sender.sessionName().substr(0, 8) + ".ROUTED.1");
  // Nothing dispatches this queue but the loop itself: each try waits up to 0.05 seconds for an
  // event and then looks at the counter.
  EXPECT_TRUE(eventually([&] {
    vexaQueue_TimedDispatch(queue, 0.05);
    return delivered.load() > 0;
  }));
  // Recorded since the script was played, so it includes the moment when the wildcard listen was
  // made.
  EXPECT_EQ(security_.calls("subscribe _INBOX"), std::vector<std::string>{});
  EXPECT_EQ(logText().find("not permitted subject [_INBOX.*.ROUTED"), std::string::npos);
  vexaEvent_DestroyEx(listener, nullptr);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
}

// A session name declared again by a second session is its own only when
// both authenticated as the same party: an application reconnecting
// before the daemon saw its old link close keeps its inboxes, anyone else
// who copies the name gets none of them, and no foreign inbox either,
// literal or not.
TEST_F(SecureBuild, ASessionNameFirstDeclaredByAnotherIdentityOwnsNoInbox) {
  RawSession& owner = session();
  const std::string name = owner.sessionName();
  const std::string pattern = "_INBOX." + name + ".>";
  // Begins with the same eight characters as the name but is not covered by the pattern above, so
  // the two listens test the own and the foreign case separately.
  const std::string foreign = "_INBOX." + name.substr(0, 8) + ".ROUTED.7";
  auto refused = [](const std::string& subject) {
    return "Security: cannot subscribe message with not permitted subject [" + subject + "].";
  };
  auto declaring = [&](const char* user) -> RawSession& {
    ScriptedSecurity::Script script = defaults();
    script.user = user;
    // The script must change before the session opens, because the user is asked for at its first
    // init. The scripted security keeps the base class's peerIdentity, which goes by user name
    // alone: "ann" gives "Uann" for owner and twin, "bob" gives "Ubob", although all present the
    // same certificate.
    security_.play(script);
    sessions_.push_back(std::make_unique<RawSession>());
    RawSession& made = *sessions_.back();
    made.declareName(name);
    EXPECT_TRUE(made.open(port_));
    for (const std::string& subject : {pattern, foreign})
      EXPECT_TRUE(made.sendMessage(made.envelope("L", subject.c_str())));
    return made;
  };
  // The twin opens first. Playing the script for "bob" then clears the calls, so the check below
  // looks at what was asked from then on.
  RawSession& twin = declaring("ann");
  RawSession& stranger = declaring("bob");
  EXPECT_TRUE(logged(refused(pattern)));
  EXPECT_TRUE(logged(refused(foreign)));
  EXPECT_EQ(security_.calls("subscribe _INBOX"), std::vector<std::string>{})
      << "a session's own inboxes and literal foreign ones are not asked about";
  RawSession& sender = session();
  const std::string inbox = "_INBOX." + name + ".1";
  publish(sender, inbox);
  publish(sender, foreign);
  std::vector<std::string> got;
  for (const std::string& subject : {inbox, foreign}) {
    // The two messages may come in either order, so the loop skips one that was already read while
    // waiting for the other.
    if (std::find(got.begin(), got.end(), subject) == got.end()) {
      EXPECT_NE(readUntil(twin, subject, &got), nullptr)
          << subject << ": the same user keeps the name's inboxes";
    }
  }
  stranger.sendMessage(stranger.envelope("L", "stranger.echo"));
  // The stranger's own echo is the barrier. The twin has received both inbox messages by now, so
  // whatever the stranger was to get of them comes before its echo.
  publish(stranger, "stranger.echo");
  std::vector<std::string> passed;
  ASSERT_NE(readUntil(stranger, "stranger.echo", &passed), nullptr);
  EXPECT_EQ(std::count(passed.begin(), passed.end(), inbox), 0) << "another user gets none";
  EXPECT_EQ(std::count(passed.begin(), passed.end(), foreign), 0) << "nor a foreign one";
  const std::string text = logText();
  for (const std::string& subject : {pattern, foreign})
    EXPECT_EQ(text.find(refused(subject)), text.rfind(refused(subject)))
        << subject << ": only the stranger was refused";
}

// Takes the engine's daemon, service and receive network locks from a
// thread of its own; true when it could within the wait. The thread is
// joined later.
bool locksFreeElsewhere(uint16_t port, std::vector<std::thread>& threads) {
  // Shared with the thread, because after a timeout this function returns while the thread is
  // still waiting for a lock and will set the promise later.
  auto taken = std::make_shared<std::promise<void>>();
  std::future<void> done = taken->get_future();
  // The attempt needs another thread: a thread that already holds a lock could not tell by taking
  // it whether others are kept out.
  threads.emplace_back([port, taken] {
    // Without a service on the port only the lookup is tried, and the result says nothing about
    // the service and network locks.
    if (DaemonService* service = findService(port)) {
      serviceLock(service);
      // A service may have no receive network; its lock is then left out. The locks are taken from
      // the outside in, the network's inside the service's.
      if (service->dataReceive != nullptr) MutexHold hold(&service->dataReceive->lock);
      serviceUnlock(service);
      serviceRelease(service);
    }
    taken->set_value();
  });
  // The bound turns a held lock into a false result instead of a test that hangs.
  return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// The flag is atomic because the callback runs in the drain, on a thread of the daemon, while the
// test thread waits.
void onRouterMessage(vexaEvent, vexaMsg, void* closure) {
  static_cast<std::atomic<bool>*>(closure)->store(true);
}

// A routing build whose drain dispatches the listener queue of a router's
// local network, as the routing manager does, and checks the locks.
class RoutingBuild : public BuildServices {
 protected:
  void SetUp() override {
    BuildServices::SetUp();
    // The hook is set before the start, as daemon threads read it without knowing of a change.
    routing_.onDrain = [this](uint16_t port) {
      const vexaQueue queue = lanQueue_;
      // Drains before the queue exists and after the check is finished do nothing, so the locks
      // are tried once.
      if (checked_ || queue == 0) return;
      // A wait of zero takes only what is queued already, so the drain never holds up a daemon
      // thread.
      vexaQueue_TimedDispatch(queue, 0);
      // Drains also follow deliveries that do not concern the router; they leave here, and a later
      // drain makes the check.
      if (!delivered_) return;
      drainedPort_ = port;
      locksFree_ = locksFreeElsewhere(port, helpers_);
      // Set last: once the test sees this atomic flag it may read the port and the result, which
      // are plain fields.
      checked_ = true;
    };
    DaemonBuild build = plainDaemonBuild();
    build.routing = &routing_;
    ASSERT_EQ(start(build, {"-no-http"}), VEXA_SUCCESS);
    vexaQueue queue = 0;
    ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
    lanQueue_ = queue;
  }
  void TearDown() override {
    checked_ = true;  // later drains do nothing
    // A helper may still use the service after its ten seconds ran out, so it is joined while the
    // engine is open.
    for (std::thread& helper : helpers_) helper.join();
    if (listener_ != 0) vexaEvent_DestroyEx(listener_, nullptr);
    // A drain still running finds the queue's id gone.
    if (vexaQueue queue = lanQueue_.exchange(0); queue != 0)
      vexaQueue_DestroyEx(queue, nullptr, nullptr);
    BuildServices::TearDown();
  }

  std::atomic<vexaQueue> lanQueue_{0};  // dispatched by the drain only
  vexaEvent listener_ = 0;
  std::atomic<bool> delivered_{false};
  std::atomic<bool> checked_{false};
  uint16_t drainedPort_ = 0;  // written before checked_
  bool locksFree_ = false;
  std::vector<std::thread> helpers_;
};

TEST_F(RoutingBuild, TheRoutingManagerDrainsAfterLocalDeliveryWithNoLockHeld) {
  vexaTransport router = internalTransport();
  // The listener goes on the queue that the drain dispatches. The sync below has a private queue
  // of its own, so it does not take this listener's message.
  ASSERT_EQ(vexaEvent_CreateListener(&listener_, lanQueue_.load(), onRouterMessage, router,
                                     "lan.data", &delivered_),
            VEXA_SUCCESS);
  ASSERT_EQ(syncTransportInit(router), VEXA_SUCCESS) << "the listen is in place";
  RawSession& publisher = session();
  publish(publisher, "lan.data");
  ASSERT_TRUE(eventually([&] { return checked_.load(); }))
      << "the drain found the message delivered to the router";
  uint16_t servicePort = 0;
  // Router and publisher name no service, so both are on the one that the parser gives for null;
  // the drain must report that same port in the same byte order.
  ASSERT_EQ(parseServiceSpec(nullptr, &servicePort), VEXA_SUCCESS);
  EXPECT_EQ(drainedPort_, servicePort);
  EXPECT_TRUE(locksFree_) << "no daemon, service or network lock is held during the drain";
}

// A router sends what it forwards through an internal transport, marked
// as routed; messages with fields of other layers are sent as a copy, and
// the mark must come through it, so that hidden sessions never get them.
TEST_F(BuildServices, MessagesARouterMarksAsRoutedSkipHiddenSessions) {
  ASSERT_EQ(start(plainDaemonBuild(), {"-no-http"}), VEXA_SUCCESS);
  // "lan.ready" comes last, so the advisory about it means that this session hears the other
  // subjects too.
  RawSession& open = session({"_QV.INFO.SYSTEM.LISTEN.>", "lan.routed", "lan.end", "lan.ready"});
  ASSERT_NE(readUntil(open, "_QV.INFO.SYSTEM.LISTEN.START.lan.ready"), nullptr);
  RawSession& hidden = session();
  // The setting that hides the session goes out before its listens, so they already belong to a
  // hidden session.
  vexaMsg hide = hidden.make();
  vexaMsg_AddStringEx(hide, "mtype", "S", 0);
  vexaMsg_AddStringEx(hide, "control", "C", 0);
  vexaMsg_AddBoolEx(hide, "data", 1, 0);
  ASSERT_TRUE(hidden.sendMessage(hide));
  for (const char* subject : {"lan.routed", "lan.end"})
    hidden.sendMessage(hidden.envelope("L", subject));
  publish(hidden, "lan.ready");  // handled after its setting and listens
  ASSERT_NE(readUntil(open, "lan.ready"), nullptr);
  vexaTransport router = internalTransport();
  ASSERT_EQ(syncTransportInit(router), VEXA_SUCCESS);
  for (const char* subject : {"lan.routed", "lan.end"}) {
    vexaMsg message = nullptr;
    ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    ASSERT_EQ(vexaMsg_SetSendSubject(message, subject), VEXA_SUCCESS);
    // Only the first message carries the mark. "lan.end" follows unmarked on the same transport
    // and shows that the hidden session still receives ordinary messages and that the turn of
    // "lan.routed" is over.
    if (std::string(subject) == "lan.routed") {
      _vexaMsg_SetEnvelopeCheck(message);  // it carries fields of the routing layer
      routingOf(message).routed = 1;
    }
    ASSERT_EQ(vexaTransport_Send(router, message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }
  std::vector<std::string> passed;
  ASSERT_NE(readUntil(hidden, "lan.end", &passed), nullptr);
  EXPECT_EQ(withoutAdvisories(passed), std::vector<std::string>{})
      << "a hidden session gets no routed message";
  EXPECT_NE(readUntil(open, "lan.routed"), nullptr) << "the others do";
}

TEST_F(BuildServices, SyncTransportInitProvesThatAnInternalTransportWorks) {
  ASSERT_EQ(start(plainDaemonBuild(), {"-no-http"}), VEXA_SUCCESS);
  EXPECT_EQ(syncTransportInit(internalTransport()), VEXA_SUCCESS);
  vexaTransport gone = internalTransport();
  // Leaves an id whose transport no longer exists.
  destroyTransports();
  EXPECT_NE(syncTransportInit(gone), VEXA_SUCCESS);
  // The logged reason is the invalid transport and not a timeout, so the failure did not come from
  // waiting the 60 seconds for a message.
  EXPECT_TRUE(logged(std::string("transport initialization sync failed - ") +
                     vexaStatus_GetText(VEXA_INVALID_TRANSPORT)));
}

TEST_F(BuildServices, NetworkAddressesAreFormattedForTheAdministrationPages) {
  ASSERT_EQ(start(plainDaemonBuild(), {"-no-http"}), VEXA_SUCCESS);
  const std::string serviceText = std::to_string(test::freePort());
  // Creating the transport brings the service and its networks into being. The text names an
  // interface, two groups to receive on and a different address to send to.
  internalTransport(serviceText.c_str(), "127.0.0.1;239.1.1.1,239.1.1.2;239.1.1.3");
  uint16_t port = 0;
  ASSERT_EQ(parseServiceSpec(serviceText.c_str(), &port), VEXA_SUCCESS);
  DaemonService* service = findService(port);
  ASSERT_NE(service, nullptr);
  // The first two parts come from the receive network and the last from the send network, so the
  // result equals the text the transport was made with; swapped networks would change it.
  char* text = formatNetworkAddresses(service->dataSend, service->dataReceive);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "127.0.0.1;239.1.1.1,239.1.1.2;239.1.1.3");
  std::free(text);
  EXPECT_EQ(formatNetworkAddresses(service->dataSend, nullptr), nullptr);
  serviceRelease(service);
}

struct AdminCase {
  AdminAddresses recorded;
  std::vector<std::string> afterVersion;  // the fields between "ver" and "time"
};

// The result is in network byte order, as the in_addr holds it. A text that does not parse leaves
// the zeroed value, which is the same as an unset address.
uint32_t address(const char* dotted) {
  in_addr parsed{};
  inet_pton(AF_INET, dotted, &parsed);
  return parsed.s_addr;
}

TEST_F(BuildServices, HostStatusCarriesTheAddressesTheAdministrationRecorded) {
  AdminCase cases[2];
  cases[0].recorded.httpAddress = address("10.1.2.3");
  cases[0].recorded.httpPort = htons(7580);
  cases[0].recorded.httpsAddress = address("10.1.2.4");
  cases[0].recorded.httpsPort = htons(7581);
  cases[0].afterVersion = {"httpaddr", "httpport", "hsaddr", "hsport"};
  // Loopback and unset servers are not announced.
  cases[1].recorded.httpAddress = address("127.0.0.1");
  cases[1].recorded.httpPort = htons(7580);
  // The address is given but the port stays unset, so this server is not announced either, and the
  // list of expected fields remains empty.
  cases[1].recorded.httpsAddress = address("10.1.2.4");
  for (const AdminCase& c : cases) {
    // The addresses must be set before the start, which publishes them. The counter is set back as
    // both cases share one object.
    administration_.addresses = c.recorded;
    administration_.starts = 0;
    DaemonBuild build = plainDaemonBuild();
    build.administration = &administration_;
    // Started without "-no-http", unlike the other tests here, so that the client listener starts
    // the administration.
    ASSERT_EQ(start(build), VEXA_SUCCESS);
    EXPECT_EQ(administration_.starts.load(), 1);
    RawSession& listener = session({"_QV.>"});
    // The status message is asked for by a request to the daemon's inbox, so the test does not
    // depend on when the daemon sends one itself.
    vexaMsg request = listener.make();
    vexaMsg_AddStringEx(request, "op", "status", 0);
    publish(listener, daemonInbox(listener), request);
    vexaMsg status =
        readUntil(listener, "_QV.INFO.SYSTEM.HOST.STATUS." + listener.sessionName().substr(0, 8));
    ASSERT_NE(status, nullptr);
    vexaMsg data = dataOf(status);
    const std::vector<std::string> names = fieldNames(data);
    auto version = std::find(names.begin(), names.end(), "ver");
    auto time = std::find(names.begin(), names.end(), "time");
    // Guards the range below, which is valid only if both fields exist and "ver" comes first.
    ASSERT_TRUE(version != names.end() && time != names.end() && version < time);
    // Takes what lies strictly between the two: {"ver", "httpaddr", "time"} gives {"httpaddr"}. An
    // address field that should not be there fails the comparison as well.
    EXPECT_EQ(std::vector<std::string>(version + 1, time), c.afterVersion);
    if (!c.afterVersion.empty()) {
      uint32_t httpAddress = 0, httpsAddress = 0;
      uint16_t httpPort = 0, httpsPort = 0;
      EXPECT_EQ(vexaMsg_GetIPAddr32Ex(data, "httpaddr", &httpAddress, 0), VEXA_SUCCESS);
      EXPECT_EQ(vexaMsg_GetIPPort16Ex(data, "httpport", &httpPort, 0), VEXA_SUCCESS);
      EXPECT_EQ(vexaMsg_GetIPAddr32Ex(data, "hsaddr", &httpsAddress, 0), VEXA_SUCCESS);
      EXPECT_EQ(vexaMsg_GetIPPort16Ex(data, "hsport", &httpsPort, 0), VEXA_SUCCESS);
      EXPECT_EQ(httpAddress, c.recorded.httpAddress);
      EXPECT_EQ(httpPort, c.recorded.httpPort);
      EXPECT_EQ(httpsAddress, c.recorded.httpsAddress);
      EXPECT_EQ(httpsPort, c.recorded.httpsPort);
    }
    // The links close before the engine does, in the same order as in TearDown, so that the next
    // case can start afresh.
    sessions_.clear();
    stop();
    EXPECT_EQ(publishedAdminAddresses().httpPort, 0) << "forgotten at the clean-up";
  }
}

TEST_F(BuildServices, TheStoreFileIsRequiredWhereTheBuildKeepsRecords) {
  DaemonBuild build = plainDaemonBuild();
  build.security = &kit_;
  // The failed start leaves the engine closed, so the next start needs no stop() in between.
  EXPECT_NE(start(build, {"-no-http"}), VEXA_SUCCESS);
  EXPECT_TRUE(logged("Valid -store option must be specified."));
  const std::string store = directory_.path("store");
  ASSERT_EQ(start(build, {"-no-http", "-store", store}), VEXA_SUCCESS);
  EXPECT_TRUE(logged("Using store file " + store));
  EXPECT_NE(kit_.kitStore, nullptr) << "the kit reads its records from the store";
  stop();
  ASSERT_EQ(start(plainDaemonBuild(), {"-no-http"}), VEXA_SUCCESS) << "the plain build needs none";
}

TEST_F(BuildServices, AStoreFileOpenToOthersIsGivenBackToItsOwnerAtStart) {
  DaemonBuild build = plainDaemonBuild();
  build.security = &kit_;
  struct Case {
    const char* what;
    mode_t before;
    bool noted;
  };
  const Case cases[] = {
      {"readable by all", 0644, true},
      {"writable by the group", 0620, true},
      {"readable by others only", 0604, true},
      {"owner only", 0600, false},
  };
  int run = 0;
  for (const Case& c : cases) {
    // A new file for each case; one already set to 0600 by an earlier start would hide what the
    // next start does.
    const std::string store = directory_.path("store" + std::to_string(run++));
    vexaDr* made = nullptr;
    // Creates a valid store and closes it, so that the start finds an existing file. The mode is
    // set afterwards with chmod, which does not depend on the umask.
    ASSERT_EQ(_vexaDr_Open(&made, store.c_str(), VEXA_DR_CREATE), VEXA_SUCCESS);
    ASSERT_EQ(_vexaDr_Close(made), VEXA_SUCCESS);
    ASSERT_EQ(chmod(store.c_str(), c.before), 0);
    ASSERT_EQ(start(build, {"-no-http", "-store", store}), VEXA_SUCCESS) << c.what;
    struct stat facts {};
    ASSERT_EQ(stat(store.c_str(), &facts), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds: 0100600
    // becomes 0600.
    EXPECT_EQ(facts.st_mode & 07777, 0600u) << c.what;
    // Waited for in all cases, so the log has reached the opening of this store before the next
    // check, which for the last case expects a line to be missing.
    ASSERT_TRUE(logged("Using store file " + store)) << c.what;
    const std::string noted = "Store file " + store + " was open to other users: mode set to 0600.";
    // The path in the line keeps the cases apart, since all runs write to the same log.
    EXPECT_EQ(logText().find(noted) != std::string::npos, c.noted) << c.what;
    stop();
  }
}

}  // namespace
}  // namespace vexa::qvd
