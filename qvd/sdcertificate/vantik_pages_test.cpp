// The certificate pages of a real qvsd process, fetched over HTTPS with
// curl and an administrator's login (the administrators are in record 1003
// of a store file written by the test kit's store writer before the
// start). Slots are loaded from files and from text, uses are assigned,
// and the kit's records 4001 and 4002 are read back from a copy of the
// store file; the certificate that HTTPS presents is read with openssl
// s_client. The store starts with slot 0 prepared from the test
// certificates (the kit's generation of slot 0 is tested with the kit).
// One daemon serves every test of the program but one, which starts its
// own from a copy of the store as that daemon started on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/namespace_tools.h"
#include "support/pages_daemon.h"
#include "support/test_certificates.h"
#include "vexa_internal.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::freePort;
using vexa::test::readFile;

constexpr int32_t kSlotRecord = 4001, kUsesRecord = 4002;

std::string run(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, got);
    pclose(pipe);
  }
  return text;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// One form field: its value, or (fromFile) the file whose bytes are the
// value; a field without a value is left out of the form.
struct Field {
  std::string name;
  std::optional<std::string> value;
  bool fromFile = false;
};

// The kit's records of a store file, decoded: the slots by index (data,
// passphrase, original path) and the use assignments.
struct SlotRecord {
  std::string data, passphrase;
  std::optional<std::string> path;
  bool operator==(const SlotRecord&) const = default;
};
struct KitRecords {
  std::map<uint32_t, SlotRecord> slots;
  std::map<uint16_t, uint32_t> uses;
  int slotRecords = 0, useRecords = 0;
  bool operator==(const KitRecords&) const = default;
};

KitRecords decodeRecords(const std::string& storePath, const std::string& copyPath) {
  KitRecords records;
  std::filesystem::copy_file(storePath, copyPath,
                             std::filesystem::copy_options::overwrite_existing);
  vexaDr* store = nullptr;
  if (_vexaDr_Open(&store, copyPath.c_str(), 0) != VEXA_SUCCESS) {
    ADD_FAILURE() << "the copy of the store does not open";
    return records;
  }
  auto collect = [](vexaDr* dr, uint64_t id, uint64_t length, uint64_t kind,
                    void* closure) -> int64_t {
    auto& found = *static_cast<KitRecords*>(closure);
    if (kind != kSlotRecord && kind != kUsesRecord) return 0;
    std::vector<unsigned char> bytes(length);
    vexaMsg message = nullptr;
    if (_vexaDr_Get(dr, id, bytes.data(), static_cast<int32_t>(length)) != VEXA_SUCCESS ||
        _vexaMsg_CreateFromBytesChecked(&message, bytes.data(), static_cast<uint32_t>(length)) !=
            VEXA_SUCCESS)
      return 0;
    if (kind == kSlotRecord) {
      ++found.slotRecords;
      uint32_t index = 0;
      const void* data = nullptr;
      uint32_t size = 0;
      const char* passphrase = nullptr;
      const char* path = nullptr;
      vexaMsg_GetU32Ex(message, "ci", &index, 0);
      vexaMsg_GetOpaqueEx(message, "pdo", &data, &size, 0);
      vexaMsg_GetStringEx(message, "p", &passphrase, 0);
      SlotRecord slot{std::string(static_cast<const char*>(data), size),
                      passphrase != nullptr ? passphrase : "", std::nullopt};
      if (vexaMsg_GetStringEx(message, "op", &path, 0) == VEXA_SUCCESS) slot.path = path;
      found.slots[index] = slot;
    } else {
      ++found.useRecords;
      uint32_t count = 0;
      vexaMsg_GetNumFields(message, &count);
      for (uint32_t i = 0; i < count; ++i) {
        vexaMsgField field{};
        if (vexaMsg_GetFieldByIndex(message, &field, i) == VEXA_SUCCESS && field.name != nullptr &&
            std::strcmp(field.name, "ccl") == 0)
          found.uses[field.id] = field.data.u32;
      }
    }
    vexaMsg_Destroy(message);
    return 0;
  };
  EXPECT_EQ(_vexaDr_Scan(store, collect, &records), VEXA_SUCCESS);
  _vexaDr_Close(store);
  return records;
}

// The text between the n-th (from 0) text area's tags of a page.
std::string textArea(const std::string& page, int n) {
  size_t at = 0;
  for (int i = 0; i <= n; ++i) {
    at = page.find("<textarea", at);
    if (at == std::string::npos) return "<none>";
    at = page.find('>', at) + 1;
  }
  return page.substr(at, page.find("</textarea>", at) - at);
}

// The options of the selection field of a use.
std::string optionsOf(const std::string& page, int use) {
  const std::string start = "<select name=\"" + std::to_string(use) + "\">";
  const size_t at = page.find(start);
  if (at == std::string::npos) return "<none>";
  const size_t from = at + start.size();
  return page.substr(from, page.find("</select>", from) - from);
}

std::string option(int slot, bool selected) {
  return std::string("<option ") + (selected ? "selected " : "") + "value=\"" +
         std::to_string(slot) + "\">Certificate #" + std::to_string(slot + 1) + "</option>";
}

// The subject of the certificate a new HTTPS connection is shown.
std::string subjectOf(const std::string& certificatePem) {
  const std::string file =
      std::filesystem::temp_directory_path() / ("vantik_pages_subject_" + std::to_string(getpid()));
  writeFile(file, certificatePem);
  std::string subject = run("openssl x509 -noout -subject -in " + file + " 2>/dev/null");
  std::filesystem::remove(file);
  return subject;
}

class CertificatePages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = vexa::test::pagesDaemonUnavailable(true);
    if (!skip_.empty()) return;
    qvsd_ = new DaemonProcess(VEXA_QVSD_PATH);
    store_ = qvsd_->path("qvsd.store");
    ASSERT_EQ(writeStore(store_, {"admins:anne=pw-a/log=0", vexa::test::preparedSlotZero()}), 0);
    https_ = ports_.https;
    ASSERT_TRUE(vexa::test::startPagesDaemon(*qvsd_, store_, ports_));
    // The store as the start left it (the administrator, slot 0 and the
    // pool), for the daemons of single tests.
    started_ = qvsd_->path("started.store");
    std::filesystem::copy_file(store_, started_);
  }
  static int writeStore(const std::string& store, const std::vector<std::string>& descriptions) {
    return vexa::test::writeTestStore(store, descriptions);
  }
  static void TearDownTestSuite() {
    if (qvsd_ != nullptr) {
      EXPECT_EQ(qvsd_->stop(), 0);
    }
    delete qvsd_;
    qvsd_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static const vexa::test::TestCertificates& made() { return vexa::test::testCertificates(); }
  static std::string file(const std::string& name) { return qvsd_->path(name); }

  // curl's response (head and body) for a page of the HTTPS interface (of
  // the shared daemon, or on another port).
  static std::string fetch(const std::string& page, const std::string& options = {},
                           uint16_t port = 0) {
    return run(
        "curl -s -k -i --max-time 60 -u anne:pw-a " + options + " " +
        quoted("https://127.0.0.1:" + std::to_string(port != 0 ? port : https_) + "/" + page));
  }
  static std::string bodyOf(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
  }
  static std::string page(const std::string& name) { return bodyOf(fetch(name)); }
  // A form posted to the page; the body of the answer. Without "Expect:
  // 100-continue": curl would wait a second before a large body for the
  // interim answer that an HTTP/1.0 server never sends.
  static std::string post(const std::string& name, const std::vector<Field>& fields) {
    std::string options =
        "-X POST -H 'Content-Type: application/x-www-form-urlencoded' -H 'Expect:'";
    for (const Field& field : fields) {
      if (!field.value) continue;
      options +=
          " --data-urlencode " + quoted(field.name + (field.fromFile ? "@" : "=") + *field.value);
    }
    return bodyOf(fetch(name, options));
  }
  static KitRecords records() { return decodeRecords(store_, file("copy.store")); }
  static std::string storeBytes() { return readFile(store_); }

  // The certificate an HTTPS connection made now is shown, in PEM.
  static std::string presented() {
    const std::string shown = run("openssl s_client -connect 127.0.0.1:" + std::to_string(https_) +
                                  " </dev/null 2>/dev/null");
    const size_t begin = shown.find("-----BEGIN CERTIFICATE-----");
    const size_t end = shown.find("-----END CERTIFICATE-----");
    if (begin == std::string::npos || end == std::string::npos) return "<none>";
    return shown.substr(begin, end + 25 - begin) + "\n";
  }

  // Slot 1 from the leaf's file with its chain, slot 2 from the PKCS#12
  // file, slot 3 from the server's text with its encrypted key.
  static void loadThreeSlots() {
    post("certificate_from_file", {{"certificate_index", "1"},
                                   {"certificate_pathname", made().chainAfterKey.path},
                                   {"certificate_passphrase", ""}});
    post("certificate_from_file", {{"certificate_index", "2"},
                                   {"certificate_pathname", made().pkcs12.path},
                                   {"certificate_passphrase", made().passphrase}});
    post("certificate_from_text", {{"certificate_index", "3"},
                                   {"certificate_text", made().serverPemEncrypted.path, true},
                                   {"certificate_passphrase", made().passphrase}});
  }

  static inline std::string skip_;
  static inline DaemonProcess* qvsd_ = nullptr;
  static inline std::string store_, started_;
  static inline vexa::test::PagesDaemonPorts ports_;
  static inline uint16_t https_ = 0;
};

std::string errorPage(const std::string& statusText, const std::string& sentence) {
  return "Configuration Error: " + statusText + "</b></font></td></tr>\n<tr><td " +
         "bgcolor=\"#E0E0E0\">" + sentence + "<br></td></tr>";
}

TEST_F(CertificatePages, SlotsLoadFromFilesAndTextAndShowOnlyTheirCertificates) {
  // At first only slot 0 is a choice.
  const std::string first = page("certificates");
  EXPECT_NE(first.find("<title>NOX/QV [qvd-"), std::string::npos) << first;
  EXPECT_NE(first.find("] Certificates</title>"), std::string::npos);
  EXPECT_EQ(optionsOf(first, 1).find(option(1, false)), std::string::npos);

  const std::string shown =
      post("certificate_from_file", {{"certificate_index", "1"},
                                     {"certificate_pathname", made().chainAfterKey.path},
                                     {"certificate_passphrase", ""}});
  EXPECT_NE(shown.find("Certificate List"), std::string::npos) << shown;
  EXPECT_EQ(textArea(shown, 1), made().leafCertificate.text)
      << "the certificate alone, without its key or chain";
  EXPECT_NE(shown.find("value=\"" + made().chainAfterKey.path + "\""), std::string::npos);
  loadThreeSlots();

  const KitRecords stored = records();
  ASSERT_EQ(stored.slots.size(), 4u);
  EXPECT_EQ(stored.slots.at(1),
            (SlotRecord{made().chainAfterKey.text, "", made().chainAfterKey.path}));
  EXPECT_EQ(stored.slots.at(2),
            (SlotRecord{made().pkcs12.text, made().passphrase, made().pkcs12.path}));
  EXPECT_EQ(stored.slots.at(3), (SlotRecord{made().serverPemEncrypted.text + std::string(1, '\0'),
                                            made().passphrase, std::nullopt}))
      << "text is kept with its terminator and without a path";
  EXPECT_EQ(stored.slotRecords, 4) << "one record per slot, rewritten in place";

  const std::string all = page("certificates");
  EXPECT_EQ(textArea(all, 1), made().leafCertificate.text);
  EXPECT_EQ(textArea(all, 2), made().leafCertificate.text) << "the PKCS#12 file's leaf";
  EXPECT_EQ(textArea(all, 3), made().serverCertificate.text);
  EXPECT_NE(all.find("value=\"N/A\""), std::string::npos) << "slots 0 and 3 came from no file";
  EXPECT_EQ(all.find("PRIVATE KEY"), std::string::npos) << "no key material on the page";
  EXPECT_EQ(all.find(made().passphrase), std::string::npos) << "passphrases are never shown";
  EXPECT_EQ(optionsOf(all, 1),
            option(0, true) + option(1, false) + option(2, false) + option(3, false));
  EXPECT_EQ(optionsOf(all, 3), optionsOf(all, 1));
}

TEST_F(CertificatePages, AssemblingMovesHttpsToTheNewCertificateForNewConnections) {
  loadThreeSlots();
  post("assemble", {{"1", "0"}, {"3", "0"}});
  const std::string old = presented();
  ASSERT_NE(old, "<none>");
  // A connection made before the change, whose request comes after it.
  const std::string output = file("open_connection.txt");
  FILE* open = popen(("openssl s_client -connect 127.0.0.1:" + std::to_string(https_) +
                      " -quiet > " + output + " 2>&1")
                         .c_str(),
                     "w");
  ASSERT_NE(open, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + vexa::test::kPatience;
  while (readFile(output).find("verify") == std::string::npos &&
         readFile(output).find("depth") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << readFile(output);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::string shown = post("assemble", {{"1", "1"}, {"3", "0"}, {"Apply_button", "Apply"}});
  EXPECT_EQ(optionsOf(shown, 1),
            option(0, false) + option(1, true) + option(2, false) + option(3, false));
  EXPECT_EQ(records().uses, (std::map<uint16_t, uint32_t>{{1, 1}, {3, 0}}));
  EXPECT_EQ(subjectOf(presented()), subjectOf(made().leafCertificate.text));

  std::fputs("GET /whoisqv HTTP/1.0\r\n\r\n", open);
  std::fflush(open);
  pclose(open);
  const std::string answer = readFile(output);
  EXPECT_NE(answer.find("HTTP/1.0 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("CN = localhost"), std::string::npos)
      << "the open connection kept the certificate it was shown: " << answer;
  EXPECT_EQ(answer.find("leaf.localhost"), std::string::npos) << answer;
  post("assemble", {{"1", "0"}, {"3", "0"}});
  EXPECT_EQ(presented(), old);
}

// Form posts in order, each with the sentence its answer holds and the
// use assignments stored afterwards (none: the store file is unchanged).
TEST_F(CertificatePages, EdgeCasesOfTheForms) {
  loadThreeSlots();
  post("assemble", {{"1", "0"}, {"3", "0"}});
  struct Case {
    const char* what;
    const char* page;
    std::vector<Field> fields;
    std::string answer;
    std::optional<std::map<uint16_t, uint32_t>> uses;  // none: nothing stored
  };
  const Case cases[] = {
      {"index 7 shows the page and changes nothing",
       "certificate_from_file",
       {{"certificate_index", "7"},
        {"certificate_pathname", made().serverPem.path},
        {"certificate_passphrase", ""}},
       "<h3>Certificate List</h3>",
       std::nullopt},
      {"a missing use field after an applied one",
       "assemble",
       {{"1", "2"}},
       errorPage("Invalid argument", "Invalid request."),
       std::map<uint16_t, uint32_t>{{1, 2}, {3, 0}}},
      {"the slots the uses have already",
       "assemble",
       {{"1", "2"}, {"3", "0"}},
       option(2, true),
       std::nullopt},
      {"both uses change",
       "assemble",
       {{"1", "3"}, {"3", "1"}},
       option(3, true),
       std::map<uint16_t, uint32_t>{{1, 3}, {3, 1}}},
      {"back to slot 0",
       "assemble",
       {{"1", "0"}, {"3", "0"}},
       option(0, true),
       std::map<uint16_t, uint32_t>{{1, 0}, {3, 0}}},
  };
  for (const Case& c : cases) {
    const std::string bytes = storeBytes();
    const std::string answer = post(c.page, c.fields);
    EXPECT_NE(answer.find(c.answer), std::string::npos) << c.what << ": " << answer;
    if (c.uses)
      EXPECT_EQ(records().uses, *c.uses) << c.what;
    else
      EXPECT_EQ(storeBytes(), bytes) << c.what << ": the store file changed";
  }
}

// Requests that change nothing: each answers the sentence (or the page)
// and leaves the kit's records as they were.
TEST_F(CertificatePages, BadRequestsAnswerTheirSentenceAndChangeNothing) {
  loadThreeSlots();
  post("assemble", {{"1", "0"}, {"3", "0"}});
  const std::string fifo = file("certificate.fifo");
  mkfifo(fifo.c_str(), 0600);
  std::string large = made().serverPem.text;
  large += std::string((1u << 20) + 1 - large.size(), '\n');
  writeFile(file("large.pem"), large);
  std::string huge = made().serverPem.text;
  for (std::string line(1023, 'x'); huge.size() < 4000000;) huge += line + "\n";
  writeFile(file("huge.pem"), huge);
  writeFile(file("ceiling.pem"), std::string(4u << 20, 'x'));
  writeFile(file("no_certificate.txt"), "no certificate here\n");

  const std::string invalid = "Invalid argument";
  const std::string pathSentence = errorPage(invalid, "Please check your pathname and passphrase.");
  const std::string textSentence = errorPage(invalid, "Please check your text and passphrase.");
  const std::string notOpened = errorPage(
      invalid,
      "The certificate file you specified could not be opened: File not found, not accessible or "
      "invalid certificate.");
  const std::string notValid =
      errorPage(invalid, "Input data does not constitute a valid certificate.");
  const std::string invalidRequest = errorPage(invalid, "Invalid request.");
  const std::string shown = "<h3>Certificate List</h3>";
  const std::string pem = made().serverPem.path;
  auto fromFile = [](std::optional<std::string> index, std::optional<std::string> path,
                     std::optional<std::string> passphrase) {
    return std::vector<Field>{{"certificate_index", std::move(index)},
                              {"certificate_pathname", std::move(path)},
                              {"certificate_passphrase", std::move(passphrase)}};
  };
  auto fromText = [](std::optional<std::string> index, std::optional<std::string> text,
                     std::optional<std::string> passphrase, bool inFile = false) {
    return std::vector<Field>{{"certificate_index", std::move(index)},
                              {"certificate_text", std::move(text), inFile},
                              {"certificate_passphrase", std::move(passphrase)}};
  };
  struct Case {
    const char* page;
    std::vector<Field> fields;
    std::string answer;  // empty: no answer at all
  };
  const Case cases[] = {
      {"certificate_from_file", fromFile("7", pem, ""), shown},
      {"certificate_from_file", fromFile("-1", pem, ""), shown},
      {"certificate_from_file", fromFile("3x", pem, ""), shown},
      {"certificate_from_file", fromFile(std::nullopt, pem, ""), pathSentence},
      {"certificate_from_file", fromFile("", pem, ""), pathSentence},
      {"certificate_from_file", fromFile("1", std::nullopt, ""), pathSentence},
      {"certificate_from_file", fromFile("1", "", ""), pathSentence},
      {"certificate_from_file", fromFile("1", pem, std::nullopt), pathSentence},
      {"certificate_from_file", fromFile("1", file("missing.pem"), ""), notOpened},
      {"certificate_from_file", fromFile("1", fifo, ""), notOpened},
      {"certificate_from_file", fromFile("1", "/dev/zero", ""), notOpened},
      {"certificate_from_file", fromFile("1", file("large.pem"), ""), notOpened},
      {"certificate_from_file", fromFile("1", made().mismatchedPem.path, ""), notOpened},
      {"certificate_from_file", fromFile("1", made().serverPemEncrypted.path, "wrong"), notOpened},
      {"certificate_from_file", fromFile("1", made().pkcs12.path, ""), notOpened},
      {"certificate_from_text", fromText("7", made().serverPem.text, ""), shown},
      {"certificate_from_text", fromText("-1", made().serverPem.text, ""), shown},
      {"certificate_from_text", fromText("3x", made().serverPem.text, ""), shown},
      {"certificate_from_text", fromText(std::nullopt, made().serverPem.text, ""), textSentence},
      {"certificate_from_text", fromText("2", "", ""), textSentence},
      {"certificate_from_text", fromText("2", std::nullopt, ""), textSentence},
      {"certificate_from_text", fromText("2", made().serverPem.text, std::nullopt), textSentence},
      {"certificate_from_text", fromText("2", file("no_certificate.txt"), "", true), notValid},
      {"certificate_from_text", fromText("2", made().serverKey.text, ""), notValid},
      {"certificate_from_text", fromText("2", made().mismatchedPem.text, ""), notValid},
      {"certificate_from_text", fromText("2", file("huge.pem"), "", true), notValid},
      {"certificate_from_text", fromText("2", file("ceiling.pem"), "", true), ""},
      {"assemble", {}, invalidRequest},
      {"assemble", {{"1", "x"}, {"3", "0"}}, invalidRequest},
      {"assemble", {{"1", "1x"}, {"3", "0"}}, invalidRequest},
      {"assemble", {{"1", "4"}, {"3", "0"}}, invalidRequest},
      {"assemble", {{"1", "-1"}, {"3", "0"}}, invalidRequest},
      {"assemble", {{"1", ""}, {"3", "0"}}, invalidRequest},
  };
  const KitRecords before = records();
  const std::string page = this->page("certificates");
  for (const Case& c : cases) {
    const std::string bytes = storeBytes();
    const std::string answer = post(c.page, c.fields);
    std::string described = c.page;
    for (const Field& field : c.fields)
      described += " " + field.name + "=" + (field.value ? field.value->substr(0, 40) : "<none>");
    if (c.answer.empty())
      EXPECT_EQ(answer, "") << described;
    else
      EXPECT_NE(answer.find(c.answer), std::string::npos) << described << ": " << answer;
    EXPECT_EQ(storeBytes(), bytes) << described << ": the store file changed";
  }
  EXPECT_EQ(bodyOf(fetch("assemble")).find(invalidRequest) != std::string::npos, true)
      << "a GET of assemble has no form";
  EXPECT_EQ(records(), before);
  const std::string after = this->page("certificates");
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(textArea(after, slot), textArea(page, slot));
  std::filesystem::remove(fifo);
}

// Slot records written before a start whose data no longer loads (a key
// under another passphrase, a key of another certificate, PKCS#12 bytes
// under another passphrase): the kit skips them at its start, so their
// slots stay empty and are no choice, the page shows nothing of their keys
// or bytes, the records stay in the store file as they were, and the
// daemon goes on serving. A daemon of its own starts from a copy of the
// store as the program's daemon started on it.
TEST_F(CertificatePages, SlotRecordsThatNoLongerLoadShowNothingOfTheirData) {
  DaemonProcess daemon(VEXA_QVSD_PATH);
  const std::string store = daemon.path("unloadable.store");
  std::filesystem::copy_file(started_, store);
  ASSERT_EQ(writeStore(store, {"slot:1=" + made().serverPemEncrypted.path + "/passphrase=wrong",
                               "slot:2=" + made().mismatchedPem.path,
                               "slot:3=" + made().pkcs12.path + "/passphrase=wrong"}),
            0);
  const vexa::test::PagesDaemonPorts ports;
  const uint16_t https = ports.https;
  ASSERT_TRUE(vexa::test::startPagesDaemon(daemon, store, ports));

  const std::string shown = bodyOf(fetch("certificates", {}, https));
  ASSERT_NE(shown.find("<h3>Certificate List</h3>"), std::string::npos) << shown;
  EXPECT_EQ(textArea(shown, 0), textArea(page("certificates"), 0))
      << "slot 0 is the certificate of the copied store";
  EXPECT_NE(textArea(shown, 0).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  for (int slot = 1; slot < 4; ++slot) EXPECT_EQ(textArea(shown, slot), "") << "slot " << slot;
  EXPECT_EQ(optionsOf(shown, 1), option(0, true)) << "only slot 0 is a choice";
  EXPECT_EQ(optionsOf(shown, 3), option(0, true));
  EXPECT_EQ(shown.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(shown.find("ENCRYPTED"), std::string::npos);
  for (size_t at = 0; at + 1 < shown.size(); ++at) {
    const auto byte = static_cast<unsigned char>(shown[at]);
    ASSERT_TRUE(byte == '\n' || byte == '\t' || byte == '\r' || (byte >= 0x20 && byte < 0x7f))
        << "byte " << int{byte} << " at " << at << ": the page holds only text";
  }

  const KitRecords stored = decodeRecords(store, daemon.path("copy.store"));
  EXPECT_EQ(stored.slotRecords, 4) << "no record is added or taken away";
  ASSERT_EQ(stored.slots.size(), 4u);
  EXPECT_EQ(stored.slots.at(1), (SlotRecord{made().serverPemEncrypted.text, "wrong", {}}));
  EXPECT_EQ(stored.slots.at(2), (SlotRecord{made().mismatchedPem.text, "", {}}));
  EXPECT_EQ(stored.slots.at(3), (SlotRecord{made().pkcs12.text, "wrong", {}}));

  // The page again, from its use table on (the frame above it holds the
  // time).
  auto uses = [](const std::string& page) {
    return page.substr(page.find("<h3>Certificate Uses"));
  };
  EXPECT_EQ(uses(bodyOf(fetch("certificates", {}, https))), uses(shown)) << "the daemon serves on";
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(CertificatePages, PagesNeedHttpsAndTheLogin) {
  const std::string refused = run(
      "curl -s -k -i --max-time 60 https://127.0.0.1:" + std::to_string(https_) + "/certificates");
  EXPECT_EQ(refused.rfind("HTTP/1.0 401 ", 0), 0u) << refused;
  const std::string unauthorised =
      run("curl -s -k -i --max-time 60 -X POST -d 1=3 -d 3=3 https://127.0.0.1:" +
          std::to_string(https_) + "/assemble");
  EXPECT_EQ(unauthorised.rfind("HTTP/1.0 401 ", 0), 0u) << unauthorised;
  EXPECT_EQ(records().uses.count(1) == 0 || records().uses.at(1) != 3, true);
}

}  // namespace
