// The certificate kit against real store files and the system's TLS
// library, bound through the links beside the test program. Two stores
// with a generated certificate are made once for the program (an RSA-2048
// key costs real time) and copied for each test; the generated
// certificate is checked with the openssl command. The refresh of the
// random pool runs on the driven library clock, and a file layer under
// the store makes its writes fail on demand.
#include "vantik.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dr_file.h"
#include "ssl_binding.h"
#include "support/daemon_process.h"
#include "support/log_capture.h"
#include "support/namespace_tools.h"
#include "support/test_certificates.h"
#include "tls_roles.h"
#include "util/clock.h"
#include "vexa_internal.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::kPatience;

// One record of a store.
struct Record {
  uint64_t id = 0;
  // The scan hands the kind over as a uint64_t, while append and the kit's constants use int32_t,
  // so it is narrowed here once and compared as int32_t from then on.
  int32_t kind = 0;
  std::vector<unsigned char> bytes;
};

// Gives back copies of the records in scan order, so they can still be used after the store is
// changed or closed. It takes no lock itself: while a kit is running on the store, go through
// stored(), which holds the kit's lock. A failed scan marks the test failed but still returns what
// was collected.
std::vector<Record> recordsOf(vexaDr* store) {
  std::vector<Record> found;
  // Captures nothing, so that it converts to the plain function pointer the scan takes; the vector
  // comes in through the closure argument instead.
  auto collect = [](vexaDr* dr, uint64_t id, uint64_t length, uint64_t kind,
                    void* closure) -> int64_t {
    Record record{id, static_cast<int32_t>(kind), std::vector<unsigned char>(length)};
    // A record that cannot be read is left out without failing the test here, so a lost record
    // shows up as a wrong count in the caller's assertions.
    if (_vexaDr_Get(dr, id, record.bytes.data(), static_cast<int32_t>(length)) == VEXA_SUCCESS)
      static_cast<std::vector<Record>*>(closure)->push_back(std::move(record));
    // Zero lets the scan go on to the next record; the tests that expect two certificate records
    // depend on that.
    return 0;
  };
  EXPECT_EQ(_vexaDr_Scan(store, collect, &found), VEXA_SUCCESS);
  return found;
}

// Filters the whole scan. The temporary vector lives as long as the loop over it, so its records
// can be moved out instead of copied, and scan order is kept.
std::vector<Record> recordsOfKind(vexaDr* store, int32_t kind) {
  std::vector<Record> chosen;
  for (Record& record : recordsOf(store))
    if (record.kind == kind) chosen.push_back(std::move(record));
  return chosen;
}

// A decoded record; destroyed with the object.
class Decoded {
 public:
  // Bytes that do not decode fail the test but do not stop it, since a constructor cannot use a
  // returning assertion. Use it on records that the test expects to be well formed; the records of
  // undecodable bytes further down are never passed through it.
  explicit Decoded(const Record& record) {
    EXPECT_EQ(_vexaMsg_CreateFromBytesChecked(&message_, record.bytes.data(),
                                              static_cast<uint32_t>(record.bytes.size())),
              VEXA_SUCCESS);
  }
  ~Decoded() {
    if (message_ != nullptr) vexaMsg_Destroy(message_);
  }
  // The destructor destroys the message, so a copy would destroy the same message twice.
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;

  // Any status but success becomes nullopt, which keeps a field that could not be read apart from
  // one that holds 0. So a comparison such as u32("ci") == 0u passes only when the field is really
  // there.
  std::optional<uint32_t> u32(const char* name) const {
    uint32_t value = 0;
    if (vexaMsg_GetU32Ex(message_, name, &value, 0) != VEXA_SUCCESS) return std::nullopt;
    return value;
  }
  std::optional<std::string> text(const char* name) const {
    const char* value = nullptr;
    if (vexaMsg_GetStringEx(message_, name, &value, 0) != VEXA_SUCCESS) return std::nullopt;
    return std::string(value);
  }
  // Built from pointer and size, so NUL bytes inside the value are kept. The certificate data ends
  // with a NUL that counts in its length, and text() would drop it.
  std::optional<std::string> opaque(const char* name) const {
    const void* value = nullptr;
    uint32_t size = 0;
    if (vexaMsg_GetOpaqueEx(message_, name, &value, &size, 0) != VEXA_SUCCESS) return std::nullopt;
    return std::string(static_cast<const char*>(value), size);
  }
  // The "ccl" fields: use (the field id) and slot.
  std::vector<std::pair<uint16_t, uint32_t>> uses() const {
    // All assignments share the field name "ccl" and differ in the field id, so a lookup by name
    // would not list them; the fields are walked by index instead. The pairs come in message
    // order: use 2 assigned to slot 3 gives {2, 3}. The value is read as a u32 without a look at
    // the field's type.
    std::vector<std::pair<uint16_t, uint32_t>> found;
    uint32_t count = 0;
    vexaMsg_GetNumFields(message_, &count);
    for (uint32_t i = 0; i < count; ++i) {
      vexaMsgField field{};
      if (vexaMsg_GetFieldByIndex(message_, &field, i) == VEXA_SUCCESS && field.name != nullptr &&
          std::strcmp(field.name, "ccl") == 0)
        found.emplace_back(field.id, field.data.u32);
    }
    return found;
  }

 private:
  vexaMsg message_ = nullptr;
};

// Appends a record whose message `fill` builds.
uint64_t appendRecord(vexaDr* store, int32_t kind, const std::function<void(vexaMsg)>& fill) {
  // The bytes are taken from the message and are not freed here, so the message is destroyed only
  // after the append has used them. Returns the new record's id; a failing step marks the test
  // failed but lets it run on.
  vexaMsg message = nullptr;
  EXPECT_EQ(vexaMsg_CreateEx(&message, 256), VEXA_SUCCESS);
  fill(message);
  const void* bytes = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(vexaMsg_GetAsBytes(message, &bytes), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_GetByteSize(message, &length), VEXA_SUCCESS);
  uint64_t id = 0;
  EXPECT_EQ(_vexaDr_Append(store, &id, bytes, static_cast<int32_t>(length), kind), VEXA_SUCCESS);
  vexaMsg_Destroy(message);
  return id;
}

// Replaces the whole content of a record: fields that `fill` does not add are gone afterwards. The
// id stays, and no kind is passed, so the tests still find the record under the kind it was
// appended with.
void rewriteRecord(vexaDr* store, uint64_t id, const std::function<void(vexaMsg)>& fill) {
  vexaMsg message = nullptr;
  EXPECT_EQ(vexaMsg_CreateEx(&message, 256), VEXA_SUCCESS);
  fill(message);
  const void* bytes = nullptr;
  uint32_t length = 0;
  vexaMsg_GetAsBytes(message, &bytes);
  vexaMsg_GetByteSize(message, &length);
  EXPECT_EQ(_vexaDr_Update(store, id, bytes, static_cast<int32_t>(length)), VEXA_SUCCESS);
  vexaMsg_Destroy(message);
}

// Output (errors too) and exit status of a shell command.
test::CommandOutput run(const std::string& command) {
  // The redirection is put at the end and therefore covers the last command of the string; the
  // callers pass single commands.
  return test::commandOutput(command + " 2>&1");
}

// Binary mode, since some of the data carries a NUL. The stream closes on return, so a command or
// the kit can read the complete file right after the call.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A generated slot's data split into its certificate and key PEM.
struct Generated {
  std::string certificate;
  std::string key;
};
// Cuts just behind the newline of the first certificate's end line: all up to there is the
// certificate, the rest is the key. One trailing NUL is taken off the key so that both parts can
// be written as PEM files. Without an end line both parts are empty, which callers catch by
// checking the certificate.
Generated split(const std::string& data) {
  const std::string end = "-----END CERTIFICATE-----\n";
  const size_t cut = data.find(end);
  if (cut == std::string::npos) return {};
  std::string rest = data.substr(cut + end.size());
  if (!rest.empty() && rest.back() == '\0') rest.pop_back();
  return {data.substr(0, cut + end.size()), rest};
}

// A store made once with a generated slot 0, and the times around its
// making.
struct Template {
  // Holds the store file for as long as the template lives, so each test can copy from it.
  test::TempDirectory directory;
  std::string path;
  // Whole seconds read just before and just after the kit's start. The certificate's serial number
  // and dates are taken somewhere between them, so they are checked against this range and not
  // against one exact value.
  std::time_t before = 0;
  std::time_t after = 0;
  std::string data;  // slot 0
  std::string passphrase;
};

// Writes of the store's file fail while `failing` is set.
class FailingFiles final : public dr::DrFileSystem {
 public:
  // The open files share this flag by pointer, so setting it also affects a store that is already
  // open. That lets a test start the kit normally and make the writes fail later.
  std::atomic<bool> failing{false};

  vexaStatus open(const char* path, uint32_t flags, dr::DrFile** file) override {
    dr::DrFile* inner = nullptr;
    vexaStatus status = dr::defaultFileSystem().open(path, flags, &inner);
    // A failed open is passed on before anything is wrapped, and *file is left untouched.
    if (status != VEXA_SUCCESS) return status;
    *file = new Failing(inner, &failing);
    return VEXA_SUCCESS;
  }

 private:
  class Failing final : public dr::DrFile {
   public:
    // Takes over `inner` and deletes it in the destructor; the flag is merely borrowed from the
    // enclosing file system.
    Failing(dr::DrFile* inner, std::atomic<bool>* failing) : inner_(inner), failing_(failing) {}
    ~Failing() override { delete inner_; }
    vexaStatus readAt(uint64_t offset, void* buffer, size_t n) override {
      return inner_->readAt(offset, buffer, n);
    }
    vexaStatus writeAt(uint64_t offset, const void* bytes, size_t n) override {
      // Fails before the real file is reached, so a refused write leaves no partial bytes behind.
      // Reads, sync, size and close are always passed on, which lets the tests look at the store's
      // state while writes fail.
      if (failing_->load()) return VEXA_IO_FAILED;
      return inner_->writeAt(offset, bytes, n);
    }
    vexaStatus truncate(uint64_t length) override {
      if (failing_->load()) return VEXA_IO_FAILED;
      return inner_->truncate(length);
    }
    vexaStatus sync() override { return inner_->sync(); }
    vexaStatus size(uint64_t* size) override { return inner_->size(size); }
    vexaStatus close() override { return inner_->close(); }

   private:
    dr::DrFile* inner_;
    std::atomic<bool>* failing_;
  };
};

// The calls a use callback received.
struct Served {
  // Built from the pointer and the length given to the callback, so it includes the trailing NUL
  // and can be compared directly with a slot's data.
  std::string text;
  uint32_t length = 0;
  std::string passphrase;
  void* closure = nullptr;
};
// Globals, because the callbacks are plain functions and their closure argument is itself under
// test. SetUp clears both. Keeping two lists shows which of two registered callbacks was called,
// and how often.
std::vector<Served> servedFirst, servedSecond;
void recordFirst(const char* text, uint32_t length, const char* passphrase, void* closure) {
  servedFirst.push_back({std::string(text, length), length, passphrase, closure});
}
void recordSecond(const char* text, uint32_t length, const char* passphrase, void* closure) {
  servedSecond.push_back({std::string(text, length), length, passphrase, closure});
}

// Lists {use, slot} pairs as the kit reports them. The slot is the one that serves the use, not
// the one stored for it: a use assigned to the empty slot 3 is listed with slot 0.
std::vector<std::pair<int32_t, int32_t>> useTable() {
  std::vector<std::pair<int32_t, int32_t>> table;
  vantikForEachUse(
      [](int32_t use, int32_t slot, void* closure) {
        static_cast<std::vector<std::pair<int32_t, int32_t>>*>(closure)->emplace_back(use, slot);
      },
      &table);
  return table;
}

class CertificateKit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The TLS libraries are bound and the client library opened before the first kit starts, since
    // starting one seeds the generator and makes a key. The library stays open until the suite
    // ends, so the tests do not open it themselves.
    ssl::loadSslLibraries(nullptr);
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    first_ = makeTemplate();
    second_ = makeTemplate();
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
    first_ = second_ = nullptr;
    vexa_Close();
  }

  static Template* makeTemplate() {
    // The caller owns the result; TearDownTestSuite deletes both templates. The kit is one per
    // process, reached without a handle, so the two templates have to be made one after the other,
    // each kit destroyed before the next start.
    auto* made = new Template;
    made->path = made->directory.path("store");
    vexaDr* store = nullptr;
    EXPECT_EQ(_vexaDr_Open(&store, made->path.c_str(), VEXA_DR_CREATE), VEXA_SUCCESS);
    made->before = std::time(nullptr);
    EXPECT_EQ(vantikInit(store, nullptr, ""), VEXA_SUCCESS);
    made->after = std::time(nullptr);
    // The slot is the kit's, so its data and passphrase are copied before vantikDestroy. If no
    // slot was made, the data stays empty and the first assertion in SetUp stops each test with a
    // clear reason.
    if (const vantikSlot* slot = vantikGetSlot(0)) {
      made->data = slot->data;
      made->passphrase = slot->passphrase;
    }
    // The kit goes before the store it writes to is closed. Closing then leaves a finished file
    // that the tests can copy.
    vantikDestroy();
    EXPECT_EQ(_vexaDr_Close(store), VEXA_SUCCESS);
    return made;
  }

  void SetUp() override {
    ASSERT_FALSE(first_->data.empty()) << "no certificate was generated";
    ASSERT_EQ(__vexaMutex_Create(&lock_), VEXA_SUCCESS);
    // These lists are global, so calls recorded by an earlier test would otherwise add to this
    // test's counts.
    servedFirst.clear();
    servedSecond.clear();
  }
  void TearDown() override {
    // The order matters: the kit goes first because it uses both the store and the lock, then the
    // store, then the lock. Tests may already have destroyed the kit or closed the store; both
    // calls can be repeated. The clock is released last so that a frozen time does not reach the
    // next test.
    vantikDestroy();
    closeStore();
    __vexaMutex_Destroy(&lock_);
    clock::release();
  }

  // A copy of a template (or a new empty store), opened.
  void openStore(const Template* from, dr::DrFileSystem* files = nullptr) {
    // Tests work on a copy, so the template stays as it was made. The path is the same at each
    // call, and a test that opens a store for several cases replaces the previous file; it has to
    // close the old store first. A failed assertion in here returns from this helper but not from
    // the test that called it.
    path_ = directory_.path("store");
    if (from != nullptr)
      std::filesystem::copy_file(from->path, path_,
                                 std::filesystem::copy_options::overwrite_existing);
    if (files != nullptr)
      ASSERT_EQ(dr::openStore(&store_, path_.c_str(), VEXA_DR_CREATE, *files), VEXA_SUCCESS);
    else
      ASSERT_EQ(_vexaDr_Open(&store_, path_.c_str(), VEXA_DR_CREATE), VEXA_SUCCESS);
  }
  void closeStore() {
    if (store_ != nullptr) _vexaDr_Close(store_);
    store_ = nullptr;
  }
  // Hands the fixture's own lock to the kit, which makes it the lock that stored() has to take.
  vexaStatus start() { return vantikInit(store_, &lock_, ""); }

  // The store's records of a kind, read under the kit's store lock.
  std::vector<Record> stored(int32_t kind) {
    // The pool refresh can write to the store while a test reads it, so the scan runs under the
    // lock. What comes back are copies, good after the unlock. Do not call it with the lock
    // already held.
    __vexaMutex_Lock(&lock_);
    std::vector<Record> found = recordsOfKind(store_, kind);
    __vexaMutex_Unlock(&lock_);
    return found;
  }

  uint64_t certificateRecordOf(int32_t slot) {
    // Gives the id of the first match in scan order, or 0 when the slot has no record, so callers
    // check for 0 first. A record without a readable "ci" yields nullopt, which equals no slot
    // number and is passed over.
    for (const Record& record : stored(kVantikCertificateRecord))
      if (Decoded(record).u32("ci") == static_cast<uint32_t>(slot)) return record.id;
    return 0;
  }

  static Template* first_;
  static Template* second_;
  test::TempDirectory directory_;
  std::string path_;
  vexaDr* store_ = nullptr;
  vexaMutex lock_;
};

Template* CertificateKit::first_ = nullptr;
Template* CertificateKit::second_ = nullptr;

// The generated certificate as the openssl command sees it.
TEST_F(CertificateKit, AnEmptyStoreGetsASelfSignedCertificateInSlotZero) {
  // The kit is not started here: the records read are exactly those that making the template left
  // behind, and with no kit running no lock is needed.
  openStore(first_);
  const std::vector<Record> certificates = recordsOfKind(store_, kVantikCertificateRecord);
  const std::vector<Record> pools = recordsOfKind(store_, kVantikRandomPoolRecord);
  ASSERT_EQ(certificates.size(), 1u);
  ASSERT_EQ(pools.size(), 1u);
  // No use was registered or assigned while the template was made, so there was no table to store.
  EXPECT_TRUE(recordsOfKind(store_, kVantikUsesRecord).empty());
  EXPECT_EQ(Decoded(pools[0]).opaque("rdp").value_or("").size(), kVantikPoolSize);

  const Decoded record(certificates[0]);
  EXPECT_EQ(record.u32("ci"), 0u);
  EXPECT_EQ(record.text("op"), std::nullopt) << "a generated certificate has no original path";
  const std::string data = record.opaque("pdo").value_or("");
  const std::string passphrase = record.text("p").value_or("");
  EXPECT_EQ(data, first_->data);
  EXPECT_EQ(passphrase, first_->passphrase);
  ASSERT_EQ(passphrase.size(), 8u);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), '\0') << "the data ends with one NUL, counted in its length";
  // The first NUL found is also the last byte, which rules out any earlier one.
  EXPECT_EQ(data.find('\0'), data.size() - 1);

  struct stat facts {};
  // Looks at the template's file, which the store itself created, and not at the copy, whose mode
  // comes from the copying. The mask drops the file type bits and keeps the permissions, leaving
  // read and write for the owner alone.
  ASSERT_EQ(stat(first_->path.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0600u);

  const Generated parts = split(data);
  ASSERT_FALSE(parts.certificate.empty());
  const std::string certificate = directory_.path("certificate.pem");
  const std::string key = directory_.path("key.pem");
  const std::string phrase = directory_.path("phrase");
  writeFile(certificate, parts.certificate);
  writeFile(key, parts.key);
  // openssl's "file:" source takes the first line as the passphrase, hence the newline.
  writeFile(phrase, passphrase + "\n");

  const test::CommandOutput text = run("openssl x509 -noout -text -in " + certificate);
  ASSERT_EQ(text.status, 0) << text.output;
  const std::string& out = text.output;
  EXPECT_NE(out.find("Version: 3 (0x2)"), std::string::npos) << out;
  EXPECT_NE(out.find("Public-Key: (2048 bit)"), std::string::npos) << out;
  EXPECT_NE(out.find("Exponent: 65537 (0x10001)"), std::string::npos) << out;
  EXPECT_NE(out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << out;
  const std::string name =
      "C = NA, ST = NA, L = NA, O = Anonymous, OU = Anonymous, CN = " + vantikHostName("");
  // The newline at the end of the pattern makes sure that nothing follows the common name. Subject
  // and issuer are compared with the same string, as a self-signed certificate requires.
  EXPECT_NE(out.find("Subject: " + name + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Issuer: " + name + "\n"), std::string::npos) << out;

  // The six extensions, in order, and nothing else.
  const char* const extensions[] = {
      "Netscape Cert Type: \n                SSL Server, SSL CA\n",
      "X509v3 Key Usage: \n                Digital Signature, Non Repudiation, Key Encipherment, "
      "Key Agreement, Certificate Sign\n",
      "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
      "X509v3 Subject Key Identifier: \n",
      "X509v3 Authority Key Identifier: \n",
      "X509v3 Basic Constraints: \n                CA:TRUE\n",
  };
  size_t at = out.find("X509v3 extensions:");
  ASSERT_NE(at, std::string::npos) << out;
  for (const char* extension : extensions) {
    // Each search begins where the previous extension was found, so an extension that appears too
    // early is not found and the test fails. After a miss the position stays put, and the
    // remaining extensions are still checked.
    const size_t found = out.find(extension, at);
    EXPECT_NE(found, std::string::npos) << extension << " in order in\n" << out;
    if (found != std::string::npos) at = found;
  }
  const size_t block = out.find("X509v3 extensions:");
  // "Signature Algorithm" also appears before the extensions, so the search for the end starts at
  // the block itself.
  const size_t blockEnd = out.find("Signature Algorithm", block);
  int headings = 0;
  std::istringstream lines(out.substr(block, blockEnd - block));
  // In this listing an extension's name is indented by 12 spaces and its value by 16. A line
  // counts when its 13th character is not a space: the "X509v3 Key Usage:" line does, the
  // "CA:TRUE" line below its heading does not. That catches a seventh extension, which the ordered
  // search above would miss.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("            ") && line[12] != ' ') ++headings;
  EXPECT_EQ(headings, 6) << out;

  // The serial number is the time of making modulo 0x7fffffff.
  const test::CommandOutput serial = run("openssl x509 -noout -serial -in " + certificate);
  ASSERT_EQ(serial.status, 0);
  // The command prints "serial=" and a hexadecimal number, so the part behind the equals sign is
  // parsed in base 16. With times of 1000 before and 1002 after, any serial from 1000 to 1002
  // passes.
  const long number = std::stol(serial.output.substr(serial.output.find('=') + 1), nullptr, 16);
  EXPECT_GE(number, first_->before % 0x7fffffff);
  EXPECT_LE(number, first_->after % 0x7fffffff);

  // Valid from a day before its making to 365 days after.
  const test::CommandOutput dates =
      run("openssl x509 -noout -startdate -enddate -in " + certificate);
  ASSERT_EQ(dates.status, 0);
  // Parses one printed date as UTC, which is why timegm and not mktime is used. A missing or
  // unreadable field gives 0, which lies far below the lower bounds checked next, so it fails
  // there and is not mistaken for a date.
  auto dateOf = [&](const std::string& field) -> std::time_t {
    const size_t from = dates.output.find(field + "=");
    if (from == std::string::npos) return 0;
    std::tm parts{};
    if (strptime(dates.output.c_str() + from + field.size() + 1, "%b %d %H:%M:%S %Y GMT", &parts) ==
        nullptr)
      return 0;
    return timegm(&parts);
  };
  // 86400 is one day in seconds and 31536000 is 365 of them. Both are counted from the time of
  // making, so the certificate covers 366 days in all.
  EXPECT_GE(dateOf("notBefore"), first_->before - 86400);
  EXPECT_LE(dateOf("notBefore"), first_->after - 86400);
  EXPECT_GE(dateOf("notAfter"), first_->before + 31536000);
  EXPECT_LE(dateOf("notAfter"), first_->after + 31536000);

  // The key opens with the slot's passphrase only, is Triple-DES CBC
  // encrypted, and belongs to the certificate.
  EXPECT_NE(parts.key.find("ENCRYPTED"), std::string::npos);
  // The encryption algorithm stands unencrypted in front of the encrypted key, so it can be read
  // without the passphrase.
  EXPECT_NE(run("openssl asn1parse -in " + key).output.find("des-ede3-cbc"), std::string::npos);
  const test::CommandOutput opened =
      run("openssl pkey -pubout -in " + key + " -passin file:" + phrase);
  // With the right passphrase the command prints the public half of the key. It is compared
  // further down with the public key inside the certificate; equal text means that the two belong
  // together.
  ASSERT_EQ(opened.status, 0) << opened.output;
  // Overwrites the passphrase file, so this has to come after the successful opening. The failure
  // shows that the key really depends on the passphrase.
  writeFile(phrase, "wrong\n");
  EXPECT_NE(run("openssl pkey -noout -in " + key + " -passin file:" + phrase).status, 0);
  const test::CommandOutput published = run("openssl x509 -noout -pubkey -in " + certificate);
  EXPECT_EQ(opened.output, published.output);

  // Each store gets its own key and passphrase.
  EXPECT_NE(split(second_->data).key, parts.key);
  EXPECT_NE(split(second_->data).certificate, parts.certificate);
  EXPECT_NE(second_->passphrase, passphrase);
}

TEST_F(CertificateKit, AStoredSlotAndPoolAreReadAtStartWithoutWritingAgain) {
  openStore(first_);
  // Taken before the kit starts, as the state that the later reading must match byte for byte.
  const std::vector<Record> before = recordsOf(store_);
  ASSERT_EQ(start(), VEXA_SUCCESS);
  EXPECT_EQ(start(), VEXA_SUCCESS) << "a second start does nothing";
  const vantikSlot* slot = vantikGetSlot(0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->data, first_->data);
  EXPECT_EQ(slot->passphrase, first_->passphrase);
  // The store holds one certificate and one pool record, and this check does not depend on which
  // was written first.
  EXPECT_EQ(slot->recordId,
            before[0].kind == kVantikCertificateRecord ? before[0].id : before[1].id);
  for (int index = 1; index < kVantikSlotCount; ++index) EXPECT_EQ(vantikGetSlot(index), nullptr);
  __vexaMutex_Lock(&lock_);
  const std::vector<Record> after = recordsOf(store_);
  __vexaMutex_Unlock(&lock_);
  ASSERT_EQ(after.size(), before.size());
  // Equal bytes for the pool as well: starting with a usable pool reads it but does not refresh
  // it.
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].bytes, before[i].bytes);
  // While a kit exists, a start returns success before it looks at its arguments, so even a null
  // store is accepted. Once the kit is destroyed, the same call is refused.
  EXPECT_EQ(vantikInit(nullptr, nullptr, ""), VEXA_SUCCESS) << "the kit exists";
  vantikDestroy();
  EXPECT_EQ(vantikInit(nullptr, nullptr, ""), VEXA_INVALID_ARGUMENT);
}

TEST_F(CertificateKit, AStoredPoolIsRewrittenInPlaceAfterAnHour) {
  openStore(first_);
  // Frozen before the start so that the refresh timer is set on a clock that moves only when the
  // test advances it.
  clock::freezeAt(clock::now());
  ASSERT_EQ(start(), VEXA_SUCCESS);
  const std::vector<Record> before = stored(kVantikRandomPoolRecord);
  ASSERT_EQ(before.size(), 1u);
  // The two steps add up to half a second less than the refresh interval, where the pool must be
  // unchanged; the next half second reaches the interval exactly.
  clock::advance(kVantikRefreshSeconds - 1);
  clock::advance(0.5);
  EXPECT_EQ(stored(kVantikRandomPoolRecord)[0].bytes, before[0].bytes);
  clock::advance(0.5);
  // The refresh may still be under way when the clock call returns, so the record is polled. Each
  // poll goes through the lock and so cannot see a write half done.
  ASSERT_TRUE(
      eventually([&] { return stored(kVantikRandomPoolRecord)[0].bytes != before[0].bytes; }));
  const std::vector<Record> after = stored(kVantikRandomPoolRecord);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, before[0].id);
  EXPECT_EQ(Decoded(after[0]).opaque("rdp").value_or("").size(), kVantikPoolSize);
  // And again an hour later.
  clock::advance(kVantikRefreshSeconds);
  ASSERT_TRUE(
      eventually([&] { return stored(kVantikRandomPoolRecord)[0].bytes != after[0].bytes; }));
  EXPECT_EQ(stored(kVantikRandomPoolRecord).size(), 1u);
}

TEST_F(CertificateKit, AUseAssignedToAnEmptySlotIsServedBySlotZeroAndItsRecordKept) {
  openStore(first_);
  // Appended before the start, so the kit finds the assignment of use 2 to slot 3 as if an earlier
  // run had stored it. Slot 3 has no certificate in this store.
  appendRecord(store_, kVantikUsesRecord, [](vexaMsg message) {
    vexaMsg_AddU32Ex(message, "ccl", 3, kVantikUseRoutersToRouters);
  });
  ASSERT_EQ(start(), VEXA_SUCCESS);
  EXPECT_EQ(useTable(), (std::vector<std::pair<int32_t, int32_t>>{{2, 0}}));
  int closure = 0;
  // Registering serves the use at once, which accounts for the first recorded call. The address of
  // a local variable serves as a recognizable closure value.
  ASSERT_EQ(vantikRegisterUse(kVantikUseRoutersToRouters, kVantikRoutersToRoutersLabel, recordFirst,
                              &closure),
            VEXA_SUCCESS);
  ASSERT_EQ(servedFirst.size(), 1u);
  EXPECT_EQ(servedFirst[0].text, first_->data);
  EXPECT_EQ(servedFirst[0].length, first_->data.size());
  EXPECT_EQ(servedFirst[0].passphrase, first_->passphrase);
  EXPECT_EQ(servedFirst[0].closure, &closure);
  const std::vector<Record> uses = stored(kVantikUsesRecord);
  ASSERT_EQ(uses.size(), 1u);
  // The stored table still says slot 3 although slot 0 does the serving: falling back does not
  // rewrite the assignment, so the choice is not lost.
  EXPECT_EQ(Decoded(uses[0]).uses(), (std::vector<std::pair<uint16_t, uint32_t>>{{2, 3}}));

  // The next assignment stores the table, rewriting the same record.
  char message[256] = {};
  ASSERT_EQ(vantikAssignUse(kVantikUseRoutersToRouters, 1, message, sizeof message), VEXA_SUCCESS);
  EXPECT_EQ(servedFirst.size(), 2u) << "served again (slot 1 is empty: by slot 0)";
  const std::vector<Record> assigned = stored(kVantikUsesRecord);
  ASSERT_EQ(assigned.size(), 1u);
  EXPECT_EQ(assigned[0].id, uses[0].id);
  EXPECT_EQ(Decoded(assigned[0]).uses(), (std::vector<std::pair<uint16_t, uint32_t>>{{2, 1}}));
  // Refused because HTTPS was not registered in this test and is not in the stored table. The two
  // calls after it use a known use with slots just outside the valid range of 0 to 3.
  EXPECT_EQ(vantikAssignUse(kVantikUseHttps, 1, message, sizeof message), VEXA_NOT_FOUND);
  EXPECT_EQ(vantikAssignUse(kVantikUseRoutersToRouters, 4, message, sizeof message),
            VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(vantikAssignUse(kVantikUseRoutersToRouters, -1, message, sizeof message),
            VEXA_INVALID_ARGUMENT);
}

TEST_F(CertificateKit, ASlotZeroWhosePassphraseNoLongerOpensItsKeyIsGeneratedAgain) {
  openStore(first_);
  const uint64_t old = certificateRecordOf(0);
  ASSERT_NE(old, 0u);
  // Keeps the certificate and key as they were and changes the passphrase alone, so failing to
  // open the key is the one reason for a new certificate.
  rewriteRecord(store_, old, [](vexaMsg message) {
    vexaMsg_AddU32Ex(message, "ci", 0, 0);
    vexaMsg_AddOpaqueEx(message, "pdo", first_->data.data(),
                        static_cast<uint32_t>(first_->data.size()), 0);
    vexaMsg_AddStringEx(message, "p", "not its passphrase", 0);
  });
  ASSERT_EQ(start(), VEXA_SUCCESS);
  const vantikSlot* slot = vantikGetSlot(0);
  ASSERT_NE(slot, nullptr);
  EXPECT_NE(slot->data, first_->data);
  EXPECT_NE(slot->recordId, old);
  const std::vector<Record> certificates = stored(kVantikCertificateRecord);
  ASSERT_EQ(certificates.size(), 2u) << "the old record stays";
  // Scan order puts the older record first, so index 1 is the one just generated.
  EXPECT_EQ(certificates[0].id, old);
  EXPECT_EQ(certificates[1].id, slot->recordId);
  EXPECT_EQ(Decoded(certificates[1]).opaque("pdo"), slot->data);
  EXPECT_EQ(Decoded(certificates[1]).text("p"), slot->passphrase);
}

TEST_F(CertificateKit, SettingASlotFromTextStoresItAndServesItsUses) {
  openStore(first_);
  ASSERT_EQ(start(), VEXA_SUCCESS);
  ASSERT_EQ(vantikRegisterUse(kVantikUseDaemonToClients, kVantikDaemonToClientsLabel, recordFirst,
                              nullptr),
            VEXA_SUCCESS);
  char message[256] = {};
  ASSERT_EQ(vantikAssignUse(kVantikUseDaemonToClients, 2, message, sizeof message), VEXA_SUCCESS);
  // One call came from registering and one from assigning. The counts in this test grow by one at
  // each successful change, which is how a missing or repeated call would be noticed.
  ASSERT_EQ(servedFirst.size(), 2u);
  EXPECT_EQ(servedFirst[1].text, first_->data) << "slot 2 is empty: served by slot 0";

  // The text is passed as a C string and so ends before the NUL, yet the served text equals the
  // template's data with its NUL: the kit adds it back when it stores a text.
  ASSERT_EQ(vantikSetCertificateFromText(2, second_->data.c_str(), second_->passphrase.c_str(),
                                         message, sizeof message),
            VEXA_SUCCESS)
      << message;
  ASSERT_EQ(servedFirst.size(), 3u);
  EXPECT_EQ(servedFirst[2].text, second_->data);
  EXPECT_EQ(servedFirst[2].passphrase, second_->passphrase);
  const vantikSlot* slot = vantikGetSlot(2);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->originalPath, "");
  const uint64_t record = certificateRecordOf(2);
  ASSERT_NE(record, 0u);
  EXPECT_EQ(slot->recordId, record);

  // A wrong passphrase leaves the slot as it was.
  std::memset(message, 0, sizeof message);
  EXPECT_EQ(vantikSetCertificateFromText(2, first_->data.c_str(), "wrong", message, sizeof message),
            VEXA_INVALID_ARGUMENT);
  EXPECT_STREQ(message, "Input data does not constitute a valid certificate.");
  // Compares the pointer as well as the contents: after a refused request the slot must be the
  // same object, not a rebuilt one.
  ASSERT_EQ(vantikGetSlot(2), slot);
  EXPECT_EQ(slot->data, second_->data);
  EXPECT_EQ(servedFirst.size(), 3u);
  // One record for slot 0 and one for slot 2; the refused request added none.
  EXPECT_EQ(stored(kVantikCertificateRecord).size(), 2u);

  // A new certificate for the slot rewrites its record.
  ASSERT_EQ(vantikSetCertificateFromText(2, first_->data.c_str(), first_->passphrase.c_str(),
                                         message, sizeof message),
            VEXA_SUCCESS);
  // The same id and the same count show that slot 2's record was updated in place and that no
  // second one was appended.
  EXPECT_EQ(certificateRecordOf(2), record);
  EXPECT_EQ(stored(kVantikCertificateRecord).size(), 2u);
  ASSERT_EQ(servedFirst.size(), 4u);
  EXPECT_EQ(servedFirst[3].text, first_->data);
}

TEST_F(CertificateKit, ASlotFromAFileKeepsItsPath) {
  openStore(first_);
  ASSERT_EQ(start(), VEXA_SUCCESS);
  const std::string file = directory_.path("certificate.pem");
  writeFile(file, split(second_->data).certificate + split(second_->data).key);
  char message[256] = {};
  ASSERT_EQ(vantikSetCertificateFromFile(1, file.c_str(), second_->passphrase.c_str(), message,
                                         sizeof message),
            VEXA_SUCCESS)
      << message;
  const vantikSlot* slot = vantikGetSlot(1);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->originalPath, file);
  std::optional<std::string> path;
  // If no record of slot 1 exists, `path` stays nullopt and the comparison fails, so a missing
  // record cannot pass unnoticed.
  for (const Record& record : stored(kVantikCertificateRecord))
    if (Decoded(record).u32("ci") == 1u) path = Decoded(record).text("op");
  EXPECT_EQ(path, file);
  // Read back at the next start.
  vantikDestroy();
  ASSERT_EQ(start(), VEXA_SUCCESS);
  ASSERT_NE(vantikGetSlot(1), nullptr);
  EXPECT_EQ(vantikGetSlot(1)->originalPath, file);
  EXPECT_EQ(vantikGetSlot(1)->passphrase, second_->passphrase);
}

TEST_F(CertificateKit, BadRequestsToSetASlotAreRefusedWithTheirSentences) {
  openStore(first_);
  ASSERT_EQ(start(), VEXA_SUCCESS);
  const std::string valid = directory_.path("valid.pem");
  // Drops the trailing NUL to get a plain PEM file. This file is used with bad slots, a missing
  // passphrase and a wrong one, so those refusals cannot be due to the file; the last call of the
  // test proves that it is accepted.
  writeFile(valid, first_->data.substr(0, first_->data.size() - 1));
  const std::string empty = directory_.path("empty.pem");
  writeFile(empty, "");
  const std::string junk = directory_.path("junk.pem");
  writeFile(junk, "not a certificate\n");
  const std::string large = directory_.path("large.pem");
  // A valid certificate followed by as many newlines as the limit allows bytes, which puts the
  // file over the limit by the size of the certificate data. Its content would load, so the size
  // is what gets it refused.
  writeFile(large, first_->data + std::string(kVantikMaxCertificateFile, '\n'));
  const std::string fifo = directory_.path("fifo");
  // Opening a FIFO for reading normally waits until a writer appears; the case below checks that
  // the kit does not hang on one.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string opened =
      "The certificate file you specified could not be opened: File not found, not accessible or "
      "invalid certificate.";
  const std::string malformed =
      "This request to set the certificate was malformed. Check your pathname and passphrase.";
  struct Case {
    const char* what;
    int32_t slot;
    const char* path;
    const char* passphrase;
    vexaStatus status;
    std::string sentence;
  };
  // The paths and passphrases are pointers into the strings above and into the template, which
  // have to stay alive and unchanged while the table is used. The empty file shares the sentence
  // of the other unreadable files but has a status of its own.
  const Case cases[] = {
      {"slot 5", 5, valid.c_str(), first_->passphrase.c_str(), VEXA_INVALID_ARGUMENT,
       "Invalid certificate index."},
      {"slot -1", -1, valid.c_str(), first_->passphrase.c_str(), VEXA_INVALID_ARGUMENT,
       "Invalid certificate index."},
      {"no path", 1, nullptr, "x", VEXA_INVALID_ARGUMENT, malformed},
      {"empty path", 1, "", "x", VEXA_INVALID_ARGUMENT, malformed},
      {"no passphrase", 1, valid.c_str(), nullptr, VEXA_INVALID_ARGUMENT, malformed},
      {"missing file", 1, "/nonexistent/certificate.pem", "x", VEXA_INVALID_ARGUMENT, opened},
      {"a FIFO without writer", 1, fifo.c_str(), "x", VEXA_INVALID_ARGUMENT, opened},
      {"/dev/zero", 1, "/dev/zero", "x", VEXA_INVALID_ARGUMENT, opened},
      {"a directory", 1, directory_.path().c_str(), "x", VEXA_INVALID_ARGUMENT, opened},
      {"above 1 MiB", 1, large.c_str(), first_->passphrase.c_str(), VEXA_INVALID_ARGUMENT, opened},
      {"empty file", 1, empty.c_str(), "x", VEXA_IO_FAILED, opened},
      {"not a certificate", 1, junk.c_str(), "x", VEXA_INVALID_ARGUMENT, opened},
      {"wrong passphrase", 1, valid.c_str(), "wrong", VEXA_INVALID_ARGUMENT, opened},
  };
  for (const Case& c : cases) {
    char message[256] = {};
    // Runs on another thread so that a blocked call can be noticed and reported. The result is
    // fetched before `message` goes out of scope, since the call writes into it.
    auto call = std::async(std::launch::async, [&] {
      return vantikSetCertificateFromFile(c.slot, c.path, c.passphrase, message, sizeof message);
    });
    if (call.wait_for(kPatience) != std::future_status::ready) {
      // Unblock an open or read that waits on the FIFO, then fail.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
      ADD_FAILURE() << c.what << " blocked";
    }
    EXPECT_EQ(call.get(), c.status) << c.what;
    EXPECT_EQ(message, c.sentence) << c.what;
    EXPECT_EQ(vantikGetSlot(1), nullptr) << c.what;
  }
  char message[256] = {};
  // All other arguments are valid here, so the missing message buffer alone is the reason for the
  // refusal.
  EXPECT_EQ(vantikSetCertificateFromFile(1, valid.c_str(), first_->passphrase.c_str(), nullptr, 0),
            VEXA_INVALID_ARGUMENT)
      << "no buffer";
  EXPECT_EQ(vantikSetCertificateFromText(5, first_->data.c_str(), first_->passphrase.c_str(),
                                         message, sizeof message),
            VEXA_INVALID_ARGUMENT);
  EXPECT_STREQ(message, "Invalid certificate index.");
  EXPECT_EQ(stored(kVantikCertificateRecord).size(), 1u) << "nothing was stored";
  // The valid file itself is taken.
  EXPECT_EQ(vantikSetCertificateFromFile(1, valid.c_str(), first_->passphrase.c_str(), message,
                                         sizeof message),
            VEXA_SUCCESS);
}

TEST_F(CertificateKit, RegisteringAUseAgainGivesItTheNewLabelAndCallback) {
  openStore(first_);
  ASSERT_EQ(start(), VEXA_SUCCESS);
  // A null label and use 4 are refused without a call to the callback; the count of one further
  // down would show it otherwise.
  EXPECT_EQ(vantikRegisterUse(kVantikUseHttps, nullptr, recordFirst, nullptr),
            VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(vantikRegisterUse(4, "four", recordFirst, nullptr), VEXA_INVALID_ARGUMENT);
  ASSERT_EQ(vantikRegisterUse(kVantikUseHttps, "first", recordFirst, nullptr), VEXA_SUCCESS);
  ASSERT_EQ(vantikRegisterUse(kVantikUseHttps, kVantikHttpsLabel, recordSecond, nullptr),
            VEXA_SUCCESS);
  // The first callback was served once, when it was registered. The second registration replaced
  // it and served the new callback alone, and the table still has a single row for the use.
  EXPECT_EQ(servedFirst.size(), 1u);
  ASSERT_EQ(servedSecond.size(), 1u);
  EXPECT_EQ(servedSecond[0].text, first_->data);
  EXPECT_EQ(useTable(), (std::vector<std::pair<int32_t, int32_t>>{{1, 0}}));
  // Changing slot 0 reaches the new callback only.
  char message[256] = {};
  ASSERT_EQ(vantikSetCertificateFromText(0, second_->data.c_str(), second_->passphrase.c_str(),
                                         message, sizeof message),
            VEXA_SUCCESS);
  EXPECT_EQ(servedFirst.size(), 1u);
  ASSERT_EQ(servedSecond.size(), 2u);
  EXPECT_EQ(servedSecond[1].text, second_->data);
}

TEST_F(CertificateKit, FailedStoresLeaveTheKitAsItWas) {
  FailingFiles files;
  openStore(first_, &files);
  ASSERT_EQ(start(), VEXA_SUCCESS);
  ASSERT_EQ(vantikRegisterUse(kVantikUseHttps, kVantikHttpsLabel, recordFirst, nullptr),
            VEXA_SUCCESS);
  // Capturing begins after the start, so the messages found below come from the failing requests.
  test::LogCapture log;
  files.failing = true;
  char message[256] = {};
  EXPECT_NE(vantikAssignUse(kVantikUseHttps, 2, message, sizeof message), VEXA_SUCCESS);
  EXPECT_STREQ(message, "Operation could not be completed.");
  // The table is back at slot 0: an assignment that cannot be stored does not stay in memory
  // either. The same holds below for the certificate, and no callback is called for either
  // failure.
  EXPECT_EQ(useTable(), (std::vector<std::pair<int32_t, int32_t>>{{1, 0}}));
  EXPECT_TRUE(log.contains("Error: Could not record certificate uses into store file: "));
  EXPECT_EQ(vantikSetCertificateFromText(0, second_->data.c_str(), second_->passphrase.c_str(),
                                         message, sizeof message),
            VEXA_IO_FAILED);
  EXPECT_STREQ(message, "Certificate could not be stored.");
  EXPECT_TRUE(log.contains("Error: Could not record certificate into store file: "));
  ASSERT_NE(vantikGetSlot(0), nullptr);
  EXPECT_EQ(vantikGetSlot(0)->data, first_->data);
  EXPECT_EQ(servedFirst.size(), 1u);
}

TEST_F(CertificateKit, AStartWhoseRecordsCannotBeWrittenFails) {
  FailingFiles files;
  openStore(first_, &files);
  const std::vector<Record> pools = recordsOfKind(store_, kVantikRandomPoolRecord);
  ASSERT_EQ(pools.size(), 1u);
  // With both records in place a start writes nothing and would succeed. Taking the pool away
  // forces a write, and it has to be deleted before the writes are made to fail.
  ASSERT_EQ(_vexaDr_Delete(store_, pools[0].id), VEXA_SUCCESS);
  files.failing = true;
  test::LogCapture log;
  EXPECT_NE(start(), VEXA_SUCCESS);
  EXPECT_TRUE(log.contains("Initializing random pool..."));
  EXPECT_TRUE(log.contains("Error: Could not record vantik into store file: "));
  EXPECT_EQ(vantikGetSlot(0), nullptr) << "the kit is gone";
  char message[256] = {};
  // Without a kit the two calls differ: assigning a use succeeds without effect, while registering
  // one is refused because there is nothing to register it with.
  EXPECT_EQ(vantikAssignUse(kVantikUseHttps, 1, message, sizeof message), VEXA_SUCCESS)
      << "without a kit an assignment does nothing";
  EXPECT_EQ(vantikRegisterUse(kVantikUseHttps, kVantikHttpsLabel, recordFirst, nullptr),
            VEXA_INVALID_ARGUMENT);
}

// The older form of record 4001 carries the data as text ("pd").
TEST_F(CertificateKit, ASlotStoredAsTextIsRead) {
  openStore(first_);
  // A string field is a C string, so the counted NUL is taken off first. The kit has to put it
  // back when it reads the record, as the comparison with the full data checks.
  const std::string text = first_->data.substr(0, first_->data.size() - 1);
  appendRecord(store_, kVantikCertificateRecord, [&](vexaMsg m) {
    vexaMsg_AddU32Ex(m, "ci", 3, 0);
    vexaMsg_AddStringEx(m, "pd", text.c_str(), 0);
    vexaMsg_AddStringEx(m, "p", first_->passphrase.c_str(), 0);
    vexaMsg_AddStringEx(m, "op", "/etc/old.pem", 0);
  });
  ASSERT_EQ(start(), VEXA_SUCCESS);
  const vantikSlot* slot = vantikGetSlot(3);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->data, first_->data) << "the text with its NUL";
  EXPECT_EQ(slot->originalPath, "/etc/old.pem");
  // Written again in the new form.
  ASSERT_EQ(vantikStoreCertificate(3), VEXA_SUCCESS);
  for (const Record& record : stored(kVantikCertificateRecord))
    if (record.id == slot->recordId) {
      EXPECT_EQ(Decoded(record).opaque("pdo"), first_->data);
      EXPECT_EQ(Decoded(record).text("pd"), std::nullopt);
    }
  EXPECT_EQ(vantikStoreCertificate(2), VEXA_INVALID_ARGUMENT) << "an empty slot";
}

// Kit records that cannot be used are skipped; the slot 0 of the store
// stays, and no record makes the start fail.
TEST_F(CertificateKit, HostileKitRecordsAreSkipped) {
  const std::string& data = first_->data;
  const std::string& phrase = first_->passphrase;
  // Passes the size explicitly, so the NUL at the end of the certificate data is stored too.
  const auto opaque = [](vexaMsg message, const char* name, const std::string& bytes) {
    vexaMsg_AddOpaqueEx(message, name, bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  };
  struct Case {
    const char* what;
    int32_t kind;
    std::function<void(vexaMsg)> fill;
    // Empty by default: unless a case names its rows, the start must leave the use table empty.
    std::vector<std::pair<int32_t, int32_t>> uses = {};  // the use table after start
  };
  // Each broken certificate record departs from a good one in a single respect, so that this alone
  // can be why it is skipped. Where the index is usable it is 1, an empty slot, so a record
  // wrongly accepted would appear there.
  const Case cases[] = {
      {"index as text", kVantikCertificateRecord,
       [&](vexaMsg m) {
         vexaMsg_AddStringEx(m, "ci", "1", 0);
         opaque(m, "pdo", data);
         vexaMsg_AddStringEx(m, "p", phrase.c_str(), 0);
       }},
      {"no index", kVantikCertificateRecord,
       [&](vexaMsg m) {
         opaque(m, "pdo", data);
         vexaMsg_AddStringEx(m, "p", phrase.c_str(), 0);
       }},
      {"index 4", kVantikCertificateRecord,
       [&](vexaMsg m) {
         // The first index past the end, as the slots run from 0 to 3.
         vexaMsg_AddU32Ex(m, "ci", 4, 0);
         opaque(m, "pdo", data);
         vexaMsg_AddStringEx(m, "p", phrase.c_str(), 0);
       }},
      {"index far out", kVantikCertificateRecord,
       [&](vexaMsg m) {
         // Read as a signed 32-bit number this is -1, so a check against the upper limit alone
         // would let it through.
         vexaMsg_AddU32Ex(m, "ci", 0xffffffffu, 0);
         opaque(m, "pdo", data);
         vexaMsg_AddStringEx(m, "p", phrase.c_str(), 0);
       }},
      {"no data", kVantikCertificateRecord,
       [&](vexaMsg m) {
         vexaMsg_AddU32Ex(m, "ci", 1, 0);
         vexaMsg_AddStringEx(m, "p", phrase.c_str(), 0);
       }},
      {"data as a number", kVantikCertificateRecord,
       [&](vexaMsg m) {
         vexaMsg_AddU32Ex(m, "ci", 1, 0);
         vexaMsg_AddU32Ex(m, "pdo", 7, 0);
         vexaMsg_AddStringEx(m, "p", phrase.c_str(), 0);
       }},
      {"text data as opaque bytes without NUL", kVantikCertificateRecord,
       [&](vexaMsg m) {
         vexaMsg_AddU32Ex(m, "ci", 1, 0);
         // Without the NUL these bytes are not a C string, and reading them as text would run past
         // their end.
         opaque(m, "pd", data.substr(0, data.size() - 1));
         vexaMsg_AddStringEx(m, "p", phrase.c_str(), 0);
       }},
      {"empty data", kVantikCertificateRecord,
       [&](vexaMsg m) {
         vexaMsg_AddU32Ex(m, "ci", 1, 0);
         opaque(m, "pdo", "");
         vexaMsg_AddStringEx(m, "p", phrase.c_str(), 0);
       }},
      {"data that is not a certificate", kVantikCertificateRecord,
       [&](vexaMsg m) {
         vexaMsg_AddU32Ex(m, "ci", 1, 0);
         opaque(m, "pdo", std::string(5000, 'A'));
         vexaMsg_AddStringEx(m, "p", phrase.c_str(), 0);
       }},
      {"half a certificate", kVantikCertificateRecord,
       [&](vexaMsg m) {
         vexaMsg_AddU32Ex(m, "ci", 1, 0);
         opaque(m, "pdo", data.substr(0, data.size() / 2));
         vexaMsg_AddStringEx(m, "p", phrase.c_str(), 0);
       }},
      {"no passphrase", kVantikCertificateRecord,
       [&](vexaMsg m) {
         vexaMsg_AddU32Ex(m, "ci", 1, 0);
         opaque(m, "pdo", data);
       }},
      {"passphrase as opaque bytes", kVantikCertificateRecord,
       [&](vexaMsg m) {
         vexaMsg_AddU32Ex(m, "ci", 1, 0);
         opaque(m, "pdo", data);
         opaque(m, "p", phrase);
       }},
      {"path as a number", kVantikCertificateRecord,
       [&](vexaMsg m) {
         vexaMsg_AddU32Ex(m, "ci", 1, 0);
         opaque(m, "pdo", data);
         vexaMsg_AddStringEx(m, "p", phrase.c_str(), 0);
         vexaMsg_AddU32Ex(m, "op", 1, 0);
       }},
      {"short pool", kVantikRandomPoolRecord, [&](vexaMsg m) { opaque(m, "rdp", "short"); }},
      {"pool as text", kVantikRandomPoolRecord,
       [&](vexaMsg m) { vexaMsg_AddStringEx(m, "rdp", std::string(40, 'x').c_str(), 0); }},
      {"uses of unknown uses, slots and types",
       kVantikUsesRecord,
       [&](vexaMsg m) {
         // The first three name no known use, the fourth gives HTTPS a slot past the end, the
         // fifth has the wrong type and the sixth the wrong name. The last two both assign use 3,
         // to slots 2 and 1. Both slots are empty, so slot 0 serves, and the table has the single
         // row {3, 0}.
         vexaMsg_AddU32Ex(m, "ccl", 1, 0);
         vexaMsg_AddU32Ex(m, "ccl", 1, 4);
         vexaMsg_AddU32Ex(m, "ccl", 1, 999);
         vexaMsg_AddU32Ex(m, "ccl", 4, kVantikUseHttps);
         vexaMsg_AddStringEx(m, "ccl", "1", kVantikUseRoutersToRouters);
         vexaMsg_AddU32Ex(m, "other", 1, kVantikUseRoutersToRouters);
         vexaMsg_AddU32Ex(m, "ccl", 2, kVantikUseDaemonToClients);
         vexaMsg_AddU32Ex(m, "ccl", 1, kVantikUseDaemonToClients);
       },
       {{3, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    openStore(first_);
    // The bad record joins the template's good ones, so the case also shows that skipping it does
    // not disturb the others.
    appendRecord(store_, c.kind, c.fill);
    ASSERT_EQ(start(), VEXA_SUCCESS);
    ASSERT_NE(vantikGetSlot(0), nullptr);
    EXPECT_EQ(vantikGetSlot(0)->data, data) << "slot 0 was not generated again";
    for (int index = 1; index < kVantikSlotCount; ++index) EXPECT_EQ(vantikGetSlot(index), nullptr);
    EXPECT_EQ(useTable(), c.uses);
    // The kit and then the store are closed in each round, because the next round copies a fresh
    // template over the same path.
    vantikDestroy();
    closeStore();
  }

  // Bytes that do not decode, as each kind of the kit.
  const unsigned char garbage[] = {0x99, 0x00, 0x00, 0x00, 0x10, 0xde, 0xad, 0xbe,
                                   0xef, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  openStore(first_);
  // All three records go into one store, so the start has to get past each of them. They are
  // appended directly because appendRecord writes properly encoded messages.
  for (int32_t kind : {kVantikRandomPoolRecord, kVantikCertificateRecord, kVantikUsesRecord}) {
    uint64_t id = 0;
    ASSERT_EQ(_vexaDr_Append(store_, &id, garbage, sizeof garbage, kind), VEXA_SUCCESS);
  }
  ASSERT_EQ(start(), VEXA_SUCCESS);
  ASSERT_NE(vantikGetSlot(0), nullptr);
  EXPECT_EQ(vantikGetSlot(0)->data, data);
  EXPECT_TRUE(useTable().empty());
}

// A store whose only pool record is too short gets a pool of 40 bytes in
// that record at start.
TEST_F(CertificateKit, AShortPoolIsReplacedInItsRecord) {
  openStore(first_);
  const std::vector<Record> pools = recordsOfKind(store_, kVantikRandomPoolRecord);
  ASSERT_EQ(pools.size(), 1u);
  // The field has the right name and type and only its 4 bytes are too few. The unchanged id at
  // the end shows that the record was reused and no second pool was added.
  rewriteRecord(store_, pools[0].id,
                [](vexaMsg m) { vexaMsg_AddOpaqueEx(m, "rdp", "tiny", 4, 0); });
  ASSERT_EQ(start(), VEXA_SUCCESS);
  const std::vector<Record> after = stored(kVantikRandomPoolRecord);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, pools[0].id);
  EXPECT_EQ(Decoded(after[0]).opaque("rdp").value_or("").size(), kVantikPoolSize);
}

// The certificate blocks of a text, in order.
std::vector<std::string> certificateBlocks(const std::string& text) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----\n";
  std::vector<std::string> blocks;
  // After each block the search goes on from its end line. A begin line without a matching end
  // line stops the loop, so an unfinished block is not returned.
  for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
    const size_t stop = text.find(end, at);
    if (stop == std::string::npos) break;
    blocks.push_back(text.substr(at, stop + end.size() - at));
    at = stop;
  }
  return blocks;
}

// The secure daemon runs the kit from its "-store" file: an empty store
// gets its certificate and pool at the first start, its HTTPS port
// presents that certificate, and the next start reads them back without
// writing them again.
TEST_F(CertificateKit, TheSecureDaemonKeepsItsCertificateInItsStore) {
  const std::string store = directory_.path("qvsd.store");
  std::string shown;  // what openssl s_client -showcerts was shown at the first start
  // Starts the daemon, checks it and stops it again before returning, so the store file can then
  // be opened by the test. With overHttps it also fills `shown`.
  auto runQvsd = [&](bool withStore, bool overHttps = false) {
    test::DaemonProcess daemon(VEXA_QVSD_PATH);
    const uint16_t port = test::freePort(), https = test::freePort();
    std::vector<std::string> arguments = {"-listen", std::to_string(port), "-foreground",
                                          "-no-multicast"};
    if (overHttps)
      arguments.insert(arguments.end(), {"-http", "127.0.0.1:" + std::to_string(test::freePort()),
                                         "-https", "127.0.0.1:" + std::to_string(https)});
    else
      arguments.push_back("-no-http");
    if (withStore) arguments.insert(arguments.end(), {"-store", store});
    daemon.start(arguments);
    // Without the store option the daemon has to exit by itself with a failure status and name the
    // missing option; the checks for a running daemon do not apply.
    if (!withStore) {
      EXPECT_NE(daemon.waitExit(), 0);
      EXPECT_NE(daemon.standardError().find("Valid -store option must be specified."),
                std::string::npos)
          << daemon.standardError();
      return;
    }
    EXPECT_TRUE(daemon.waitListening(port)) << daemon.standardError();
    if (overHttps) {
      // That the first port is listening says nothing about HTTPS, so the log line of that
      // interface is awaited before connecting.
      EXPECT_TRUE(eventually([&] {
        return daemon.standardError().find("Https interface - ") != std::string::npos;
      })) << daemon.standardError();
      // Empty standard input makes s_client close the connection after the handshake. Its exit
      // status is not looked at; the certificate blocks in its output are what counts.
      shown = run("openssl s_client -showcerts -connect 127.0.0.1:" + std::to_string(https) +
                  " </dev/null")
                  .output;
    }
    EXPECT_EQ(daemon.stop(), 0) << daemon.standardError();
    // Expected at each start with a store, the second included, so this line does not mean that a
    // new pool was made.
    EXPECT_NE(daemon.standardError().find("Initializing random pool..."), std::string::npos);
  };
  runQvsd(false);
  runQvsd(true, true);
  // Opened without the create flag: the file must already be there, made by the daemon.
  ASSERT_EQ(_vexaDr_Open(&store_, store.c_str(), 0), VEXA_SUCCESS);
  const std::vector<Record> first = recordsOf(store_);
  closeStore();
  const std::vector<Record> certificates = [&] {
    std::vector<Record> chosen;
    for (const Record& record : first)
      if (record.kind == kVantikCertificateRecord) chosen.push_back(record);
    return chosen;
  }();
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(Decoded(certificates[0]).u32("ci"), 0u);
  const std::string certificate =
      split(Decoded(certificates[0]).opaque("pdo").value_or("")).certificate;
  ASSERT_FALSE(certificate.empty());
  // Compares the whole list, so an additional certificate in the presented chain would fail as
  // well as a wrong one.
  EXPECT_EQ(certificateBlocks(shown), std::vector<std::string>{certificate})
      << "HTTPS presents the generated certificate of slot 0, and it alone:\n"
      << shown;
  int pools = 0;
  for (const Record& record : first)
    if (record.kind == kVantikRandomPoolRecord) {
      ++pools;
      EXPECT_EQ(Decoded(record).opaque("rdp").value_or("").size(), kVantikPoolSize);
    }
  EXPECT_EQ(pools, 1);
  struct stat facts {};
  ASSERT_EQ(stat(store.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0600u);

  runQvsd(true);
  ASSERT_EQ(_vexaDr_Open(&store_, store.c_str(), 0), VEXA_SUCCESS);
  const std::vector<Record> second = recordsOf(store_);
  closeStore();
  std::vector<Record> kitRecords;
  // Relies on the kit's three record kinds being consecutive, with the pool's the lowest and the
  // uses' the highest. Records of other kinds that the daemon may keep in the store are not
  // counted.
  for (const Record& record : second)
    if (record.kind >= kVantikRandomPoolRecord && record.kind <= kVantikUsesRecord)
      kitRecords.push_back(record);
  ASSERT_EQ(kitRecords.size(), 2u) << "nothing new at the second start";
  // In scan order the certificate comes ahead of the pool, so index 0 is the record compared with
  // the first run.
  EXPECT_EQ(kitRecords[0].bytes, certificates[0].bytes);
}

}  // namespace
}  // namespace vexa::qvd

namespace vexa::qvd {
namespace {

// What the certificates page shows of a slot: the certificate of data that
// loads, else only the certificate blocks of a stored text, never a key.
TEST(CertificateDisplay, ASlotShowsItsCertificatesAndNoKeyMaterial) {
  // This test needs no kit, store or client library: the function works on a slot filled in by
  // hand, so binding the libraries and initializing TLS is enough.
  ssl::loadSslLibraries(nullptr);
  ASSERT_EQ(tls::tlsInitOnce(), 0);
  const test::TestCertificates& made = test::testCertificates();
  ASSERT_TRUE(made.ok) << made.error;
  // Built with an explicit length, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  struct Case {
    const char* what;
    std::string data;
    std::string passphrase;
    std::string shown;
  };
  // When the data loads, the certificate comes from what was loaded, which is how a PKCS#12 file
  // can be shown. When it does not, the PEM certificate blocks are picked from the text in their
  // order, even from both sides of a key. A PKCS#12 file that no longer opens has no such blocks
  // and shows nothing.
  const Case cases[] = {
      {"a text that loads", made.serverPem.text + nul, "", made.serverCertificate.text},
      {"an encrypted key that loads", made.serverPemEncrypted.text + nul, made.passphrase,
       made.serverCertificate.text},
      {"a PKCS#12 file that loads", made.pkcs12.text, made.passphrase, made.leafCertificate.text},
      {"a key that no longer opens", made.serverPemEncrypted.text + nul, "wrong",
       made.serverCertificate.text},
      {"an encrypted key before its certificate",
       made.serverKeyEncrypted.text + made.serverCertificate.text + nul, "wrong",
       made.serverCertificate.text},
      {"an unencrypted key of another form before a mismatched certificate",
       made.otherKey.text + made.serverCertificate.text, "", made.serverCertificate.text},
      {"a key that does not match", made.mismatchedPem.text + nul, "", made.serverCertificate.text},
      {"a chain around a key that no longer opens",
       made.leafCertificate.text + made.serverKeyEncrypted.text + made.chainCertificates.text + nul,
       "wrong", made.leafCertificate.text + made.chainCertificates.text},
      {"a PKCS#12 file whose passphrase no longer opens it", made.pkcs12.text, "wrong", ""},
      {"a key alone", made.serverKeyEncrypted.text + nul, "wrong", ""},
      {"an unfinished certificate block", "-----BEGIN CERTIFICATE-----\nMIIB\n", "", ""},
  };
  for (const Case& c : cases) {
    vantikSlot slot;
    slot.data = c.data;
    slot.passphrase = c.passphrase;
    const std::string shown = vantikCertificateDisplayText(slot);
    EXPECT_EQ(shown, c.shown) << c.what;
    // Checked separately from the expected text, so that a key slipping into an expected value by
    // mistake would fail too.
    EXPECT_EQ(shown.find("PRIVATE KEY"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace vexa::qvd
