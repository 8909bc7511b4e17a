// Administration pages per second, with the daemon engine of a secure
// daemon's build in this process and curl as the browser (each of its
// fetches is a connection of its own, as the server closes after every
// response):
//   - a configuration page (daemon_parameters) over HTTPS with a login: a
//     TLS hand-shake and one credential hash (yescrypt, ~60 ms) per page;
//   - the same page as a browser shows it: the page, its style sheet and
//     its logo, three requests each with the credentials, where only the
//     page itself is guarded and costs the hash (the fixed pages have no
//     pre-check), so a view costs one hash and three hand-shakes;
//   - the same page over HTTPS while no administrator is defined (no hash);
//   - an information page (current_log) over HTTP (neither), the cost of
//     curl and the server around the pages.
//   - the certificate kit's "certificates" page over HTTPS with a login:
//     the guards, the hash, and the page with its four slots (each loaded
//     with its passphrase to show its certificate).
// Items are page views; with several requests per view the "requests"
// counter gives the requests per second. The daemon is the secure daemon's
// build with its certificate kit in a store file of its own; HTTPS presents
// the kit's generated certificate.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "admin_users.h"
#include "http_admin.h"
#include "https_certificate.h"
#include "secure_daemon_security.h"
#include "ssl_binding.h"
#include "support/inprocess_daemon.h"
#include "support/test_certificates.h"
#include "tls_roles.h"
#include "vantik.h"

namespace {

using namespace vexa::qvd;

constexpr int kPagesPerRun = 8;

struct Daemon {
  Daemon() {
    vexa::ssl::loadSslLibraries(nullptr);
    const vexa::test::TestCertificates& made = vexa::test::testCertificates();
    if (!made.ok || vexa::tls::tlsInitOnce() != 0) return;
    build = plainDaemonBuild();
    build.security = &security;
    build.administration = httpAdministration(httpSecureDaemonBuild());
    daemon = new vexa::test::InProcessDaemon(&build);
    http = vexa::test::freePort();
    https = vexa::test::freePort();
    ready = daemon->start({"-store", directory.path("bench.store"), "-http",
                           "127.0.0.1:" + std::to_string(http), "-https",
                           "127.0.0.1:" + std::to_string(https)}) == VEXA_SUCCESS;
    // Slots 2 to 4: a certificate with its chain, a PKCS#12 file and an
    // encrypted key, as an administrator loads them.
    char message[256];
    ready = ready &&
            vantikSetCertificateFromFile(1, made.chainAfterKey.path.c_str(), "", message,
                                         sizeof message) == VEXA_SUCCESS &&
            vantikSetCertificateFromFile(2, made.pkcs12.path.c_str(), made.passphrase.c_str(),
                                         message, sizeof message) == VEXA_SUCCESS &&
            vantikSetCertificateFromText(3, made.serverPemEncrypted.text.c_str(),
                                         made.passphrase.c_str(), message,
                                         sizeof message) == VEXA_SUCCESS;
  }
  vexa::test::TempDirectory directory;
  SecureDaemonSecurity security{SecureDaemonSecurity::ClientLinks::kPlain};
  DaemonBuild build;
  vexa::test::InProcessDaemon* daemon = nullptr;
  uint16_t http = 0, https = 0;
  bool ready = false;
};

Daemon& daemon() {
  static Daemon made;
  return made;
}

void setAdministrator(bool present) {
  char error[256] = {};
  char token[64];
  qvhttp_Base64Encode("anne:pw-a", token, sizeof token);
  if (present)
    addAdminUser("anne", token, error, sizeof error);
  else
    deleteAdminUser("anne", error, sizeof error);
}

// Runs curl once over kPagesPerRun views, each a fetch of every URL in
// order; true when every fetch answered 200.
bool fetchPages(const std::vector<std::string>& urls, const std::string& options) {
  std::string command = "curl -s -k -w '%{http_code}\\n' " + options;
  for (int i = 0; i < kPagesPerRun; ++i)
    for (const std::string& url : urls) command += " -o /dev/null '" + url + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  size_t ok = 0;
  char line[32];
  while (std::fgets(line, sizeof line, pipe) != nullptr) ok += std::string(line) == "200\n";
  pclose(pipe);
  return ok == kPagesPerRun * urls.size();
}

// Views of the page, each the page's URL and those of `resources` (page
// names as the frame links them, such as "images/vexa_img").
void runPages(benchmark::State& state, bool secure, bool login, const char* page,
              const std::vector<const char*>& resources = {}) {
  Daemon& running = daemon();
  if (!running.ready) {
    state.SkipWithError("needs the TLS libraries, the openssl program, curl and a kit");
    return;
  }
  setAdministrator(login);
  const std::string base = std::string(secure ? "https" : "http") +
                           "://127.0.0.1:" + std::to_string(secure ? running.https : running.http) +
                           "/";
  std::vector<std::string> urls{base + page};
  for (const char* resource : resources) urls.push_back(base + resource);
  for (auto _ : state) {
    if (!fetchPages(urls, login ? "-u anne:pw-a" : "")) {
      state.SkipWithError("a fetch failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPagesPerRun);
  if (urls.size() > 1)
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPagesPerRun * urls.size()),
                           benchmark::Counter::kIsRate);
  setAdministrator(false);
}

void BM_ConfigurationPageOverHttpsWithLogin(benchmark::State& state) {
  runPages(state, true, true, "daemon_parameters");
}
BENCHMARK(BM_ConfigurationPageOverHttpsWithLogin)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConfigurationPageViewWithStyleAndLogoOverHttpsWithLogin(benchmark::State& state) {
  runPages(state, true, true, "daemon_parameters", {"stylesheet.css", "images/vexa_img"});
}
BENCHMARK(BM_ConfigurationPageViewWithStyleAndLogoOverHttpsWithLogin)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ConfigurationPageOverHttpsWithoutAdministrators(benchmark::State& state) {
  runPages(state, true, false, "daemon_parameters");
}
BENCHMARK(BM_ConfigurationPageOverHttpsWithoutAdministrators)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InformationPageOverHttp(benchmark::State& state) {
  runPages(state, false, false, "current_log");
}
BENCHMARK(BM_InformationPageOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CertificatesPageOverHttpsWithLogin(benchmark::State& state) {
  runPages(state, true, true, "certificates");
}
BENCHMARK(BM_CertificatesPageOverHttpsWithLogin)->Unit(benchmark::kMillisecond)->UseRealTime();

// The page's own cost beside the TLS hand-shake, without the hash.
void BM_CertificatesPageOverHttpsWithoutAdministrators(benchmark::State& state) {
  runPages(state, true, false, "certificates");
}
BENCHMARK(BM_CertificatesPageOverHttpsWithoutAdministrators)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
