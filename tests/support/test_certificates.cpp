// Makes the test certificates with one shell script of `openssl` commands
// and reads every file back. The set is made once per build tree and
// shared by every test program of it (each test case runs in a process of
// its own): a maker holds a lock on the set's base directory while it
// makes a set in a fresh directory, and points the link "current" at it
// once it is complete, so that programs started side by side wait for one
// maker and never see half a set. A set is made again once it is a day
// old, or when its certificates' validity would not hold for the tests.
// Sets stay in place for two days after their making, as programs that
// read one keep its paths while they run.
#include "test_certificates.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace vexa::test {
namespace {

// The files are named as the members; the script makes every one of them.
// The keys are made side by side; `-batch` and fixed subjects keep openssl
// from asking; the expired certificate goes through `openssl ca`,
// the one command that takes a start and end date in the past.
constexpr char kScript[] = R"(set -e
pass=pass:"$1"
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
for name in server ca intermediate leaf expired client selfclient other; do
  key $name.key &
done
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out rsa3072.key 2>/dev/null &
for bits in 1024 2048; do
  (openssl dsaparam -out dsa$bits.param $bits 2>/dev/null &&
    openssl gendsa -out dsa$bits.key dsa$bits.param 2>/dev/null) &
done
wait
for name in server ca intermediate leaf expired client selfclient other rsa3072 dsa1024 dsa2048; do
  test -s $name.key
done

openssl req -new -x509 -sha256 -key server.key -days 365 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -out server.crt
openssl pkey -in server.key -aes256 -passout "$pass" -out server-encrypted.key

openssl req -new -x509 -sha256 -key ca.key -days 365 -subj "/CN=Vexa Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -out ca.crt
cat > extensions.cnf <<'EOF'
[intermediate]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[leaf]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[client]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
EOF
openssl req -new -key intermediate.key -subj "/CN=Vexa Test Intermediate" -out intermediate.csr
openssl x509 -req -sha256 -in intermediate.csr -CA ca.crt -CAkey ca.key -set_serial 2 \
  -days 365 -extfile extensions.cnf -extensions intermediate -out intermediate.crt 2>/dev/null
openssl req -new -key leaf.key -subj /CN=leaf.localhost -out leaf.csr
openssl x509 -req -sha256 -in leaf.csr -CA intermediate.crt -CAkey intermediate.key \
  -set_serial 3 -days 365 -extfile extensions.cnf -extensions leaf -out leaf.crt 2>/dev/null
openssl req -new -key client.key -subj /CN=vexa-client -out client.csr
openssl x509 -req -sha256 -in client.csr -CA ca.crt -CAkey ca.key -set_serial 4 \
  -days 365 -extfile extensions.cnf -extensions client -out client.crt 2>/dev/null
openssl req -new -x509 -sha256 -key selfclient.key -days 365 -subj /CN=self-client \
  -out selfclient.crt

cat > ca.cnf <<'EOF'
[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
EOF
: > index.txt
echo 05 > serial
openssl req -new -key expired.key -subj /CN=expired.localhost -out expired.csr
openssl ca -batch -notext -config ca.cnf -cert ca.crt -keyfile ca.key -in expired.csr \
  -startdate 20200101000000Z -enddate 20200102000000Z -out expired.crt 2>/dev/null

cat server.crt server.key > server.pem
cat server.crt server-encrypted.key > server-encrypted.pem
cat intermediate.crt ca.crt > chain.crt
cat leaf.crt leaf.key intermediate.crt ca.crt > chain-after-key.pem
cat leaf.crt intermediate.crt ca.crt leaf.key > chain-before-key.pem
cat expired.crt expired.key > expired.pem
cat client.crt client.key > client.pem
cat client.crt client.key ca.crt > client-chain.pem
cat selfclient.crt selfclient.key > selfclient.pem
cat server.crt other.key > mismatched.pem
openssl pkcs12 -export -in leaf.crt -inkey leaf.key -certfile chain.crt -passout "$pass" \
  -out leaf.p12

openssl genrsa -out small.key 512 2>/dev/null
openssl req -new -x509 -sha256 -key small.key -days 365 -subj /CN=small -out small.crt
cat small.crt small.key > small.pem
openssl genpkey -algorithm X25519 -out x25519.key

for certificate in *.crt; do
  echo "$certificate"
  openssl x509 -noout -startdate -enddate -in "$certificate"
done > validity.txt
)";

// A set is made again once it is this old; every certificate of it but the
// expired one must stay valid at least this long past now, longer than any
// test program runs.
constexpr time_t kLifetime = 24 * 3600;
// An old set is removed this long after its making.
constexpr time_t kKeptOldSets = 2 * 24 * 3600;
// The certificate whose validity must have ended.
constexpr char kExpired[] = "expired.crt";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Item {
  CertificateFile TestCertificates::*member;
  const char* name;
};
constexpr Item kItems[] = {
    {&TestCertificates::serverCertificate, "server.crt"},
    {&TestCertificates::serverKey, "server.key"},
    {&TestCertificates::serverKeyEncrypted, "server-encrypted.key"},
    {&TestCertificates::serverPem, "server.pem"},
    {&TestCertificates::serverPemEncrypted, "server-encrypted.pem"},
    {&TestCertificates::caCertificate, "ca.crt"},
    {&TestCertificates::caKey, "ca.key"},
    {&TestCertificates::intermediateCertificate, "intermediate.crt"},
    {&TestCertificates::leafCertificate, "leaf.crt"},
    {&TestCertificates::leafKey, "leaf.key"},
    {&TestCertificates::chainAfterKey, "chain-after-key.pem"},
    {&TestCertificates::chainBeforeKey, "chain-before-key.pem"},
    {&TestCertificates::chainCertificates, "chain.crt"},
    {&TestCertificates::expiredCertificate, "expired.crt"},
    {&TestCertificates::expiredKey, "expired.key"},
    {&TestCertificates::expiredPem, "expired.pem"},
    {&TestCertificates::clientCertificate, "client.crt"},
    {&TestCertificates::clientKey, "client.key"},
    {&TestCertificates::clientPem, "client.pem"},
    {&TestCertificates::clientChainPem, "client-chain.pem"},
    {&TestCertificates::selfClientPem, "selfclient.pem"},
    {&TestCertificates::otherKey, "other.key"},
    {&TestCertificates::mismatchedPem, "mismatched.pem"},
    {&TestCertificates::pkcs12, "leaf.p12"},
    {&TestCertificates::smallPem, "small.pem"},
    {&TestCertificates::x25519Key, "x25519.key"},
    {&TestCertificates::rsa3072Key, "rsa3072.key"},
    {&TestCertificates::dsa1024Key, "dsa1024.key"},
    {&TestCertificates::dsa2048Key, "dsa2048.key"},
};

// Reads every file of the set in `directory`; false (with the error) when
// one is missing or empty.
bool readSet(const std::string& directory, TestCertificates& made) {
  made.directory = directory;
  for (const Item& item : kItems) {
    CertificateFile& file = made.*item.member;
    file.path = directory + "/" + item.name;
    file.text = readFile(file.path);
    if (file.text.empty()) {
      made.error = std::string("the test certificate file ") + item.name + " is missing";
      return false;
    }
  }
  made.error.clear();
  return true;
}

// Runs the script in the directory; false with the error.
bool runScript(const std::string& directory, TestCertificates& made) {
  std::ofstream(directory + "/make.sh") << kScript;
  const std::string command =
      "cd '" + directory + "' && sh make.sh '" + made.passphrase + "' > make.log 2>&1";
  const int status = std::system(command.c_str());
  if (status == 0) return true;
  std::ostringstream error;
  error << "making the test certificates failed (status " << status
        << "): " << readFile(directory + "/make.log");
  made.error = error.str();
  return false;
}

// A date as `openssl x509 -startdate -enddate` prints it after its "=",
// in seconds since the epoch; -1 when it does not read.
time_t dateOf(const std::string& line) {
  const size_t equals = line.find('=');
  if (equals == std::string::npos) return -1;
  std::tm parts{};
  const char* end = strptime(line.c_str() + equals + 1, "%b %d %H:%M:%S %Y GMT", &parts);
  return end == nullptr ? -1 : timegm(&parts);
}

// Whether every certificate of the set's validity listing (its name, then
// its "notBefore=" and "notAfter=" lines) keeps its premise from now on for
// kLifetime: the expired one has ended, every other one has begun and
// does not end in that time.
bool validityHolds(const std::string& directory, time_t now) {
  std::ifstream listing(directory + "/validity.txt");
  std::string name, begins, ends;
  int certificates = 0;
  while (std::getline(listing, name) && std::getline(listing, begins) &&
         std::getline(listing, ends)) {
    const time_t from = dateOf(begins), until = dateOf(ends);
    if (from < 0 || until < 0) return false;
    const bool holds = name == kExpired ? until < now : from <= now && until > now + kLifetime;
    if (!holds) return false;
    ++certificates;
  }
  return certificates > 0;
}

// The time of the set's making from its stamp; -1 when it has none (a set
// that its maker did not finish).
time_t madeAt(const std::string& directory) {
  std::ifstream stamp(directory + "/made");
  long long seconds = -1;
  if (!(stamp >> seconds)) return -1;
  return static_cast<time_t>(seconds);
}

// Whether the complete set in the directory serves the tests now.
bool serves(const std::string& directory, time_t now) {
  const time_t made = madeAt(directory);
  return made >= 0 && made <= now && now - made < kLifetime && validityHolds(directory, now);
}

// The directory the link "current" of the base points at; empty without
// the link.
std::string currentSet(const std::string& base) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(base + "/current", error);
  return error ? std::string() : base + "/" + target.filename().string();
}

// Makes a set in a fresh directory of the base and points "current" at it
// once it is complete; false (with the error) otherwise, when the partial
// set is removed.
bool makeSet(const std::string& base, TestCertificates& made) {
  std::string pattern = base + "/set-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    made.error = "no directory for the test certificates in " + base;
    return false;
  }
  const std::string directory = pattern;
  const std::string name = std::filesystem::path(directory).filename().string();
  bool complete = runScript(directory, made) && readSet(directory, made);
  if (complete) {
    std::ofstream(directory + "/made") << static_cast<long long>(std::time(nullptr)) << "\n";
    const std::string link = base + "/current.new";
    unlink(link.c_str());
    complete = symlink(name.c_str(), link.c_str()) == 0 &&
               rename(link.c_str(), (base + "/current").c_str()) == 0;
    if (!complete) made.error = "the test certificates could not be put in place in " + base;
  }
  if (!complete) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  return complete;
}

// Removes the sets that no maker finished (none is making one while the
// lock is held) and those made long ago, but for the current one.
void removeOldSets(const std::string& base, const std::string& current, time_t now) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    const std::string directory = entry.path().string();
    if (entry.path().filename().string().rfind("set-", 0) != 0 || directory == current) continue;
    const time_t made = madeAt(directory);
    if (made < 0 || now - made > kKeptOldSets) {
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
    }
  }
}

// The lock on the base directory, held while a set is looked at or made.
class BaseLock {
 public:
  explicit BaseLock(const std::string& base) {
    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    descriptor_ = open((base + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor_ >= 0 && flock(descriptor_, LOCK_EX) != 0) {
      close(descriptor_);
      descriptor_ = -1;
    }
  }
  ~BaseLock() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  BaseLock(const BaseLock&) = delete;
  BaseLock& operator=(const BaseLock&) = delete;
  bool held() const { return descriptor_ >= 0; }

 private:
  int descriptor_ = -1;
};

// The build tree's set: the current one while it serves, else a new one.
// False when the base cannot be locked (made.error empty) or the making
// failed (made.error says why).
bool useSharedSet(const std::string& base, TestCertificates& made) {
  BaseLock lock(base);
  if (!lock.held()) return false;
  const time_t now = std::time(nullptr);
  const std::string current = currentSet(base);
  if (!current.empty() && serves(current, now) && readSet(current, made)) return true;
  const bool madeNow = makeSet(base, made);
  removeOldSets(base, madeNow ? made.directory : current, now);
  return madeNow;
}

// Removes the directory when the program ends.
struct Remover {
  std::string directory;
  ~Remover() {
    if (!directory.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
    }
  }
};

// A set of the program's own in a temporary directory, for a build tree
// whose base cannot be locked.
void makeOwnSet(TestCertificates& made, Remover& remover) {
  char pattern[] = "/tmp/vexa-certificates-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    made.error = "no temporary directory";
    return;
  }
  remover.directory = pattern;
  made.ok = runScript(pattern, made) && readSet(pattern, made);
}

}  // namespace

const TestCertificates& testCertificates() {
  static TestCertificates made;
  static Remover remover;
  static std::once_flag once;
  std::call_once(once, [] {
    made.ok = useSharedSet(VEXA_TEST_CERTIFICATES_DIR, made);
    if (!made.ok && made.error.empty()) makeOwnSet(made, remover);
  });
  return made;
}

std::string preparedSlotZero() { return "slot:0=" + testCertificates().serverPem.path; }

}  // namespace vexa::test
