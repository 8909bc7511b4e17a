// The XML configuration of a secure daemon's build in this process (its
// certificate kit and authorization store in a store file of its own),
// holding 100 users with 2 certificates each, 100 network/service pairs
// and 1,000 subject permissions:
//   - the export of that configuration;
//   - the import of that export (nothing changes: the parse, the
//     validation, the reads and comparisons of every section);
//   - the validated parse of the export alone, with a handler that applies
//     nothing;
//   - the embedded DTD's share: validating a document of one element, which
//     parses the DTD as every import does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "http_admin.h"
#include "https_certificate.h"
#include "sd_store.h"
#include "secure_daemon_security.h"
#include "ssl_binding.h"
#include "support/inprocess_daemon.h"
#include "support/namespace_tools.h"
#include "support/test_certificates.h"
#include "tls_roles.h"
#include "vantik.h"
#include "xml_config.h"
#include "xml_document.h"

namespace {

using namespace vexa::qvd;

// One filled daemon serves the export, import and parse benchmarks. It is made on first use:
// certificates are generated, the daemon is started, its store is filled through the sdAdd calls,
// and the configuration is exported once as input for the other benchmarks. A step that fails
// leaves it not ready, and the benchmarks that need it then skip with an error. The last benchmark
// works without the daemon, on a small document of its own.
constexpr int kUsers = 100, kCertificatesPerUser = 2, kPairs = 100, kSubjects = 1000;

// Certificates of one key with distinct subjects and serial numbers.
bool makeCertificates(const std::string& directory, int count) {
  // The key is generated once and reused, which spares 199 slow RSA generations for 200
  // certificates. The && chain and the exit 1 in the loop make one failed openssl call fail the
  // whole script.
  std::string script = "cd '" + directory +
                       "' && openssl genrsa -out key.pem 2048 2>/dev/null && for i in $(seq 1 " +
                       std::to_string(count) +
                       "); do openssl req -new -x509 -key key.pem -subj /CN=user-$i -days 30 "
                       "-set_serial $i -out c$i.pem 2>/dev/null || exit 1; done";
  return vexa::test::runCommand(script);
}

struct Daemon {
  // Each early return leaves ready false. The TLS libraries are loaded first, before the TLS setup
  // and the daemon that depend on them.
  Daemon() {
    vexa::ssl::loadSslLibraries(nullptr);
    const vexa::test::TestCertificates& made = vexa::test::testCertificates();
    if (!made.ok || vexa::tls::tlsInitOnce() != 0) return;
    if (!makeCertificates(directory.path(""), kUsers * kCertificatesPerUser)) return;
    build = plainDaemonBuild();
    // The build points at security and the daemon is given the address of the build, so both are
    // members and outlive this constructor.
    build.security = &security;
    build.administration = httpAdministration(httpSecureDaemonBuild());
    daemon = new vexa::test::InProcessDaemon(&build);
    // The && chain fixes the order: the daemon starts, the store is filled, and the export comes
    // last so that it holds the added entries.
    ready =
        daemon->start({"-store", directory.path("bench.store"), "-http",
                       "127.0.0.1:" + std::to_string(vexa::test::freePort()), "-https",
                       "127.0.0.1:" + std::to_string(vexa::test::freePort())}) == VEXA_SUCCESS &&
        fill() && exportText();
  }
  bool fill() {
    char error[512];
    int certificate = 0;
    for (int user = 0; user < kUsers; ++user) {
      const std::string name = "user-" + std::to_string(user);
      if (sdAddUserWithPassword(name.c_str(), "secret", error, sizeof error) != VEXA_SUCCESS)
        return false;
      for (int i = 0; i < kCertificatesPerUser; ++i) {
        // The certificate number runs on across users, so no file is used twice: user-0 gets
        // c1.pem and c2.pem, user-99 gets c199.pem and c200.pem. The total must match the count
        // given to makeCertificates.
        const std::string path = directory.path("c" + std::to_string(++certificate) + ".pem");
        if (sdAddCertificateFromFile(name.c_str(), path.c_str(), "", error, sizeof error) !=
            VEXA_SUCCESS)
          return false;
      }
    }
    // The pairs run from lan0 with service 7500 to lan99 with service 7599, so no two are alike.
    for (int pair = 0; pair < kPairs; ++pair)
      if (sdAddNetworkServicePair(("lan" + std::to_string(pair)).c_str(),
                                  std::to_string(7500 + pair).c_str(), 1, error,
                                  sizeof error) != VEXA_SUCCESS)
        return false;
    for (int subject = 0; subject < kSubjects; ++subject) {
      const std::string pattern = "APP." + std::to_string(subject) + ".>";
      // Even numbers become publish permissions and odd ones subscribe permissions, 500 of each:
      // APP.0.> may be published, APP.1.> subscribed.
      if (sdAddAuthorizedSubject(subject % 2 == 0 ? kSdPublishable : kSdSubscribable,
                                 pattern.c_str(), 1, error, sizeof error) != VEXA_SUCCESS)
        return false;
    }
    return true;
  }
  bool exportText() {
    char* text = nullptr;
    int32_t length = 0;
    char error[512];
    if (xmlConfigExport(&text, &length, error, sizeof error) != VEXA_SUCCESS) return false;
    // The assignment copies the text, so the exported buffer can be freed right after it.
    exported = text;
    xmlConfigFree(text);
    return true;
  }
  vexa::test::TempDirectory directory;
  SecureDaemonSecurity security{SecureDaemonSecurity::ClientLinks::kPlain};
  DaemonBuild build;
  vexa::test::InProcessDaemon* daemon = nullptr;
  std::string exported;
  bool ready = false;
};

Daemon& daemon() {
  // The static local is built by the first call and then shared. That call comes from
  // skipUnlessReady ahead of a timing loop, so the slow setup is not measured.
  static Daemon made;
  return made;
}

// Returns true when the caller must stop, having already marked the benchmark as skipped.
bool skipUnlessReady(benchmark::State& state) {
  if (daemon().ready) return false;
  state.SkipWithError("needs the TLS libraries, the openssl program and a filled store");
  return true;
}

void BM_Export(benchmark::State& state) {
  if (skipUnlessReady(state)) return;
  char error[512];
  for (auto _ : state) {
    char* text = nullptr;
    int32_t length = 0;
    if (xmlConfigExport(&text, &length, error, sizeof error) != VEXA_SUCCESS) {
      state.SkipWithError(error);
      break;
    }
    benchmark::DoNotOptimize(length);
    // The text is freed in every iteration, so the measured time includes the release as well as
    // the export.
    xmlConfigFree(text);
  }
  // The size comes from the export made during setup, not from the texts made in the loop.
  state.counters["bytes"] = static_cast<double>(daemon().exported.size());
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);

void BM_ImportOfTheExport(benchmark::State& state) {
  if (skipUnlessReady(state)) return;
  const std::string& text = daemon().exported;
  char error[512];
  for (auto _ : state) {
    if (xmlConfigImport(text.data(), static_cast<int32_t>(text.size()), error, sizeof error) !=
        VEXA_SUCCESS) {
      state.SkipWithError(error);
      break;
    }
  }
}
BENCHMARK(BM_ImportOfTheExport)->Unit(benchmark::kMillisecond);

// Reporting success without touching the document leaves the parse and the validation as the work
// being timed.
vexaStatus applyNothing(xmlDocPtr, xmlNodePtr, char*, size_t) { return VEXA_SUCCESS; }

void BM_ValidatedParseOfTheExport(benchmark::State& state) {
  if (skipUnlessReady(state)) return;
  const std::string& text = daemon().exported;
  char error[512];
  for (auto _ : state)
    benchmark::DoNotOptimize(xmlParseValidated(text.data(), static_cast<int32_t>(text.size()),
                                               applyNothing, error, sizeof error));
}
BENCHMARK(BM_ValidatedParseOfTheExport)->Unit(benchmark::kMillisecond);

void BM_EmbeddedDtdParseAndOneElement(benchmark::State& state) {
  const std::string text = "<velorin/>";
  char error[256];
  // The small document is parsed once, ahead of the loop, so the iterations time the validation
  // alone.
  xmlDocPtr document =
      xmlParseText(text.data(), static_cast<int32_t>(text.size()), error, sizeof error);
  std::string message;
  for (auto _ : state) benchmark::DoNotOptimize(xmlValidateConfiguration(document, &message));
  xmlFreeDoc(document);
}
BENCHMARK(BM_EmbeddedDtdParseAndOneElement)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
