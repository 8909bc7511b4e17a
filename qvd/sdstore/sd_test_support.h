// What the store's tests share: the process set up once (TLS libraries
// bound, the library open, the daemon lock made), a store file in a
// temporary directory that the store opens through the daemon's "-store"
// option, records written into it and read back, and certificates parsed
// from the test kit's texts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "options.h"
#include "sd_store.h"
#include "ssl_binding.h"
#include "store_record.h"
#include "support/daemon_process.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"
#include "vexa_internal.h"

namespace vexa::qvd::sdtest {

inline void prepareProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssl::loadSslLibraries(nullptr);
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    ASSERT_EQ(__vexaMutex_Create(daemonLock()), VEXA_SUCCESS);
  });
}

// One record of a store file.
struct Record {
  uint64_t id = 0;
  int32_t kind = 0;
  std::vector<unsigned char> bytes;
};

// A message built by a test; destroyed with the object.
class Message {
 public:
  Message() { EXPECT_EQ(vexaMsg_CreateEx(&message_, 256), VEXA_SUCCESS); }
  explicit Message(const Record& record) {
    EXPECT_EQ(_vexaMsg_CreateFromBytesChecked(&message_, record.bytes.data(),
                                              static_cast<uint32_t>(record.bytes.size())),
              VEXA_SUCCESS);
  }
  ~Message() {
    if (message_ != nullptr) vexaMsg_Destroy(message_);
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  vexaMsg get() const { return message_; }

  std::vector<unsigned char> bytes() const {
    const void* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(vexaMsg_GetAsBytes(message_, &data), VEXA_SUCCESS);
    EXPECT_EQ(vexaMsg_GetByteSize(message_, &length), VEXA_SUCCESS);
    const auto* begin = static_cast<const unsigned char*>(data);
    return std::vector<unsigned char>(begin, begin + length);
  }
  std::optional<std::string> text(const char* name) const {
    const char* value = nullptr;
    if (vexaMsg_GetStringEx(message_, name, &value, 0) != VEXA_SUCCESS) return std::nullopt;
    return std::string(value);
  }
  std::optional<uint32_t> u32(const char* name) const {
    uint32_t value = 0;
    if (vexaMsg_GetU32Ex(message_, name, &value, 0) != VEXA_SUCCESS) return std::nullopt;
    return value;
  }
  // Every String field of the name, in order.
  std::vector<std::string> texts(const char* name) const {
    std::vector<std::string> found;
    for (uint32_t instance = 1;; ++instance) {
      vexaMsgField field{};
      if (vexaMsg_GetFieldInstance(message_, name, &field, instance) != VEXA_SUCCESS) break;
      if (field.type == VEXAMSG_STRING && field.size > 0)
        found.emplace_back(field.data.str, field.size - 1);
    }
    return found;
  }

 private:
  vexaMsg message_ = nullptr;
};

// Adds a String field whose bytes do not end in a NUL.
inline void addUnterminated(vexaMsg message, const char* name, const char* text) {
  vexaMsgField field{};
  field.name = name;
  field.type = VEXAMSG_STRING;
  field.size = static_cast<uint32_t>(std::strlen(text));
  field.count = 1;
  field.data.str = text;
  EXPECT_EQ(vexaMsg_AddField(message, &field), VEXA_SUCCESS);
}

inline void addOpaque(vexaMsg message, const char* name, const std::string& bytes) {
  EXPECT_EQ(
      vexaMsg_AddOpaqueEx(message, name, bytes.data(), static_cast<uint32_t>(bytes.size()), 0),
      VEXA_SUCCESS);
}

// A store file in a directory of its own (in memory where the machine has
// a file system there: the store flushes each write to disk), and the
// store started and stopped on it the way the daemon does.
class StoreFile {
 public:
  StoreFile() : directory_(test::memoryRoot()), path_(directory_.path("qvsd.store")) {
    prepareProcess();
  }
  ~StoreFile() { stop(); }
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  const std::string& path() const { return path_; }

  // Opens the file as the daemon's store and starts the store on it.
  vexaStatus start() {
    vexaStatus status = open();
    return status != VEXA_SUCCESS ? status : sdStoreInit();
  }
  // The two steps of start.
  vexaStatus open() {
    options().store = path_;
    vexaStatus status = openStoreFile(false);
    started_ = status == VEXA_SUCCESS;
    return status;
  }
  void stop() {
    if (!started_) return;
    sdStoreClear();
    sdStoreDestroy();
    closeStoreFile();
    started_ = false;
  }
  vexaStatus restart() {
    stop();
    return start();
  }

  // Runs `change` on the file opened by itself (the store stopped).
  void edit(const std::function<void(vexaDr*)>& change) {
    EXPECT_FALSE(started_);
    vexaDr* file = nullptr;
    ASSERT_EQ(_vexaDr_Open(&file, path_.c_str(), VEXA_DR_CREATE), VEXA_SUCCESS);
    change(file);
    EXPECT_EQ(_vexaDr_Close(file), VEXA_SUCCESS);
  }
  uint64_t append(int32_t kind, const std::function<void(vexaMsg)>& fill) {
    uint64_t id = 0;
    edit([&](vexaDr* file) {
      Message message;
      fill(message.get());
      const std::vector<unsigned char> bytes = message.bytes();
      EXPECT_EQ(_vexaDr_Append(file, &id, bytes.data(), static_cast<int32_t>(bytes.size()), kind),
                VEXA_SUCCESS);
    });
    return id;
  }
  uint64_t appendBytes(int32_t kind, const std::string& bytes) {
    uint64_t id = 0;
    edit([&](vexaDr* file) {
      EXPECT_EQ(_vexaDr_Append(file, &id, bytes.data(), static_cast<int32_t>(bytes.size()), kind),
                VEXA_SUCCESS);
    });
    return id;
  }
  // The live records of the kind (every kind for 0), read with the store
  // stopped.
  std::vector<Record> records(int32_t kind = 0) {
    std::vector<Record> found;
    edit([&](vexaDr* file) {
      auto collect = [](vexaDr* dr, uint64_t id, uint64_t length, uint64_t tag,
                        void* closure) -> int64_t {
        Record record{id, static_cast<int32_t>(tag), std::vector<unsigned char>(length)};
        if (_vexaDr_Get(dr, id, record.bytes.data(), static_cast<int32_t>(length)) == VEXA_SUCCESS)
          static_cast<std::vector<Record>*>(closure)->push_back(std::move(record));
        return 0;
      };
      EXPECT_EQ(_vexaDr_Scan(file, collect, &found), VEXA_SUCCESS);
    });
    if (kind != 0)
      std::erase_if(found, [kind](const Record& record) { return record.kind != kind; });
    return found;
  }
  // Every byte of the file.
  std::string bytes() const { return test::readFile(path_); }

 private:
  test::TempDirectory directory_;
  std::string path_;
  bool started_ = false;
};

// A user record.
inline void userRecord(vexaMsg message, const char* name, const char* password, uint32_t hashed) {
  EXPECT_EQ(vexaMsg_AddStringEx(message, "un", name, 0), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_AddStringEx(message, "pw", password, 0), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_AddU32Ex(message, "pwt", hashed, 0), VEXA_SUCCESS);
}

// A certificate record with the PEM text.
inline void certificateRecord(vexaMsg message, const char* name, uint64_t id, uint32_t position,
                              const std::string& pem) {
  EXPECT_EQ(vexaMsg_AddStringEx(message, "un", name, 0), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_AddU64Ex(message, "ci", id, 0), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_AddU32Ex(message, "cin", position, 0), VEXA_SUCCESS);
  addOpaque(message, "pe", pem);
  EXPECT_EQ(vexaMsg_AddStringEx(message, "p", "", 0), VEXA_SUCCESS);
}

inline const test::TestCertificates& certificates() {
  const test::TestCertificates& made = test::testCertificates();
  EXPECT_TRUE(made.ok) << made.error;
  return made;
}

// The first certificate of a PEM text as the TLS library holds it; freed
// with the object.
class PeerCertificate {
 public:
  explicit PeerCertificate(const std::string& pem) {
    BIO* bio = ssl::sslSlots.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio != nullptr) {
      certificate_ = ssl::sslSlots.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      ssl::sslSlots.BIO_free(bio);
    }
    EXPECT_NE(certificate_, nullptr);
  }
  ~PeerCertificate() {
    if (certificate_ != nullptr) ssl::sslSlots.X509_free(certificate_);
  }
  PeerCertificate(const PeerCertificate&) = delete;
  PeerCertificate& operator=(const PeerCertificate&) = delete;
  X509* get() const { return certificate_; }

 private:
  X509* certificate_ = nullptr;
};

// The PEM text of the certificate alone (what the store keeps of it).
inline std::string certificatePem(const std::string& pem) {
  sdUserCertificate* parsed = nullptr;
  EXPECT_EQ(sdParseCertificate(pem.data(), pem.size(), nullptr, &parsed), VEXA_SUCCESS);
  std::string text = parsed != nullptr ? parsed->pem : "";
  sdFreeCertificate(parsed);
  return text;
}

// The answer of a subject check for a subject text.
inline int allowed(int (*check)(const void*), const char* text) {
  char subject[VEXA_SUBJECT_BUFFER_SIZE];
  EXPECT_GT(_vexaSubject_InitFromString(subject, sizeof subject, text), 0) << text;
  return check(subject);
}

inline std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// The user the checks find: "alice" with the password "secret" and the
// test kit's client certificate.
inline void addCheckedUser() {
  char message[256] = {};
  ASSERT_EQ(sdAddUserWithPassword("alice", "secret", message, sizeof message), VEXA_SUCCESS);
  ASSERT_EQ(sdAddCertificateFromText("alice", "", certificates().clientCertificate.text.c_str(),
                                     nullptr, 0, message, sizeof message),
            VEXA_SUCCESS)
      << message;
}

// Threads that run a round of checks over and over, as session threads
// do, until they are stopped; a round answers how many of its checks were
// refused.
class CheckingThreads {
 public:
  CheckingThreads(int count, std::function<int()> round) : round_(std::move(round)) {
    for (int t = 0; t < count; ++t)
      threads_.emplace_back([this] {
        while (!done_.load()) refused_.fetch_add(round_());
      });
  }
  ~CheckingThreads() { stop(); }
  CheckingThreads(const CheckingThreads&) = delete;
  CheckingThreads& operator=(const CheckingThreads&) = delete;

  // Ends the threads: the refusals of all their rounds.
  int stop() {
    done_.store(true);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    return refused_.load();
  }

 private:
  std::function<int()> round_;
  std::atomic<bool> done_{false};
  std::atomic<int> refused_{0};
  std::vector<std::thread> threads_;
};

// The checks of the user addCheckedUser adds, by its stored certificate
// and by its password: how many were refused.
inline int checkedUserRefusals(X509* stored) {
  return (sdAuthenticate(nullptr, nullptr, stored) != 1) +
         (sdAuthenticate("alice", "secret", nullptr) != 1);
}

// What the store holds, as its read operations give it.
struct Snapshot {
  std::map<std::string, sdUserView> users;
  std::vector<std::string> pairs, publishable, subscribable;
  std::string network, service;
  uint64_t nextId = 0;
};

inline Snapshot snapshot() {
  Snapshot taken;
  for (const std::string& name : sdUserNames()) {
    sdUserView view;
    EXPECT_EQ(sdFindUser(name.c_str(), &view), VEXA_SUCCESS);
    taken.users[name] = view;
  }
  taken.pairs = sorted(sdNetworkServicePairs());
  taken.publishable = sorted(sdAuthorizedSubjects(kSdPublishable));
  taken.subscribable = sorted(sdAuthorizedSubjects(kSdSubscribable));
  sdDefaultNetworkService(&taken.network, &taken.service);
  taken.nextId = sdNextCertificateId();
  return taken;
}

inline void expectSame(const Snapshot& a, const Snapshot& b) {
  ASSERT_EQ(a.users.size(), b.users.size());
  for (const auto& [name, user] : a.users) {
    ASSERT_TRUE(b.users.contains(name)) << name;
    const sdUserView& other = b.users.at(name);
    EXPECT_EQ(user.password, other.password) << name;
    EXPECT_EQ(user.hashed, other.hashed) << name;
    ASSERT_EQ(user.certificates.size(), other.certificates.size()) << name;
    for (size_t i = 0; i < user.certificates.size(); ++i) {
      EXPECT_EQ(user.certificates[i].id, other.certificates[i].id);
      EXPECT_EQ(user.certificates[i].position, other.certificates[i].position);
      EXPECT_EQ(user.certificates[i].source, other.certificates[i].source);
      EXPECT_EQ(user.certificates[i].pem, other.certificates[i].pem);
      EXPECT_EQ(user.certificates[i].added.sec, other.certificates[i].added.sec);
      EXPECT_EQ(user.certificates[i].added.nsec, other.certificates[i].added.nsec);
    }
  }
  EXPECT_EQ(a.pairs, b.pairs);
  EXPECT_EQ(a.publishable, b.publishable);
  EXPECT_EQ(a.subscribable, b.subscribable);
  EXPECT_EQ(a.network, b.network);
  EXPECT_EQ(a.service, b.service);
  EXPECT_EQ(a.nextId, b.nextId);
}

}  // namespace vexa::qvd::sdtest
