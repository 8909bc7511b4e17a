// The store's administration operations against real store files: every
// failure answers with its sentence and status, a change whose record
// cannot be written (the file layer made to refuse writes) is undone in
// memory and absent after a restart, the configuration-log lines, the
// certificate order with its wrap, files that are not regular or too
// large, the pair key helpers, a store that comes back the same after a
// restart, and the checks on eight threads while the operations run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>

#include "dr_file.h"
#include "dr_test_support.h"
#include "sd_test_support.h"
#include "support/failing_allocation.h"

namespace vexa::qvd {
namespace {

using sdtest::certificates;
using sdtest::expectSame;
using sdtest::Message;
using sdtest::PeerCertificate;
using sdtest::Record;
using sdtest::snapshot;
using sdtest::Snapshot;
using sdtest::sorted;
using sdtest::StoreFile;
using test::SwitchedFiles;

// This is the one sentence for a file that cannot be used. The text form gives it too when a
// source path comes with unreadable text, and the file form gives it for every kind of bad file
// tried below. Adjacent literals join into one string, so the blank at the end of the first piece
// is part of the sentence.
constexpr char kNotOpened[] =
    "The certificate file you specified could not be opened: File not found, not accessible or "
    "invalid certificate.";

// Each test gets a store of its own, started on a store file through a file layer that can be told
// to refuse writes. The operations under test write their sentence into message_, which said()
// reads back, so one buffer serves a whole test and holds whatever was written last.
class Admin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The switched layer goes in before the store starts, so that the store file is opened through
    // it and a later refusal reaches the store's own writes.
    setStoreFileSystem(&files_);
    ASSERT_EQ(file_.start(), VEXA_SUCCESS);
  }
  void TearDown() override {
    // The store stops while its file layer is still in place. Only then is the layer taken away,
    // because files_ dies with the fixture and the store must not keep a pointer to it.
    file_.stop();
    setStoreFileSystem(nullptr);
  }

  // The store file refuses writes for the life of the object. A store file
  // whose write failed refuses every later change until it is opened
  // again: the tests restart the store after a refusal.
  struct Refusing {
    explicit Refusing(SwitchedFiles& files) : files_(files) { files_.failing = true; }
    // The switch is set to off, not back to an earlier value. Two of these objects alive at once
    // would therefore stop refusing as soon as the first of them ended.
    ~Refusing() { files_.failing = false; }
    SwitchedFiles& files_;
  };
  // The object is built directly in the caller's variable, so its destructor runs once, at the end
  // of the caller's scope. The result has to be kept in a named variable: a discarded one would
  // end the refusal within the same statement.
  Refusing refusing() { return Refusing(files_); }

  std::string said() const { return message_; }
  // Cutting the text at its first byte is enough, since said() reads up to the terminator. Tests
  // call this before an operation whose sentence they check, otherwise a sentence left by an
  // earlier call could satisfy the comparison.
  void clear() { message_[0] = '\0'; }

  // Lines of the log that hold the text.
  static int lines(const test::LogCapture& log, const std::string& text) {
    // Counts lines, not occurrences: a line that holds the text twice adds one. The text may be
    // any part of a line, so a short one such as "Added certificate" matches the lines of both the
    // text form and the file form.
    int found = 0;
    for (const std::string& line : log.texts())
      if (line.find(text) != std::string::npos) ++found;
    return found;
  }

  // Gives the user's certificate ids in list order. An unknown user gives an empty result just as
  // a user without certificates does, and the failed lookup writes its sentence into message_. A
  // test that still needs the sentence of an earlier call must read it before calling this.
  std::vector<uint64_t> ids(const char* user) {
    std::vector<sdUserView::Certificate> list;
    std::vector<uint64_t> found;
    if (sdGetUserCertificates(&list, user, message_, sizeof message_) == VEXA_SUCCESS)
      for (size_t i = 0; i < list.size(); ++i) {
        // Positions have to run from 1 without a gap: three certificates must carry 1, 2 and 3. As
        // the check sits here, every test that reads the ids also checks the numbering after its
        // additions, moves, removals and restarts.
        EXPECT_EQ(list[i].position, i + 1);
        found.push_back(list[i].id);
      }
    return found;
  }

  // Adds a PEM text, which needs no passphrase and no length: nullptr and 0 stand for them. An
  // empty source marks text input, and the buffer is cleared first so that said() afterwards
  // belongs to this call.
  vexaStatus addText(const char* user, const std::string& text, const char* source = "") {
    clear();
    return sdAddCertificateFromText(user, source, text.c_str(), nullptr, 0, message_,
                                    sizeof message_);
  }

  // Declared before file_, so it is destroyed after it: members go in reverse order.
  SwitchedFiles files_;
  StoreFile file_;
  char message_[512] = {};
};

// Only the status of the lookup counts here; the view is filled because the call asks for one.
bool hasUser(const char* name) {
  sdUserView view;
  return sdFindUser(name, &view) == VEXA_SUCCESS;
}

// ---- Users -----------------------------------------------------------------

TEST_F(Admin, UserOperationsAnswerWithTheirSentencesAndStatuses) {
  test::LogCapture log;
  // The cast gives the braced list one element type, as a bare nullptr beside string literals
  // would not deduce. Refused are a null name, an empty one, a leading blank and two blanks in a
  // row. A single blank inside a name is accepted: a later test adds "bob smith".
  for (const char* bad : {static_cast<const char*>(nullptr), "", " lead", "two  blanks"}) {
    clear();
    EXPECT_EQ(sdAddUserWithPassword(bad, "pw", message_, sizeof message_), VEXA_INVALID_ARGUMENT);
    EXPECT_EQ(said(), "This user could not be created. Check the username you specified.");
  }
  ASSERT_EQ(sdAddUser("alice", message_, sizeof message_), VEXA_SUCCESS);
  EXPECT_EQ(lines(log, "Authorized user [alice]."), 1);
  clear();
  // The name alone decides: alice was added without a password, and adding her again with one is
  // refused instead of setting it.
  EXPECT_EQ(sdAddUserWithPassword("alice", "pw", message_, sizeof message_), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(said(), "Entity already exists!");
  {
    // The failing allocations end with this block, and the sentence is compared after it. said()
    // builds a std::string too long for its inner room, so it needs an allocation of its own.
    test::FailAllocation failing;
    clear();
    EXPECT_EQ(sdAddUserWithPassword("memory", "pw", message_, sizeof message_),
              VEXA_MEMORY_ALLOCATION_FAILED);
  }
  EXPECT_EQ(said(), "This user could not be created: Out-of-memory condition.");
  EXPECT_FALSE(hasUser("memory"));

  ASSERT_EQ(sdSetUserPassword("alice", "secret", message_, sizeof message_), VEXA_SUCCESS);
  EXPECT_EQ(lines(log, "Set password for authorized user [alice]."), 1);
  EXPECT_EQ(sdAuthenticate("alice", "secret", nullptr), 1);
  clear();
  EXPECT_EQ(sdSetUserPassword("nobody", "pw", message_, sizeof message_), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(said(), "This user does not exist.");
  {
    test::FailAllocation failing;
    clear();
    EXPECT_EQ(sdSetUserPassword("alice", "other", message_, sizeof message_),
              VEXA_MEMORY_ALLOCATION_FAILED);
  }
  EXPECT_EQ(said(), "This user's password could not be set: Out-of-memory condition.");
  // The old password still works, so a change that ran out of memory has not replaced or cleared
  // it.
  EXPECT_EQ(sdAuthenticate("alice", "secret", nullptr), 1);

  clear();
  EXPECT_EQ(sdRemoveUser("nobody", message_, sizeof message_), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(said(), "This user does not exist.");
  EXPECT_EQ(lines(log, "Unauthorized user"), 0);
}

// A new user and a new password stay in memory when the record cannot be
// written; a removal whose delete fails changes nothing.
TEST_F(Admin, UserRecordsThatCannotBeWritten) {
  ASSERT_EQ(sdAddUserWithPassword("alice", "secret", message_, sizeof message_), VEXA_SUCCESS);
  test::LogCapture log;
  {
    Refusing refused = refusing();
    clear();
    EXPECT_EQ(sdAddUserWithPassword("bob", "pw", message_, sizeof message_), VEXA_IO_FAILED);
    EXPECT_EQ(said(), "This user could not be added to the store file.");
    EXPECT_TRUE(hasUser("bob"));
    clear();
    EXPECT_EQ(sdSetUserPassword("alice", "changed", message_, sizeof message_), VEXA_IO_FAILED);
    EXPECT_EQ(said(), "This user could not be updated in the store file.");
    EXPECT_EQ(sdAuthenticate("alice", "changed", nullptr), 1);
    clear();
    EXPECT_EQ(sdRemoveUser("alice", message_, sizeof message_), VEXA_IO_FAILED);
    EXPECT_EQ(said(), "A user could not be removed from the store file.");
    EXPECT_TRUE(hasUser("alice"));
  }
  // No success line was logged for the three refused changes, not even for the two that did take
  // hold in memory. The log therefore tells what reached the store file.
  EXPECT_EQ(lines(log, "Authorized user [bob]."), 0);
  EXPECT_EQ(lines(log, "Set password for authorized user"), 0);
  EXPECT_EQ(lines(log, "Unauthorized user"), 0);
  // The sentence goes on with a cause that is not compared, so only its fixed part is matched. The
  // count is a lower bound, not an exact number.
  EXPECT_GE(lines(log, "Error: Could not record user into store file: "), 2);
  // From here on the file decides. The new user and the new password lived only in memory, so bob
  // is gone and alice is back to the password that was recorded before the refusal.
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  EXPECT_FALSE(hasUser("bob"));
  EXPECT_EQ(sdAuthenticate("alice", "secret", nullptr), 1);
  EXPECT_EQ(sdAuthenticate("alice", "changed", nullptr), 0);
}

// Follows the certificates of a removed user through memory, the store file and the next start.
// Alice gets two and bob one. After her removal her client certificate authenticates nobody and is
// free to be assigned again, which the duplicate check would otherwise refuse whoever asked.
TEST_F(Admin, RemovingAUserRemovesItsCertificateRecords) {
  const test::TestCertificates& made = certificates();
  ASSERT_EQ(sdAddUser("alice", message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(sdAddUser("bob", message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(addText("alice", made.clientCertificate.text), VEXA_SUCCESS) << said();
  ASSERT_EQ(addText("alice", made.serverCertificate.text), VEXA_SUCCESS) << said();
  ASSERT_EQ(addText("bob", made.leafCertificate.text), VEXA_SUCCESS) << said();
  PeerCertificate client(made.clientCertificate.text);
  {
    test::LogCapture log;
    ASSERT_EQ(sdRemoveUser("alice", message_, sizeof message_), VEXA_SUCCESS);
    EXPECT_EQ(lines(log, "Unauthorized user [alice]."), 1);
  }
  EXPECT_FALSE(hasUser("alice"));
  EXPECT_EQ(sdAuthenticate(nullptr, nullptr, client.get()), 0);
  // Its certificate may be given to another user now.
  ASSERT_EQ(addText("bob", made.clientCertificate.text), VEXA_SUCCESS) << said();
  // An addition goes to the end of the list, so the last id is the client certificate just given
  // to bob. Taking it away leaves him with the leaf certificate alone, which is why one user
  // record and one certificate record are expected below.
  ASSERT_EQ(sdRemoveCertificate(ids("bob").back(), message_, sizeof message_), VEXA_SUCCESS);
  // The store is stopped before its records are read straight from the file, as in the other tests
  // that look at or append records.
  file_.stop();
  EXPECT_EQ(file_.records(kSdUserRecord).size(), 1u);
  EXPECT_EQ(file_.records(kSdCertificateRecord).size(), 1u);
  test::LogCapture log;
  ASSERT_EQ(file_.start(), VEXA_SUCCESS);
  // A certificate record left behind by alice would have no user at this start. The store must
  // find nothing to discard.
  EXPECT_EQ(lines(log, "Discarding certificate record"), 0);
  EXPECT_EQ(ids("bob").size(), 1u);
}

// ---- Certificates ----------------------------------------------------------

TEST_F(Admin, CertificateFromTextAnswersWithItsSentencesAndStatuses) {
  const test::TestCertificates& made = certificates();
  ASSERT_EQ(sdAddUser("alice", message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(sdAddUser("bob", message_, sizeof message_), VEXA_SUCCESS);
  // The table below borrows its pointers from this string, so it has to outlive the loop over the
  // cases.
  const std::string pem = made.clientCertificate.text;
  // One row for each refusal. A null user, source or text is malformed. Text that is no
  // certificate gets the file sentence if a source path is given and the text sentence if the
  // source is empty. An unknown user is tried with a good certificate, so that nothing but the
  // name can be the cause.
  struct Case {
    const char* user;
    const char* source;
    const char* text;
    vexaStatus status;
    std::string sentence;
  } cases[] = {
      {nullptr, "", pem.c_str(), VEXA_INVALID_ARGUMENT,
       "This request to add a certificate from text was malformed."},
      {"alice", nullptr, pem.c_str(), VEXA_INVALID_ARGUMENT,
       "This request to add a certificate from text was malformed."},
      {"alice", "", nullptr, VEXA_INVALID_ARGUMENT,
       "This request to add a certificate from text was malformed."},
      {"alice", "/some/file.pem", "no certificate", VEXA_INVALID_ARGUMENT, kNotOpened},
      {"alice", "", "no certificate", VEXA_INVALID_ARGUMENT,
       "The text you specified does not represent a valid certificate in PEM format. Check "
       "your text input."},
      {"nobody", "", pem.c_str(), VEXA_INVALID_ARGUMENT,
       "The username associated with this request is invalid."},
  };
  for (const Case& c : cases) {
    clear();
    EXPECT_EQ(
        sdAddCertificateFromText(c.user, c.source, c.text, nullptr, 0, message_, sizeof message_),
        c.status);
    EXPECT_EQ(said(), c.sentence);
  }
  test::LogCapture log;
  ASSERT_EQ(addText("alice", pem), VEXA_SUCCESS) << said();
  EXPECT_EQ(lines(log, "Added certificate from text input for authorized user [alice]."), 1);
  // The same certificate again, for another user and for the same one.
  for (const char* user : {"bob", "alice"}) {
    // The check goes by the certificate, not by who holds it. Alice gets the same status and the
    // same words about another user when she repeats her own.
    EXPECT_EQ(addText(user, pem), VEXA_ALREADY_EXISTS) << user;
    EXPECT_EQ(said(),
              "This certificate is already assigned to another user. Provide another certificate.");
  }
  EXPECT_EQ(ids("alice").size(), 1u);
  EXPECT_TRUE(ids("bob").empty());
  // The one addition that succeeded logged this line; the two repeated ones added none.
  EXPECT_EQ(lines(log, "Added certificate"), 1);
}

// Every allocation of the addition failing in turn: a sentence of the
// memory rows, nothing in memory or in the file, until it succeeds.
TEST_F(Admin, MemoryFailuresWhileAddingACertificateLeaveNoTrace) {
  const test::TestCertificates& made = certificates();
  ASSERT_EQ(sdAddUser("alice", message_, sizeof message_), VEXA_SUCCESS);
  const std::set<std::string> sentences = {
      "This certificate could not be added: Out-of-memory condition.",
      "This request failed due to an out-of-memory condition.",
      "This new certificate could not be stored.",
  };
  bool succeeded = false;
  // The skip count chooses which allocation fails: 0 fails the first, 1 the second, and so on. The
  // limit only keeps the loop finite if the addition never gets through, and the assertion after
  // the loop then reports it.
  for (int skip = 0; skip < 10000 && !succeeded; ++skip) {
    SCOPED_TRACE(skip);
    vexaStatus status;
    {
      test::FailAllocation failing(skip);
      status = addText("alice", made.clientCertificate.text);
      // The failure was never reached, so the addition needs no more than skip allocations and ran
      // undisturbed. It has to succeed.
      if (!failing.failed()) {
        ASSERT_EQ(status, VEXA_SUCCESS) << said();
        succeeded = true;
        break;
      }
    }
    // An allocation failed and yet the certificate was added. The loop must end here, because one
    // more round would be answered with VEXA_ALREADY_EXISTS, which is not an expected outcome.
    if (status == VEXA_SUCCESS) {
      succeeded = true;
      break;
    }
    // The sentence is checked before ids() is called below, since that call uses the same buffer.
    EXPECT_TRUE(sentences.contains(said())) << said();
    EXPECT_TRUE(status == VEXA_MEMORY_ALLOCATION_FAILED || status == VEXA_IO_FAILED) << status;
    EXPECT_TRUE(ids("alice").empty());
  }
  ASSERT_TRUE(succeeded);
  EXPECT_EQ(ids("alice").size(), 1u);
  file_.stop();
  // Exactly one record is in the file after all the rounds, so the failed ones wrote nothing that
  // stayed.
  EXPECT_EQ(file_.records(kSdCertificateRecord).size(), 1u);
}

TEST_F(Admin, CertificateRecordThatCannotBeWrittenIsTakenBackOut) {
  const test::TestCertificates& made = certificates();
  ASSERT_EQ(sdAddUser("alice", message_, sizeof message_), VEXA_SUCCESS);
  PeerCertificate client(made.clientCertificate.text);
  {
    Refusing refused = refusing();
    EXPECT_EQ(addText("alice", made.clientCertificate.text), VEXA_IO_FAILED);
    EXPECT_EQ(said(), "This new certificate could not be stored.");
  }
  // Two ways to the certificate are checked: the user's list, and authentication with the
  // certificate alone. Taking it out of the one but not the other would leave a certificate that
  // still lets its holder in, or one that cannot be added again.
  EXPECT_TRUE(ids("alice").empty());
  EXPECT_EQ(sdAuthenticate(nullptr, nullptr, client.get()), 0);
  // The refused write keeps the store file closed to changes, so it is opened again before the
  // second attempt. The restart after that attempt shows that the certificate came from the file
  // and not only from memory.
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  EXPECT_TRUE(ids("alice").empty());
  ASSERT_EQ(addText("alice", made.clientCertificate.text), VEXA_SUCCESS) << said();
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  EXPECT_EQ(ids("alice").size(), 1u);
}

// A certificate id counter that cannot go on gives no certificate.
TEST_F(Admin, CertificateWithoutAFreeIdIsRefused) {
  const test::TestCertificates& made = certificates();
  file_.stop();
  file_.append(kSdUserRecord, [](vexaMsg m) { sdtest::userRecord(m, "alice", "", 0); });
  // The record is put into the file directly, because no run of additions would reach such an id.
  // The counter starts above the highest stored id, so the next one would be UINT64_MAX, and the
  // addition refuses to hand it out. The stored certificate differs from the one added below, so
  // the duplicate check cannot be the reason for the refusal.
  file_.append(kSdCertificateRecord, [&](vexaMsg m) {
    sdtest::certificateRecord(m, "alice", UINT64_MAX - 1, 0, made.serverCertificate.text);
  });
  ASSERT_EQ(file_.start(), VEXA_SUCCESS);
  EXPECT_EQ(addText("alice", made.clientCertificate.text), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(said(), "Unknown error (a).");
  EXPECT_EQ(ids("alice").size(), 1u);
}

TEST_F(Admin, CertificateFromFileReadsOnlyRegularFilesUpToOneMebibyte) {
  const test::TestCertificates& made = certificates();
  ASSERT_EQ(sdAddUser("alice", message_, sizeof message_), VEXA_SUCCESS);
  test::TempDirectory directory;
  const std::string fifo = directory.path("fifo");
  // A plain open of a FIFO for reading waits until a writer comes, and none ever does here.
  // Reading it as a file would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = directory.path("large.pem");
  {
    std::ofstream out(large, std::ios::binary);
    // The file begins with a valid certificate followed by 1048576 newlines, so it is larger than
    // one mebibyte by the length of the certificate. Its content would be acceptable; only the
    // size can refuse it. The block closes the stream, so the bytes are on disk before the store
    // looks.
    out << made.clientCertificate.text << std::string((1u << 20), '\n');
  }
  const std::string empty = directory.path("empty.pem");
  std::ofstream{empty}.close();
  const std::string other = directory.path("other.pem");
  std::ofstream{other} << "not a certificate\n";
  const std::string missing = directory.path("missing.pem");
  // Nothing here may be read to its end without a limit: /dev/zero never ends. Special files, the
  // oversized one, the empty one, the one without a certificate and the missing one all get the
  // same sentence and status, so the caller cannot tell them apart.
  for (const std::string& path :
       {fifo, std::string("/dev/zero"), large, empty, other, missing, directory.path("")}) {
    SCOPED_TRACE(path);
    clear();
    EXPECT_EQ(sdAddCertificateFromFile("alice", path.c_str(), nullptr, message_, sizeof message_),
              VEXA_INVALID_ARGUMENT);
    EXPECT_EQ(said(), kNotOpened);
  }
  // The first pair is spelled out to give the list its element type. These calls are judged before
  // any file is opened: a null user with a path gets the malformed sentence, and so does an empty
  // path, not the sentence about a file that could not be opened.
  for (const auto& [user, path] : {std::pair<const char*, const char*>{nullptr, "/x.pem"},
                                   {"alice", nullptr},
                                   {"alice", ""}}) {
    clear();
    EXPECT_EQ(sdAddCertificateFromFile(user, path, nullptr, message_, sizeof message_),
              VEXA_INVALID_ARGUMENT);
    EXPECT_EQ(said(), "This request to add a certificate from file was malformed.");
  }
  {
    // Running out of memory is told apart from an unusable file by its own status and its own
    // sentence, although the file itself is good.
    test::FailAllocation failing;
    clear();
    EXPECT_EQ(sdAddCertificateFromFile("alice", made.clientCertificate.path.c_str(), nullptr,
                                       message_, sizeof message_),
              VEXA_MEMORY_ALLOCATION_FAILED);
  }
  EXPECT_EQ(said(),
            "The certificate file you specified could not be read: Out-of-memory condition.");
  EXPECT_TRUE(ids("alice").empty());

  test::LogCapture log;
  ASSERT_EQ(sdAddCertificateFromFile("alice", made.clientCertificate.path.c_str(), nullptr,
                                     message_, sizeof message_),
            VEXA_SUCCESS)
      << said();
  // One copy of the lines is kept so that both searches give iterators into the same vector. Only
  // such iterators can be compared for order.
  const std::vector<std::string> texts = log.texts();
  const auto text = std::find_if(texts.begin(), texts.end(), [](const std::string& line) {
    return line.find("Added certificate from text input for authorized user [alice].") !=
           std::string::npos;
  });
  const std::string fileLine = "Added certificate from file [" + made.clientCertificate.path +
                               "] for authorized user [alice].";
  const auto fromFile = std::find_if(texts.begin(), texts.end(), [&](const std::string& line) {
    return line.find(fileLine) != std::string::npos;
  });
  // Both lines must have been found before their order means anything, as an end iterator also
  // compares. The text line comes first: an addition from a file logs the line of the text form
  // and then its own.
  ASSERT_NE(text, texts.end());
  ASSERT_NE(fromFile, texts.end());
  EXPECT_LT(text, fromFile);
  sdUserView view;
  ASSERT_EQ(sdFindUser("alice", &view), VEXA_SUCCESS);
  ASSERT_EQ(view.certificates.size(), 1u);
  // The view keeps the path as the certificate's source, where an addition through the text form
  // alone passes an empty one.
  EXPECT_EQ(view.certificates[0].source, made.clientCertificate.path);
  // The same file again, for the same user.
  EXPECT_EQ(sdAddCertificateFromFile("alice", made.clientCertificate.path.c_str(), nullptr,
                                     message_, sizeof message_),
            VEXA_ALREADY_EXISTS);
  EXPECT_EQ(said(),
            "This certificate is already assigned to another user. Provide another certificate.");
}

TEST_F(Admin, RemovingACertificateRenumbersTheRest) {
  const test::TestCertificates& made = certificates();
  ASSERT_EQ(sdAddUser("alice", message_, sizeof message_), VEXA_SUCCESS);
  for (const std::string* pem :
       {&made.clientCertificate.text, &made.serverCertificate.text, &made.leafCertificate.text})
    ASSERT_EQ(addText("alice", *pem), VEXA_SUCCESS) << said();
  const std::vector<uint64_t> all = ids("alice");
  clear();
  // Ten above the last id given, so no certificate has it.
  EXPECT_EQ(sdRemoveCertificate(all.back() + 10, message_, sizeof message_), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(said(), "A user certificate could not be located.");
  {
    Refusing refused = refusing();
    EXPECT_EQ(sdRemoveCertificate(all[0], message_, sizeof message_), VEXA_IO_FAILED);
  }
  // The refused removal left the list alone in memory, and the restart below shows the same for
  // the file. The restart is also needed before the next removal can be recorded.
  EXPECT_EQ(ids("alice"), all);
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  EXPECT_EQ(ids("alice"), all);
  test::LogCapture log;
  ASSERT_EQ(sdRemoveCertificate(all[0], message_, sizeof message_), VEXA_SUCCESS);
  EXPECT_EQ(lines(log, "Removed certificate [" + std::to_string(all[0]) + "]."), 1);
  // The first of three is gone, and the two others keep their ids and their order. Their positions
  // become 1 and 2, which ids() checks on the way.
  EXPECT_EQ(ids("alice"), (std::vector<uint64_t>{all[1], all[2]}));
  const Snapshot before = snapshot();
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  expectSame(before, snapshot());
  clear();
  EXPECT_EQ(sdRemoveCertificate(all[0], message_, sizeof message_), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(said(), "A user certificate could not be located.");
}

TEST_F(Admin, MovingTheFirstOfThreeUpWrapsToTheEnd) {
  const test::TestCertificates& made = certificates();
  ASSERT_EQ(sdAddUser("alice", message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(sdAddUser("bob", message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(addText("bob", made.selfClientPem.text), VEXA_SUCCESS) << said();
  const uint64_t only = ids("bob")[0];
  // A list of one has nothing to change places with. The move still succeeds and leaves it as it
  // is.
  EXPECT_EQ(sdMoveCertificateUp(only, message_, sizeof message_), VEXA_SUCCESS);
  EXPECT_EQ(ids("bob"), std::vector<uint64_t>{only});
  for (const std::string* pem :
       {&made.clientCertificate.text, &made.serverCertificate.text, &made.leafCertificate.text})
    ASSERT_EQ(addText("alice", *pem), VEXA_SUCCESS) << said();
  const std::vector<uint64_t> start = ids("alice");
  const uint64_t a = start[0], b = start[1], c = start[2];
  clear();
  EXPECT_EQ(sdMoveCertificateUp(c + 100, message_, sizeof message_), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(said(), "This request contained an invalid certificate id.");

  // Moving the first up exchanges it with the last and does not shift the others: a, b, c becomes
  // c, b, a, where a rotation would give b, c, a.
  ASSERT_EQ(sdMoveCertificateUp(a, message_, sizeof message_), VEXA_SUCCESS) << said();
  EXPECT_EQ(ids("alice"), (std::vector<uint64_t>{c, b, a}));
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  EXPECT_EQ(ids("alice"), (std::vector<uint64_t>{c, b, a}));
  // Away from the top, a move exchanges the certificate with the one before it. Here a goes from
  // position 3 to 2, so c, b, a becomes c, a, b.
  ASSERT_EQ(sdMoveCertificateUp(a, message_, sizeof message_), VEXA_SUCCESS);
  EXPECT_EQ(ids("alice"), (std::vector<uint64_t>{c, a, b}));
  // A certificate added after the moves goes to the end, also after a
  // restart.
  ASSERT_EQ(addText("alice", made.expiredCertificate.text), VEXA_SUCCESS) << said();
  const uint64_t d = ids("alice").back();
  // With d added the list is c, a, b, d. Moving a from position 2 gives a, c, b, d, and d keeps
  // the last place.
  ASSERT_EQ(sdMoveCertificateUp(a, message_, sizeof message_), VEXA_SUCCESS);
  EXPECT_EQ(ids("alice"), (std::vector<uint64_t>{a, c, b, d}));
  const Snapshot before = snapshot();
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  expectSame(before, snapshot());

  {
    Refusing refused = refusing();
    clear();
    EXPECT_EQ(sdMoveCertificateUp(c, message_, sizeof message_), VEXA_IO_FAILED);
    EXPECT_EQ(said(), "The result of this request was not reflected in the store file.");
  }
  // All writes were refused, so the order a, c, b, d stays in memory and, as the second comparison
  // shows, in the file as well. The next test covers a move refused halfway.
  expectSame(before, snapshot());
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  expectSame(before, snapshot());
}

// One write of a move refused in turn, from its first: the move answers
// 74 and memory keeps the order as before, until the move gets through
// whole. The store file then refuses the writing back as well, so it may
// hold the move in part: a restart reads every certificate from it, in
// positions 1 to n.
TEST_F(Admin, MoveWithAnyOneWriteRefusedLeavesTheOrderAsBefore) {
  const test::TestCertificates& made = certificates();
  bool moved = false;
  // The number says which write of the move is refused, counting from 1; 0 refuses none. The loop
  // ends at the first number beyond the writes a move makes, and the limit is there only to keep
  // it finite.
  for (int write = 1; write < 200 && !moved; ++write) {
    SCOPED_TRACE(write);
    // Each round begins with a new store file, since the round before may have left a move half
    // written. Every refusal thus meets the same three certificates in the same order.
    file_.stop();
    std::remove(file_.path().c_str());
    ASSERT_EQ(file_.start(), VEXA_SUCCESS);
    ASSERT_EQ(sdAddUser("alice", message_, sizeof message_), VEXA_SUCCESS);
    for (const std::string* pem :
         {&made.clientCertificate.text, &made.serverCertificate.text, &made.leafCertificate.text})
      ASSERT_EQ(addText("alice", *pem), VEXA_SUCCESS) << said();
    const std::vector<uint64_t> order = ids("alice");
    files_.refuseOnly(write);
    const vexaStatus status = sdMoveCertificateUp(order[0], message_, sizeof message_);
    // Kept before the refusal is switched off, as it decides which outcome is right: a whole move
    // or an unchanged order.
    const bool refused = files_.refusedOne();
    files_.refuseOnly(0);
    if (!refused) {
      ASSERT_EQ(status, VEXA_SUCCESS);
      EXPECT_EQ(ids("alice"), (std::vector<uint64_t>{order[2], order[1], order[0]}));
      moved = true;
      break;
    }
    ASSERT_EQ(status, VEXA_IO_FAILED);
    EXPECT_EQ(said(), "The result of this request was not reflected in the store file.");
    EXPECT_EQ(ids("alice"), order);
    ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
    std::vector<uint64_t> read = ids("alice");
    // The file may hold either order or something between, so only the set of ids is compared. The
    // order from before needs no sorting: ids in a new store rise with each addition. That the
    // positions are 1 to 3 is checked inside ids().
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, order);
  }
  EXPECT_TRUE(moved);
}

// The list call and the information call each have a sentence for something they cannot find. The
// store holds no certificates here, so any id at all would do for the second.
TEST_F(Admin, CertificateListsAndViewsOfUnknownNames) {
  std::vector<sdUserView::Certificate> list;
  clear();
  EXPECT_EQ(sdGetUserCertificates(&list, "nobody", message_, sizeof message_),
            VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(said(), "This user does not exist.");
  sdCertificateInfo info;
  clear();
  EXPECT_EQ(sdGetCertificateInfo(&info, 12345, message_, sizeof message_), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(said(), "This request contained an invalid certificate id.");
}

// ---- Pairs and the default pair -------------------------------------------

TEST_F(Admin, PairKeysSplitAndFormat) {
  const std::string key = sdMakeNetworkServiceKey("eth0;239.1.1.1", "7500");
  // A key is the network, a zero byte, the service and a zero byte: 14 + 1 + 4 + 1 = 20 bytes. The
  // length is given because a string built from the literal alone would stop at the first zero
  // byte. The literal is split after the first \0 since the digits behind it would otherwise be
  // read as part of an octal escape, \075.
  EXPECT_EQ(key, std::string("eth0;239.1.1.1\0"
                             "7500\0",
                             20));
  std::string network, service;
  ASSERT_TRUE(sdSplitNetworkServiceKey(key.data(), key.size(), &network, &service));
  EXPECT_EQ(network, "eth0;239.1.1.1");
  EXPECT_EQ(service, "7500");
  EXPECT_EQ(sdFormatNetworkServiceKey(key.data(), key.size()), "eth0;239.1.1.1/7500");
  // Null parts count as empty ones, so the key is just the two terminators and is written as a
  // lone slash.
  const std::string empty = sdMakeNetworkServiceKey(nullptr, nullptr);
  EXPECT_EQ(empty, std::string("\0\0", 2));
  EXPECT_EQ(sdFormatNetworkServiceKey(empty.data(), empty.size()), "/");
  // A key must hold exactly two terminated parts. Refused are no bytes at all, a part without its
  // terminator, one part alone, a second part left open, and three parts. The formatter answers
  // such a key with an empty string, which no valid key gives, as that always has a slash.
  for (const std::string& bad : {std::string(), std::string("a"), std::string("a\0", 2),
                                 std::string("a\0b", 3), std::string("a\0b\0c\0", 6)}) {
    EXPECT_FALSE(sdSplitNetworkServiceKey(bad.data(), bad.size(), &network, &service));
    EXPECT_EQ(sdFormatNetworkServiceKey(bad.data(), bad.size()), "");
  }
}

TEST_F(Admin, PairOperationsAnswerWithTheirSentencesAndStatuses) {
  test::LogCapture log;
  ASSERT_EQ(sdAddNetworkServicePair("net", "7500", 1, message_, sizeof message_), VEXA_SUCCESS);
  EXPECT_EQ(lines(log, "Authorized network service pair [net:7500]."), 1);
  // Long enough that a string cannot keep it in its inner room. Handling it needs an allocation,
  // and that is what fails below.
  const std::string longNetwork(64, 'n');
  {
    test::FailAllocation failing;
    clear();
    EXPECT_EQ(sdAddNetworkServicePair(longNetwork.c_str(), "1", 1, message_, sizeof message_),
              VEXA_MEMORY_ALLOCATION_FAILED);
  }
  EXPECT_EQ(said(), "Error: no memory while adding network and service");
  {
    Refusing refused = refusing();
    clear();
    EXPECT_EQ(sdAddNetworkServicePair("other", "7600", 1, message_, sizeof message_),
              VEXA_IO_FAILED);
    // This form tells a refused record by its status alone and leaves the message empty, while the
    // text form further down logs a sentence for the same failure.
    EXPECT_EQ(said(), "");
  }
  // The pair was taken back out of memory. Unlike a user whose record cannot be written, it does
  // not stay until the restart.
  EXPECT_EQ(sdIsNetworkServiceAuthorized("other", "7600"), 0);
  EXPECT_EQ(lines(log, "[other:7600]"), 0);
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  EXPECT_EQ(sdNetworkServicePairs(), std::vector<std::string>{"net/7500"});

  // From the stored form.
  EXPECT_EQ(sdAddNetworkServicePairText("no slash", 1), VEXA_MEMORY_ALLOCATION_FAILED);
  EXPECT_EQ(lines(log, "Failure adding network and service."), 1);
  EXPECT_EQ(sdAddNetworkServicePairText(nullptr, 1), VEXA_MEMORY_ALLOCATION_FAILED);
  {
    Refusing refused = refusing();
    EXPECT_NE(sdAddNetworkServicePairText("text/7700", 1), VEXA_SUCCESS);
  }
  EXPECT_EQ(lines(log, "Cannot update networks and services list into store file."), 1);
  EXPECT_EQ(sdIsNetworkServiceAuthorized("text", "7700"), 0);
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  // The text is split at its first slash: the network is "a;b" and the service is "c/d". A service
  // may therefore contain a slash, but a network in this form may not.
  EXPECT_EQ(sdAddNetworkServicePairText("a;b/c/d", 1), VEXA_SUCCESS);
  EXPECT_EQ(sdIsNetworkServiceAuthorized("a;b", "c/d"), 1);

  // Removing.
  clear();
  EXPECT_EQ(sdRemoveNetworkServicePair("absent/1", 1, message_, sizeof message_),
            VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(said(), "Cannot remove network and service");
  clear();
  EXPECT_EQ(sdRemoveNetworkServicePair("no slash", 1, message_, sizeof message_),
            VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(said(), "Cannot remove network and service");
  {
    Refusing refused = refusing();
    clear();
    EXPECT_NE(sdRemoveNetworkServicePair("net/7500", 1, message_, sizeof message_), VEXA_SUCCESS);
    EXPECT_EQ(said(), "Cannot update networks and services list into store file.");
  }
  // The refused removal put the pair back, so it is authorized at once and not only after the
  // restart.
  EXPECT_EQ(sdIsNetworkServiceAuthorized("net", "7500"), 1);
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  EXPECT_EQ(sdIsNetworkServiceAuthorized("net", "7500"), 1);
  ASSERT_EQ(sdRemoveNetworkServicePair("a;b/c/d", 1, message_, sizeof message_), VEXA_SUCCESS);
  EXPECT_EQ(lines(log, "Unauthorized network service pair [a;b:c/d]."), 1);
  EXPECT_EQ(sdIsNetworkServiceAuthorized("a;b", "c/d"), 0);
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  EXPECT_EQ(sdNetworkServicePairs(), std::vector<std::string>{"net/7500"});
}

// Every allocation of a removal failing in turn: one of the two memory
// sentences, with the pair still there only for the first.
TEST_F(Admin, MemoryFailuresWhileRemovingAPair) {
  const std::string network(64, 'n'), text = network + "/7500";
  bool removed = false;
  for (int skip = 0; skip < 100 && !removed; ++skip) {
    SCOPED_TRACE(skip);
    // The pair is added anew in each round because the round before may have removed it. Where it
    // is still there, adding it again must succeed as well. The persist argument is 0, so the
    // store file plays no part in this test.
    ASSERT_EQ(sdAddNetworkServicePair(network.c_str(), "7500", 0, message_, sizeof message_),
              VEXA_SUCCESS);
    vexaStatus status;
    bool failed;
    {
      test::FailAllocation failing(skip);
      clear();
      status = sdRemoveNetworkServicePair(text.c_str(), 0, message_, sizeof message_);
      failed = failing.failed();
    }
    if (!failed) {
      EXPECT_EQ(status, VEXA_SUCCESS);
      removed = true;
      break;
    }
    ASSERT_EQ(status, VEXA_MEMORY_ALLOCATION_FAILED);
    // The sentence tells how far the removal got. The first one means the pair was not touched.
    // The other means it was already gone when preparing the log line failed, so the removal
    // stands although the status reports a failure.
    if (said() == "Error: no memory while removing network and service") {
      EXPECT_EQ(sdIsNetworkServiceAuthorized(network.c_str(), "7500"), 1);
    } else {
      EXPECT_EQ(said(), "Error: no memory while logging the removal of the network and service");
      EXPECT_EQ(sdIsNetworkServiceAuthorized(network.c_str(), "7500"), 0);
    }
  }
  EXPECT_TRUE(removed);
}

TEST_F(Admin, DefaultPairIsReplacedClearedAndRestored) {
  test::LogCapture log;
  ASSERT_EQ(sdSetDefaultNetworkService("net", "7500", message_, sizeof message_), VEXA_SUCCESS);
  EXPECT_EQ(lines(log, "Set default network service pair [net:7500]."), 1);
  {
    Refusing refused = refusing();
    clear();
    EXPECT_NE(sdSetDefaultNetworkService("other", "7600", message_, sizeof message_), VEXA_SUCCESS);
    EXPECT_EQ(said(), "Cannot update new parameters into store file.");
  }
  const std::string longText(64, 'x');
  {
    // The store file already refuses changes after the write above, yet the answer is the one
    // about memory. That failure is met before the file comes into play.
    test::FailAllocation failing;
    clear();
    EXPECT_EQ(sdSetDefaultNetworkService(longText.c_str(), "7600", message_, sizeof message_),
              VEXA_MEMORY_ALLOCATION_FAILED);
  }
  EXPECT_EQ(said(), "No memory while setting default network and service");
  std::string network, service;
  // Neither failure touched the pair that was set first, in memory here or in the file after the
  // restart.
  sdDefaultNetworkService(&network, &service);
  EXPECT_EQ(network, "net");
  EXPECT_EQ(service, "7500");
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  sdDefaultNetworkService(&network, &service);
  EXPECT_EQ(network, "net");
  EXPECT_EQ(service, "7500");

  // Two empty parts clear the default pair. That is logged like any other setting, with nothing on
  // either side of the colon.
  ASSERT_EQ(sdSetDefaultNetworkService("", "", message_, sizeof message_), VEXA_SUCCESS);
  EXPECT_EQ(lines(log, "Set default network service pair [:]."), 1);
  sdDefaultNetworkService(&network, &service);
  EXPECT_EQ(network, "");
  EXPECT_EQ(service, "");
  file_.stop();
  const std::vector<Record> defaults = file_.records(kSdDefaultsRecord);
  // One record is left although the pair was set and then cleared, so a new setting replaces the
  // record of the old one. The cleared pair is a record without fields.
  ASSERT_EQ(defaults.size(), 1u);
  Message record(defaults[0]);
  // Starts at 1 so that a call which never sets the count cannot pass for a record without fields.
  uint32_t fields = 1;
  EXPECT_EQ(vexaMsg_GetNumFields(record.get(), &fields), VEXA_SUCCESS);
  EXPECT_EQ(fields, 0u);
}

// ---- Subjects --------------------------------------------------------------

TEST_F(Admin, SubjectOperationsAnswerWithTheirSentencesAndStatuses) {
  test::LogCapture log;
  // Adding a pattern that is already listed succeeds and logs its line again, but the list holds
  // the pattern once.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(sdAddAuthorizedSubject(kSdPublishable, "A.>", 1, message_, sizeof message_),
              VEXA_SUCCESS);
  EXPECT_EQ(lines(log, "Authorized publishable subject [A.>]."), 2);
  EXPECT_EQ(sdAuthorizedSubjects(kSdPublishable), std::vector<std::string>{"A.>"});
  ASSERT_EQ(sdAddAuthorizedSubject(kSdSubscribable, "B.*", 1, message_, sizeof message_),
            VEXA_SUCCESS);
  EXPECT_EQ(lines(log, "Authorized subscribable subject [B.*]."), 1);

  // The first argument chooses the list. 3 here and 0 in the removal below name neither of the
  // two, and both are refused as arguments, not as subjects.
  EXPECT_EQ(sdAddAuthorizedSubject(3, "C", 1, message_, sizeof message_), VEXA_INVALID_ARGUMENT);
  const std::string tooLong(300, 'x');
  // An empty element between two dots, an empty subject and one of 300 characters are no valid
  // subjects. Removal checks this as addition does, so it answers VEXA_INVALID_SUBJECT here and
  // not that the subject is missing from the list.
  for (const std::string& bad : {std::string("a..b"), std::string(""), tooLong}) {
    EXPECT_EQ(sdAddAuthorizedSubject(kSdPublishable, bad.c_str(), 1, message_, sizeof message_),
              VEXA_INVALID_SUBJECT)
        << bad;
    EXPECT_EQ(sdRemoveAuthorizedSubject(kSdPublishable, bad.c_str(), 1, message_, sizeof message_),
              VEXA_INVALID_SUBJECT)
        << bad;
  }
  {
    Refusing refused = refusing();
    clear();
    // Both refused changes are undone: C.> is taken out again and B.* is put back. Their sentences
    // differ in one letter, "list" for the addition and "lists" for the removal.
    EXPECT_NE(sdAddAuthorizedSubject(kSdPublishable, "C.>", 1, message_, sizeof message_),
              VEXA_SUCCESS);
    EXPECT_EQ(said(), "Cannot update subject list into store file.");
    clear();
    EXPECT_NE(sdRemoveAuthorizedSubject(kSdSubscribable, "B.*", 1, message_, sizeof message_),
              VEXA_SUCCESS);
    EXPECT_EQ(said(), "Cannot update subject lists into store file.");
  }
  // The first round looks at memory right after the refusals, the second at what a restart reads
  // from the file. Both must show the same lists.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(sdAuthorizedSubjects(kSdPublishable), std::vector<std::string>{"A.>"});
    EXPECT_EQ(sdAuthorizedSubjects(kSdSubscribable), std::vector<std::string>{"B.*"});
    if (round == 0) {
      ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
    }
  }

  EXPECT_EQ(sdRemoveAuthorizedSubject(0, "A.>", 1, message_, sizeof message_),
            VEXA_INVALID_ARGUMENT);
  clear();
  // A.> is listed, but only as publishable. The two lists are separate, so it cannot be removed
  // through the other one.
  EXPECT_EQ(sdRemoveAuthorizedSubject(kSdSubscribable, "A.>", 1, message_, sizeof message_),
            VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(said(), "Subject not in the list");
  // The exact text: "A.*" is no listed pattern although "A.>" covers it.
  clear();
  EXPECT_EQ(sdRemoveAuthorizedSubject(kSdPublishable, "A.*", 1, message_, sizeof message_),
            VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(said(), "Subject not in the list");
  ASSERT_EQ(sdRemoveAuthorizedSubject(kSdPublishable, "A.>", 1, message_, sizeof message_),
            VEXA_SUCCESS);
  EXPECT_EQ(lines(log, "Unauthorized publishable subject [A.>]."), 1);
  EXPECT_TRUE(sdAuthorizedSubjects(kSdPublishable).empty());
  // Without the persist flag: no record and no line.
  ASSERT_EQ(sdRemoveAuthorizedSubject(kSdSubscribable, "B.*", 0, message_, sizeof message_),
            VEXA_SUCCESS);
  EXPECT_EQ(lines(log, "Unauthorized subscribable subject"), 0);
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  EXPECT_TRUE(sdAuthorizedSubjects(kSdPublishable).empty());
  // B.* is back, because the removal without the persist flag changed memory and left the record
  // in the file.
  EXPECT_EQ(sdAuthorizedSubjects(kSdSubscribable), std::vector<std::string>{"B.*"});
}

// ---- Memory ------------------------------------------------------------------

// What an operation answers: its status and its sentence (in the message
// buffer, or logged by the forms without one).
struct Answer {
  vexaStatus status;
  std::string sentence;
  // The default comparison goes by status first and then by sentence. std::set needs this order to
  // hold answers and to look them up.
  auto operator<=>(const Answer&) const = default;
};

// The operations whose rows only a failing allocation reaches, the store's
// own or the C containers' (the pair set, the subject lists, strdup). Each
// runs with its first, second, third ... allocation failing until a run
// succeeds: every failed run gives one of the operation's sentences and
// leaves the store as it was, in memory and in the file; each wanted row
// is given by some run.
TEST_F(Admin, AllocationsFailingInTurnGiveTheMemoryRowsAndLeaveNoTrace) {
  using Reach = test::FailAllocation::Reach;
  const test::TestCertificates& made = certificates();
  ASSERT_EQ(sdAddUser("alice", message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(addText("alice", made.clientCertificate.text), VEXA_SUCCESS) << said();
  const uint64_t id = ids("alice")[0];
  // Keys longer than a string's own room, so that making them allocates.
  const std::string network(64, 'n'), text = network + "/7700";
  sdCertificateInfo info;
  // One operation with what its failures may answer. Sentences in wanted must each turn up in some
  // run with the given status; those in besides are allowed but not required, and their status is
  // not compared.
  struct Row {
    const char* operation;
    Reach reach;
    bool logged;  // the sentences go to the log
    std::function<vexaStatus()> call;
    std::vector<Answer> wanted;        // each given by some run
    std::vector<std::string> besides;  // the other sentences a failed run may give
  };
  // The order of the rows matters, since a row's successful run stays in the store: the last row
  // removes the subject that the one before it added. The calls capture the locals above by
  // reference and run only while these are alive.
  const Row rows[] = {
      {"certificate view",
       Reach::kNew,
       false,
       [&] { return sdGetCertificateInfo(&info, id, message_, sizeof message_); },
       {{VEXA_MEMORY_ALLOCATION_FAILED,
         "This request could not be processed: Out-of-memory condition."}},
       {}},
      {"add pair",
       Reach::kNewAndMalloc,
       false,
       [&] {
         return sdAddNetworkServicePair(network.c_str(), "7600", 1, message_, sizeof message_);
       },
       {{VEXA_MEMORY_ALLOCATION_FAILED, "Error: no memory while adding network and service"},
        {VEXA_INVALID_ARGUMENT, "Cannot add network and service"}},
       {""}},  // the record not written
      {"add pair from text",
       Reach::kNewAndMalloc,
       true,
       [&] { return sdAddNetworkServicePairText(text.c_str(), 1); },
       {{VEXA_MEMORY_ALLOCATION_FAILED, "Failure adding network and service."},
        {VEXA_INVALID_ARGUMENT, "Cannot add network and service"}},
       {"Cannot update networks and services list into store file."}},
      {"add subject",
       Reach::kNewAndMalloc,
       false,
       [&] { return sdAddAuthorizedSubject(kSdPublishable, "A.>", 1, message_, sizeof message_); },
       {{VEXA_MEMORY_ALLOCATION_FAILED, ""},
        {VEXA_INVALID_ARGUMENT, "Cannot add subject to list."}},
       {"Cannot update subject list into store file."}},
      // The removal allocates nothing before the pattern is out of its
      // list: only the record can fail, and the pattern is put back.
      {"remove subject",
       Reach::kNewAndMalloc,
       false,
       [&] {
         return sdRemoveAuthorizedSubject(kSdPublishable, "A.>", 1, message_, sizeof message_);
       },
       {},
       {"Cannot update subject lists into store file."}},
  };
  test::LogCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    // Where malloc cannot be made to fail, these rows would never see the failures they ask for.
    // They are skipped, and the store then never gets the pairs that the end of the test looks
    // for.
    if (row.reach == Reach::kNewAndMalloc && !test::FailAllocation::reachesMalloc()) continue;
    std::set<std::string> sentences(row.besides.begin(), row.besides.end());
    for (const Answer& answer : row.wanted) sentences.insert(answer.sentence);
    const Snapshot before = snapshot();
    std::set<Answer> given;
    bool succeeded = false;
    for (int skip = 0; skip < 5000 && !succeeded; ++skip) {
      SCOPED_TRACE(skip);
      // Marks where this run's lines begin. Without it, a sentence logged by an earlier run could
      // be taken for the answer of this one.
      const size_t linesBefore = log.texts().size();
      clear();
      vexaStatus status;
      bool failed;
      {
        test::FailAllocation failing(skip, row.reach);
        status = row.call();
        failed = failing.failed();
      }
      // A run also counts as the successful one if an allocation failed and the operation got by
      // without it. If nothing failed, success is required.
      if (status == VEXA_SUCCESS || !failed) {
        ASSERT_EQ(status, VEXA_SUCCESS) << said();
        succeeded = true;
        break;
      }
      std::string sentence = said();
      // For the forms without a message buffer, the sentence is looked for among the new lines,
      // each compared whole. If none matches, the sentence stays empty, which is not an expected
      // one for such a row, so the check below fails.
      if (row.logged) {
        const std::vector<std::string> texts = log.texts();
        for (size_t i = linesBefore; i < texts.size(); ++i)
          if (sentences.contains(texts[i])) sentence = texts[i];
      }
      EXPECT_TRUE(sentences.contains(sentence)) << status << ": " << sentence;
      given.insert({status, sentence});
      // Compared twice: here against memory, and after the restart against what the file gives
      // back. An undo that restored only one of the two would show.
      expectSame(before, snapshot());
      // A store file whose write failed takes no more changes until it is
      // opened again.
      ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
      expectSame(before, snapshot());
    }
    ASSERT_TRUE(succeeded);
    for (const Answer& answer : row.wanted)
      EXPECT_TRUE(given.contains(answer)) << answer.status << ": " << answer.sentence;
  }
  if (test::FailAllocation::reachesMalloc()) {
    // Both pair rows ended with a successful run, so both pairs are left. The subject was added by
    // one row and removed by the next.
    EXPECT_EQ(sorted(sdNetworkServicePairs()), sorted({network + "/7600", text}));
    EXPECT_TRUE(sdAuthorizedSubjects(kSdPublishable).empty());
  }
}

// ---- The whole store -------------------------------------------------------

TEST_F(Admin, StoreAfterEveryOperationComesBackTheSameAfterARestart) {
  const test::TestCertificates& made = certificates();
  ASSERT_EQ(sdAddUserWithPassword("alice", "secret", message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(sdAddUser("bob smith", message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(sdAddUser("carol", message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(sdSetUserPassword("bob smith", "pw", message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(sdAddCertificateFromFile("alice", made.serverCertificate.path.c_str(), nullptr,
                                     message_, sizeof message_),
            VEXA_SUCCESS)
      << said();
  // Carol's certificate, removed with her, has not the highest id: the
  // id counter after a restart is above the highest stored.
  ASSERT_EQ(addText("carol", made.selfClientPem.text), VEXA_SUCCESS) << said();
  // PKCS #12 data is binary and may contain zero bytes, so its length is passed along with the
  // passphrase, unlike for PEM text.
  ASSERT_EQ(sdAddCertificateFromText("alice", "", made.pkcs12.text.data(), made.passphrase.c_str(),
                                     made.pkcs12.text.size(), message_, sizeof message_),
            VEXA_SUCCESS)
      << said();
  ASSERT_EQ(addText("alice", made.clientCertificate.text), VEXA_SUCCESS) << said();
  // Alice holds the server certificate, the PKCS #12 one and the client one. Moving the second up
  // puts the PKCS #12 certificate first, and the next line removes it. The server and client
  // certificates remain, which are the two counted below. The client one was added last, so the
  // highest id stays in the store.
  ASSERT_EQ(sdMoveCertificateUp(ids("alice")[1], message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(sdRemoveCertificate(ids("alice")[0], message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(sdRemoveUser("carol", message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(sdAddNetworkServicePair("net", "7500", 1, message_, sizeof message_), VEXA_SUCCESS);
  // Nothing stands before the slash, so the network is empty and the service is 7600. The pair has
  // to survive the restart in this form.
  ASSERT_EQ(sdAddNetworkServicePairText("/7600", 1), VEXA_SUCCESS);
  ASSERT_EQ(sdAddNetworkServicePair("gone", "1", 1, message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(sdRemoveNetworkServicePair("gone/1", 1, message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(sdSetDefaultNetworkService("net", "", message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdPublishable, "A.>", 1, message_, sizeof message_),
            VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdSubscribable, "B.*", 1, message_, sizeof message_),
            VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdSubscribable, "C", 1, message_, sizeof message_),
            VEXA_SUCCESS);
  ASSERT_EQ(sdRemoveAuthorizedSubject(kSdSubscribable, "C", 1, message_, sizeof message_),
            VEXA_SUCCESS);
  const Snapshot before = snapshot();
  ASSERT_EQ(before.users.size(), 2u);
  ASSERT_EQ(before.users.at("alice").certificates.size(), 2u);
  EXPECT_EQ(before.pairs, (std::vector<std::string>{"/7600", "net/7500"}));
  EXPECT_EQ(before.network, "net");
  EXPECT_EQ(before.service, "");
  ASSERT_EQ(file_.restart(), VEXA_SUCCESS);
  expectSame(before, snapshot());
  // Checks by use that the password set after the user was created came back from the file.
  EXPECT_EQ(sdAuthenticate("bob smith", "pw", nullptr), 1);
}

// Eight session threads run the checks while the administration thread
// runs every operation.
TEST_F(Admin, ChecksOnEightThreadsWhileTheOperationsRun) {
  const test::TestCertificates& made = certificates();
  ASSERT_NO_FATAL_FAILURE(sdtest::addCheckedUser());
  ASSERT_EQ(sdAddNetworkServicePair("net", "7500", 1, message_, sizeof message_), VEXA_SUCCESS);
  ASSERT_EQ(sdAddAuthorizedSubject(kSdPublishable, "P.>", 1, message_, sizeof message_),
            VEXA_SUCCESS);
  PeerCertificate stored(made.clientCertificate.text);
  // The main loop gives this certificate to bob and takes it away with him, while the one above
  // belongs to the user that stays throughout.
  PeerCertificate moving(made.serverCertificate.text);
  test::LogCapture log;
  // The checks fall into two kinds. The first three concern a user, a pair and a subject that the
  // loop below never touches, so they must pass at every moment, and each miss adds one to the
  // count. The others meet entries that come and go. Their answers depend on timing and are
  // ignored; they are there to run against the changes.
  sdtest::CheckingThreads sessions(8, [&] {
    int refused = sdtest::checkedUserRefusals(stored.get());
    refused += sdIsNetworkServiceAuthorized("net", "7500") != 1;
    refused += sdtest::allowed(sdMayPublish, "P.x") != 1;
    sdAuthenticate("bob", "pw", moving.get());
    sdAuthenticate("bob", "other", nullptr);
    sdIsNetworkServiceAuthorized("n", "1");
    sdtest::allowed(sdMaySubscribe, "S.1.x");
    std::string network, service;
    sdDefaultNetworkService(&network, &service);
    return refused;
  });
  char message[256] = {};
  // Every round builds bob up and removes him at the end. The next round needs that, since adding
  // an existing user or an assigned certificate is refused.
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(sdAddUserWithPassword("bob", "pw", message, sizeof message), VEXA_SUCCESS);
    EXPECT_EQ(sdSetUserPassword("bob", "other", message, sizeof message), VEXA_SUCCESS);
    EXPECT_EQ(sdAddCertificateFromText("bob", "", made.serverCertificate.text.c_str(), nullptr, 0,
                                       message, sizeof message),
              VEXA_SUCCESS);
    EXPECT_EQ(sdAddCertificateFromFile("bob", made.leafCertificate.path.c_str(), nullptr, message,
                                       sizeof message),
              VEXA_SUCCESS);
    std::vector<sdUserView::Certificate> list;
    EXPECT_EQ(sdGetUserCertificates(&list, "bob", message, sizeof message), VEXA_SUCCESS);
    // Stops the test before the list is indexed, as the lines below use both entries.
    ASSERT_EQ(list.size(), 2u);
    // The list is a copy taken before the move, and the calls below go by id and not by position.
    // The second entry therefore still names the leaf certificate, although the move has put it
    // first.
    EXPECT_EQ(sdMoveCertificateUp(list[0].id, message, sizeof message), VEXA_SUCCESS);
    sdCertificateInfo info;
    EXPECT_EQ(sdGetCertificateInfo(&info, list[1].id, message, sizeof message), VEXA_SUCCESS);
    EXPECT_EQ(sdRemoveCertificate(list[1].id, message, sizeof message), VEXA_SUCCESS);
    EXPECT_EQ(sdAddNetworkServicePair("n", n.c_str(), 1, message, sizeof message), VEXA_SUCCESS);
    // This pair is never removed, so the list grows by one each round: round 3 adds and removes
    // "n/3" and leaves "n/3x". The checks thus run against a list that grows as well as one that
    // shrinks.
    EXPECT_EQ(sdAddNetworkServicePairText(("n/" + n + "x").c_str(), 1), VEXA_SUCCESS);
    EXPECT_EQ(sdRemoveNetworkServicePair(("n/" + n).c_str(), 1, message, sizeof message),
              VEXA_SUCCESS);
    EXPECT_EQ(sdSetDefaultNetworkService("n", n.c_str(), message, sizeof message), VEXA_SUCCESS);
    EXPECT_EQ(sdAddAuthorizedSubject(kSdSubscribable, ("S." + n + ".*").c_str(), 1, message,
                                     sizeof message),
              VEXA_SUCCESS);
    EXPECT_EQ(sdRemoveAuthorizedSubject(kSdSubscribable, ("S." + n + ".*").c_str(), 1, message,
                                        sizeof message),
              VEXA_SUCCESS);
    // The lists are read for the sake of running beside the checks, so their results are dropped.
    sdUserNames();
    sdNetworkServicePairs();
    EXPECT_EQ(sdRemoveUser("bob", message, sizeof message), VEXA_SUCCESS);
  }
  // Zero means that no thread was ever refused something that was authorized the whole time,
  // whatever change was under way.
  EXPECT_EQ(sessions.stop(), 0);
  EXPECT_FALSE(hasUser("bob"));
}

}  // namespace
}  // namespace vexa::qvd
