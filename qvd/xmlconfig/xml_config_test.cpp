// Export and import of the XML configuration against a secure daemon's
// build running in the test process (its certificate kit and its
// authorization store in a store file of its own, HTTPS with the kit's
// certificate, administrators logged in with curl): one daemon for the
// whole program, restarted on the same store file (once as it is, and as
// the secure routing build and back). Every export is
// compared element by element with the expected document and validated
// with xmllint against the embedded DTD written to a file.
#include "xml_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin_users.h"
#include "http_admin.h"
#include "https_certificate.h"
#include "sd_store.h"
#include "secure_daemon_security.h"
#include "ssl_binding.h"
#include "support/inprocess_daemon.h"
#include "support/namespace_tools.h"
#include "support/test_certificates.h"
#include "tls_roles.h"
#include "vantik.h"
#include "xml_document.h"

namespace vexa::qvd {
namespace {

// The import tests put this prologue before their documents. Comparisons through canonicalOf start
// at the root element, so a difference in the prologue is not seen there; it only has to parse.
// The DTD address uses the reserved .invalid domain, which is why expectValid hands xmllint a
// local copy.
constexpr char kHeader[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE velorin SYSTEM \"http://vexa.invalid/velorin.dtd\">\n";

// The text goes in as markup without escaping, so a caller must pass well-formed elements with
// attribute values already escaped. RefusedDocumentsChangeNothing uses this to build broken
// documents on purpose.
std::string document(const std::string& configuration) {
  return std::string(kHeader) + "<velorin><configuration>" + configuration +
         "</configuration></velorin>\n";
}

// Runs the work on the administration queue's dispatcher thread, where
// the pages call the export and the import and keep the login state, and
// waits for it.
void onAdministrationThread(const std::function<void()>& work) {
  // This lives on the waiting thread's stack and the callback reaches it through a plain pointer,
  // so the function must not return before the callback is finished with it. The flag, guarded by
  // the lock, is what tells the waiter so.
  struct Call {
    const std::function<void()>* work;
    std::mutex lock;
    std::condition_variable done;
    bool ran = false;
  } call;
  call.work = &work;
  vexaEvent timer = 0;
  // The assertion returns from this function alone, so results have to travel through variables
  // the work captures by reference. Do not call this from the dispatcher thread itself: it would
  // wait for a timer that this same thread has to run.
  ASSERT_EQ(vexaEvent_CreateTimer(
                &timer, httpAdminQueue(),
                [](vexaEvent event, vexaMsg, void* closure) {
                  // The timer is destroyed before the work runs, so it cannot fire a second time
                  // with a closure whose stack frame is already gone.
                  vexaEvent_DestroyEx(event, nullptr);
                  auto* made = static_cast<Call*>(closure);
                  (*made->work)();
                  // The notification is sent with the lock held. The waiter cannot leave its wait,
                  // and so destroy the condition variable, until notify_all has returned and the
                  // lock is released.
                  std::lock_guard hold(made->lock);
                  made->ran = true;
                  made->done.notify_all();
                },
                0.0, &call),
            VEXA_SUCCESS);
  std::unique_lock hold(call.lock);
  // The predicate covers both a spurious wakeup and the case where the work finished before this
  // thread began to wait, when no further notification would come.
  call.done.wait(hold, [&] { return call.ran; });
}

// Gives an empty text when nobody is logged in. The name is copied out on the administration
// thread and is read here only after the wait has ended.
std::string loggedIn() {
  std::string name;
  onAdministrationThread([&] { name = httpLoggedInAdministrator(); });
  return name;
}

void logOut() {
  onAdministrationThread([] { httpLogoutAdministrator(); });
}

struct Result {
  vexaStatus status;
  std::string error;
};

Result import(const std::string& text) {
  char error[1024];
  // The buffer starts without a terminator and full of x, so an error text that reads as empty was
  // really written as empty by the call and is not left over from initialisation.
  std::memset(error, 'x', sizeof error);
  vexaStatus status = VEXA_SUCCESS;
  onAdministrationThread([&] {
    // The size passed in leaves out the terminating zero, whereas the length an export gives back
    // includes it (see exportNow).
    status = xmlConfigImport(text.data(), static_cast<int32_t>(text.size()), error, sizeof error);
  });
  return {status, error};
}

struct Exported {
  vexaStatus status;
  std::string error;
  std::string text;
};

// Checks the output contract of the export on each use, so the tests need not repeat it: success
// gives a zero-terminated text and a length that counts the zero, failure gives a null text and
// length -1. The length starts at 0 here, so the -1 must come from the export.
Exported exportNow() {
  char* text = nullptr;
  int32_t length = 0;
  char error[1024];
  std::memset(error, 'x', sizeof error);
  vexaStatus status = VEXA_SUCCESS;
  onAdministrationThread([&] { status = xmlConfigExport(&text, &length, error, sizeof error); });
  Exported made{status, error, ""};
  if (made.status == VEXA_SUCCESS) {
    EXPECT_EQ(length, static_cast<int32_t>(std::strlen(text) + 1));
    made.text = text;
  } else {
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, -1);
  }
  // Releases the export's buffer after its text was copied into the result. It also runs after a
  // failure, with a null pointer.
  xmlConfigFree(text);
  return made;
}

// A tree as text: each element with its attributes in order, then its
// children; blank text is left out and other text trimmed.
std::string canonical(xmlNodePtr node, int depth = 0) {
  // Walks the sibling list and recurses into children with two more spaces of indent, so <a
  // x="1"><b/></a> becomes the line a x="1" followed by an indented b. Attributes keep their
  // document order, so two documents that differ in that order alone compare as different.
  std::string out;
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_TEXT_NODE) {
      std::string text = reinterpret_cast<const char*>(node->content);
      // Trimming lets indented and unindented forms compare equal. For a newline, two spaces, abc,
      // a space and a newline, first is 3 and the last kept position is 5, so three characters
      // remain. Line breaks inside the text stay, which matters for PEM data.
      const size_t first = text.find_first_not_of(" \t\n");
      if (first == std::string::npos) continue;
      text = text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
      out += std::string(2 * depth, ' ') + "text " + text + "\n";
      continue;
    }
    // Comments, processing instructions and CDATA sections are passed over, so a difference in
    // those does not show in a comparison.
    if (node->type != XML_ELEMENT_NODE) continue;
    out += std::string(2 * depth, ' ') + reinterpret_cast<const char*>(node->name);
    for (xmlAttrPtr attribute = node->properties; attribute != nullptr; attribute = attribute->next)
      out += std::string(" ") + reinterpret_cast<const char*>(attribute->name) + "=\"" +
             xmlConfigAttribute(node, reinterpret_cast<const char*>(attribute->name)) + "\"";
    out += "\n" + canonical(node->children, depth + 1);
  }
  return out;
}

// A text that does not parse fails the test here and gives an empty result; without that
// expectation two broken documents would compare as equal. The tree can be freed before returning
// because canonical copies what it needs into its own string.
std::string canonicalOf(const std::string& text) {
  char error[256];
  xmlDocPtr parsed =
      xmlParseText(text.data(), static_cast<int32_t>(text.size()), error, sizeof error);
  EXPECT_NE(parsed, nullptr) << error << "\n" << text;
  if (parsed == nullptr) return {};
  std::string made = canonical(xmlDocGetRootElement(parsed));
  xmlFreeDoc(parsed);
  return made;
}

// The tests share one daemon, one store file and one certificate kit. SetUp and TearDown clear
// administrators, login and store entries, but not the kit: a certificate put in a slot stays for
// later tests, and a test that moves a use has to move it back. The first export test expects
// slots 0 and 2 to be the filled ones, so it depends on running before the tests that fill slots 1
// and 3.
class XmlConfig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ssl::loadSslLibraries(nullptr);
    const test::TestCertificates& made = test::testCertificates();
    // The checks stop at the first that fails, so TLS is initialised only when the certificates
    // were made and curl is present. A false result here makes SetUp skip the tests instead of
    // failing them.
    ready_ = made.ok && test::hasProgram("curl") && tls::tlsInitOnce() == 0;
    if (!ready_) return;
    directory_ = new test::TempDirectory;
    // The build and the two ports are chosen once and reused by each restart, so a restarted
    // daemon comes up at the same addresses.
    build_ = plainDaemonBuild();
    build_.security = &security_;
    build_.administration = httpAdministration(httpSecureDaemonBuild());
    http_ = test::freePort();
    https_ = test::freePort();
    startDaemon();
    // The unnamed stream is closed at the end of this statement, so the DTD is completely on disk
    // before expectValid first names it to xmllint.
    std::ofstream(directory_->path("velorin.dtd")) << kXmlConfigDtd;
  }
  static void TearDownTestSuite() {
    // The daemon goes before the directory because its store file lies in there. When the suite
    // was skipped both pointers are null and the deletes do nothing.
    delete daemon_;
    daemon_ = nullptr;
    delete directory_;
    directory_ = nullptr;
  }
  // Restarts the daemon as the secure build of that kind.
  static void startDaemonAs(HttpBuildKind kind) {
    // The daemon holds a pointer to build_, so it has to be gone before the administration part of
    // that structure is replaced. The delete inside startDaemon then meets a null pointer.
    delete daemon_;
    daemon_ = nullptr;
    build_.administration = httpAdministration(httpSecureDaemonBuild(kind));
    startDaemon();
  }
  static void startDaemon() {
    // The old daemon must end before the new one starts, since both use the same store file and
    // the same two ports. Calling this in the middle of a test is therefore a restart that keeps
    // what was stored.
    delete daemon_;
    daemon_ = new test::InProcessDaemon(&build_);
    // Ready means that the start succeeded and that the log has announced the HTTPS interface,
    // which logIn needs. A failed restart leaves this false, and the tests after it are skipped.
    ready_ = daemon_->start({"-store", directory_->path("qvsd.store"), "-http",
                             "127.0.0.1:" + std::to_string(http_), "-https",
                             "127.0.0.1:" + std::to_string(https_)}) == VEXA_SUCCESS &&
             daemon_->waitForLog("Https interface - ");
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs the TLS libraries, the openssl program and curl";
    clearState();
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped the test, and a test may itself have restarted the
    // daemon without success; in both cases there is no running daemon to clear.
    if (ready_) clearState();
  }

  // No administrators, nobody logged in, an empty store.
  static void clearState() {
    // The login ends first, so that the deletions below do not happen under a logged-in
    // administrator. Results are ignored from here on, as this is cleanup and the tests check the
    // state they depend on.
    logOut();
    std::vector<std::string> names;
    {
      // The names are copied inside this block so that the daemon's lock is released before
      // deleteAdminUser is called.
      DaemonLock hold;
      for (const AdminUser& user : adminUserList()) names.push_back(user.name);
    }
    char error[256];
    // Deleting the first entry, the chief administrator, is relied on to take the others with it,
    // so there is no loop over the names.
    if (!names.empty()) deleteAdminUser(names.front().c_str(), error, sizeof error);
    for (const std::string& name : sdUserNames()) sdRemoveUser(name.c_str(), error, sizeof error);
    for (const std::string& pair : sdNetworkServicePairs())
      sdRemoveNetworkServicePair(pair.c_str(), 1, error, sizeof error);
    for (int32_t list : {kSdPublishable, kSdSubscribable})
      for (const std::string& subject : sdAuthorizedSubjects(list))
        sdRemoveAuthorizedSubject(list, subject.c_str(), 1, error, sizeof error);
    sdSetDefaultNetworkService("", "", error, sizeof error);
  }

  // Stores an administrator the way an import does, as a token made from name and password. The
  // order of calls matters: on an empty list the first one added becomes the chief, so the tests
  // add anne before the others. A failed assertion returns from this helper, not from the test
  // that called it.
  static void addAdministrator(const std::string& name, const std::string& password) {
    std::string token;
    char error[256];
    ASSERT_EQ(xmlConfigMakeAdminToken(name.c_str(), password.c_str(), &token, error, sizeof error),
              VEXA_SUCCESS);
    ASSERT_EQ(addAdminUser(name.c_str(), token.c_str(), error, sizeof error), VEXA_SUCCESS)
        << error;
  }
  // Logs the administrator in through a configuration page over HTTPS.
  static void logIn(const std::string& name, const std::string& password) {
    // Logging out first means that an earlier login of the same name cannot satisfy the check at
    // the end. What curl prints or returns is not examined; the proof is the name the
    // administration thread reports. The credentials sit in single quotes in a shell command, so
    // they must not contain a quote.
    logOut();
    test::commandOutput("curl -s -k -o /dev/null --max-time 60 -u '" + name + ":" + password +
                        "' 'https://127.0.0.1:" + std::to_string(https_) + "/daemon_parameters'");
    ASSERT_EQ(loggedIn(), name);
  }
  // The order is that of the daemon's list, chief first, and several tests compare it exactly. The
  // lock is held until the copy is complete.
  static std::vector<std::string> administrators() {
    std::vector<std::string> names;
    DaemonLock hold;
    for (const AdminUser& user : adminUserList()) names.push_back(user.name);
    return names;
  }
  // Looks the credential up as a login would, by the Base64 form of name, colon and password. The
  // returned name is compared too, so a match on somebody else's entry does not count, and found
  // is read only after the lookup has succeeded. The longest permitted pair is 16 + 1 + 16 = 33
  // bytes, 44 characters encoded, which fits the token buffer.
  static bool credentialWorks(const std::string& name, const std::string& password) {
    char token[128], found[64];
    qvhttp_Base64Encode((name + ":" + password).c_str(), token, sizeof token);
    return findAdminUserByCredential(found, sizeof found, token) == VEXA_SUCCESS && name == found;
  }
  // Validates the text with xmllint against the embedded DTD.
  static void expectValid(const std::string& text) {
    // One file is overwritten by each call. The network is switched off and the DTD is given by
    // path, so the result does not depend on the address in the document's prologue. Standard
    // error is merged into the output so that xmllint's messages appear with a failure.
    const std::string file = directory_->path("export.xml");
    std::ofstream(file) << text;
    const test::CommandOutput checked =
        test::commandOutput(std::string(VEXA_XMLLINT) + " --noout --nonet --dtdvalid " +
                            directory_->path("velorin.dtd") + " " + file + " 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.output << "\n" << text;
  }
  // Comparing the whole file also catches a change that no query function would show.
  static std::string storeBytes() { return test::readFile(directory_->path("qvsd.store")); }

  static inline bool ready_ = false;
  // The build points at this object and the daemon points at the build, so both are static and
  // outlive each daemon the suite starts.
  static inline SecureDaemonSecurity security_{SecureDaemonSecurity::ClientLinks::kPlain};
  static inline DaemonBuild build_;
  static inline test::TempDirectory* directory_ = nullptr;
  static inline test::InProcessDaemon* daemon_ = nullptr;
  static inline uint16_t http_ = 0, https_ = 0;
};

// ---- Export ---------------------------------------------------------------------------------

// The PEM form of a slot's certificate as the export writes it.
std::string slotCertificatePem(int32_t slot) {
  // Asks the export's own PEM writer for the text, so the export test checks where the PEM appears
  // and not how it is made. The writer puts an element holding one text node under the holder,
  // hence the two steps down. The holder belongs to no document and has to be freed here, after
  // the text is copied.
  xmlNodePtr holder = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("certificate"));
  EXPECT_EQ(xmlConfigWriteKitPem(holder, slot), VEXA_SUCCESS);
  std::string pem = holder->children != nullptr
                        ? reinterpret_cast<const char*>(holder->children->children->content)
                        : "";
  xmlFreeNode(holder);
  return pem;
}

// The expected `certificate` of a user's certificate.
std::string userCertificateElement(uint64_t id) {
  // The attributes are listed in the order the export writes them, because canonical keeps that
  // order. The values are inserted unescaped, so this suits test certificates whose names contain
  // no markup characters.
  sdCertificateInfo info;
  char error[256];
  EXPECT_EQ(sdGetCertificateInfo(&info, id, error, sizeof error), VEXA_SUCCESS);
  // The date is rendered by the message library's own conversion to a string, so the expected text
  // follows whatever form and time zone that conversion uses.
  vexaMsgField field{};
  field.type = VEXAMSG_DATETIME;
  field.data.date = info.added;
  vexaMsgField date{};
  EXPECT_EQ(_vexaMsg_ConvertDateTime(&field, VEXAMSG_STRING, &date), VEXA_SUCCESS);
  const std::string added = date.data.str;
  // The converted string was allocated for the caller. It is copied first and then freed; the cast
  // is needed because the field declares its pointer const.
  std::free(const_cast<char*>(date.data.str));
  return "<certificate index=\"" + std::to_string(info.position) + "\" id=\"" +
         std::to_string(info.id) + "\" assignment-date=\"" + added + "\" original-file=\"" +
         info.source + "\" version=\"" + std::to_string(info.version) + "\" serial-number=\"" +
         std::to_string(info.serial) + "\" issuer=\"" + info.issuer + "\" valid-not-before=\"" +
         info.notBefore + "\" valid-not-after=\"" + info.notAfter + "\" public-key-engine=\"" +
         info.keyType + "\" subject=\"" + info.subject + "\"/>";
}

TEST_F(XmlConfig, ExportsWhatTheDaemonRunsAsTheVisitorMaySeeIt) {
  const test::TestCertificates& made = test::testCertificates();
  char error[512];
  ASSERT_EQ(vantikSetCertificateFromFile(2, made.serverPem.path.c_str(), "", error, sizeof error),
            VEXA_SUCCESS)
      << error;
  // Slot 2 takes the client use while slot 0 keeps HTTPS, so the export has to list two slots,
  // each with the use that is its own, and leave out the empty slot between them.
  ASSERT_EQ(vantikAssignUse(kVantikUseDaemonToClients, 2, error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(sdAddUserWithPassword("alice", "pw-alice", error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(sdAddCertificateFromFile("alice", made.clientCertificate.path.c_str(), "", error,
                                     sizeof error),
            VEXA_SUCCESS)
      << error;
  ASSERT_EQ(sdAddCertificateFromText("alice", "", made.selfClientPem.text.c_str(), "", 0, error,
                                     sizeof error),
            VEXA_SUCCESS)
      << error;
  ASSERT_EQ(sdAddUser("bob", error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(sdAddNetworkServicePair("", "7500", 1, error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(sdAddNetworkServicePair("lan0", "7600", 1, error, sizeof error), VEXA_SUCCESS);
  // Of the two pairs one has an empty network and the other is the default, which covers both the
  // empty attribute and the optional default attribute.
  ASSERT_EQ(sdSetDefaultNetworkService("lan0", "7600", error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdPublishable, "A.>", 1, error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdPublishable, "B.*", 1, error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdSubscribable, "B.*", 1, error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdSubscribable, "C", 1, error, sizeof error), VEXA_SUCCESS);

  std::vector<sdUserView::Certificate> certificates;
  ASSERT_EQ(sdGetUserCertificates(&certificates, "alice", error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(certificates.size(), 2u);
  // Slots count from 0 and the document counts from 1, so slot 2 appears as index 3. A slot
  // without a source file has no original-file attribute. The private key password is expected
  // empty: the export does not give it away.
  auto slotElement = [&](int32_t slot, const std::string& file, const std::string& uses) {
    return "<certificate index=\"" + std::to_string(slot + 1) + "\"" +
           (file.empty() ? "" : " original-file=\"" + file + "\"") +
           " private-key-password=\"\"><PEM-data>" + slotCertificatePem(slot) + "</PEM-data>" +
           uses + "</certificate>";
  };
  const std::string slots = slotElement(0, "", "<use for=\"HTTPS\"/>") +
                            slotElement(2, made.serverPem.path, "<use for=\"DAEMON_TO_CLIENTS\"/>");
  // Pairs and users come in the store's order.
  std::string pairs;
  // A pair's text is network, slash and port, so the one with an empty network reads /7500.
  for (const std::string& pair : sdNetworkServicePairs())
    pairs += pair == "/7500"
                 ? "<network-service-pair network-specification=\"\" service-port=\"7500\"/>"
                 : "<network-service-pair network-specification=\"lan0\" service-port=\"7600\" "
                   "default=\"yes\"/>";
  std::string users;
  // Alice has a password in the store, yet no password attribute is expected for her.
  for (const std::string& name : sdUserNames())
    users += name == "bob"
                 ? "<user username=\"bob\"/>"
                 : "<user username=\"alice\">" + userCertificateElement(certificates[0].id) +
                       userCertificateElement(certificates[1].id) + "</user>";
  // Subjects: publishable ones first (with their subscribe flag), then the
  // subscribable rest, each in the store's order.
  std::string subjects;
  // B.* is in both lists and must appear once, with both flags set; A.> is publishable only. C is
  // the one subject left for the subscribable part, so it is added below without a loop.
  for (const std::string& subject : sdAuthorizedSubjects(kSdPublishable))
    subjects += "<subject-authorization subject=\"" + subject + "\" publish=\"yes\" subscribe=\"" +
                (subject == "B.*" ? "yes" : "no") + "\"/>";
  subjects += "<subject-authorization subject=\"C\" publish=\"no\" subscribe=\"yes\"/>";
  const std::string secureDaemon =
      "<secure-daemon-parameters>" + pairs + subjects + users + "</secure-daemon-parameters>";
  // The administrators are the one part that varies with the visitor. The routing element is
  // expected, though empty, in this build too.
  auto expected = [&](const std::string& administrators) {
    return std::string(kHeader) + "<velorin url=\"" + publishedAdminAddresses().httpUrl +
           "\"><configuration><security-parameters>" + administrators + slots +
           "</security-parameters><qvrd-parameters/>" + secureDaemon + "</configuration></velorin>";
  };
  ASSERT_EQ(sdNetworkServicePairs().size(), 2u);
  ASSERT_EQ(sdUserNames().size(), 2u);

  // The list of administrators may be seen by the chief when logged in, and even then with empty
  // passwords. The other three visitors get the same document without it.
  struct Visitor {
    const char* name;
    std::vector<std::pair<std::string, std::string>> administrators;
    const char* loggedIn;
    std::string expectedAdministrators;
  } visitors[] = {
      {"no administrators", {}, nullptr, ""},
      {"the chief administrator",
       {{"anne", "pw-a"}, {"carl", "pw-c"}},
       "anne",
       "<administrator username=\"anne\" password=\"\"/>"
       "<administrator username=\"carl\" password=\"\"/>"},
      {"another administrator", {{"anne", "pw-a"}, {"carl", "pw-c"}}, "carl", ""},
      {"nobody logged in", {{"anne", "pw-a"}}, nullptr, ""},
  };
  for (const Visitor& visitor : visitors) {
    SCOPED_TRACE(visitor.name);
    logOut();
    // Resets the list between cases; as in clearState, deleting the first entry clears the rest.
    // The store and the kit stay as they are, so the slots, pairs and users expected are the same
    // for the four visitors.
    if (!administrators().empty()) deleteAdminUser(administrators().front().c_str(), error, 256);
    for (const auto& [name, password] : visitor.administrators) addAdministrator(name, password);
    if (visitor.loggedIn != nullptr)
      logIn(visitor.loggedIn, visitor.loggedIn == std::string("anne") ? "pw-a" : "pw-c");
    const Exported exported = exportNow();
    ASSERT_EQ(exported.status, VEXA_SUCCESS) << exported.error;
    EXPECT_EQ(exported.error, "");
    EXPECT_EQ(canonicalOf(exported.text), canonicalOf(expected(visitor.expectedAdministrators)));
    expectValid(exported.text);
  }
  // Moves the use back to slot 0, because clearState leaves the kit alone and later tests start
  // from that assignment.
  ASSERT_EQ(vantikAssignUse(kVantikUseDaemonToClients, 0, error, sizeof error), VEXA_SUCCESS);
}

TEST_F(XmlConfig, AnExportOfASlotThatNoLongerLoadsNamesTheSlot) {
  const test::TestCertificates& made = test::testCertificates();
  char error[512];
  ASSERT_EQ(vantikSetCertificateFromText(1, made.serverPemEncrypted.text.c_str(),
                                         made.passphrase.c_str(), error, sizeof error),
            VEXA_SUCCESS)
      << error;
  // The pass phrase of the slot's key no longer opens it.
  auto* slot = const_cast<vantikSlot*>(vantikGetSlot(1));
  // The slot is altered in place behind the kit's back, since the regular setter would have to
  // load the certificate with the wrong pass phrase. The right one is put back directly after the
  // export, before anything is checked. The message counts from 1, so slot 1 is reported as
  // certificate 2.
  const std::string passphrase = slot->passphrase;
  slot->passphrase = "not-the-passphrase";
  const Exported exported = exportNow();
  slot->passphrase = passphrase;
  EXPECT_EQ(exported.status, VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(exported.error, "Certificate #2 could not be loaded.");
  // A failed export leaves nothing behind that would hinder the next one.
  EXPECT_EQ(exportNow().status, VEXA_SUCCESS);
}

// ---- Import of the administrators ---------------------------------------------------------

TEST_F(XmlConfig, ADaemonWithoutAdministratorsTakesTheFirstAsChief) {
  // Zoe comes first in the document but not in the alphabet, so the expected order shows that the
  // chief is chosen by position. The status that reports changed administrators is not a failure;
  // it also means that the import stopped after the security section.
  const Result result = import(
      document("<security-parameters><administrator username=\"zoe\" password=\"pw-z\"/>"
               "<administrator username=\"anne\" password=\"pw-a\"/></security-parameters>"
               "<secure-daemon-parameters><user username=\"late\"/></secure-daemon-parameters>"));
  EXPECT_EQ(result.status, kXmlConfigAdministratorsChanged) << result.error;
  EXPECT_EQ(administrators(), (std::vector<std::string>{"zoe", "anne"}));
  EXPECT_TRUE(credentialWorks("zoe", "pw-z"));
  EXPECT_TRUE(credentialWorks("anne", "pw-a"));
  // The sections after the security section were not applied.
  sdUserView user;
  EXPECT_EQ(sdFindUser("late", &user), kSdUserNotFound);
}

TEST_F(XmlConfig, AFailedFirstImportLeavesNoAdministrator) {
  // Zoe's entry is valid and comes before the faulty one, so an import that stored entries as it
  // read them would leave her as chief. The second import has the missing password on the first
  // entry itself.
  const Result result = import(document(
      "<security-parameters><administrator username=\"zoe\" password=\"pw-z\"/>"
      "<administrator username=\"anne\"/></security-parameters><secure-daemon-parameters/>"));
  EXPECT_EQ(result.status, VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(result.error, "Missing password for user 'anne'");
  EXPECT_TRUE(administrators().empty());
  EXPECT_EQ(import(document("<security-parameters><administrator username=\"zoe\"/>"
                            "</security-parameters><secure-daemon-parameters/>"))
                .error,
            "Missing password for user 'zoe'");
}

TEST_F(XmlConfig, TheChiefAdministratorStatesTheWholeList) {
  addAdministrator("anne", "pw-a");
  addAdministrator("carl", "pw-c");
  addAdministrator("dora", "pw-d");
  // Being logged in as the first one added is what makes this document count as the full list.
  // Empty and missing passwords keep the existing one, for anne and dora alike. On a daemon
  // without administrators a missing password is an error; here the new name finn is merely left
  // out.
  logIn("anne", "pw-a");
  // Carl goes, dora keeps her password, eve comes, a new name without a
  // password is not added.
  Result result = import(document(
      "<security-parameters><administrator username=\"anne\" password=\"\"/>"
      "<administrator username=\"dora\"/><administrator username=\"eve\" password=\"pw-e\"/>"
      "<administrator username=\"finn\"/></security-parameters><secure-daemon-parameters/>"));
  EXPECT_EQ(result.status, kXmlConfigAdministratorsChanged) << result.error;
  EXPECT_EQ(administrators(), (std::vector<std::string>{"anne", "dora", "eve"}));
  EXPECT_TRUE(credentialWorks("dora", "pw-d"));
  EXPECT_TRUE(credentialWorks("eve", "pw-e"));
  // A list without the chief administrator empties the list and ends the
  // login.
  result =
      import(document("<security-parameters><administrator username=\"dora\" password=\"\"/>"
                      "</security-parameters><secure-daemon-parameters/>"));
  EXPECT_EQ(result.status, kXmlConfigAdministratorsChanged) << result.error;
  EXPECT_TRUE(administrators().empty());
  // Anne was logged in up to this import; with her entry gone the login must not outlive it.
  EXPECT_EQ(loggedIn(), "");
}

TEST_F(XmlConfig, AnotherAdministratorChangesOnlyTheOwnPassword) {
  addAdministrator("anne", "pw-a");
  addAdministrator("carl", "pw-c");
  logIn("carl", "pw-c");
  Result result =
      import(document("<security-parameters><administrator username=\"anne\" password=\"pw-x\"/>"
                      "</security-parameters><secure-daemon-parameters/>"));
  EXPECT_EQ(result.status, VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(result.error, "'anne' is not currently logged in.");
  EXPECT_TRUE(credentialWorks("anne", "pw-a"));
  // Carl's own entry comes first this time, so the import goes ahead. The entry for anne after it
  // is passed over without an error, and her old password still works.
  result =
      import(document("<security-parameters><administrator username=\"carl\" "
                      "password=\"pw-new\"/><administrator username=\"anne\" "
                      "password=\"pw-x\"/></security-parameters><secure-daemon-parameters/>"));
  EXPECT_EQ(result.status, kXmlConfigAdministratorsChanged) << result.error;
  EXPECT_TRUE(credentialWorks("carl", "pw-new"));
  EXPECT_TRUE(credentialWorks("anne", "pw-a"));
  EXPECT_EQ(administrators(), (std::vector<std::string>{"anne", "carl"}));
}

TEST_F(XmlConfig, RefusesAdministratorNamesTheLoginCannotTellApart) {
  const std::string rule =
      ". Invalid username and/or password, a valid username or password consists of up to 16 "
      "alphanumeric characters.";
  // The login joins name and password with a colon, so a name containing one could be read in two
  // ways: a:b with pw gives the same text as a with b:pw. The long text has 17 characters, one
  // above the limit, and is tried once as name and once as password.
  struct Case {
    std::string name, password;
    bool declaresUtf8 = false;
  } cases[] = {
      {"a:b", "pw"},
      // A letter the document's rules allow and the login does not. The
      // XML library takes a non-ASCII letter in a name token only from a
      // document that declares its encoding.
      {"jos\xC3\xA9", "pw", true},
      {"seventeen-chars-x", "pw"},
      {"anne", "seventeen-chars-x"},
  };
  // A valid first administrator precedes the bad one in each document, so the empty list at the
  // end also shows that the valid entry was not kept.
  for (const Case& c : cases) {
    std::string text =
        document("<security-parameters><administrator username=\"zoe\" password=\"pw-z\"/>"
                 "<administrator username=\"" +
                 c.name + "\" password=\"" + c.password +
                 "\"/></security-parameters><secure-daemon-parameters/>");
    // Replaces the declaration up to but not including its closing characters, which stay in place
    // behind the new text.
    if (c.declaresUtf8)
      text.replace(0, text.find("?>"), "<?xml version=\"1.0\" encoding=\"UTF-8\"");
    const Result result = import(text);
    EXPECT_EQ(result.status, VEXA_INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(result.error, "User '" + c.name + "'" + rule) << c.name;
    EXPECT_TRUE(administrators().empty()) << c.name;
  }
}

TEST_F(XmlConfig, MakesTheCredentialTokenOfTheLogin) {
  std::string token;
  char error[64];
  ASSERT_EQ(xmlConfigMakeAdminToken("anne", "pw-a", &token, error, sizeof error), VEXA_SUCCESS);
  // The same form credentialWorks builds: the nine bytes of anne:pw-a encode to twelve characters
  // without padding.
  EXPECT_EQ(token, "YW5uZTpwdy1h");
}

// ---- Import of the certificate kit ------------------------------------------------------------

TEST_F(XmlConfig, SetsASlotFromPemDataAndMovesItsUses) {
  const test::TestCertificates& made = test::testCertificates();
  // The PEM text is placed between two use elements and after a line break with spaces, so the
  // import may depend neither on the order of the children nor on the text starting at once.
  const std::string pem = made.serverPem.text;
  Result result = import(document(
      "<security-parameters><certificate index=\"2\"><use for=\"HTTPS\"/><PEM-data>\n  " + pem +
      "</PEM-data><use for=\"DAEMON_TO_CLIENTS\"/></certificate></security-parameters>"
      "<secure-daemon-parameters/>"));
  EXPECT_EQ(result.status, VEXA_SUCCESS) << result.error;
  ASSERT_NE(vantikGetSlot(1), nullptr);
  // Compares the beginning only, over the length of the given PEM; it fails if the leading blanks
  // were kept. Index 2 in the document is slot 1 here.
  EXPECT_EQ(vantikGetSlot(1)->data.compare(0, pem.size(), pem), 0);
  std::vector<std::pair<int32_t, int32_t>> uses;
  // The visitor is a plain function without captures, so the vector travels as the closure. The
  // expected pairs are use then slot: HTTPS (1) and DAEMON_TO_CLIENTS (3) have both moved to slot
  // 1, and use 2 does not appear.
  vantikForEachUse(
      [](int32_t use, int32_t slot, void* closure) {
        static_cast<std::vector<std::pair<int32_t, int32_t>>*>(closure)->emplace_back(use, slot);
      },
      &uses);
  EXPECT_EQ(uses, (std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {3, 1}}));
  // ROUTERS_TO_ROUTERS is never registered here; bad indexes are refused.
  result = import(document("<security-parameters><certificate index=\"1\"><PEM-data>" +
                           slotCertificatePem(0) +
                           "</PEM-data><use for=\"ROUTERS_TO_ROUTERS\"/></certificate>"
                           "</security-parameters><secure-daemon-parameters/>"));
  EXPECT_EQ(result.status, VEXA_NOT_FOUND) << result.error;
  result =
      import(document("<security-parameters><certificate index=\"5\"/>"
                      "</security-parameters><secure-daemon-parameters/>"));
  EXPECT_EQ(result.status, VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(result.error, "Invalid certificate index");
  char error[256];
  // Both uses go back to slot 0 for the tests that follow. The certificate itself remains in slot
  // 1.
  ASSERT_EQ(vantikAssignUse(1, 0, error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(vantikAssignUse(3, 0, error, sizeof error), VEXA_SUCCESS);
}

// ---- Import of the secure daemon's section ---------------------------------------------------

std::vector<std::string> sorted(std::vector<std::string> texts) {
  // Works on its own copy. It serves comparisons of store lists whose order the tests do not want
  // to fix.
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST_F(XmlConfig, ReconcilesPairsDefaultsAndSubjects) {
  char error[256];
  // An entry of each kind that the document does not mention, so that the import has something to
  // remove as well as to add.
  ASSERT_EQ(sdAddNetworkServicePair("old", "1", 1, error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdPublishable, "OLD.>", 1, error, sizeof error), VEXA_SUCCESS);
  Result result = import(document(
      "<security-parameters/><secure-daemon-parameters>"
      "<network-service-pair network-specification=\"a\" service-port=\"1\" default=\"yes\"/>"
      "<network-service-pair network-specification=\"b\" service-port=\"2\" default=\"yes\"/>"
      "<subject-authorization subject=\"X.>\" publish=\"yes\" subscribe=\"yes\"/>"
      "<subject-authorization subject=\"Y\" publish=\"no\" subscribe=\"yes\"/>"
      "</secure-daemon-parameters>"));
  EXPECT_EQ(result.status, VEXA_SUCCESS) << result.error;
  EXPECT_EQ(sorted(sdNetworkServicePairs()), (std::vector<std::string>{"a/1", "b/2"}));
  std::string network, service;
  sdDefaultNetworkService(&network, &service);
  // Both pairs claim to be the default and the later one wins, without an error.
  EXPECT_EQ(network + "/" + service, "b/2");
  // X.> goes into both lists; Y, with publish set to no, goes into the subscribable list alone,
  // and OLD.> is gone.
  EXPECT_EQ(sdAuthorizedSubjects(kSdPublishable), (std::vector<std::string>{"X.>"}));
  EXPECT_EQ(sorted(sdAuthorizedSubjects(kSdSubscribable)), (std::vector<std::string>{"X.>", "Y"}));
  EXPECT_TRUE(daemon_->waitForLog("Unauthorized network service pair [old:1]."));
  // With the slash and the five-digit port the pair comes to 1020 + 1 + 5 = 1026 characters.
  const std::string longNetwork(1020, 'n');
  struct Case {
    std::string pair;
    std::string error;
  } refused[] = {
      {"network-specification=\"a/b\" service-port=\"1\"",
       "'/' is not allowed as part of a network or service specification."},
      {"network-specification=\"a\" service-port=\"1/2\"",
       "'/' is not allowed as part of a network or service specification."},
      {"network-specification=\"" + longNetwork + "\" service-port=\"12345\"",
       "Your network/service pair is too long."},
  };
  // The slash separates network and service in a stored pair, so it is refused in either half.
  // None of these documents names a/1 or b/2; that both are still there after the loop shows that
  // a bad pair is refused before the missing ones are removed.
  for (const Case& c : refused) {
    result =
        import(document("<security-parameters/><secure-daemon-parameters>"
                        "<network-service-pair " +
                        c.pair + "/></secure-daemon-parameters>"));
    EXPECT_EQ(result.status, VEXA_INVALID_ARGUMENT) << c.pair;
    EXPECT_EQ(result.error, c.error);
  }
  EXPECT_EQ(sorted(sdNetworkServicePairs()), (std::vector<std::string>{"a/1", "b/2"}));
}

bool passwordIs(const char* user, const char* password) {
  // A return value other than 1 counts as a failed login here, whatever its reason.
  return sdAuthenticate(user, password, nullptr) == 1;
}

TEST_F(XmlConfig, CreatesUsersAndNeverClearsAPassword) {
  Result result =
      import(document("<security-parameters/><secure-daemon-parameters><user username=\"nopw\"/>"
                      "<user username=\"kept\" password=\"pw-k\"/></secure-daemon-parameters>"));
  EXPECT_EQ(result.status, VEXA_SUCCESS) << result.error;
  sdUserView user;
  ASSERT_EQ(sdFindUser("nopw", &user), VEXA_SUCCESS);
  // A user created without a password is stored with an empty one.
  EXPECT_EQ(user.password, "");
  EXPECT_TRUE(passwordIs("kept", "pw-k"));
  // A missing password and an empty one must both leave the stored one alone. An export writes no
  // passwords for users, so otherwise importing it again would wipe them. The user nopw is
  // repeated because a user left out would be removed.
  for (const char* form :
       {"<user username=\"kept\"/>", "<user username=\"kept\" password=\"\"/>"}) {
    result = import(document(std::string("<security-parameters/><secure-daemon-parameters>") +
                             "<user username=\"nopw\"/>" + form + "</secure-daemon-parameters>"));
    EXPECT_EQ(result.status, VEXA_SUCCESS) << result.error;
    EXPECT_TRUE(passwordIs("kept", "pw-k")) << form;
  }
  // A user the document does not name goes.
  result =
      import(document("<security-parameters/><secure-daemon-parameters>"
                      "<user username=\"kept\"/></secure-daemon-parameters>"));
  EXPECT_EQ(result.status, VEXA_SUCCESS);
  EXPECT_EQ(sdUserNames(), (std::vector<std::string>{"kept"}));
}

TEST_F(XmlConfig, KeepsUserCertificatesByTheirWholeId) {
  const test::TestCertificates& made = test::testCertificates();
  char error[256];
  ASSERT_EQ(sdAddUser("carol", error, sizeof error), VEXA_SUCCESS);
  // Reads the ids from the store on each call, since an import may have removed the certificate.
  // An error is not reported here and shows as an empty list.
  auto certificateIds = [&] {
    std::vector<sdUserView::Certificate> list;
    sdGetUserCertificates(&list, "carol", error, sizeof error);
    std::vector<uint64_t> ids;
    for (const auto& certificate : list) ids.push_back(certificate.id);
    return ids;
  };
  auto withId = [&](const std::string& id) {
    return document(
        "<security-parameters/><secure-daemon-parameters><user username=\"carol\">"
        "<certificate id=\"" +
        id + "\"/></user></secure-daemon-parameters>");
  };
  // The id is known only at run time, so each case derives its text from it. Adding 2^32 leaves
  // the lower 32 bits equal and adding 2^63 changes just the top bit, so a comparison that cut the
  // number short would wrongly match. The last text is 2^64, one above the largest 64-bit value,
  // and must not wrap into a valid id.
  struct Case {
    const char* name;
    std::string (*id)(uint64_t live);
    bool kept;
  } cases[] = {
      {"the id itself", [](uint64_t live) { return std::to_string(live); }, true},
      {"the id plus 2^32", [](uint64_t live) { return std::to_string(live + (1ull << 32)); },
       false},
      {"the id plus 2^63", [](uint64_t live) { return std::to_string(live + (1ull << 63)); },
       false},
      {"a text that is no number", [](uint64_t) { return std::string("abc"); }, false},
      {"a number above 64 bits", [](uint64_t) { return std::string("18446744073709551616"); },
       false},
  };
  for (const Case& c : cases) {
    // Most cases remove the certificate, so it is added again when the list is empty. The id is
    // then read afresh, since the new entry need not have the old one.
    if (certificateIds().empty()) {
      ASSERT_EQ(sdAddCertificateFromText("carol", "", made.clientCertificate.text.c_str(), "", 0,
                                         error, sizeof error),
                VEXA_SUCCESS);
    }
    const uint64_t live = certificateIds().front();
    const Result result = import(withId(c.id(live)));
    // An id that matches nothing is no error: the import succeeds, and the held certificate goes
    // because the document did not name it.
    EXPECT_EQ(result.status, VEXA_SUCCESS) << c.name << ": " << result.error;
    EXPECT_EQ(certificateIds().size(), c.kept ? 1u : 0u) << c.name;
  }
  // A certificate given as PEM is added (91 for one held already counts as
  // success).
  const std::string pem = document(
      "<security-parameters/><secure-daemon-parameters><user username=\"carol\">"
      "<certificate><PEM-data>\n    " +
      made.clientCertificate.text + "</PEM-data></certificate></user></secure-daemon-parameters>");
  EXPECT_EQ(import(pem).status, VEXA_SUCCESS);
  // The last case above left carol without certificates, so a count of one proves that the PEM was
  // added.
  EXPECT_EQ(certificateIds().size(), 1u);
}

TEST_F(XmlConfig, RefusedDocumentsChangeNothing) {
  char error[256];
  ASSERT_EQ(sdAddUser("stays", error, sizeof error), VEXA_SUCCESS);
  // The whole store file is kept for comparison, as a look at the user names alone would miss
  // changes to pairs, subjects or certificates.
  const std::string before = storeBytes();
  const std::string section =
      "<secure-daemon-parameters><user username=\"other\"/>"
      "</secure-daemon-parameters>";
  // In turn: a repeated security section after a good daemon section, a router where none belongs,
  // missing end tags, no configuration, an entity declared in the document, and an attribute whose
  // closing quote is missing after a backslash. Several also carry a usable section that would
  // replace the user stays if it were applied before the refusal.
  const std::string cases[] = {
      document("<security-parameters/>" + section + "<security-parameters/>"),
      document("<security-parameters/><secure-daemon-parameters><router name=\"r\"/>"
               "</secure-daemon-parameters>"),
      "<velorin><configuration><security-parameters/>" + section,
      std::string(kHeader) + "<velorin/>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE velorin [<!ENTITY u \"other\">]>\n"
      "<velorin><configuration><security-parameters/><secure-daemon-parameters>"
      "<user username=\"&u;\"/></secure-daemon-parameters></configuration></velorin>",
      document("<security-parameters/><secure-daemon-parameters><user username=\"x\" "
               "password=\"ends\\"),
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(import(text).status, VEXA_INVALID_ARGUMENT) << text;
    // Checked inside the loop so that a failure points to the document that caused it.
    EXPECT_EQ(sdUserNames(), (std::vector<std::string>{"stays"}));
  }
  EXPECT_EQ(storeBytes(), before);
}

// ---- Round trip and restart -------------------------------------------------------------------

TEST_F(XmlConfig, ReimportingAnUnchangedExportChangesNothing) {
  const test::TestCertificates& made = test::testCertificates();
  char error[256];
  addAdministrator("anne", "pw-a");
  addAdministrator("carl", "pw-c");
  logIn("anne", "pw-a");
  ASSERT_EQ(vantikSetCertificateFromFile(3, made.serverPem.path.c_str(), "", error, sizeof error),
            VEXA_SUCCESS);
  ASSERT_EQ(sdAddUserWithPassword("alice", "pw-alice", error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(sdAddCertificateFromText("alice", "", made.clientCertificate.text.c_str(), "", 0, error,
                                     sizeof error),
            VEXA_SUCCESS);
  ASSERT_EQ(sdAddNetworkServicePair("lan0", "7600", 1, error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(sdSetDefaultNetworkService("lan0", "7600", error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdPublishable, "A.>", 1, error, sizeof error), VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdSubscribable, "A.>", 1, error, sizeof error), VEXA_SUCCESS);
  // The chief is logged in, so the export includes the administrators with empty passwords, and
  // the import below goes through the full-list path that could drop or change them.
  const Exported exported = exportNow();
  ASSERT_EQ(exported.status, VEXA_SUCCESS) << exported.error;
  std::vector<std::string> slotsBefore;
  for (int32_t slot = 0; slot < kVantikSlotCount; ++slot)
    slotsBefore.push_back(vantikGetSlot(slot) != nullptr ? vantikGetSlot(slot)->data : "");
  // The snapshots are taken after the export and directly before the import, so a difference found
  // afterwards comes from the import alone.
  const std::string storeBefore = storeBytes();
  const size_t logBefore = daemon_->logText().size();
  const Result result = import(exported.text);
  // Plain success, not the status for changed administrators: a list that states what is already
  // there does not count as a change and does not stop the import early.
  EXPECT_EQ(result.status, VEXA_SUCCESS) << result.error;
  EXPECT_EQ(storeBytes(), storeBefore);
  // Removing a pair writes to the log, as ReconcilesPairsDefaultsAndSubjects shows, so an empty
  // remainder is evidence that nothing was removed and added again.
  EXPECT_EQ(daemon_->logText().substr(logBefore), "");
  for (int32_t slot = 0; slot < kVantikSlotCount; ++slot)
    EXPECT_EQ(vantikGetSlot(slot) != nullptr ? vantikGetSlot(slot)->data : "", slotsBefore[slot]);
  EXPECT_EQ(administrators(), (std::vector<std::string>{"anne", "carl"}));
  EXPECT_TRUE(credentialWorks("carl", "pw-c"));
  EXPECT_TRUE(passwordIs("alice", "pw-alice"));
  EXPECT_EQ(canonicalOf(exportNow().text), canonicalOf(exported.text));
}

// An application's messages keep flowing through the daemon while another
// thread imports and exports: the store and the kit change under their
// own locks, the sessions go on.
TEST_F(XmlConfig, ImportsWhileApplicationsUseTheDaemon) {
  vexaTransport application = 0;
  vexaQueue queue = 0;
  vexaDispatcher dispatcher = 0;
  vexaEvent listener = 0;
  // Atomic because the listener counts on the dispatcher's thread while the test reads it here.
  std::atomic<int> received{0};
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, queue, -1), VEXA_SUCCESS);
  ASSERT_EQ(vexaTransport_Create(&application, nullptr, nullptr, daemon_->daemonSpec().c_str()),
            VEXA_SUCCESS);
  ASSERT_EQ(
      vexaEvent_CreateListener(
          &listener, queue,
          [](vexaEvent, vexaMsg, void* closure) { ++*static_cast<std::atomic<int>*>(closure); },
          application, "APP.FLOW", &received),
      VEXA_SUCCESS);
  std::atomic<bool> importing{true};
  // The assertions all come before this thread starts. From here to the join the test uses
  // expectations only, because an early return would destroy a thread that is still joinable and
  // end the program.
  std::thread sender([&] {
    while (importing) {
      vexaMsg message = nullptr;
      if (vexaMsg_Create(&message) != VEXA_SUCCESS) break;
      vexaMsg_SetSendSubject(message, "APP.FLOW");
      vexaMsg_AddI32Ex(message, "n", 1, 0);
      vexaTransport_Send(application, message);
      vexaMsg_Destroy(message);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Each round names a different pair, subject and user, so each import both adds entries and
  // removes those of the round before. After ten rounds user u9 is the one left.
  for (int round = 0; round < 10; ++round) {
    const std::string text = document(
        "<security-parameters/><secure-daemon-parameters>"
        "<network-service-pair network-specification=\"lan\" service-port=\"" +
        std::to_string(7000 + round) + "\" default=\"yes\"/><subject-authorization subject=\"APP." +
        std::to_string(round) + ".>\" publish=\"yes\" subscribe=\"yes\"/><user username=\"u" +
        std::to_string(round) + "\" password=\"pw\"/></secure-daemon-parameters>");
    const Result result = import(text);
    EXPECT_EQ(result.status, VEXA_SUCCESS) << result.error;
    EXPECT_EQ(exportNow().status, VEXA_SUCCESS);
  }
  // Waits while the sender is still running, so the message that arrives may also be one sent
  // after the last import.
  EXPECT_TRUE(test::eventually([&] { return received > 0; }));
  importing = false;
  // The sender uses the transport, so it has to be finished before the transport is destroyed
  // below. The listener goes before the transport and the queue it was created on.
  sender.join();
  EXPECT_EQ(sdUserNames(), (std::vector<std::string>{"u9"}));
  vexaEvent_DestroyEx(listener, nullptr);
  vexaTransport_Destroy(application);
  vexaDispatcher_Destroy(dispatcher);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
}

TEST_F(XmlConfig, AnImportedPasswordChangeHoldsAfterARestart) {
  char error[256];
  ASSERT_EQ(sdAddUserWithPassword("dave", "pw-old", error, sizeof error), VEXA_SUCCESS);
  const Result result =
      import(document("<security-parameters/><secure-daemon-parameters><user username=\"dave\" "
                      "password=\"pw-new\"/></secure-daemon-parameters>"));
  ASSERT_EQ(result.status, VEXA_SUCCESS) << result.error;
  // The new password must work at once in the running daemon, before the restart tests what
  // reached the store file.
  EXPECT_TRUE(passwordIs("dave", "pw-new"));
  startDaemon();
  // The restart sets this flag anew; without a running daemon the two checks below would say
  // nothing.
  ASSERT_TRUE(ready_);
  EXPECT_TRUE(passwordIs("dave", "pw-new"));
  EXPECT_FALSE(passwordIs("dave", "pw-old"));
}

// The routing section as the routing builds register it: the export
// writes a router of its own, the import counts the sections it is given.
std::atomic<int> routingSectionsApplied{0};

vexaStatus exportMarkerRouter(xmlDocPtr, xmlNodePtr section, char*, size_t) {
  // The new element is attached to the section at once and belongs to the document, so there is
  // nothing to free here when setting the attribute fails.
  xmlNodePtr router = xmlNewChild(section, nullptr, BAD_CAST "router", nullptr);
  if (router == nullptr || xmlSetProp(router, BAD_CAST "name", BAD_CAST "marker") == nullptr)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  return VEXA_SUCCESS;
}

vexaStatus countRoutingSection(xmlDocPtr, xmlNodePtr, char*, size_t) {
  // Runs on the administration thread while the test reads the counter from its own, hence the
  // atomic. The section is left unread, as the test only asks whether it was handed over.
  ++routingSectionsApplied;
  return VEXA_SUCCESS;
}

// The sections of an exported document in order, each with the names of
// its routers.
std::vector<std::pair<std::string, std::vector<std::string>>> sectionsOf(const std::string& text) {
  // A text that does not parse fails the test and gives an empty list. Names are copied into
  // strings, so the result stays valid after the tree is freed.
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
  char error[256];
  xmlDocPtr parsed =
      xmlParseText(text.data(), static_cast<int32_t>(text.size()), error, sizeof error);
  EXPECT_NE(parsed, nullptr) << error;
  if (parsed == nullptr) return sections;
  for (xmlNodePtr configuration = xmlDocGetRootElement(parsed)->children; configuration != nullptr;
       configuration = configuration->next) {
    if (!xmlConfigIsElement(configuration, "configuration")) continue;
    for (xmlNodePtr section = configuration->children; section != nullptr;
         section = section->next) {
      if (section->type != XML_ELEMENT_NODE) continue;
      std::vector<std::string> routers;
      for (xmlNodePtr child = section->children; child != nullptr; child = child->next) {
        if (xmlConfigIsElement(child, "router"))
          routers.push_back(xmlConfigAttribute(child, "name"));
      }
      sections.emplace_back(reinterpret_cast<const char*>(section->name), routers);
    }
  }
  xmlFreeDoc(parsed);
  return sections;
}

// Each secure program exports its build's skeleton (the security, routing
// and secure-daemon sections, for qvsrd and qvsd alike) and writes and
// applies the routing section only in the secure routing build: qvsd
// leaves it empty and ignores it, whatever routing section is registered.
TEST_F(XmlConfig, EachSecureProgramExportsAndImportsItsOwnSections) {
  // Registered once for both builds. In the qvsd case the functions are thus still present, and it
  // is the build that has to keep them from being called.
  xmlConfigRegisterRouting({exportMarkerRouter, countRoutingSection});
  // The destructor clears the registration on each way out, including the return of a failed
  // assertion, so later tests do not inherit the marker router.
  struct Unregister {
    ~Unregister() { xmlConfigRegisterRouting({}); }
  } unregister;
  const struct {
    HttpBuildKind kind;
    const char* name;
    std::vector<std::string> routers;
  } cases[] = {{HttpBuildKind::kQvsrd, "qvsrd", {"marker"}}, {HttpBuildKind::kQvsd, "qvsd", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startDaemonAs(c.kind);  // the last case leaves the suite's qvsd build running
    ASSERT_TRUE(ready_);
    // The restart kept the store file and the test's SetUp ran before it, so the state is cleared
    // again for the new build.
    clearState();
    const Exported exported = exportNow();
    ASSERT_EQ(exported.status, VEXA_SUCCESS) << exported.error;
    const auto sections = sectionsOf(exported.text);
    ASSERT_EQ(sections.size(), 3u) << exported.text;
    EXPECT_EQ(sections[0].first, "security-parameters");
    // Compares name and routers together: qvsrd must show the marker, while qvsd must still write
    // the section, but with no router in it.
    EXPECT_EQ(sections[1], std::make_pair(std::string("qvrd-parameters"), c.routers));
    EXPECT_EQ(sections[2].first, "secure-daemon-parameters");
    // The counter is not reset between the cases, so the test looks at the difference: 1 for qvsrd
    // and 0 for qvsd.
    const int before = routingSectionsApplied;
    const Result result = import(
        document("<security-parameters/><qvrd-parameters/><secure-daemon-parameters/>"));
    EXPECT_EQ(result.status, VEXA_SUCCESS) << result.error;
    EXPECT_EQ(routingSectionsApplied - before, c.routers.empty() ? 0 : 1);
  }
}

}  // namespace
}  // namespace vexa::qvd
