// Test helper: the certificates and keys that the TLS tests and benchmarks
// present, made with the `openssl` command once per build tree and shared
// by its test programs (see test_certificates.cpp): a program reads the
// set that is there, and makes a new one only when there is none, it is a
// day old or its validity would not hold for the tests. Every key is RSA
// 2048 with SHA-256 signatures, but for the two that the TLS layer must
// refuse (`smallPem`, `x25519Key`) and the keys of other kinds and sizes.
// Each item is there as PEM text (PKCS#12 as DER bytes) and as the path of
// its file, so that a test can hand the text to the TLS layer and the path
// to an `openssl s_server` or `s_client` of its own. The files are shared:
// a test never writes into their directory.
//
//   const auto& made = vexa::test::testCertificates();
//   ASSERT_TRUE(made.ok) << made.error;
//   tlsConfigureClientLinks(made.serverPem.text.c_str(), 0, nullptr, ...);
//
// Thread-safe: the first call reads (or makes) everything, later calls
// return the same object, which never changes afterwards.
#pragma once

#include <string>

namespace vexa::test {

// One file of the directory and its contents.
struct CertificateFile {
  std::string path;
  std::string text;
};

struct TestCertificates {
  bool ok = false;
  std::string error;      // what failed (with the command's output) when not ok
  std::string directory;  // the directory that holds the files

  // The passphrase of every encrypted key and of the PKCS#12 file.
  std::string passphrase = "vexa-secret";

  // A self-signed server certificate (CN "localhost", valid for a year), its
  // key without and with the passphrase, and the two joined: certificate
  // then key.
  CertificateFile serverCertificate, serverKey, serverKeyEncrypted;
  CertificateFile serverPem, serverPemEncrypted;

  // A certification authority (CN "Vexa Test CA", self-signed), an
  // intermediate signed by it (CN "Vexa Test Intermediate") and a leaf
  // signed by the intermediate (CN "leaf.localhost") with its key.
  CertificateFile caCertificate, caKey, intermediateCertificate, leafCertificate, leafKey;
  // The leaf with its chain: leaf, key, intermediate, CA (the chain after
  // the key) and leaf, intermediate, CA, key (the chain before the key).
  CertificateFile chainAfterKey, chainBeforeKey;
  // The intermediate then the CA: a CA file for openssl's -CAfile.
  CertificateFile chainCertificates;

  // A certificate signed by the CA whose validity ended in 2020 (CN
  // "expired.localhost"), its key, and the two joined.
  CertificateFile expiredCertificate, expiredKey, expiredPem;

  // A client certificate signed by the CA (CN "vexa-client", extended key
  // use clientAuth), its key, the two joined, and the two followed by the
  // CA (the chain after the key). Without its chain the certificate's
  // signature cannot be checked at all, which peer verification refuses.
  CertificateFile clientCertificate, clientKey, clientPem, clientChainPem;
  // A self-signed client certificate (CN "self-client") with its key joined.
  CertificateFile selfClientPem;

  // A key of its own and the server certificate joined with it: a key that
  // does not match its certificate.
  CertificateFile otherKey, mismatchedPem;

  // The leaf, its key and the chain (intermediate, CA) in a PKCS#12 file
  // under the passphrase; `text` holds the DER bytes.
  CertificateFile pkcs12;

  // A self-signed certificate (CN "small") with its RSA 512 key joined,
  // which the TLS library's default security level refuses.
  CertificateFile smallPem;
  // An X25519 key, which can agree on keys but cannot sign: refused for a
  // certificate.
  CertificateFile x25519Key;

  // Keys of other kinds and sizes, for what names a key's type: RSA 3072
  // and DSA 1024 and 2048 (their parameters take long to make).
  CertificateFile rsa3072Key, dsa1024Key, dsa2048Key;
};

// The certificates of this build tree, read (or made) at the first call.
const TestCertificates& testCertificates();

// The store writer's description of a certificate kit slot 0 that holds
// the server's certificate and key ("slot:0=" and the file). A secure
// daemon that starts on a store without a slot 0 generates one (an RSA key
// of 2048 bits) at each start: the tests that are not about that
// generation prepare their store with this slot instead.
std::string preparedSlotZero();

}  // namespace vexa::test
