// The HTTP server of libqvhttp on loopback: requests per second for a
// 10 KB page with 1 and with 16 concurrent clients, the latency from the
// connect to the response's last byte (p50 and p99), and the resident size
// before and after each run of 10,000 requests, over HTTP and over HTTPS
// (the TLS filter of role 1 with an RSA-2048 test certificate; every
// request a full handshake, as a browser without a session cache makes).
// The page is a template made once and reset for every request, as the
// daemons' pages are.
//
//   http_bench [requests]   (10000 by default)
//
// A plain program that prints its figures; each client connects, sends
// one GET and reads until the server closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qvhttp.h"
#include "ssl_binding.h"
#include "support/test_certificates.h"
#include "tls_roles.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexa::ssl::sslSlots;

constexpr size_t kPageBytes = 10 * 1024;
constexpr int kWarmUp = 500;

// The page: a template with one placeholder, filled for every request.
struct PageState {
  qvhttpTemplate* page = nullptr;
  std::atomic<uint64_t> served{0};
};

void servePage(vexaEvent, vexaMsg request, void* closure) {
  auto* state = static_cast<PageState*>(closure);
  qvhttpTemplate_Reset(state->page);
  qvhttpTemplate_ReplaceUInt64(state->page, "$_N_$", state->served.fetch_add(1) % 10);
  vexaMsg reply = nullptr;
  if (vexaMsg_Create(&reply) != VEXA_SUCCESS) return;
  vexaMsg_AddOpaqueEx(reply, "data", state->page->buffer, state->page->used, 0);
  vexaMsg_AddStringEx(reply, "content-type", "text/html", 0);
  vexaTransport_SendReply(VEXA_PROCESS_TRANSPORT, reply, request);
  vexaMsg_Destroy(reply);
}

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Reads the response until the server closes: its length.
size_t readPlain(int fd) {
  size_t got = 0;
  char buffer[16384];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) got += static_cast<size_t>(n);
  return got;
}

// The handshake, the request and the response inside TLS: the response's
// length, 0 when the handshake or the request failed.
size_t exchangeTls(SSL_CTX* context, int fd, const std::string& request) {
  SSL* connection = sslSlots.SSL_new(context);
  if (connection == nullptr) return 0;
  BIO* bio = sslSlots.BIO_new_socket(fd, BIO_NOCLOSE);
  sslSlots.SSL_set_bio(connection, bio, bio);
  size_t got = 0;
  if (sslSlots.SSL_connect(connection) == 1 &&
      sslSlots.SSL_write(connection, request.data(), static_cast<int>(request.size())) ==
          static_cast<int>(request.size())) {
    char buffer[16384];
    int n;
    while ((n = sslSlots.SSL_read(connection, buffer, sizeof buffer)) > 0)
      got += static_cast<size_t>(n);
  }
  sslSlots.ERR_clear_error();
  sslSlots.SSL_free(connection);
  return got;
}

// One request on a fresh connection (inside TLS with a context): the
// seconds from the connect to the close after the last byte, or a negative
// value when it failed.
double fetch(uint16_t port, SSL_CTX* context, const std::string& request, size_t expected) {
  auto start = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = port;
  size_t got = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
    if (context != nullptr) {
      got = exchangeTls(context, fd, request);
    } else if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size())) {
      got = readPlain(fd);
    }
  }
  close(fd);
  if (got < expected) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Run {
  double seconds = 0;
  std::vector<double> latencies;  // made (and touched) before the run
  int failures = 0;
};

// `requests` requests from `clients` threads; the latencies go into the
// run's storage, which the caller made beforehand so that the resident
// size measured around the run is the server's.
void runClients(uint16_t port, SSL_CTX* context, int clients, int requests, size_t expected,
                Run& run) {
  const std::string request = "GET /bench/page HTTP/1.0\r\nHost: bench\r\n\r\n";
  run.latencies.assign(static_cast<size_t>(requests), 0.0);
  std::atomic<int> failures{0};
  std::atomic<int> next{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = next.fetch_add(1); i < requests; i = next.fetch_add(1)) {
        double latency = fetch(port, context, request, expected);
        if (latency < 0) ++failures;
        run.latencies[static_cast<size_t>(i)] = latency;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.failures = failures.load();
  std::erase_if(run.latencies, [](double latency) { return latency < 0; });
  std::sort(run.latencies.begin(), run.latencies.end());
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

// Runs the warm-up and the three runs of one port and prints them.
void measure(const char* title, uint16_t port, SSL_CTX* context, int requests, size_t expected) {
  // Warms up the pools and the client threads' allocator arenas, so that
  // the resident sizes below show what the requests themselves leave.
  Run warmUp;
  runClients(port, context, 1, kWarmUp, expected, warmUp);
  runClients(port, context, 16, kWarmUp, expected, warmUp);
  std::printf("%s, %zu-byte page, %d requests a run\n", title, kPageBytes, requests);
  std::printf("%-8s %12s %10s %10s %12s %12s %8s\n", "clients", "requests/s", "p50 ms", "p99 ms",
              "RSS before", "RSS after", "failed");
  for (int clients : {1, 16, 16}) {
    Run run;
    run.latencies.assign(static_cast<size_t>(requests), 0.0);
    long before = residentKiB();
    runClients(port, context, clients, requests, expected, run);
    long after = residentKiB();
    std::printf("%-8d %12.0f %10.3f %10.3f %9ld KiB %9ld KiB %8d\n", clients,
                static_cast<double>(run.latencies.size()) / run.seconds,
                percentile(run.latencies, 0.50) * 1e3, percentile(run.latencies, 0.99) * 1e3,
                before, after, run.failures);
  }
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long requests = argc > 1 ? std::strtol(argv[1], &end, 10) : 10000;
  if (argc > 2 || (argc > 1 && (end == argv[1] || *end != 0)) || requests < 1 ||
      requests > 10'000'000) {
    std::fprintf(stderr, "usage: http_bench [requests a run, 1 to 10000000]\n");
    return 2;
  }
  vexa::ssl::loadSslLibraries(argv);
  if (vexa_Open() != VEXA_SUCCESS) return 1;
  const auto& certificates = vexa::test::testCertificates();
  if (!certificates.ok) {
    std::fprintf(stderr, "http_bench: no test certificate: %s\n", certificates.error.c_str());
    return 1;
  }
  if (vexa::tls::tlsConfigureHttps(certificates.serverPem.text.c_str(), 0, nullptr, nullptr,
                                   nullptr, 0, 0) != 0) {
    std::fprintf(stderr, "http_bench: the HTTPS role could not be configured\n");
    return 1;
  }
  std::string source = "<html><body><p>$_N_$</p>";
  source += std::string(kPageBytes - source.size() - 15, 'x');
  source += "</body></html>";
  PageState state;
  if (qvhttpTemplate_Create(&state.page, source.c_str()) != VEXA_SUCCESS) return 1;

  vexaObjectId server = 0;
  vexaQueue pages = 0;
  vexaDispatcher dispatcher = 0;
  vexaEvent listener = 0;
  uint16_t port = 0, httpsPort = 0;
  if (qvhttp_Create(&server, "127.0.0.1:", "127.0.0.1:", 0) != VEXA_SUCCESS ||
      qvhttp_GetHttpPort(server, &port) != VEXA_SUCCESS ||
      qvhttp_GetHttpsPort(server, &httpsPort) != VEXA_SUCCESS ||
      qvhttp_Start(server) != VEXA_SUCCESS || vexaQueue_Create(&pages) != VEXA_SUCCESS ||
      vexaDispatcher_CreateEx(&dispatcher, pages, -1) != VEXA_SUCCESS ||
      qvhttp_CreatePageListener(server, &listener, pages, servePage, "bench.page", &state) !=
          VEXA_SUCCESS) {
    std::fprintf(stderr, "http_bench: the server could not be set up\n");
    return 1;
  }
  SSL_CTX* client = sslSlots.SSL_CTX_new(sslSlots.TLS_method());
  if (client == nullptr) return 1;
  sslSlots.SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
  const size_t expected = kPageBytes;  // the body alone is this large
  measure("HTTP", port, nullptr, static_cast<int>(requests), expected);
  std::printf("\n");
  measure("HTTPS (TLS 1.3, RSA-2048, a full handshake per request)", httpsPort, client,
          static_cast<int>(requests), expected);
  sslSlots.SSL_CTX_free(client);
  vexaEvent_DestroyEx(listener, nullptr);
  qvhttp_Destroy(server);
  vexaDispatcher_Destroy(dispatcher);
  vexaQueue_DestroyEx(pages, nullptr, nullptr);
  qvhttpTemplate_Destroy(state.page);
  vexa_Close();
  return 0;
}
