// The administration users and the general store record inside the test
// process: the daemon runs through the library's open and close with a
// real "-store" file; users are added, changed, deleted and looked up by
// the credential a browser sends, the file is read back, records written
// in the older forms (one user without "usernum", plain tokens) are loaded
// and rewritten with hashes at start, and a store that cannot write makes
// a change fail and leaves the list as it was.
#include "admin_users.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "credential_hash.h"
#include "daemon.h"
#include "daemon_start.h"
#include "dr_test_support.h"
#include "options.h"
#include "stop_signal.h"
#include "store_record.h"
#include "support/daemon_process.h"

namespace vexa::qvd {
namespace {

// Base64 of "<name>:<password>", as a browser sends it.
std::string tokenOf(const std::string& name, const std::string& password) {
  // Each byte adds 8 bits at the low end, and groups of 6 are taken off the top while there are
  // enough; count is the number of bits still waiting. For "bob" the groups are 24, 38, 61 and 34,
  // which gives "Ym9i".
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string plain = name + ":" + password;
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : plain) {
    bits = bits << 8 | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  // The 2 or 4 bits left over are padded with zeros on the right to a full group. "solo:pw" has 7
  // bytes, so 56 bits: nine characters, 2 bits left for a tenth, then two "=" to reach twelve.
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

// Runs the daemon inside the test process. The directory belongs to the fixture object, which
// googletest makes anew for each test, so a test can stop and start the daemon on the same store
// file while no other test sees it.
class AdminUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    sigtermResetForTest();
    installDaemonEngine();
  }
  void TearDown() override {
    if (open_) vexa_Close();
    sigtermResetForTest();
    // Read after the close, so that the log also shows the shutdown, and before the fixture's
    // directory goes away.
    if (HasFailure()) std::fprintf(stderr, "daemon log:\n%s", test::readFile(logPath()).c_str());
  }
  // May be called again after stop() within one test, hence the reset of the options and a new
  // port each time. An option error returns before the library is opened.
  vexaStatus start(const std::string& store) {
    resetOptions();
    options().programName = "qvd";
    const std::string port = std::to_string(test::freePort());
    std::vector<std::string> arguments = {"-listen", port,       "-no-multicast", "-store",
                                          store,     "-logfile", logPath(),       "-foreground"};
    // The pointers lead into the strings of the arguments vector, which must therefore be complete
    // before this loop and outlive the calls below.
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    prescanNoMulticast(static_cast<int>(argv.size()), argv.data());
    vexaStatus status = parseDaemonOptions(static_cast<int>(argv.size()), argv.data(), false);
    if (status != VEXA_SUCCESS) return status;
    status = vexa_Open();
    // Records only a successful open, so that neither stop() nor TearDown closes a library that
    // never opened.
    open_ = status == VEXA_SUCCESS;
    return status;
  }
  void stop() {
    if (open_) vexa_Close();
    // Keeps TearDown from closing a second time.
    open_ = false;
  }
  std::string storePath() const { return directory_.path("qvd.store"); }
  std::string logPath() const { return directory_.path("qvd.log"); }
  std::string logText() const { return test::readFile(logPath()); }

  // Returns copies in list order, taken under the daemon lock that adminUserList requires. The
  // tests compare the order too.
  static std::vector<std::string> names() {
    DaemonLock hold;
    std::vector<std::string> result;
    for (const AdminUser& user : adminUserList()) result.push_back(user.name);
    return result;
  }
  // An empty string stands for a refusal; a user can't have an empty name, as updateAdminUser
  // rejects it.
  static std::string found(const std::string& token) {
    char user[256] = {};
    if (findAdminUserByCredential(user, sizeof user, token.c_str()) != VEXA_SUCCESS) return "";
    return user;
  }
  vexaStatus add(const std::string& name, const std::string& password) {
    return addAdminUser(name.c_str(), tokenOf(name, password).c_str(), error_, sizeof error_);
  }
  // Writes a general record in an older form before the daemon starts.
  void writeRecord(const std::function<void(vexaMsg)>& fill) {
    // Call it only while the daemon is stopped, because it opens the store file itself.
    vexaDr* store = nullptr;
    ASSERT_EQ(_vexaDr_Open(&store, storePath().c_str(), VEXA_DR_CREATE), VEXA_SUCCESS);
    vexaMsg message = nullptr;
    ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    fill(message);
    const void* bytes = nullptr;
    uint32_t size = 0;
    vexaMsg_GetAsBytes(message, &bytes);
    vexaMsg_GetByteSize(message, &size);
    uint64_t id = 0;
    // EXPECT, not ASSERT: a failed append must still reach the two calls that release the message
    // and the store. The bytes come from the message, so it is destroyed only after the append.
    EXPECT_EQ(_vexaDr_Append(store, &id, bytes, static_cast<int32_t>(size), kGeneralRecordKind),
              VEXA_SUCCESS);
    vexaMsg_Destroy(message);
    _vexaDr_Close(store);
  }

  test::TempDirectory directory_;
  bool open_ = false;
  // Text of the latest operation. updateAdminUser empties it first, so a success leaves no older
  // text behind.
  char error_[256] = {};
};

TEST_F(AdminUsers, AddChangeDeleteAndFindByCredential) {
  ASSERT_EQ(start(storePath()), VEXA_SUCCESS);
  ASSERT_EQ(add("admin", "first secret"), VEXA_SUCCESS);
  EXPECT_STREQ(error_, "");
  ASSERT_EQ(add("bob", "b0b"), VEXA_SUCCESS);
  EXPECT_EQ(found(tokenOf("admin", "first secret")), "admin");
  EXPECT_EQ(found(tokenOf("bob", "b0b")), "bob");

  // The cases end at different steps: the empty token before any lookup, the unknown user at the
  // search of the list, and the two wrong passwords at the comparison with the stored hash. "Ym9i"
  // is valid Base64, but of "bob" alone, without a password part.
  struct Refused {
    const char* label;
    std::string token;
  } refused[] = {
      {"wrong password", tokenOf("bob", "bob")},
      {"unknown user", tokenOf("carol", "b0b")},
      {"another user's password", tokenOf("admin", "b0b")},
      {"not Base64", "bob:b0b"},
      {"no colon", "Ym9i"},
      {"empty", ""},
  };
  for (const Refused& each : refused) EXPECT_EQ(found(each.token), "") << each.label;
  char user[64];
  // Called directly because the helper takes a string and cannot pass a null token.
  EXPECT_EQ(findAdminUserByCredential(user, sizeof user, nullptr), VEXA_NOT_PERMITTED);

  ASSERT_EQ(changeAdminPassword("bob", tokenOf("bob", "new").c_str(), error_, sizeof error_),
            VEXA_SUCCESS);
  // The old token must stop working as soon as the new one is accepted.
  EXPECT_EQ(found(tokenOf("bob", "b0b")), "");
  EXPECT_EQ(found(tokenOf("bob", "new")), "bob");
  EXPECT_EQ(changeAdminPassword("carol", tokenOf("carol", "x").c_str(), error_, sizeof error_),
            VEXA_NOT_FOUND);
  EXPECT_STREQ(error_, "user 'carol' not found in record");

  ASSERT_EQ(deleteAdminUser("bob", error_, sizeof error_), VEXA_SUCCESS);
  EXPECT_EQ(names(), std::vector<std::string>{"admin"});
  // The second deletion finds nobody, and the list with its remaining user is left alone.
  EXPECT_EQ(deleteAdminUser("bob", error_, sizeof error_), VEXA_NOT_FOUND);

  // These calls are refused for their arguments, before the list is touched. The long password
  // makes 605 bytes with its name and colon, which is 808 characters of Base64 against a limit of
  // 512.
  EXPECT_EQ(addAdminUser(nullptr, "x", error_, sizeof error_), VEXA_INVALID_ARGUMENT);
  // A token too long to hash is refused, not cut.
  EXPECT_EQ(add("long", std::string(600, 'p')), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(addAdminUser("dave", nullptr, error_, sizeof error_), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(changeAdminPassword("admin", "", error_, sizeof error_), VEXA_INVALID_ARGUMENT);

  const std::string log = logText();
  EXPECT_NE(log.find("Added user [bob]."), std::string::npos);
  EXPECT_NE(log.find("Changed password for user [bob]."), std::string::npos);
  EXPECT_NE(log.find("Deleted user [bob]."), std::string::npos);
  // A password change must leave its token out of the log.
  EXPECT_EQ(log.find(tokenOf("bob", "new")), std::string::npos);
}

TEST_F(AdminUsers, TheListHoldsSeventeenUsersEachOnce) {
  ASSERT_EQ(start(storePath()), VEXA_SUCCESS);
  for (int i = 0; i < 17; ++i) {
    ASSERT_EQ(add("user" + std::to_string(i), "pw"), VEXA_SUCCESS) << i;
    // The duplicate is tried with four users in the list. Once the list is full the limit is
    // checked first, and the answer would be VEXA_INVALID_ARGUMENT instead.
    if (i != 3) continue;
    EXPECT_EQ(add("user3", "again"), VEXA_ALREADY_EXISTS);
    EXPECT_STREQ(error_,
                 "User 'user3' already exists, you may use Modify button to change password");
  }
  EXPECT_EQ(add("user17", "pw"), VEXA_INVALID_ARGUMENT);
  EXPECT_STREQ(error_, "Could not add user 'user17', number of users has reached the limit.");
  EXPECT_EQ(names().size(), 17u);
  // The refused second add with the password "again" must not have replaced the first one.
  EXPECT_EQ(found(tokenOf("user3", "pw")), "user3");
}

TEST_F(AdminUsers, DeletingTheFirstUserRemovesEveryUser) {
  ASSERT_EQ(start(storePath()), VEXA_SUCCESS);
  for (const char* name : {"first", "second", "third"}) ASSERT_EQ(add(name, "pw"), VEXA_SUCCESS);
  // The last entry, "third", moves into the gap, so "first" keeps its place at the head and stays
  // the administrator.
  ASSERT_EQ(deleteAdminUser("second", error_, sizeof error_), VEXA_SUCCESS);
  EXPECT_EQ(names(), (std::vector<std::string>{"first", "third"}));
  ASSERT_EQ(add("fourth", "pw"), VEXA_SUCCESS);
  // At this point the list is first, third, fourth; the one deletion has to take the other two
  // along.
  ASSERT_EQ(deleteAdminUser("first", error_, sizeof error_), VEXA_SUCCESS);
  EXPECT_TRUE(names().empty());
  // And so it stays in the file.
  stop();
  ASSERT_EQ(start(storePath()), VEXA_SUCCESS);
  EXPECT_TRUE(names().empty());
}

TEST_F(AdminUsers, TheStoreHoldsHashesOnlyAndKeepsTheUsersAcrossRestarts) {
  ASSERT_EQ(start(storePath()), VEXA_SUCCESS);
  const std::string token = tokenOf("admin", "kept secret");
  ASSERT_EQ(add("admin", "kept secret"), VEXA_SUCCESS);
  ASSERT_EQ(add("ops", "other"), VEXA_SUCCESS);
  // The daemon is closed first, so the file is read in its final state.
  stop();
  const std::string file = test::readFile(storePath());
  EXPECT_EQ(file.find(token), std::string::npos);
  EXPECT_EQ(file.find(tokenOf("ops", "other")), std::string::npos);
  // Searched for separately, since the Base64 text of the token would not show the password in
  // plain form.
  EXPECT_EQ(file.find("kept secret"), std::string::npos);
  // "$y$" opens a yescrypt hash in the notation of crypt. Finding it shows that the hashes are in
  // the file, so the searches above did not pass on an empty store.
  EXPECT_NE(file.find("$y$"), std::string::npos);
  ASSERT_EQ(start(storePath()), VEXA_SUCCESS);
  EXPECT_EQ(names(), (std::vector<std::string>{"admin", "ops"}));
  // Shows that a hash loaded from the file is used as it is: hashing it once more would make the
  // token fail.
  EXPECT_EQ(found(token), "admin");
  EXPECT_EQ(found(tokenOf("ops", "other")), "ops");
}

TEST_F(AdminUsers, TheDaemonCreatesItsStoreFileForItsOwnerOnly) {
  ASSERT_EQ(start(storePath()), VEXA_SUCCESS);
  ASSERT_EQ(add("admin", "secret"), VEXA_SUCCESS);
  struct stat status {};
  ASSERT_EQ(stat(storePath().c_str(), &status), 0);
  // The mask keeps the permission bits along with set-user-ID, set-group-ID and sticky, and drops
  // the file type that st_mode also carries.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(AdminUsers, PlainTokensOfAnOlderRecordAreHashedAndRewrittenAtStart) {
  const std::string first = tokenOf("root", "old one"), second = tokenOf("guest", "old two");
  // Users are pairs of "user" and "userpass" fields repeated under the same names, with "usernum"
  // giving the number of pairs.
  writeRecord([&](vexaMsg message) {
    vexaMsg_AddU32Ex(message, "usernum", 2, 0);
    vexaMsg_AddStringEx(message, "user", "root", 0);
    vexaMsg_AddStringEx(message, "userpass", first.c_str(), 0);
    vexaMsg_AddStringEx(message, "user", "guest", 0);
    vexaMsg_AddStringEx(message, "userpass", second.c_str(), 0);
    vexaMsg_AddU32Ex(message, "log", 5, 0);
  });
  // Makes sure that the plain token can be seen in the raw file; without this the searches after
  // the start would prove nothing.
  ASSERT_NE(test::readFile(storePath()).find(first), std::string::npos);
  ASSERT_EQ(start(storePath()), VEXA_SUCCESS);
  // Rewritten right after the scan, before any change.
  const std::string file = test::readFile(storePath());
  EXPECT_EQ(file.find(first), std::string::npos);
  EXPECT_EQ(file.find(second), std::string::npos);
  EXPECT_EQ(names(), (std::vector<std::string>{"root", "guest"}));
  EXPECT_EQ(found(first), "root");
  EXPECT_EQ(found(second), "guest");
  // The rest of the record is taken over along with the users: the 5 under "log" reaches the
  // options and appears in the log as the line expected below.
  EXPECT_EQ(options().log, 5);
  EXPECT_NE(logText().find("Logging: [Connections - On], [Subject Interest - Off], [Subject Data "
                           "- On]."),
            std::string::npos);
  stop();
  // This start reads the rewritten record, which holds hashes where the first start found plain
  // tokens.
  ASSERT_EQ(start(storePath()), VEXA_SUCCESS);
  EXPECT_EQ(found(first), "root");
}

// The daemon stops after each write of the rewrite in turn (as a kill
// there would leave the file); the next start finishes the job: the raw
// file holds no plain token, and the users are found by their tokens.
TEST_F(AdminUsers, NoPlainTokenSurvivesARewriteStoppedAtAnyWrite) {
  const std::string first = tokenOf("root", "old one"), second = tokenOf("guest", "old two");
  uint32_t stoppedRuns = 0;
  // Round n lets n writes through. The loop has no condition of its own and ends with the first
  // round in which the rewrite finishes without being stopped.
  for (uint32_t writes = 0;; ++writes) {
    SCOPED_TRACE("stopped after write " + std::to_string(writes));
    // Every round begins with a new file that holds plain tokens, or it would find the work of the
    // previous round already done.
    std::filesystem::remove(storePath());
    writeRecord([&](vexaMsg message) {
      vexaMsg_AddU32Ex(message, "usernum", 2, 0);
      vexaMsg_AddStringEx(message, "user", "root", 0);
      vexaMsg_AddStringEx(message, "userpass", first.c_str(), 0);
      vexaMsg_AddStringEx(message, "user", "guest", 0);
      vexaMsg_AddStringEx(message, "userpass", second.c_str(), 0);
      vexaMsg_AddU32Ex(message, "log", 0, 0);
    });
    test::StoppingFiles files(writes);
    setStoreFileSystem(&files);
    // The start must succeed even when its rewrite is cut short.
    ASSERT_EQ(start(storePath()), VEXA_SUCCESS);
    stop();
    // Put back before the second start, which needs working writes, and before the object goes out
    // of scope at the end of the round.
    setStoreFileSystem(nullptr);
    ASSERT_EQ(start(storePath()), VEXA_SUCCESS);
    EXPECT_EQ(found(first), "root");
    EXPECT_EQ(found(second), "guest");
    stop();
    const std::string file = test::readFile(storePath());
    EXPECT_EQ(file.find(first), std::string::npos);
    EXPECT_EQ(file.find(second), std::string::npos);
    // Tested after the checks, so the undisturbed round is verified as well. More allowed writes
    // would only repeat it.
    if (!files.stopped()) break;
    ++stoppedRuns;
    ASSERT_LT(writes, 100u) << "the rewrite never ends";
  }
  // Guards against a loop that ends at once and tests nothing: three stopped rounds mean that
  // stops after 0, 1 and 2 writes were tried.
  EXPECT_GE(stoppedRuns, 3u) << "the rewrite writes more than a few times";
}

TEST_F(AdminUsers, AnOlderRecordWithOneUserLoadsIt) {
  const std::string token = tokenOf("solo", "pw");
  writeRecord([&](vexaMsg message) {
    vexaMsg_AddStringEx(message, "user", "solo", 0);
    vexaMsg_AddStringEx(message, "userpass", token.c_str(), 0);
  });
  ASSERT_EQ(start(storePath()), VEXA_SUCCESS);
  EXPECT_EQ(names(), std::vector<std::string>{"solo"});
  // The plain token from the record must have been hashed on loading, because credentialMatches
  // refuses a stored text that is not a hash.
  EXPECT_EQ(found(token), "solo");
  // Without "log" the record is reported, after its users were taken.
  EXPECT_NE(logText().find("Failure processing general record: "), std::string::npos);
}

TEST_F(AdminUsers, ABrokenRecordStopsAtItsFirstBadUser) {
  writeRecord([&](vexaMsg message) {
    vexaMsg_AddU32Ex(message, "usernum", 3, 0);
    vexaMsg_AddStringEx(message, "user", "good", 0);
    vexaMsg_AddStringEx(message, "userpass", tokenOf("good", "pw").c_str(), 0);
    // A number where the name should be a string. Reading stops here although "usernum" promises
    // three users; the one before it is kept, and the daemon still starts.
    vexaMsg_AddU32Ex(message, "user", 7, 0);
    vexaMsg_AddStringEx(message, "userpass", tokenOf("bad", "pw").c_str(), 0);
    vexaMsg_AddU32Ex(message, "log", 0, 0);
  });
  ASSERT_EQ(start(storePath()), VEXA_SUCCESS);
  EXPECT_EQ(names(), std::vector<std::string>{"good"});
  EXPECT_NE(logText().find("Failure processing general record: " +
                           std::string(vexaStatus_GetText(VEXA_INVALID_FILE))),
            std::string::npos);
}

// A store on a file system that is full: the write of a change fails.
TEST_F(AdminUsers, AFailedWriteUndoesTheChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const std::string mountPoint = directory_.path("full");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  // Small enough to be filled quickly, and separate from the file system that holds the log.
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  // Let go of the file system however the test ends (lazily: the store
  // may still be open).
  struct Unmount {
    std::string path;
    // A failed ASSERT returns from the test body, so this runs before TearDown closes the daemon,
    // when the store is still in use.
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  const std::string store = mountPoint + "/qvd.store";
  ASSERT_EQ(start(store), VEXA_SUCCESS);
  // Added while there is room, so that a good record exists before the failure.
  ASSERT_EQ(add("admin", "pw"), VEXA_SUCCESS);
  // Fill the file system to the last block.
  const std::string filler = mountPoint + "/filler";
  FILE* fill = std::fopen(filler.c_str(), "w");
  ASSERT_NE(fill, nullptr);
  std::vector<char> block(4096, 'x');
  // Flushing after each block makes a full file system show up here and end the loop, rather than
  // staying hidden in the stream's buffer until the close.
  while (std::fwrite(block.data(), 1, block.size(), fill) == block.size() &&
         std::fflush(fill) == 0) {
  }
  std::fclose(fill);
  // Users with long names until a version of the record no longer fits.
  vexaStatus status = VEXA_SUCCESS;
  std::vector<std::string> before;
  std::string name;
  // With "admin" these are at most 17 users, and each name repeats a different letter, so neither
  // the limit nor a duplicate can cause the failure. The tokens have 404 characters, below the
  // limit of 512.
  for (int i = 0; i < 16 && status == VEXA_SUCCESS; ++i) {
    // Taken before each add, so that after the loop it is the list as it stood just before the
    // change that failed.
    before = names();
    name = std::string(300, static_cast<char>('a' + i));
    status = add(name, "pw");
  }
  ASSERT_NE(status, VEXA_SUCCESS);
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // for a prefix.
  EXPECT_EQ(std::string(error_).rfind("Could not record new router info: ", 0), 0u) << error_;
  EXPECT_EQ(names(), before);
  EXPECT_EQ(found(tokenOf(name, "pw")), "");
  // The undo puts back the hashes too, not just the names.
  EXPECT_EQ(found(tokenOf("admin", "pw")), "admin");
  stop();
}

TEST(CredentialHash, HashesAreSaltedAndTellPlainTokensApart) {
  const std::string token = tokenOf("admin", "pw");
  std::optional<std::string> one = hashCredential(token), two = hashCredential(token);
  ASSERT_TRUE(one && two);
  // The same token gives two different texts because of the salt, so hashes can't be compared with
  // each other; each must be checked against the token.
  EXPECT_NE(*one, *two);
  EXPECT_TRUE(isCredentialHash(*one));
  EXPECT_FALSE(isCredentialHash(token));
  EXPECT_TRUE(credentialMatches(*one, token));
  EXPECT_TRUE(credentialMatches(*two, token));
  EXPECT_FALSE(credentialMatches(*one, tokenOf("admin", "pW")));
  EXPECT_FALSE(credentialMatches(token, token));  // a plain text is no hash
  EXPECT_EQ(credentialUserName(token), "admin");
  // The name ends at the first colon: "a:b:c" yields "a". A user whose name contains a colon would
  // therefore not be found by credential.
  EXPECT_EQ(credentialUserName(tokenOf("a:b", "c")), "a");
  EXPECT_EQ(credentialUserName("not base64!"), std::nullopt);
}

}  // namespace
}  // namespace vexa::qvd
