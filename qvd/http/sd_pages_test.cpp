// The secure daemon's authorization-store pages of a real qvsd process,
// posted with curl over HTTPS with an administrator's login (whose name
// holds markup characters, prepared in record 1003 by the store writer).
// Tables of form posts in order, each with the sentence its answer holds;
// the store's records are read back from a copy of the store file, and
// once after a restart of the daemon. One daemon serves the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ssl_binding.h"
#include "support/admin_pages.h"
#include "support/daemon_process.h"
#include "support/namespace_tools.h"
#include "support/pages_daemon.h"
#include "support/test_certificates.h"
#include "support/tls_client.h"
#include "vexa_internal.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::FormField;
using vexa::test::freePort;
using vexa::test::PageClient;
using vexa::test::plainText;
using vexa::test::readFile;
using vexa::test::StoreRecord;

// Record kinds, used as keys into what storeRecords reads back. The tests look up one or two
// fields in each: "network" in kDefaults, "un" and "pw" in kUser, "ci" in kCertificate,
// "network_service" in kPairs, and "pub_subject" and "sub_subject" in kSubjects.
constexpr int32_t kDefaults = 2000, kUser = 2001, kCertificate = 2002, kPairs = 2003,
                  kSubjects = 2004;
// Holds the characters <, " and &, which a page must escape, so a page that prints the name raw
// shows up in DefaultPairAndTheParametersPage. It must not hold a colon: the login is sent as
// name:password, and the name ends at the first colon.
constexpr const char kChief[] = "a<b\"c&d";
constexpr const char kServerError[] = "The server encountered an internal error";

// Nothing resets the store between tests, so what one test leaves is there for the next. Tests
// that compare whole lists depend on definition order: UsersAndPasswords expects no user but its
// own, and so must come before CertificatesOfAUserWithBlanks, which leaves "c u" behind. A new
// test should remove its entries or be placed after the exact comparisons.
class SecureDaemonPages : public ::testing::Test {
 protected:
  // When the pages cannot be tested here, skip_ keeps the reason and qvsd_ stays null. SetUp and
  // TearDownTestSuite each check for that case.
  static void SetUpTestSuite() {
    skip_ = vexa::test::pagesDaemonUnavailable(false);
    if (!skip_.empty()) return;
    qvsd_ = new DaemonProcess(VEXA_QVSD_PATH);
    store_ = qvsd_->path("qvsd.store");
    const std::string admins = std::string("admins:") + kChief + "=pw-a/log=0";
    // The store file is written before the daemon starts, since the administrator's record in it
    // is what the login of each later request is checked against.
    ASSERT_EQ(vexa::test::writeTestStore(store_, {admins, vexa::test::preparedSlotZero()}), 0);
    start();
  }
  // A failed ASSERT returns from this function only, not from its caller, so both callers make it
  // their last step.
  static void start() { ASSERT_TRUE(vexa::test::startPagesDaemon(*qvsd_, store_, ports_)); }
  // Stops the process cleanly and starts it again on the same store file, so whatever the pages
  // show afterwards was read back from disk.
  static void restart() {
    ASSERT_EQ(qvsd_->stop(), 0);
    start();
  }
  static void TearDownTestSuite() {
    if (qvsd_ != nullptr) {
      // EXPECT rather than ASSERT, so that a bad exit status is reported and the process object is
      // still deleted below.
      EXPECT_EQ(qvsd_->stop(), 0);
    }
    delete qvsd_;
    qvsd_ = nullptr;
  }
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, and the body would use the null qvsd_.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static PageClient client() {
    // Built anew for each request, so the address has the HTTPS port that ports_ holds at that
    // moment, also after a restart.
    return {"https://127.0.0.1:" + std::to_string(https_) + "/", std::string(kChief) + ":pw-a"};
  }
  static std::string post(const std::string& page, const std::vector<FormField>& fields) {
    return client().post(page, fields);
  }
  static std::string get(const std::string& page) { return client().get(page); }
  static std::vector<StoreRecord> records(int32_t kind) {
    // The lookup below uses operator[], so a kind that has no record gives an empty list instead
    // of an error. A test that removed the last entry of a kind can compare with an empty list.
    auto all = vexa::test::storeRecords(store_, qvsd_->path("copy.store"));
    return all[kind];
  }
  // Flattens one field over the records of a kind, in record order. Two user records with "un" of
  // "jo e" and "ann<" give a list of two values, and so does a single subjects record whose
  // "pub_subject" holds two patterns. A record without the field adds nothing.
  static std::vector<std::string> field(int32_t kind, const std::string& name) {
    std::vector<std::string> values;
    for (const StoreRecord& record : records(kind)) {
      auto found = record.find(name);
      if (found != record.end())
        values.insert(values.end(), found->second.begin(), found->second.end());
    }
    return values;
  }
  // The whole file is compared byte for byte, so a refused post that touched a record of some
  // other kind is noticed too.
  static std::string storeBytes() { return readFile(store_); }

  static inline std::string skip_;
  static inline DaemonProcess* qvsd_ = nullptr;
  static inline std::string store_;
  static inline vexa::test::PagesDaemonPorts ports_;
  // References into ports_, not copies: the numbers that startPagesDaemon leaves in ports_ are
  // seen here without a further step.
  static inline const uint16_t &listen_ = ports_.listen, &http_ = ports_.http,
                               &https_ = ports_.https;
};

using Strings = std::vector<std::string>;

// The store keeps pairs in a set: their order is not the order of adding.
Strings sorted(Strings values) {
  std::sort(values.begin(), values.end());
  return values;
}

// Posts in order: the text the answer holds (read as plain text) and the
// record field that holds afterwards (none: the store file is unchanged).
struct Case {
  const char* what;
  const char* page;
  std::vector<FormField> fields;
  // Looked for as a substring after the markup is taken out, so it may be one sentence or one list
  // row of a larger page.
  std::string answer;
  // The list is the state after this case and the ones before it, not the effect of this case
  // alone. Adding, dropping or moving a case that changes the store means correcting the lists of
  // the cases that follow.
  std::optional<Strings> stored;
};

// A free function cannot reach the fixture's protected members, so posting, reading the file's
// bytes and reading a field are handed in as callables.
void runCases(
    const std::vector<Case>& cases, int32_t kind, const std::string& name,
    const std::function<std::string(const std::string&, const std::vector<FormField>&)>& poster,
    const std::function<std::string()>& bytes,
    const std::function<Strings(int32_t, const std::string&)>& read) {
  for (const Case& c : cases) {
    // Taken before the post, for each case separately, so that a refused post is compared with the
    // state that the preceding cases left.
    const std::string before = bytes();
    const std::string answer = plainText(poster(c.page, c.fields));
    // EXPECT lets the remaining cases run after a failure. As the cases build on each other, one
    // real failure can bring later ones with it, so read the first one first.
    EXPECT_NE(answer.find(c.answer), std::string::npos) << c.what << ": " << answer;
    if (c.stored)
      EXPECT_EQ(sorted(read(kind, name)), sorted(*c.stored)) << c.what;
    else
      EXPECT_EQ(bytes(), before) << c.what << ": the store file changed";
  }
}

// Expands inside a test body, where the fixture's protected post, storeBytes and field can be
// named.
#define RUN_CASES(cases, kind, name) runCases(cases, kind, name, post, storeBytes, field)

TEST_F(SecureDaemonPages, NetworkServicePairs) {
  // Joined with '/' and the service "7500" this makes 1021 + 1 + 4 = 1026 characters, which is
  // answered as too long.
  const std::string longNetwork(1021, 'n');
  const std::vector<Case> cases = {
      {"a pair with only a service",
       "sd_add_network_service",
       {{"network", ""}, {"service", "7500"}, {"type", "Add"}},
       "(DEFAULT):7500",
       Strings{"/7500"}},
      {"a network with '/'",
       "sd_add_network_service",
       {{"network", "a/b"}, {"service", "7501"}, {"type", "Add"}},
       "'/' is not allowed as part of a network or service specification.",
       std::nullopt},
      {"both parts empty",
       "sd_add_network_service",
       {{"type", "Add"}},
       "Default network and service are authorized by default.",
       std::nullopt},
      {"too long",
       "sd_add_network_service",
       {{"network", longNetwork}, {"service", "7500"}},
       "Your network/service pair is too long.",
       std::nullopt},
      {"a service the parser refuses",
       "sd_add_network_service",
       {{"network", ""}, {"service", "no-such-service-here"}},
       "The network/service pair is invalid.",
       std::nullopt},
      {"a network with groups",
       "sd_add_network_service",
       {{"network", ";239.1.2.3"}, {"service", "7502"}},
       ";239.1.2.3:7502",
       Strings{"/7500", ";239.1.2.3/7502"}},
      {"a second network",
       "sd_add_network_service",
       {{"network", ";239.1.2.4"}, {"service", "7503"}},
       ";239.1.2.4:7503",
       Strings{"/7500", ";239.1.2.3/7502", ";239.1.2.4/7503"}},
      {"the second of two removals is not there",
       "sd_remove_networks_services",
       {{"remove_list", "/7500"}, {"remove_list", "/7999"}},
       "Invalid argument",
       Strings{";239.1.2.3/7502", ";239.1.2.4/7503"}},
      {"a POST with no pair checked",
       "sd_remove_networks_services",
       {},
       ";239.1.2.4:7503",
       std::nullopt},
  };
  RUN_CASES(cases, kPairs, "network_service");
  // Differs from the last case above: a POST whose form has no pair checked shows the list again,
  // but a GET brings no form at all and is answered with the server error.
  EXPECT_NE(plainText(get("sd_remove_networks_services")).find(kServerError), std::string::npos)
      << "a request without a form";
  const std::string list = plainText(get("sd_networks_services"));
  EXPECT_NE(list.find(";239.1.2.3:7502"), std::string::npos) << list;
  // /7500 stays away although the request that removed it was answered with an error.
  EXPECT_EQ(list.find("(DEFAULT):7500"), std::string::npos) << list;
  // Removes the two pairs still left, so that the list page has to show its sentence for an empty
  // list.
  post("sd_remove_networks_services",
       {{"remove_list", ";239.1.2.3/7502"}, {"remove_list", ";239.1.2.4/7503"}});
  EXPECT_NE(plainText(get("sd_networks_services")).find("No authorized network and service"),
            std::string::npos);
}

TEST_F(SecureDaemonPages, SubjectPatterns) {
  // The field's name picks the list: "both", "publishable" or "subscribable", and "x" is enough as
  // its value. In the removal case the two lists are mixed in one form: P.* leaves the publishable
  // patterns, S.<b> the subscribable ones, then Q is not found. The earlier removals stay done,
  // and A.> remains in both lists.
  const std::vector<Case> cases = {
      {"an empty subject",
       "sd_add_subject",
       {{"subject", ""}, {"both", "x"}},
       "Subject is empty, please check your parameters.",
       std::nullopt},
      {"a missing subject",
       "sd_add_subject",
       {{"both", "x"}},
       "Subject is empty, please check your parameters.",
       std::nullopt},
      {"both lists",
       "sd_add_subject",
       {{"subject", "A.>"}, {"both", "x"}},
       "A.>",
       Strings{"pub A.>", "sub A.>"}},
      {"publishable only",
       "sd_add_subject",
       {{"subject", "P.*"}, {"publishable", "x"}},
       "P.*",
       Strings{"pub A.>", "pub P.*", "sub A.>"}},
      {"subscribable only",
       "sd_add_subject",
       {{"subject", "S.<b>"}, {"subscribable", "x"}},
       "S.<b>",
       Strings{"pub A.>", "pub P.*", "sub A.>", "sub S.<b>"}},
      {"an invalid subject",
       "sd_add_subject",
       {{"subject", "a..b"}},
       "Invalid subject",
       std::nullopt},
      {"removals in field order, the last not listed",
       "sd_remove_subjects",
       {{"publishable", "P.*"}, {"subscribable", "S.<b>"}, {"publishable", "Q"}},
       "Invalid argument",
       Strings{"pub A.>", "sub A.>"}},
  };
  // Both lists are in one record: the publishable patterns, then the
  // subscribable ones.
  for (const Case& c : cases) {
    const std::string before = storeBytes();
    const std::string answer = plainText(post(c.page, c.fields));
    EXPECT_NE(answer.find(c.answer), std::string::npos) << c.what << ": " << answer;
    if (c.stored) {
      // runCases reads a single field, so this test has its own loop. The prefixes keep the two
      // lists apart once they are merged: A.> in both gives "pub A.>" and "sub A.>", and a pattern
      // stored in the wrong list is noticed.
      Strings both;
      for (const std::string& s : field(kSubjects, "pub_subject")) both.push_back("pub " + s);
      for (const std::string& s : field(kSubjects, "sub_subject")) both.push_back("sub " + s);
      // Only the left side is sorted here, so the expected lists above must be written in sorted
      // order, with the "pub" entries before the "sub" ones.
      EXPECT_EQ(sorted(both), *c.stored) << c.what;
    } else {
      EXPECT_EQ(storeBytes(), before) << c.what << ": the store file changed";
    }
  }
  // The raw page is kept, not its plain text, because the check is about the markup: A.> has to
  // appear as A.&gt; inside the attribute.
  const std::string page = get("sd_subjects");
  EXPECT_NE(page.find("value=\"A.&gt;\""), std::string::npos) << "patterns are escaped";
  // Takes A.> out of each list separately. The sentence for no subjects appears only if both
  // removals worked.
  post("sd_remove_subjects", {{"publishable", "A.>"}, {"subscribable", "A.>"}});
  EXPECT_NE(plainText(get("sd_subjects")).find("No authorized subject"), std::string::npos);
}

TEST_F(SecureDaemonPages, UsersAndPasswords) {
  // The password and certificates buttons act on the first "users" field of the form. The cases
  // send "ann<" first although "jo e" was added earlier, so form order and store order cannot be
  // confused. Remove goes through the whole selection: "ann<" is gone before "ghost" fails, which
  // leaves "jo e".
  const std::vector<Case> cases = {
      {"a user with blanks",
       "sd_add_user",
       {{"username", "jo e"}, {"Add_button", " Add User "}},
       "",
       Strings{"jo e"}},
      {"a second user", "sd_add_user", {{"username", "ann<"}}, "", Strings{"jo e", "ann<"}},
      {"no username",
       "sd_add_user",
       {{"Add_button", " Add User "}},
       "You must provide a valid username.",
       std::nullopt},
      {"a name the store refuses",
       "sd_add_user",
       {{"username", " lead"}},
       "This user could not be created.",
       std::nullopt},
      {"the password page of the first selected",
       "sd_edit_users",
       {{"users", "ann<"}, {"users", "jo e"}, {"Password_button", "Password"}},
       "Set a New Password for User: ann<",
       std::nullopt},
      {"the password page without a selection",
       "sd_edit_users",
       {{"Password_button", "Password"}},
       "You must select a username first.",
       std::nullopt},
      {"the certificates page of the first selected",
       "sd_edit_users",
       {{"users", "ann<"}, {"users", "jo e"}, {"Certificates_button", "Certificates"}},
       "Certificates for User: ann<",
       std::nullopt},
      {"the certificates page without a selection",
       "sd_edit_users",
       {{"Certificates_button", "Certificates"}},
       "You must select a username first.",
       std::nullopt},
      {"the certificates page of an unknown user",
       "sd_edit_users",
       {{"users", "ghost"}, {"Certificates_button", "Certificates"}},
       "This user does not exist.",
       std::nullopt},
      {"no known button", "sd_edit_users", {{"users", "jo e"}}, kServerError, std::nullopt},
      {"a POST without a button", "sd_edit_users", {}, kServerError, std::nullopt},
      {"a confirmation mismatch",
       "sd_set_user_password",
       {{"hidden_name", "jo e"}, {"password", "one"}, {"confirmed_password", "two"}},
       "Password and confirmed password do not match.",
       std::nullopt},
      {"a missing confirmation",
       "sd_set_user_password",
       {{"hidden_name", "jo e"}, {"password", "one"}},
       kServerError,
       std::nullopt},
      {"removing two, the second gone",
       "sd_edit_users",
       {{"users", "ann<"}, {"users", "ghost"}, {"Remove_button", "x"}},
       "This user does not exist.",
       Strings{"jo e"}},
      {"removing none",
       "sd_edit_users",
       {{"Remove_button", "x"}},
       "You must select a username first.",
       std::nullopt},
  };
  RUN_CASES(cases, kUser, "un");
  EXPECT_EQ(field(kUser, "pw"), Strings{""});
  // The successful change comes after the cases, so that the two refused ones, the mismatch and
  // the missing confirmation, are checked against an unchanged file.
  const std::string set = post("sd_set_user_password", {{"hidden_name", "jo e"},
                                                        {"password", "s3cret"},
                                                        {"confirmed_password", "s3cret"},
                                                        {"Set_button", "Set"}});
  EXPECT_NE(set.find("sd_edit_users"), std::string::npos) << set;
  const Strings hashes = field(kUser, "pw");
  ASSERT_EQ(hashes.size(), 1u);
  // With position 0, rfind can match only at the very start of the value, so a password stored as
  // typed fails here.
  EXPECT_EQ(hashes[0].rfind("$1$", 0), 0u) << "the password is kept as a hash: " << hashes[0];
  // Checked in the raw page: the name must keep its blank in the option's value, which the form
  // posts back, as well as in its label.
  EXPECT_NE(get("sd_edit_users").find("<option value=\"jo e\">jo e</option>"), std::string::npos);
}

TEST_F(SecureDaemonPages, CertificatesOfAUserWithBlanks) {
  const vexa::test::TestCertificates& made = vexa::test::testCertificates();
  post("sd_add_user", {{"username", "c u"}});
  // The page takes the user's name as its query argument, so the blank in "c u" has to be written
  // as %20.
  const std::string link = "sd_edit_user_certificates?c%20u";
  // With the third member of the field set to true, the value is the path of a file and the file's
  // content is what gets posted. The next post sends a path as plain text instead, for the daemon
  // to open itself.
  const std::string added =
      post("sd_add_user_certificate", {{"hidden_name", "c u"},
                                       {"certificate_text", made.serverPem.path, true},
                                       {"Add_From_Text_button", "x"}});
  EXPECT_NE(added.find(link), std::string::npos)
      << "the redirect carries the name encoded: " << added;
  const std::string fromFile =
      post("sd_add_user_certificate", {{"hidden_name", "c u"},
                                       {"certificate_pathname", made.leafCertificate.path},
                                       {"Add_From_File_button", "x"}});
  EXPECT_NE(fromFile.find(link), std::string::npos) << fromFile;
  const std::string listed = get(link);
  EXPECT_NE(listed.find("Certificates for User: c u"), std::string::npos) << listed;
  // The ids come from the store, as the test cannot know them beforehand. ids[0] belongs to the
  // certificate given as text and ids[1] to the one read from a file, which the two views below
  // confirm by their "Original File" rows.
  const Strings ids = field(kCertificate, "ci");
  ASSERT_EQ(ids.size(), 2u);
  // The number in front of an id is its position in the user's list, so these two checks also fix
  // the order that the move further down reverses.
  EXPECT_NE(listed.find(">1. ID=" + ids[0] + "<"), std::string::npos) << listed;
  EXPECT_NE(listed.find(">2. ID=" + ids[1] + "<"), std::string::npos) << listed;
  const std::string viewed =
      plainText(post("sd_edit_user_certificates",
                     {{"hidden_name", "c u"}, {"certificates", ids[0]}, {"View_button", "View"}}));
  EXPECT_NE(viewed.find("Original File:Text Input"), std::string::npos) << viewed;
  const std::string viewedFile =
      plainText(post("sd_edit_user_certificates",
                     {{"hidden_name", "c u"}, {"certificates", ids[1]}, {"View_button", "View"}}));
  EXPECT_NE(viewedFile.find("Original File:" + made.leafCertificate.path), std::string::npos)
      << viewedFile;

  // With both add buttons in the form and no pathname, the complaint is about the pathname
  // although a text was sent, so the file button takes precedence. The move case lists both ids
  // instead of leaving the list out, because the file does change while the set of ids stays the
  // same.
  const std::vector<Case> cases = {
      {"the add page",
       "sd_add_user_certificate",
       {{"hidden_name", "c u"}, {"Add_button", "x"}},
       "Add a New Certificate For User: c u",
       std::nullopt},
      {"no pathname",
       "sd_add_user_certificate",
       {{"hidden_name", "c u"}, {"Add_From_File_button", "x"}},
       "You must provide a valid pathname.",
       std::nullopt},
      {"no text",
       "sd_add_user_certificate",
       {{"hidden_name", "c u"}, {"Add_From_Text_button", "x"}},
       "You must provide the text of a valid certificate.",
       std::nullopt},
      {"both add buttons take the file",
       "sd_add_user_certificate",
       {{"hidden_name", "c u"},
        {"certificate_text", made.serverPem.text},
        {"Add_From_Text_button", "x"},
        {"Add_From_File_button", "x"}},
       "You must provide a valid pathname.",
       std::nullopt},
      {"a certificate stored already",
       "sd_add_user_certificate",
       {{"hidden_name", "c u"},
        {"certificate_text", made.serverPem.text},
        {"Add_From_Text_button", "x"}},
       "This certificate is already assigned to another user.",
       std::nullopt},
      {"an unknown user",
       "sd_add_user_certificate",
       {{"hidden_name", "nobody"}, {"certificate_pathname", made.leafCertificate.path}},
       "Invalid argument",
       std::nullopt},
      {"view without a selection",
       "sd_edit_user_certificates",
       {{"hidden_name", "c u"}, {"View_button", "View"}},
       "You must select a certificate first.",
       std::nullopt},
      {"remove without a selection",
       "sd_edit_user_certificates",
       {{"hidden_name", "c u"}, {"Remove_button", "x"}},
       "You must select a certificate first.",
       std::nullopt},
      {"an id that is no number",
       "sd_edit_user_certificates",
       {{"hidden_name", "c u"}, {"certificates", "12x"}, {"Remove_button", "x"}},
       "A user certificate could not be located.",
       std::nullopt},
      {"no known button",
       "sd_edit_user_certificates",
       {{"hidden_name", "c u"}, {"certificates", ids[0]}},
       kServerError,
       std::nullopt},
      {"move the second up",
       "sd_edit_user_certificates",
       {{"hidden_name", "c u"}, {"certificates", ids[1]}, {"Move_Up_button", "x"}},
       "",
       Strings{ids[0], ids[1]}},
  };
  RUN_CASES(cases, kCertificate, "ci");
  const std::string moved = get(link);
  // runCases sorts both sides and cannot see an order, so the move is proved here: ids[1] now
  // stands first.
  EXPECT_NE(moved.find(">1. ID=" + ids[1] + "<"), std::string::npos) << moved;

  const std::string noArgument = plainText(get("sd_edit_user_certificates"));
  EXPECT_NE(noArgument.find(kServerError), std::string::npos) << noArgument;
  // Names that must not be found: one with an encoded zero byte, the valid "c u" followed by a
  // stray percent sign, a lone percent sign, and a well-formed name that no user has. A decoder
  // that stopped early at the stray sign would wrongly show the page of "c u".
  for (const char* argument : {"c%00u", "c%20u%", "%", "nobody"}) {
    const std::string answer = plainText(get(std::string("sd_edit_user_certificates?") + argument));
    EXPECT_NE(answer.find("This user does not exist."), std::string::npos)
        << argument << ": " << answer;
  }
  // Removes the certificate from serverPem. ChangesOutliveARestart adds that same certificate to
  // another user, which would be refused while "c u" still had it.
  post("sd_edit_user_certificates",
       {{"hidden_name", "c u"}, {"certificates", ids[0]}, {"Remove_button", "x"}});
  EXPECT_EQ(field(kCertificate, "ci"), Strings{ids[1]});
}

TEST_F(SecureDaemonPages, DefaultPairAndTheParametersPage) {
  const std::vector<Case> cases = {
      {"a service with '/'",
       "sd_set_default",
       {{"network", ""}, {"service", "75/00"}},
       "'/' is not allowed as part of a network or service specification.",
       std::nullopt},
      {"an invalid pair",
       "sd_set_default",
       {{"network", ";10.1.1.1"}, {"service", "7500"}},
       "The network/service pair is invalid.",
       std::nullopt},
      {"a default pair",
       "sd_set_default",
       {{"network", ";239.9.9.9"}, {"service", "7555"}},
       "Daemon Parameters Configuration",
       Strings{";239.9.9.9"}},
  };
  RUN_CASES(cases, kDefaults, "network");
  const std::string page = get("daemon_parameters");
  EXPECT_NE(page.find("name=\"network\" size=\"40\" value=\";239.9.9.9\""), std::string::npos)
      << page;
  // The stored name a<b"c&d has to come out as a&lt;b&quot;c&amp;d. The check after this one makes
  // sure that the raw form appears nowhere else on the page.
  EXPECT_NE(page.find("value=\"a&lt;b&quot;c&amp;d\""), std::string::npos)
      << "the administrator's name is escaped: " << page;
  EXPECT_EQ(page.find(kChief), std::string::npos);
}

// The records of every kind come back after a restart, as the pages show.
TEST_F(SecureDaemonPages, ChangesOutliveARestart) {
  const vexa::test::TestCertificates& made = vexa::test::testCertificates();
  // One change of each kind is made before the restart: a pair, a subject, a user with a password,
  // a certificate and the default pair. They are not removed afterwards, so later tests cannot
  // expect these lists to be empty.
  post("sd_add_network_service", {{"network", ""}, {"service", "7600"}});
  post("sd_add_subject", {{"subject", "KEPT.>"}, {"publishable", "x"}});
  post("sd_add_user", {{"username", "kept user"}});
  post("sd_set_user_password",
       {{"hidden_name", "kept user"}, {"password", "pw"}, {"confirmed_password", "pw"}});
  post("sd_add_user_certificate", {{"hidden_name", "kept user"},
                                   {"certificate_pathname", made.serverPem.path},
                                   {"Add_From_File_button", "x"}});
  post("sd_set_default", {{"network", ""}, {"service", "7601"}});
  restart();
  EXPECT_NE(plainText(get("sd_networks_services")).find("(DEFAULT):7600"), std::string::npos);
  EXPECT_NE(plainText(get("sd_subjects")).find("KEPT.>"), std::string::npos);
  EXPECT_NE(get("sd_edit_users").find(">kept user<"), std::string::npos);
  // The certificate's id is not known here, so a first row in the user's list is taken as proof
  // that it came back.
  EXPECT_NE(get("sd_edit_user_certificates?kept%20user").find("1. ID="), std::string::npos);
  EXPECT_NE(get("daemon_parameters").find("value=\"7601\""), std::string::npos);
}

TEST_F(SecureDaemonPages, PagesNeedTheLoginAndHttps) {
  PageClient anonymous = client();
  anonymous.credentials.reset();
  // Uses fetch so that the status line can be checked at the very start of the response. Without
  // credentials the request must end at the login, before the page's own work.
  const std::string refused = anonymous.fetch("sd_add_user", "-X POST -d username=intruder");
  EXPECT_EQ(refused.rfind("HTTP/1.0 401 ", 0), 0u) << refused;
  const PageClient plain{"http://127.0.0.1:" + std::to_string(http_) + "/", std::nullopt};
  EXPECT_NE(
      plain.get("sd_subjects").find("https://localhost:" + std::to_string(https_) + "/sd_subjects"),
      std::string::npos)
      << "a GET over HTTP is sent to HTTPS";
  // The 401 alone does not prove that nothing was done, so the store is searched for the name as
  // well.
  for (const std::string& name : field(kUser, "un")) EXPECT_NE(name, "intruder");
}

void countMessage(vexaEvent, vexaMsg, void* closure) {
  // The closure is the counter on the stack of applicationRound, so the listener has to be
  // destroyed before that function returns.
  static_cast<std::atomic<int>*>(closure)->fetch_add(1);
}

// One application round: admitted over TLS by the store, it listens to a
// subject the store lets it use and gets its own message back. False when
// any step fails.
bool applicationRound(const std::string& spec, const std::string& service, int index) {
  vexaTransport transport = 0;
  if (vexaTransport_Create(&transport, service.c_str(), ";239.1.9.9", spec.c_str()) !=
      VEXA_SUCCESS)
    return false;
  vexaQueue queue = 0;
  vexaEvent listener = 0;
  std::atomic<int> received{0};
  // One subject for each thread, so a round counts its own messages and not those of its
  // neighbours. "app.round.0" falls under the pattern "app.>" that the test authorizes.
  const std::string subject = "app.round." + std::to_string(index);
  // The && chain stops at the first failure: without a queue no listener is created, and its
  // handle stays 0 for the cleanup below.
  bool ok = vexaQueue_Create(&queue) == VEXA_SUCCESS &&
            vexaEvent_CreateListener(&listener, queue, countMessage, transport, subject.c_str(),
                                     &received) == VEXA_SUCCESS;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A message is sent on each turn, not just once, so a single one that does not come back does
  // not fail the round. Each turn waits up to 0.1 seconds for the delivery, and the deadline ends
  // the loop after about 20 seconds.
  while (ok && received.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_SetSendSubject(message, subject.c_str());
    vexaTransport_Send(transport, message);
    vexaMsg_Destroy(message);
    vexaQueue_TimedDispatch(queue, 0.1);
  }
  ok = ok && received.load() > 0;
  // Runs after failures too, with the zero handles telling what was never created. The listener
  // goes before the queue it delivers to, and both go before the transport.
  if (listener != 0) vexaEvent_DestroyEx(listener, nullptr);
  if (queue != 0) vexaQueue_DestroyEx(queue, nullptr, nullptr);
  vexaTransport_Destroy(transport);
  return ok;
}

// The pages change the store while applications are admitted by it and
// send and listen under its permissions: both go on, and (in the
// ThreadSanitizer build of the daemon) the pages' changes and the
// sessions' checks do not race.
TEST_F(SecureDaemonPages, PagesChangeTheStoreWhileApplicationsUseTheDaemon) {
  const std::string user = "app user", password = "app-pw";
  const std::string service = std::to_string(freePort());
  // The user, the password, the pair and the subject must all be in the store before the first
  // application starts, as a round fails without them. The pair has the same network and service
  // that applicationRound opens, and "both" is needed because a round sends and listens.
  post("sd_add_user", {{"username", user}, {"Add_button", " Add User "}});
  post("sd_set_user_password",
       {{"hidden_name", user}, {"password", password}, {"confirmed_password", password}});
  post("sd_add_network_service", {{"network", ";239.1.9.9"}, {"service", service}, {"type", "Add"}});
  post("sd_add_subject", {{"subject", "app.>"}, {"both", "x"}});
  vexa::ssl::loadSslLibraries(nullptr);
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  vexa::test::TlsClientSettings settings;
  settings.mode = vexa::test::TlsClientSettings::Mode::kCredentials;
  settings.user = user;
  settings.password = password;
  settings.verifyPeer = false;
  // From here on only EXPECT is used. An ASSERT that returned while the application threads were
  // still joinable would end the whole program in std::terminate.
  ASSERT_EQ(vexa::test::tlsClientConfigure(settings), 0);

  const std::string spec = "ssl:127.0.0.1:" + std::to_string(listen_);
  std::atomic<bool> changing{true};
  std::atomic<int> rounds{0}, failures{0};
  std::vector<std::thread> applications;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes i while the threads run. The other
    // captures are references to locals, which stay valid because the threads are joined before
    // the test returns.
    applications.emplace_back([&, i] {
      // The test on round 0 gives each thread at least one round, even if the changes below finish
      // before it gets going.
      for (int round = 0; changing.load() || round == 0; ++round) {
        if (applicationRound(spec, service, i))
          rounds.fetch_add(1);
        else
          failures.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  for (int n = 0; n < 4; ++n) {
    const std::string churn = "churn." + std::to_string(n);
    const std::string network = ";239.1.8." + std::to_string(n + 1);
    post("sd_add_subject", {{"subject", churn}, {"both", "x"}});
    post("sd_add_network_service", {{"network", network}, {"service", service}, {"type", "Add"}});
    // Sets the password to the value it already has: the user's record is written again while the
    // applications keep logging in with it.
    post("sd_set_user_password",
         {{"hidden_name", user}, {"password", password}, {"confirmed_password", password}});
    post("sd_remove_subjects", {{"publishable", churn}, {"subscribable", churn}});
    post("sd_remove_networks_services", {{"remove_list", network + "/" + service}});
  }
  // Cleared only after the last change, so the rounds overlap the changes. Each thread finishes
  // its current round, and all are joined before vexa_Close takes the library away from them.
  changing = false;
  for (std::thread& application : applications) application.join();
  vexa_Close();
  // Four threads with at least one round each, and no failures allowed, make four successful
  // rounds the minimum.
  EXPECT_GE(rounds.load(), 4);
  EXPECT_EQ(failures.load(), 0);

  post("sd_remove_subjects", {{"publishable", "app.>"}, {"subscribable", "app.>"}});
  post("sd_remove_networks_services", {{"remove_list", ";239.1.9.9/" + service}});
  post("sd_edit_users", {{"users", user}, {"Remove_button", "x"}});
}

// Text areas and fields as large as the server takes (4 MiB): each post
// gets an answer, nothing is stored, and the daemon goes on serving.
TEST_F(SecureDaemonPages, FourMebibyteFieldsChangeNothing) {
  const std::string huge = qvsd_->path("huge.txt");
  {
    // The inner block ends the stream's life, so the file is flushed and closed before the first
    // post reads it.
    std::ofstream out(huge, std::ios::binary);
    // 4,194,304 - 512 = 4,193,792 bytes, which leaves 512 bytes of the 4 MiB for the field names
    // and the other fields. The letter A needs no escaping in a form, so encoding does not make
    // the text longer.
    out << std::string(4 * 1024 * 1024 - 512, 'A');
  }
  // The user has to exist, so that the certificate and password posts below are not refused merely
  // for an unknown name.
  post("sd_add_user", {{"username", "big"}, {"Add_button", " Add User "}});
  const struct {
    const char* page;
    std::vector<FormField> fields;
  } posts[] = {
      {"sd_add_subject", {{"subject", huge, true}, {"both", "x"}}},
      {"sd_add_network_service", {{"network", huge, true}, {"service", "7600"}, {"type", "Add"}}},
      {"sd_add_user", {{"username", huge, true}, {"Add_button", " Add User "}}},
      {"sd_add_user_certificate",
       {{"hidden_name", "big"}, {"certificate_text", huge, true}, {"Add_From_Text_button", "x"}}},
      {"sd_set_user_password",
       {{"hidden_name", "big"}, {"password", huge, true}, {"confirmed_password", "x"}}},
  };
  for (const auto& each : posts) {
    const std::string before = storeBytes();
    // Any answer will do, whichever refusal it holds. An empty one would mean that the request got
    // no reply.
    EXPECT_FALSE(post(each.page, each.fields).empty()) << each.page;
    EXPECT_EQ(storeBytes(), before) << each.page << ": the store file changed";
  }
  EXPECT_NE(plainText(get("sd_edit_users")).find("big"), std::string::npos)
      << "the daemon still serves";
  post("sd_edit_users", {{"users", "big"}, {"Remove_button", "x"}});
}

// A field given twice counts once: a post adds one pair or one subject,
// the one its first field names, and never both.
TEST_F(SecureDaemonPages, RepeatedFieldsAddOneEntry) {
  // Earlier tests may have left pairs behind, so the one added here is found as a difference and
  // not by comparing the whole list.
  const Strings pairsBefore = field(kPairs, "network_service");
  post("sd_add_network_service", {{"network", ";239.1.7.1"},
                                  {"network", ";239.1.7.2"},
                                  {"service", "7601"},
                                  {"service", "7602"},
                                  {"type", "Add"}});
  Strings added = field(kPairs, "network_service");
  // Takes out the pairs known from before, so what remains is exactly what the post added. Two
  // networks and two services could give four pairs, and only the first of each may be combined.
  for (const std::string& old : pairsBefore) std::erase(added, old);
  EXPECT_EQ(added, Strings{";239.1.7.1/7601"});
  post("sd_remove_networks_services", {{"remove_list", ";239.1.7.1/7601"}});
  EXPECT_EQ(sorted(field(kPairs, "network_service")), sorted(pairsBefore));

  post("sd_add_subject", {{"subject", "twice.first"}, {"subject", "twice.second"}, {"both", "x"}});
  const Strings published = field(kSubjects, "pub_subject");
  // Counts single patterns instead of comparing lists, because subjects from earlier tests can
  // still be in the record.
  EXPECT_EQ(std::count(published.begin(), published.end(), "twice.first"), 1);
  EXPECT_EQ(std::count(published.begin(), published.end(), "twice.second"), 0);
  post("sd_remove_subjects", {{"publishable", "twice.first"}, {"subscribable", "twice.first"}});
}

// The certificate pages name the program that serves them, in the add
// page's sentence and in the id row of a certificate: qvsd, and qvsrd,
// which serves the same pages.
TEST(SecureDaemonPrograms, TheCertificatePagesNameTheProgram) {
  const vexa::test::TestCertificates& made = vexa::test::testCertificates();
  if (!made.ok) GTEST_SKIP() << "the test certificates could not be made: " << made.error;
  if (!vexa::test::hasProgram("curl")) GTEST_SKIP() << "needs curl";
  const struct {
    const char* path;
    std::string name;
  } programs[] = {{VEXA_QVSD_PATH, "qvsd"}, {VEXA_QVSRD_PATH, "qvsrd"}};
  for (const auto& program : programs) {
    // Adds the program's name to each failure below, since both programs go through the same
    // checks.
    SCOPED_TRACE(program.name);
    DaemonProcess daemon(program.path);
    const std::string store = daemon.path("daemon.store"), log = daemon.path("daemon.log");
    // The store writer runs through a shell here, so the administrator's record is quoted. As in
    // the fixture, it must finish before the daemon starts and looks for its login.
    ASSERT_EQ(std::system((std::string(VEXA_STORE_WRITER_PATH) + " " + store + " " +
                           vexa::test::shellQuoted("admins:chief=pw-c/log=0"))
                              .c_str()),
              0);
    const uint16_t listen = freePort(), https = freePort();
    daemon.start({"-listen", std::to_string(listen), "-no-multicast", "-foreground", "-logfile",
                  log, "-store", store, "-http", "127.0.0.1:" + std::to_string(freePort()),
                  "-https", "127.0.0.1:" + std::to_string(https)});
    ASSERT_TRUE(daemon.waitListening(https)) << readFile(log);
    const PageClient pages{"https://127.0.0.1:" + std::to_string(https) + "/", "chief:pw-c"};
    pages.post("sd_add_user", {{"username", "u"}});
    pages.post("sd_add_user_certificate", {{"hidden_name", "u"},
                                           {"certificate_pathname", made.leafCertificate.path},
                                           {"Add_From_File_button", "x"}});
    const auto records = vexa::test::storeRecords(store, daemon.path("copy.store"));
    // These ASSERTs guard the at() calls and the index that follow. If the certificate was not
    // stored, the test stops with the daemon's log instead of an exception.
    ASSERT_EQ(records.count(kCertificate), 1u) << readFile(log);
    ASSERT_EQ(records.at(kCertificate).size(), 1u);
    const std::vector<std::string>& id = records.at(kCertificate)[0].at("ci");
    ASSERT_EQ(id.size(), 1u);
    // With Add_button the page shows the form for a new certificate and stores nothing, and the
    // sentence with the program's name is on that form.
    const std::string added = plainText(
        pages.post("sd_add_user_certificate", {{"hidden_name", "u"}, {"Add_button", "x"}}));
    EXPECT_NE(added.find(program.name + " reads the file only once"), std::string::npos) << added;
    const std::string viewed = plainText(pages.post(
        "sd_edit_user_certificates",
        {{"hidden_name", "u"}, {"certificates", id[0]}, {"View_button", "View"}}));
    EXPECT_NE(viewed.find(program.name + " ID:" + id[0]), std::string::npos) << viewed;
    EXPECT_EQ(daemon.stop(), 0);
  }
}

}  // namespace
