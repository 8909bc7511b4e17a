// The store against real store files: hostile records of every kind, the
// records that are deleted, kept or written again after the start-up
// scans, certificate order and ids, a whole store that comes back the same
// after a restart, clear passwords that leave no copy in the file, the
// certificate view, and the start with and without the certificate kit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "sd_test_support.h"
#include "support/failing_allocation.h"
#include "util/clock.h"
#include "vantik.h"

namespace vexa::qvd {
namespace {

using sdtest::certificateRecord;
using sdtest::certificates;
using sdtest::expectSame;
using sdtest::Message;
using sdtest::Record;
using sdtest::snapshot;
using sdtest::Snapshot;
using sdtest::sorted;
using sdtest::StoreFile;
using sdtest::userRecord;

// An MD5-crypt value with an 8-character salt, so 3 + 8 + 1 + 22 = 34 characters. Records that
// carry it set the flag to 1; with flag 0 the text would count as a clear password and be hashed
// once more, and "secret" would no longer match.
constexpr char kSecretHash[] = "$1$abcdefgh$cHJi5PXp/ki/ktXzqlk6I1";  // "secret"

// Walks the records of every kind, so the caller needs only the id that append gave. The tests ask
// after the store has stopped, when the file holds the outcome of the start.
bool live(StoreFile& file, uint64_t id) {
  for (const Record& record : file.records())
    if (record.id == id) return true;
  return false;
}

// Works on the length of the haystack, so NUL bytes in a raw file image do not end the search.
// Callers pass the bytes of the whole file, which also covers space that no live record uses.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

bool hasUser(const char* name) {
  sdUserView view;
  return sdFindUser(name, &view) == VEXA_SUCCESS;
}

// Gives the ids by position. An unknown user and a user without certificates both give an empty
// list, so a test that must tell them apart asks hasUser as well.
std::vector<uint64_t> certificateIds(const char* name) {
  sdUserView view;
  std::vector<uint64_t> ids;
  if (sdFindUser(name, &view) == VEXA_SUCCESS)
    for (const auto& certificate : view.certificates) ids.push_back(certificate.id);
  return ids;
}

// Output and exit status of a shell command.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Puts a copy of `from` in place of `to` without a shell: the loops that
// start the store once per allocation copy the file at every run.
bool copyOver(const std::string& from, const std::string& to) {
  // With an error_code the copy reports failure through its result and throws nothing, so the
  // caller's ASSERT_TRUE stops the test at the failed copy.
  std::error_code error;
  return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                    error);
}

class Store : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each one. What it sets up is shared
  // by the tests, while each test makes its own store file or starts without one.
  static void SetUpTestSuite() { sdtest::prepareProcess(); }
};

// ---- Hostile records -------------------------------------------------------

struct Hostile {
  // Goes into the trace of the loop below, so a failed expectation names the case it belongs to.
  const char* name;
  // Writes the records; gives the id of the record under test.
  std::function<uint64_t(StoreFile&)> write;
  // Each text must appear in the log of the first start. For a deleted record none of them may
  // appear in the second start, since the cause is gone from the file.
  std::vector<std::string> logged;
  // Tells whether the record under test must be missing from the file after the first start and
  // stop. False covers valid records, records written again under the same id, and bad ones that
  // are kept.
  bool deleted;
  // What the running store holds (may be none).
  std::function<void()> loaded;
  // What the file holds after the stop (may be none).
  std::function<void(StoreFile&, uint64_t)> written;
};

// Gives a certificate record its owner. The password is stored as a hash with flag 1, so the
// loader has no clear text to replace in this record.
uint64_t writeAlice(StoreFile& file) {
  return file.append(kSdUserRecord, [](vexaMsg m) { userRecord(m, "alice", kSecretHash, 1); });
}

std::vector<Hostile> hostileRecords() {
  // The lambdas below capture this text by value because they run after this function has
  // returned. The inner lambdas that capture by reference refer to the copy in their enclosing
  // closure, which lives through the append.
  const std::string pem = sdtest::certificatePem(certificates().serverCertificate.text);
  // Wraps a fill function so that alice's record is written first and the certificate's id is
  // returned. Without an owner in the store, a case could end in the "unknown user" warning
  // instead of the fault it is meant to show.
  auto certificateWith = [pem](std::function<void(vexaMsg)> fill) {
    return [fill](StoreFile& file) {
      writeAlice(file);
      return file.append(kSdCertificateRecord, fill);
    };
  };
  auto unreadableCertificate =
      std::vector<std::string>{"Error: Certificate record could not be read."};
  return {
      {"DefaultsOfWrongTypes",
       [](StoreFile& file) {
         // One value is a number where text is expected and the other is text without its NUL.
         // Both parts then count as unset, yet the record stays in the file and the case expects
         // no log text.
         return file.append(kSdDefaultsRecord, [](vexaMsg m) {
           vexaMsg_AddU32Ex(m, "service", 7500, 0);
           sdtest::addUnterminated(m, "network", "eth0");
         });
       },
       {},
       false,
       [] {
         // Both strings start as "x", so finding them empty proves that the call overwrote them.
         // Strings that began empty would pass even if nothing were written.
         std::string network = "x", service = "x";
         sdDefaultNetworkService(&network, &service);
         EXPECT_EQ(network, "");
         EXPECT_EQ(service, "");
       },
       nullptr},
      {"UserWithoutName",
       [](StoreFile& file) {
         return file.append(kSdUserRecord, [](vexaMsg m) {
           vexaMsg_AddStringEx(m, "pw", "secret", 0);
           vexaMsg_AddU32Ex(m, "pwt", 0, 0);
         });
       },
       {"Error: User record could not be read."},
       true,
       nullptr,
       nullptr},
      {"UserNameNotAString",
       [](StoreFile& file) {
         return file.append(kSdUserRecord, [](vexaMsg m) { vexaMsg_AddU32Ex(m, "un", 7, 0); });
       },
       {"Error: User record could not be read."},
       true,
       nullptr,
       nullptr},
      {"UserNameWithoutNul",
       [](StoreFile& file) {
         return file.append(kSdUserRecord, [](vexaMsg m) {
           sdtest::addUnterminated(m, "un", "bob");
           vexaMsg_AddStringEx(m, "pw", "", 0);
         });
       },
       {"Error: User record could not be read."},
       true,
       [] { EXPECT_TRUE(sdUserNames().empty()); },
       nullptr},
      {"UserFlagTwo",
       [](StoreFile& file) {
         // The flag takes 0 for a clear text and 1 for a hash; 2 is neither, so the loader cannot
         // tell how to read the password and refuses the user by name.
         return file.append(kSdUserRecord,
                            [](vexaMsg m) { userRecord(m, "bob", "flag-two-clear-text", 2); });
       },
       {"Error: User bob could not be created."},
       true,
       [] { EXPECT_FALSE(hasUser("bob")); },
       [](StoreFile& file, uint64_t) {
         // Searches the raw file and not just its records: a deleted record could leave its bytes
         // in free space, and the clear password must be gone from there too.
         EXPECT_FALSE(contains(file.bytes(), "flag-two-clear-text"));
       }},
      {"UserPasswordNotAString",
       [](StoreFile& file) {
         return file.append(kSdUserRecord, [](vexaMsg m) {
           vexaMsg_AddStringEx(m, "un", "bob", 0);
           vexaMsg_AddU32Ex(m, "pw", 1234, 0);
         });
       },
       {"Error: User bob could not be created."},
       true,
       [] { EXPECT_FALSE(hasUser("bob")); },
       nullptr},
      {"UserFlagNotAU32",
       [](StoreFile& file) {
         // The flag is the text "0" here. Its type decides, not its content, so it is not taken as
         // the number 0 and the user is refused.
         return file.append(kSdUserRecord, [](vexaMsg m) {
           vexaMsg_AddStringEx(m, "un", "bob", 0);
           vexaMsg_AddStringEx(m, "pw", "flag-text-clear-text", 0);
           vexaMsg_AddStringEx(m, "pwt", "0", 0);
         });
       },
       {"Error: User bob could not be created."},
       true,
       [] { EXPECT_FALSE(hasUser("bob")); },
       [](StoreFile& file, uint64_t) {
         EXPECT_FALSE(contains(file.bytes(), "flag-text-clear-text"));
       }},
      {"UserNameRepeated",
       [](StoreFile& file) {
         // With the name field present twice the first one counts: the user becomes bob, and carol
         // is ignored. The record is still valid and stays as it is.
         return file.append(kSdUserRecord, [](vexaMsg m) {
           vexaMsg_AddStringEx(m, "un", "bob", 0);
           vexaMsg_AddStringEx(m, "un", "carol", 0);
           vexaMsg_AddStringEx(m, "pw", kSecretHash, 0);
           vexaMsg_AddU32Ex(m, "pwt", 1, 0);
         });
       },
       {},
       false,
       [] {
         EXPECT_EQ(sdUserNames(), std::vector<std::string>{"bob"});
         EXPECT_EQ(sdAuthenticate("bob", "secret", nullptr), 1);
       },
       nullptr},
      {"UserTwice",
       [](StoreFile& file) {
         // The names collide, so the first record wins and the second is deleted. Both passwords
         // are tried below to show which record supplied the user.
         writeAlice(file);
         return file.append(kSdUserRecord,
                            [](vexaMsg m) { userRecord(m, "alice", "twice-clear-text", 0); });
       },
       {"Error: User alice could not be created."},
       true,
       [] {
         EXPECT_EQ(sdAuthenticate("alice", "secret", nullptr), 1);
         EXPECT_EQ(sdAuthenticate("alice", "twice-clear-text", nullptr), 0);
       },
       [](StoreFile& file, uint64_t) { EXPECT_FALSE(contains(file.bytes(), "twice-clear-text")); }},
      {"CertificateOfUnknownUser",
       [pem](StoreFile& file) {
         // There is no user record in this file at all. The certificate itself is well formed, so
         // the missing owner is the sole reason for the warning and the deletion.
         return file.append(kSdCertificateRecord,
                            [&](vexaMsg m) { certificateRecord(m, "nobody", 5, 1, pem); });
       },
       {"Warning: Discarding certificate record for unknown user: nobody."},
       true,
       nullptr,
       nullptr},
      {"CertificateOwnerNotAString", certificateWith([pem](vexaMsg m) {
         // The owner is a number, while id, position and PEM are valid. Cases of this group spoil
         // one field each, so that the shared error text can be traced to that field.
         vexaMsg_AddU32Ex(m, "un", 1, 0);
         vexaMsg_AddU64Ex(m, "ci", 5, 0);
         vexaMsg_AddU32Ex(m, "cin", 1, 0);
         sdtest::addOpaque(m, "pe", pem);
       }),
       unreadableCertificate, true, nullptr, nullptr},
      {"CertificateWithoutId", certificateWith([pem](vexaMsg m) {
         vexaMsg_AddStringEx(m, "un", "alice", 0);
         vexaMsg_AddU32Ex(m, "cin", 1, 0);
         sdtest::addOpaque(m, "pe", pem);
       }),
       unreadableCertificate, true, [] { EXPECT_TRUE(certificateIds("alice").empty()); }, nullptr},
      {"CertificateIdNotAU64", certificateWith([pem](vexaMsg m) {
         vexaMsg_AddStringEx(m, "un", "alice", 0);
         // The value 5 would fit, but the id must be a 64-bit field. A 32-bit one is treated as
         // unreadable and not widened.
         vexaMsg_AddU32Ex(m, "ci", 5, 0);
         vexaMsg_AddU32Ex(m, "cin", 1, 0);
         sdtest::addOpaque(m, "pe", pem);
       }),
       unreadableCertificate, true, nullptr, nullptr},
      {"CertificateIdZero",
       certificateWith([pem](vexaMsg m) { certificateRecord(m, "alice", 0, 1, pem); }),
       unreadableCertificate, true, nullptr, nullptr},
      {"CertificateIdLargest",
       certificateWith([pem](vexaMsg m) { certificateRecord(m, "alice", UINT64_MAX, 1, pem); }),
       unreadableCertificate, true, [] { EXPECT_EQ(sdNextCertificateId(), 1u); }, nullptr},
      {"CertificateWithoutPosition", certificateWith([pem](vexaMsg m) {
         // The position field is left out. That is different from a position of 0, which is valid
         // and puts the certificate at the end of the list; a missing field makes the record
         // unreadable.
         vexaMsg_AddStringEx(m, "un", "alice", 0);
         vexaMsg_AddU64Ex(m, "ci", 5, 0);
         sdtest::addOpaque(m, "pe", pem);
       }),
       unreadableCertificate, true, nullptr, nullptr},
      {"CertificateWithoutPem", certificateWith([](vexaMsg m) {
         vexaMsg_AddStringEx(m, "un", "alice", 0);
         vexaMsg_AddU64Ex(m, "ci", 5, 0);
         vexaMsg_AddU32Ex(m, "cin", 1, 0);
       }),
       unreadableCertificate, true, nullptr, nullptr},
      {"CertificatePemAsString", certificateWith([pem](vexaMsg m) {
         vexaMsg_AddStringEx(m, "un", "alice", 0);
         vexaMsg_AddU64Ex(m, "ci", 5, 0);
         vexaMsg_AddU32Ex(m, "cin", 1, 0);
         // The same PEM text as in valid records, but as a string field. The loader wants opaque
         // bytes and refuses the record without looking at the text.
         vexaMsg_AddStringEx(m, "pe", pem.c_str(), 0);
       }),
       unreadableCertificate, true, nullptr, nullptr},
      {"CertificateGarbagePem",
       certificateWith([](vexaMsg m) {
         // All fields are present with the right types, so the record is read and the failure
         // comes later, when the content is parsed. That is why this case expects another message
         // than the unreadable records.
         certificateRecord(m, "alice", 5, 1,
                           "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
                           "-----END CERTIFICATE-----\n");
       }),
       {"Error: Certificate could not be created from store file information."},
       true,
       [] { EXPECT_TRUE(certificateIds("alice").empty()); },
       nullptr},
      {"CertificateHugePosition",
       certificateWith([pem](vexaMsg m) { certificateRecord(m, "alice", 5, UINT32_MAX, pem); }),
       {},
       false,
       [] {
         // The record asks for position 4294967295. Stored positions only order the entries; the
         // list is then numbered from 1, so a lone certificate ends up at position 1 whatever its
         // record says.
         sdUserView view;
         ASSERT_EQ(sdFindUser("alice", &view), VEXA_SUCCESS);
         ASSERT_EQ(view.certificates.size(), 1u);
         EXPECT_EQ(view.certificates[0].position, 1u);
         EXPECT_EQ(view.certificates[0].id, 5u);
         // The highest stored id is 5, so the next one is 5 + 1 = 6. The huge position has no
         // influence on ids.
         EXPECT_EQ(sdNextCertificateId(), 6u);
       },
       nullptr},
      {"CertificateForTwoUsers",
       [pem](StoreFile& file) {
         // Both certificate records hold the same certificate, which may be in the store once.
         // Alice keeps it under id 5, and bob's record is refused but stays in the file, since its
         // content is valid.
         writeAlice(file);
         file.append(kSdUserRecord, [](vexaMsg m) { userRecord(m, "bob", "", 0); });
         file.append(kSdCertificateRecord,
                     [&](vexaMsg m) { certificateRecord(m, "alice", 5, 1, pem); });
         return file.append(kSdCertificateRecord,
                            [&](vexaMsg m) { certificateRecord(m, "bob", 6, 1, pem); });
       },
       {"Error: Certificate could not be created from store file information."},
       false,
       [] {
         EXPECT_EQ(certificateIds("alice"), std::vector<uint64_t>{5});
         EXPECT_TRUE(certificateIds("bob").empty());
         // The refused record still counts: its id 6 remains in the file, so the next id is 7.
         // Continuing from the loaded id 5 would give 6 a second time.
         EXPECT_EQ(sdNextCertificateId(), 7u);
       },
       nullptr},
      {"PairsWithBadEntries",
       [](StoreFile& file) {
         // Five entries, of which "net1/7500" and "net3/" are usable; the latter has an empty
         // service, which is allowed. The text without a slash, the number and the unterminated
         // text are dropped one by one without losing the rest.
         return file.append(kSdPairsRecord, [](vexaMsg m) {
           vexaMsg_AddStringEx(m, "network_service", "net1/7500", 0);
           vexaMsg_AddStringEx(m, "network_service", "noslash", 0);
           vexaMsg_AddU32Ex(m, "network_service", 7, 0);
           sdtest::addUnterminated(m, "network_service", "net2/7600");
           vexaMsg_AddStringEx(m, "network_service", "net3/", 0);
         });
       },
       {"Failure adding network and service."},
       false,
       [] {
         EXPECT_EQ(sorted(sdNetworkServicePairs()),
                   (std::vector<std::string>{"net1/7500", "net3/"}));
         EXPECT_EQ(sdIsNetworkServiceAuthorized("net2", "7600"), 0);
       },
       [](StoreFile& file, uint64_t id) {
         std::vector<Record> pairs = file.records(kSdPairsRecord);
         ASSERT_EQ(pairs.size(), 1u);
         // The record is written again in place with what was loaded, so its id stays and no
         // second pairs record appears.
         EXPECT_EQ(pairs[0].id, id);
         EXPECT_EQ(sorted(Message(pairs[0]).texts("network_service")),
                   (std::vector<std::string>{"net1/7500", "net3/"}));
         Message message(pairs[0]);
         // Counts fields of every type. The number and the unterminated text might not show up
         // among the texts read above, but they would raise this count: it must fall from 5 to 2.
         uint32_t count = 0;
         vexaMsg_GetNumFields(message.get(), &count);
         EXPECT_EQ(count, 2u);
       }},
      {"SubjectsWithBadEntries",
       [](StoreFile& file) {
         // Each list has one good pattern. "a..b" has an empty element, the number and the
         // unterminated "C" are no proper strings, and the last text is empty, so just "A.>" and
         // "B.*" remain.
         return file.append(kSdSubjectsRecord, [](vexaMsg m) {
           vexaMsg_AddStringEx(m, "pub_subject", "A.>", 0);
           vexaMsg_AddStringEx(m, "pub_subject", "a..b", 0);
           vexaMsg_AddU32Ex(m, "pub_subject", 3, 0);
           vexaMsg_AddStringEx(m, "sub_subject", "B.*", 0);
           sdtest::addUnterminated(m, "sub_subject", "C");
           vexaMsg_AddStringEx(m, "sub_subject", "", 0);
         });
       },
       {"Cannot add subject to list."},
       false,
       [] {
         EXPECT_EQ(sdAuthorizedSubjects(kSdPublishable), std::vector<std::string>{"A.>"});
         EXPECT_EQ(sdAuthorizedSubjects(kSdSubscribable), std::vector<std::string>{"B.*"});
       },
       [](StoreFile& file, uint64_t id) {
         std::vector<Record> subjects = file.records(kSdSubjectsRecord);
         ASSERT_EQ(subjects.size(), 1u);
         EXPECT_EQ(subjects[0].id, id);
         Message message(subjects[0]);
         EXPECT_EQ(message.texts("pub_subject"), std::vector<std::string>{"A.>"});
         EXPECT_EQ(message.texts("sub_subject"), std::vector<std::string>{"B.*"});
       }},
      {"UserRecordNotAMessage",
       [](StoreFile& file) { return file.appendBytes(kSdUserRecord, "not a message at all"); },
       {"Error: Corrupted configuration file."},
       false,
       nullptr,
       nullptr},
      {"CertificateRecordTruncated",
       [pem](StoreFile& file) {
         // Builds a valid certificate record and stores the first half of its bytes. The cut
         // message cannot be decoded, so the loader reports a corrupted file and keeps the record,
         // unlike a decodable record with a bad field, which it deletes.
         writeAlice(file);
         Message message;
         certificateRecord(message.get(), "alice", 5, 1, pem);
         std::vector<unsigned char> bytes = message.bytes();
         return file.appendBytes(kSdCertificateRecord,
                                 std::string(bytes.begin(), bytes.begin() + bytes.size() / 2));
       },
       {"Error: Corrupted configuration file."},
       false,
       nullptr,
       nullptr},
  };
}

// Each case is started twice on one file. The first start checks the messages, the loaded store
// and, after the stop, the file; the second must load the same content from what the first one
// left behind.
TEST_F(Store, HostileRecordsAreReportedDeletedOnlyWhenInvalidAndNeverCrash) {
  for (const Hostile& hostile : hostileRecords()) {
    SCOPED_TRACE(hostile.name);
    StoreFile file;
    const uint64_t id = hostile.write(file);
    {
      // The capture covers the first start and stop only. A second one is made for the next start,
      // so that the messages of the two runs are not mixed.
      test::LogCapture log;
      ASSERT_EQ(file.start(), VEXA_SUCCESS);
      for (const std::string& text : hostile.logged) EXPECT_TRUE(log.contains(text)) << text;
      if (hostile.loaded) hostile.loaded();
      file.stop();
    }
    // Asked after the stop, so the file has been closed and shows what a later start will find.
    EXPECT_EQ(live(file, id), !hostile.deleted);
    if (hostile.written) hostile.written(file, id);
    test::LogCapture again;
    ASSERT_EQ(file.start(), VEXA_SUCCESS);
    if (hostile.loaded) hostile.loaded();
    file.stop();
    // Limited to deleted records. A bad record that is kept, such as the second certificate in
    // CertificateForTwoUsers, is still there and may be reported at each start.
    if (hostile.deleted) {
      for (const std::string& text : hostile.logged) EXPECT_FALSE(again.contains(text)) << text;
    }
  }
}

// ---- Edge cases of loading -------------------------------------------------

// A second record of a user's name is deleted at the start: once the user
// is removed, no later start brings her back with its password, and her
// certificates stay hers.
TEST_F(Store, ASecondRecordOfAUsersNameDoesNotOutliveTheUser) {
  StoreFile file;
  writeAlice(file);
  file.append(kSdUserRecord, [](vexaMsg m) { userRecord(m, "alice", "second", 0); });
  const std::string pem = sdtest::certificatePem(certificates().serverCertificate.text);
  file.append(kSdCertificateRecord, [&](vexaMsg m) { certificateRecord(m, "alice", 5, 0, pem); });
  // The first record of alice wins and the one with password "second" is deleted. Certificate 5
  // refers to its owner by name, so it must still find her.
  ASSERT_EQ(file.start(), VEXA_SUCCESS);
  EXPECT_EQ(certificateIds("alice"), std::vector<uint64_t>{5});
  // The restart reads the file as the first start left it, which shows that the deletion was
  // written and not just applied in memory.
  ASSERT_EQ(file.restart(), VEXA_SUCCESS);
  EXPECT_EQ(sdAuthenticate("alice", "secret", nullptr), 1);
  EXPECT_EQ(certificateIds("alice"), std::vector<uint64_t>{5});
  char message[256] = {};
  // Removing alice deletes the one user record that the store knows for her, then her certificate.
  // A surviving duplicate would be loaded by the next start and let "second" log in.
  ASSERT_EQ(sdRemoveUser("alice", message, sizeof message), VEXA_SUCCESS) << message;
  ASSERT_EQ(file.restart(), VEXA_SUCCESS);
  EXPECT_FALSE(hasUser("alice"));
  EXPECT_EQ(sdAuthenticate("alice", "second", nullptr), 0);
  file.stop();
  EXPECT_TRUE(file.records(kSdUserRecord).empty());
}

TEST_F(Store, CertificatesAtPositionsTwoAndOneAreListedOneTwo) {
  StoreFile file;
  writeAlice(file);
  const std::string first = sdtest::certificatePem(certificates().serverCertificate.text);
  const std::string second = sdtest::certificatePem(certificates().clientCertificate.text);
  file.append(kSdCertificateRecord,
              [&](vexaMsg m) { certificateRecord(m, "alice", 10, 2, first); });
  file.append(kSdCertificateRecord,
              [&](vexaMsg m) { certificateRecord(m, "alice", 11, 1, second); });
  // Certificate 11 with recorded position 1 goes before certificate 10 with recorded position 2,
  // whichever is read first. The list becomes 11, 10 and is numbered 1, 2.
  ASSERT_EQ(file.start(), VEXA_SUCCESS);
  sdUserView view;
  ASSERT_EQ(sdFindUser("alice", &view), VEXA_SUCCESS);
  ASSERT_EQ(view.certificates.size(), 2u);
  EXPECT_EQ(view.certificates[0].id, 11u);
  EXPECT_EQ(view.certificates[0].position, 1u);
  EXPECT_EQ(view.certificates[1].id, 10u);
  EXPECT_EQ(view.certificates[1].position, 2u);
}

TEST_F(Store, CertificateIdsContinueAboveTheHighestStored) {
  StoreFile file;
  writeAlice(file);
  const std::string first = sdtest::certificatePem(certificates().serverCertificate.text);
  const std::string second = sdtest::certificatePem(certificates().clientCertificate.text);
  file.append(kSdCertificateRecord, [&](vexaMsg m) { certificateRecord(m, "alice", 7, 0, first); });
  file.append(kSdCertificateRecord,
              [&](vexaMsg m) { certificateRecord(m, "alice", 3, 0, second); });
  ASSERT_EQ(file.start(), VEXA_SUCCESS);
  // The ids are 7 and then 3, so the next is the maximum plus one, 8. Taking the last id read plus
  // one would give 4 and in time collide with 7.
  EXPECT_EQ(sdNextCertificateId(), 8u);
  char message[256] = {};
  ASSERT_EQ(sdAddCertificateFromText("alice", "", certificates().leafCertificate.text.c_str(),
                                     nullptr, 0, message, sizeof message),
            VEXA_SUCCESS)
      << message;
  // Both records hold position 0, so they keep their order in the file, and the added certificate
  // goes to the end. The order is by position, not by id: 7, 3, 8.
  EXPECT_EQ(certificateIds("alice"), (std::vector<uint64_t>{7, 3, 8}));
}

TEST_F(Store, PkcsTwelveWithoutPassphraseInARecordIsLoaded) {
  const test::TestCertificates& made = certificates();
  StoreFile file;
  const std::string bundle = file.path() + ".p12";
  // The bundle holds certificate and key under an empty passphrase. A stored record has no field
  // for a passphrase, so only such a bundle can be opened at the start.
  ASSERT_EQ(run("openssl pkcs12 -export -in '" + made.serverCertificate.path + "' -inkey '" +
                made.serverKey.path + "' -passout pass: -out '" + bundle + "'"),
            0);
  writeAlice(file);
  file.append(kSdCertificateRecord,
              [&](vexaMsg m) { certificateRecord(m, "alice", 4, 0, test::readFile(bundle)); });
  ASSERT_EQ(file.start(), VEXA_SUCCESS);
  sdUserView view;
  ASSERT_EQ(sdFindUser("alice", &view), VEXA_SUCCESS);
  ASSERT_EQ(view.certificates.size(), 1u);
  // The stored text is the PEM of the certificate alone: the bundle was parsed, its key dropped
  // and the certificate encoded anew.
  EXPECT_EQ(view.certificates[0].pem, sdtest::certificatePem(made.serverCertificate.text));
  sdtest::PeerCertificate peer(made.serverCertificate.text);
  // No user and no password are given, so nothing but the certificate can admit this peer.
  EXPECT_EQ(sdAuthenticate(nullptr, nullptr, peer.get()), 1);
}

// A start that runs out of memory anywhere loses no valid record: the next
// start loads the whole store. Every allocation of the start fails in turn,
// by new and, where the program reaches them, by malloc too (the read
// buffer, the messages and their field index, the library's tables and
// lists, the TLS library). The subject record has more fields than a
// message indexes in place, and an invalid pattern that has the record
// written again from what was loaded.
TEST_F(Store, MemoryFailureAtStartKeepsEveryValidRecord) {
  using Reach = test::FailAllocation::Reach;
  const std::string pem = sdtest::certificatePem(certificates().serverCertificate.text);
  StoreFile file;
  file.append(kSdDefaultsRecord, [](vexaMsg m) {
    vexaMsg_AddStringEx(m, "service", "7500", 0);
    vexaMsg_AddStringEx(m, "network", "net", 0);
  });
  file.append(kSdUserRecord, [](vexaMsg m) { userRecord(m, "alice", "plain-pw", 0); });
  file.append(kSdCertificateRecord, [&](vexaMsg m) { certificateRecord(m, "alice", 4, 1, pem); });
  file.append(kSdPairsRecord,
              [](vexaMsg m) { vexaMsg_AddStringEx(m, "network_service", "net/7500", 0); });
  std::vector<std::string> published;
  for (int i = 0; i < 16; ++i) published.push_back("P" + std::to_string(i) + ".>");
  // Sorted as text, where "P10.>" comes before "P2.>". The loaded list is sorted the same way
  // before the comparison, because the order in which the list gives its patterns is not part of
  // the check.
  std::sort(published.begin(), published.end());
  file.append(kSdSubjectsRecord, [&](vexaMsg m) {
    for (const std::string& p : published) vexaMsg_AddStringEx(m, "pub_subject", p.c_str(), 0);
    vexaMsg_AddStringEx(m, "sub_subject", "B", 0);
    vexaMsg_AddStringEx(m, "sub_subject", "bad..x", 0);
  });
  // A start may delete or rewrite records. Each run therefore begins from this untouched copy;
  // otherwise a later run could be testing the damage or the repairs of an earlier one.
  const std::string original = file.path() + ".original";
  ASSERT_TRUE(copyOver(file.path(), original));
  for (Reach reach : {Reach::kNew, Reach::kNewAndMalloc}) {
    // Where the test program cannot intercept malloc, this pass would repeat the first one, so it
    // is left out.
    if (reach == Reach::kNewAndMalloc && !test::FailAllocation::reachesMalloc()) continue;
    SCOPED_TRACE(reach == Reach::kNew ? "new" : "new and malloc");
    // One start for each value of skip, which moves the failure one allocation further. The loop
    // has no fixed end; it stops after the first start in which no allocation failed.
    for (int skip = 0;; ++skip) {
      SCOPED_TRACE(skip);
      ASSERT_TRUE(copyOver(original, file.path()));
      bool reached = false;
      {
        test::LogCapture log;
        // Opened before the failures are switched on, so that they hit the loading of the store
        // and not the opening of its file.
        ASSERT_EQ(file.open(), VEXA_SUCCESS);
        test::FailAllocation failing(skip, reach);
        // The status is not checked, because a start that lacks memory may fail or may finish with
        // less. What counts is what the next start finds in the file.
        sdStoreInit();
        reached = failing.failed();
      }
      file.stop();
      test::LogCapture quiet;
      ASSERT_EQ(file.start(), VEXA_SUCCESS);
      std::string network, service;
      sdDefaultNetworkService(&network, &service);
      EXPECT_EQ(network, "net");
      EXPECT_EQ(service, "7500");
      EXPECT_EQ(sdAuthenticate("alice", "plain-pw", nullptr), 1);
      EXPECT_EQ(certificateIds("alice"), std::vector<uint64_t>{4});
      EXPECT_EQ(sdIsNetworkServiceAuthorized("net", "7500"), 1);
      EXPECT_EQ(sorted(sdAuthorizedSubjects(kSdPublishable)), published);
      EXPECT_EQ(sdAuthorizedSubjects(kSdSubscribable), std::vector<std::string>{"B"});
      file.stop();
      // Leaves at the first broken run. The same fault would otherwise be reported again for many
      // later values of skip.
      if (HasFailure()) return;
      // Tested after the checks, so the final run, the one without a failed allocation, is
      // verified as well.
      if (!reached) break;
    }
  }
}

// A user whose record failed for want of memory is kept for the next start
// with her certificate records, and their ids stay taken: a certificate
// added meanwhile gets another id, and the next start loads both. The
// added certificate goes to bob, as alice is not in memory; his stored
// certificate 3 alone would make the next id alice's 4. Every allocation
// of the start fails in turn; the runs that keep alice are the cases.
TEST_F(Store, CertificateIdsOfAKeptUserAreNotGivenToCertificatesAddedMeanwhile) {
  using Reach = test::FailAllocation::Reach;
  const test::TestCertificates& made = certificates();
  StoreFile file;
  writeAlice(file);
  file.append(kSdCertificateRecord, [&](vexaMsg m) {
    certificateRecord(m, "alice", 4, 0, sdtest::certificatePem(made.serverCertificate.text));
  });
  file.append(kSdUserRecord, [](vexaMsg m) { userRecord(m, "bob", kSecretHash, 1); });
  file.append(kSdCertificateRecord, [&](vexaMsg m) {
    certificateRecord(m, "bob", 3, 0, sdtest::certificatePem(made.clientCertificate.text));
  });
  const std::string original = file.path() + ".original";
  ASSERT_EQ(run("cp '" + file.path() + "' '" + original + "'"), 0);
  for (Reach reach : {Reach::kNew, Reach::kNewAndMalloc}) {
    if (reach == Reach::kNewAndMalloc && !test::FailAllocation::reachesMalloc()) continue;
    SCOPED_TRACE(reach == Reach::kNew ? "new" : "new and malloc");
    int kept = 0;
    for (int skip = 0;; ++skip) {
      SCOPED_TRACE(skip);
      ASSERT_EQ(run("cp '" + original + "' '" + file.path() + "'"), 0);
      bool reached = false, keptAlice = false;
      {
        test::LogCapture log;
        ASSERT_EQ(file.open(), VEXA_SUCCESS);
        {
          // The inner block ends the failures before the log is searched, since building the text
          // for that search may allocate too.
          test::FailAllocation failing(skip, reach);
          sdStoreInit();
          reached = failing.failed();
        }
        // The log line picks out the runs that matter here: her record was read, but there was no
        // memory to create the user.
        keptAlice = log.contains("Error: User alice could not be created.");
      }
      if (!keptAlice) {
        // Alice loaded after a run that kept her: the failures have passed
        // her record.
        const bool past = kept > 0 && hasUser("alice");
        file.stop();
        if (!reached || past) break;
        continue;
      }
      // Bob is loaded in full although alice failed, so the store is usable and can take a new
      // certificate. The file still holds both user records and both certificates.
      ++kept;
      EXPECT_FALSE(hasUser("alice"));
      EXPECT_EQ(certificateIds("bob"), std::vector<uint64_t>{3});
      char message[256] = {};
      ASSERT_EQ(sdAddCertificateFromText("bob", "", made.leafCertificate.text.c_str(), nullptr, 0,
                                         message, sizeof message),
                VEXA_SUCCESS)
          << message;
      // Alice's id 4 is taken although her certificate is not in memory, so the new one gets 5.
      // With 4 given out twice, the next start would have to refuse one of the two.
      EXPECT_EQ(certificateIds("bob"), (std::vector<uint64_t>{3, 5}));
      file.stop();

      test::LogCapture again;
      ASSERT_EQ(file.start(), VEXA_SUCCESS);
      EXPECT_EQ(sdAuthenticate("alice", "secret", nullptr), 1);
      EXPECT_EQ(certificateIds("alice"), std::vector<uint64_t>{4});
      EXPECT_EQ(certificateIds("bob"), (std::vector<uint64_t>{3, 5}));
      EXPECT_EQ(sdNextCertificateId(), 6u);
      // The second start has enough memory and must be free of complaints: an error or warning
      // would mean that the short run left a record that does not fit the others.
      for (const std::string& text : again.texts()) {
        EXPECT_EQ(text.find("Error:"), std::string::npos) << text;
        EXPECT_EQ(text.find("Warning:"), std::string::npos) << text;
      }
      file.stop();
      // Two users, and three certificates: alice's 4 and bob's 3 and 5. The records of the kept
      // user were neither dropped nor written twice.
      EXPECT_EQ(file.records(kSdUserRecord).size(), 2u);
      EXPECT_EQ(file.records(kSdCertificateRecord).size(), 3u);
      if (HasFailure()) return;
    }
    // Guards against an empty success. If no run ever kept alice, the checks in the loop would not
    // have run at all.
    EXPECT_GT(kept, 0);
  }
}

// ---- Clear passwords -------------------------------------------------------

TEST_F(Store, PlainPasswordRecordIsWrittenAgainWithItsHashAndLeavesNoClearCopy) {
  StoreFile file;
  const uint64_t id =
      file.append(kSdUserRecord, [](vexaMsg m) { userRecord(m, "alice", "clear-pw-7781", 0); });
  // An older version of another user's record with a clear password lies in
  // the file's free space.
  const uint64_t older =
      file.append(kSdUserRecord, [](vexaMsg m) { userRecord(m, "bob", "old-clear-5519", 0); });
  // Replaces bob's record with one that holds a hash. The id stays the same, and the next check
  // makes sure that the old clear text is still somewhere in the file.
  file.edit([&](vexaDr* dr) {
    Message message;
    userRecord(message.get(), "bob", kSecretHash, 1);
    const std::vector<unsigned char> bytes = message.bytes();
    ASSERT_EQ(_vexaDr_Update(dr, older, bytes.data(), static_cast<int32_t>(bytes.size())),
              VEXA_SUCCESS);
  });
  // These two checks are preconditions. If the texts were not in the file before the start, their
  // absence afterwards would prove nothing.
  ASSERT_TRUE(contains(file.bytes(), "clear-pw-7781"));
  ASSERT_TRUE(contains(file.bytes(), "old-clear-5519"));

  ASSERT_EQ(file.start(), VEXA_SUCCESS);
  EXPECT_EQ(sdAuthenticate("alice", "clear-pw-7781", nullptr), 1);
  EXPECT_EQ(sdAuthenticate("bob", "secret", nullptr), 1);
  file.stop();

  // Read after the stop. One text belonged to a live record and the other to free space, so the
  // start has to clear both places.
  const std::string bytes = file.bytes();
  EXPECT_FALSE(contains(bytes, "clear-pw-7781"));
  EXPECT_FALSE(contains(bytes, "old-clear-5519"));
  std::vector<Record> users = file.records(kSdUserRecord);
  ASSERT_EQ(users.size(), 2u);
  // The record was rewritten under its old id, with flag 1 and a text that begins with "$1$". A
  // new record beside the old one would have raised the count above to 3.
  EXPECT_EQ(users[0].id, id);
  Message alice(users[0]);
  EXPECT_EQ(alice.u32("pwt"), 1u);
  ASSERT_TRUE(alice.text("pw"));
  EXPECT_EQ(alice.text("pw")->substr(0, 3), "$1$");

  // Loads the rewritten record once more. Had the hash been stored with flag 0, it would be hashed
  // again and alice's password would stop matching.
  ASSERT_EQ(file.start(), VEXA_SUCCESS);
  EXPECT_EQ(sdAuthenticate("alice", "clear-pw-7781", nullptr), 1);
}

// ---- A whole store across restarts ----------------------------------------

TEST_F(Store, WholeStoreComesBackTheSameAfterRestarts) {
  const test::TestCertificates& made = certificates();
  StoreFile file;
  ASSERT_EQ(file.start(), VEXA_SUCCESS);
  char message[256] = {};
  ASSERT_EQ(sdAddUserWithPassword("alice", "secret", message, sizeof message), VEXA_SUCCESS);
  // One blank inside a name is allowed, and an empty password is stored as empty. Such a user
  // cannot log in by password, only with a certificate.
  ASSERT_EQ(sdAddUserWithPassword("bob smith", "", message, sizeof message), VEXA_SUCCESS);
  ASSERT_EQ(sdAddUserWithPassword("carol", "pw", message, sizeof message), VEXA_SUCCESS);
  ASSERT_EQ(sdSetUserPassword("carol", "changed", message, sizeof message), VEXA_SUCCESS);
  // The path is just a label for the source and no file is opened. Length 0 makes the text end at
  // its first NUL, which suits PEM.
  ASSERT_EQ(sdAddCertificateFromText("alice", "/etc/server.pem", made.serverPem.text.c_str(),
                                     nullptr, 0, message, sizeof message),
            VEXA_SUCCESS)
      << message;
  // PKCS#12 is binary and may contain NUL bytes, so its length is passed. The passphrase is needed
  // now but not at a restart, because the record holds the PEM made from it.
  ASSERT_EQ(sdAddCertificateFromText("alice", "", made.pkcs12.text.data(), made.passphrase.c_str(),
                                     made.pkcs12.text.size(), message, sizeof message),
            VEXA_SUCCESS)
      << message;
  ASSERT_EQ(sdAddCertificateFromText("bob smith", "", made.clientCertificate.text.c_str(), nullptr,
                                     0, message, sizeof message),
            VEXA_SUCCESS)
      << message;
  ASSERT_EQ(sdAddNetworkServicePair("eth0;239.1.1.1", "7500", 1, message, sizeof message),
            VEXA_SUCCESS);
  // An absent part and an empty one are the same key. This pair is listed as "/7600", and the next
  // one, with a null service, as "net/".
  ASSERT_EQ(sdAddNetworkServicePair("", "7600", 1, message, sizeof message), VEXA_SUCCESS);
  ASSERT_EQ(sdAddNetworkServicePair("net", nullptr, 1, message, sizeof message), VEXA_SUCCESS);
  ASSERT_EQ(sdSetDefaultNetworkService("eth0;239.1.1.1", "7500", message, sizeof message),
            VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdPublishable, "A.>", 1, message, sizeof message),
            VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdPublishable, "B.*.c", 1, message, sizeof message),
            VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdSubscribable, ">", 1, message, sizeof message), VEXA_SUCCESS);
  const Snapshot before = snapshot();
  ASSERT_EQ(before.users.size(), 3u);
  ASSERT_EQ(before.users.at("alice").certificates.size(), 2u);
  EXPECT_EQ(before.users.at("alice").certificates[1].pem,
            sdtest::certificatePem(made.leafCertificate.text));
  EXPECT_EQ(before.pairs, (std::vector<std::string>{"/7600", "eth0;239.1.1.1/7500", "net/"}));

  // Two rounds, because loading may itself write to the file. The second round shows that a start
  // changes nothing that the following start depends on.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(file.restart(), VEXA_SUCCESS);
    expectSame(before, snapshot());
    EXPECT_EQ(sdAuthenticate("carol", "changed", nullptr), 1);
    EXPECT_EQ(sdAuthenticate("carol", "pw", nullptr), 0);
  }
  file.stop();
  // Defaults, pairs and subjects have one record each, rewritten at every change: three added
  // pairs still make one record. Users and certificates have a record apiece.
  EXPECT_EQ(file.records(kSdUserRecord).size(), 3u);
  EXPECT_EQ(file.records(kSdCertificateRecord).size(), 3u);
  EXPECT_EQ(file.records(kSdDefaultsRecord).size(), 1u);
  EXPECT_EQ(file.records(kSdPairsRecord).size(), 1u);
  EXPECT_EQ(file.records(kSdSubjectsRecord).size(), 1u);
  EXPECT_FALSE(contains(file.bytes(), "changed"));
}

TEST_F(Store, ClearClosesTheStoreFileFirstAndLeavesItsRecords) {
  StoreFile file;
  writeAlice(file);
  ASSERT_EQ(file.start(), VEXA_SUCCESS);
  // Clears the content but keeps the store object until the stop below, so the calls that follow
  // still work and answer as for an empty store.
  sdStoreClear();
  {
    // The daemon lock guards the pointer to the store file, so it is held for the look and
    // released before the store is used again.
    DaemonLock hold;
    EXPECT_EQ(storeFile(), nullptr);
  }
  EXPECT_TRUE(sdUserNames().empty());
  EXPECT_EQ(sdAuthenticate("alice", "secret", nullptr), 0);
  file.stop();
  // Freeing alice in memory happened after the file was closed. With the file still attached,
  // clearing could have deleted her record.
  EXPECT_EQ(file.records(kSdUserRecord).size(), 1u);
}

TEST_F(Store, WithoutAStoreFileTheStoreStartsEmpty) {
  sdtest::prepareProcess();
  // Without a file and lock the record writers return 0 and write nothing. Adding a user therefore
  // succeeds and lasts until the store is destroyed.
  ASSERT_EQ(sdStoreInitWith(nullptr, nullptr, ""), VEXA_SUCCESS);
  EXPECT_TRUE(sdUserNames().empty());
  char message[256] = {};
  EXPECT_EQ(sdAddUserWithPassword("alice", "secret", message, sizeof message), VEXA_SUCCESS);
  EXPECT_EQ(sdAuthenticate("alice", "secret", nullptr), 1);
  sdStoreDestroy();
}

TEST_F(Store, StartRegistersClientLinkUseWithTheKit) {
  StoreFile file;
  options().store = file.path();
  ASSERT_EQ(openStoreFile(false), VEXA_SUCCESS);
  vexaDr* dr = nullptr;
  {
    DaemonLock hold;
    dr = storeFile();
  }
  // The kit comes first, because the start of the store registers its certificate use there. The
  // kit and the store share the file and the daemon lock.
  ASSERT_EQ(vantikInit(dr, daemonLock(), ""), VEXA_SUCCESS);
  ASSERT_EQ(sdStoreInit(), VEXA_SUCCESS);
  std::vector<int32_t> uses;
  vantikForEachUse(
      [](int32_t use, int32_t, void* closure) {
        static_cast<std::vector<int32_t>*>(closure)->push_back(use);
      },
      &uses);
  EXPECT_NE(std::find(uses.begin(), uses.end(), kVantikUseDaemonToClients), uses.end());
  // Clearing detaches the kit from the file and closes it, so this has to come before the kit is
  // destroyed.
  sdStoreClear();
  sdStoreDestroy();
  vantikDestroy();
  closeStoreFile();
}

// The secure daemon loads its store at start: an invalid record is
// reported and deleted, a clear password leaves the file.
TEST_F(Store, SecureDaemonLoadsTheStoreFromItsStoreFile) {
  const std::string pem = sdtest::certificatePem(certificates().serverCertificate.text);
  StoreFile file;
  file.append(kSdUserRecord, [](vexaMsg m) { userRecord(m, "alice", "clear-pw-4410", 0); });
  const uint64_t ghost = file.append(kSdCertificateRecord,
                                     [&](vexaMsg m) { certificateRecord(m, "ghost", 3, 1, pem); });
  // Runs the real daemon on a free port, waits until it listens, stops it and expects exit status
  // 0. It returns the standard error output, where the log lines appear.
  auto runQvsd = [&] {
    test::DaemonProcess daemon(VEXA_QVSD_PATH);
    const uint16_t port = test::freePort();
    daemon.start({"-listen", std::to_string(port), "-foreground", "-no-multicast", "-no-http",
                  "-store", file.path()});
    EXPECT_TRUE(daemon.waitListening(port)) << daemon.standardError();
    EXPECT_EQ(daemon.stop(), 0) << daemon.standardError();
    return daemon.standardError();
  };
  const std::string first = runQvsd();
  EXPECT_TRUE(contains(first, "Warning: Discarding certificate record for unknown user: ghost."))
      << first;
  // Checked between the two runs, while no daemon has the file open.
  EXPECT_FALSE(live(file, ghost));
  EXPECT_FALSE(contains(file.bytes(), "clear-pw-4410"));
  const std::string second = runQvsd();
  EXPECT_FALSE(contains(second, "Discarding certificate record")) << second;
  // Loads the file in the test's own process, to show that the hash the daemon wrote still accepts
  // the password.
  ASSERT_EQ(file.start(), VEXA_SUCCESS);
  EXPECT_EQ(sdAuthenticate("alice", "clear-pw-4410", nullptr), 1);
}

// The kit's records as the open store holds them (daemon lock held).
std::vector<Record> kitPool(vexaDr* dr) {
  std::vector<Record> found;
  // A lambda without captures, so that it converts to the plain function pointer of the scan; the
  // result vector travels through the closure. It returns 0 for records of other kinds too, so
  // that the scan goes on.
  auto collect = [](vexaDr* store, uint64_t id, uint64_t length, uint64_t tag,
                    void* closure) -> int64_t {
    if (tag != static_cast<uint64_t>(kVantikRandomPoolRecord)) return 0;
    Record record{id, static_cast<int32_t>(tag), std::vector<unsigned char>(length)};
    if (_vexaDr_Get(store, id, record.bytes.data(), static_cast<int32_t>(length)) == VEXA_SUCCESS)
      static_cast<std::vector<Record>*>(closure)->push_back(std::move(record));
    return 0;
  };
  EXPECT_EQ(_vexaDr_Scan(dr, collect, &found), VEXA_SUCCESS);
  return found;
}

// The kit's hourly refresh that comes after the clear closed the store
// file writes nothing (the kit is detached from the file first).
TEST_F(Store, KitRefreshAfterClearTouchesNoClosedStore) {
  StoreFile file;
  ASSERT_EQ(file.open(), VEXA_SUCCESS);
  vexaDr* dr = nullptr;
  {
    DaemonLock hold;
    dr = storeFile();
  }
  // The clock stands still before the kit sets its timer, so the refresh cannot come due until the
  // test moves the time on.
  clock::freezeAt(clock::now());
  ASSERT_EQ(vantikInit(dr, daemonLock(), ""), VEXA_SUCCESS);
  ASSERT_EQ(sdStoreInit(), VEXA_SUCCESS);
  std::vector<Record> before;
  {
    DaemonLock hold;
    before = kitPool(dr);
  }
  ASSERT_EQ(before.size(), 1u);
  // A timer on the same queue that expires just after the kit's refresh:
  // once it has run, so has the refresh.
  std::atomic<bool> marked{false};
  vexaEvent marker = 0;
  ASSERT_EQ(vexaEvent_CreateTimer(
                &marker, 2,
                [](vexaEvent, vexaMsg, void* closure) {
                  static_cast<std::atomic<bool>*>(closure)->store(true);
                },
                kVantikRefreshSeconds + 0.5, &marked),
            VEXA_SUCCESS);
  sdStoreClear();
  // Passes both timers in one step: the refresh is due at the refresh interval and the marker half
  // a second later, so an advance of one second beyond it covers the two.
  clock::advance(kVantikRefreshSeconds + 1);
  // Measured with the real steady clock, as the test clock is frozen. The limit of 30 seconds
  // turns a marker that does not fire into a failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!marked.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(marked.load());
  vexaEvent_DestroyEx(marker, nullptr);
  sdStoreDestroy();
  vantikDestroy();
  clock::release();
  file.stop();
  std::vector<Record> after = file.records(kVantikRandomPoolRecord);
  ASSERT_EQ(after.size(), 1u);
  // The same bytes as before the clear: a refresh that still reached the file would have replaced
  // the pool record.
  EXPECT_EQ(after[0].bytes, before[0].bytes);
}

// ---- The certificate view --------------------------------------------------

TEST_F(Store, CertificateViewNamesKeyTypesAndDates) {
  const test::TestCertificates& made = certificates();
  test::TempDirectory directory;
  struct Kind {
    std::string key;  // openssl's -newkey, or -key of a prepared key
    std::string expected;
  };
  auto prepared = [](const test::CertificateFile& key) { return "-key '" + key.path + "'"; };
  // The view adds the size for some RSA and DSA keys only; RSA of 3072 and DSA of 2048 bits give
  // the bare name. An elliptic curve key gives an empty text, not an error.
  const Kind kinds[] = {
      {"-newkey rsa:512", "RSA-512"},     {"-newkey rsa:768", "RSA-768"},
      {"-newkey rsa:1024", "RSA-1024"},   {"-newkey rsa:2048", "RSA-2048"},
      {prepared(made.rsa3072Key), "RSA"}, {prepared(made.dsa1024Key), "DSA-1024"},
      {prepared(made.dsa2048Key), "DSA"}, {"-newkey ec -pkeyopt ec_paramgen_curve:prime256v1", ""},
  };
  StoreFile file;
  ASSERT_EQ(file.start(), VEXA_SUCCESS);
  char message[256] = {};
  ASSERT_EQ(sdAddUserWithPassword("alice", "", message, sizeof message), VEXA_SUCCESS);
  int made_count = 0;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.key);
    // The counter rises here, after its old value went into the path. The first file is therefore
    // view0.pem, with the name view1 and position 1.
    const std::string out = directory.path("view" + std::to_string(made_count++));
    ASSERT_EQ(
        run("openssl req -x509 " + kind.key + " -nodes -keyout '" + out + ".key' -out '" + out +
            ".pem' -subj /CN=view" + std::to_string(made_count) + " -days 2 -set_serial 4660"),
        0);
    const std::string pem = test::readFile(out + ".pem");
    ASSERT_EQ(sdAddCertificateFromText("alice", (out + ".pem").c_str(), pem.c_str(), nullptr, 0,
                                       message, sizeof message),
              VEXA_SUCCESS)
        << message;
    // A new certificate goes to the end of the list, so the last id is the one just added.
    const uint64_t id = certificateIds("alice").back();
    sdCertificateInfo info;
    ASSERT_EQ(sdGetCertificateInfo(&info, id, message, sizeof message), VEXA_SUCCESS);
    EXPECT_EQ(info.keyType, kind.expected);
    EXPECT_EQ(info.id, id);
    EXPECT_EQ(info.position, static_cast<uint32_t>(made_count));
    EXPECT_EQ(info.source, out + ".pem");
    EXPECT_EQ(info.version, 3);
    EXPECT_EQ(info.serial, 4660);
    // The serial number 4660 is 0x1234, two bytes 12 and 34. The integer and the hexadecimal text
    // must describe the same number.
    EXPECT_EQ(info.serialHex, "1234");
    EXPECT_TRUE(contains(info.subject, "CN=view" + std::to_string(made_count))) << info.subject;
    // The certificates are self-signed, so issuer and subject are the same name.
    EXPECT_EQ(info.issuer, info.subject);
    EXPECT_NE(info.notBefore, "?");
    EXPECT_NE(info.notAfter, "?");
    EXPECT_TRUE(contains(info.notAfter, "GMT")) << info.notAfter;
  }
  sdCertificateInfo info;
  // The eight certificates above have low ids counted up from 1, so 999 is unknown and the call
  // gives the sentence for the user.
  EXPECT_EQ(sdGetCertificateInfo(&info, 999, message, sizeof message), VEXA_INVALID_ARGUMENT);
  EXPECT_STREQ(message, "This request contained an invalid certificate id.");
}

}  // namespace
}  // namespace vexa::qvd
