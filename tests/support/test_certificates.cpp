// Makes the test certificates with one shell script of `openssl` commands
// run in a fresh temporary directory, then reads every file back.
#include "test_certificates.h"

#include <stdlib.h>

#include <cstdio>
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
wait
for name in server ca intermediate leaf expired client selfclient other; do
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
)";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

void make(TestCertificates& made, Remover& remover) {
  char pattern[] = "/tmp/vexa-certificates-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    made.error = "no temporary directory";
    return;
  }
  made.directory = pattern;
  remover.directory = pattern;
  const std::string script = made.directory + "/make.sh";
  std::ofstream(script) << kScript;
  const std::string command =
      "cd '" + made.directory + "' && sh make.sh '" + made.passphrase + "' > make.log 2>&1";
  int status = std::system(command.c_str());
  if (status != 0) {
    std::ostringstream error;
    error << "making the test certificates failed (status " << status
          << "): " << readFile(made.directory + "/make.log");
    made.error = error.str();
    return;
  }
  struct Item {
    CertificateFile TestCertificates::*member;
    const char* name;
  };
  const Item items[] = {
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
  };
  for (const Item& item : items) {
    CertificateFile& file = made.*item.member;
    file.path = made.directory + "/" + item.name;
    file.text = readFile(file.path);
    if (file.text.empty()) {
      made.error = std::string("the test certificate file ") + item.name + " is missing";
      return;
    }
  }
  made.ok = true;
}

}  // namespace

const TestCertificates& testCertificates() {
  static TestCertificates made;
  static Remover remover;
  static std::once_flag once;
  std::call_once(once, [] { make(made, remover); });
  return made;
}

}  // namespace vexa::test
