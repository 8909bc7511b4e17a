// The HTTP server of libqvhttp on loopback: requests per second for a
// 10 KB page with 1 and with 16 concurrent clients, the latency from the
// connect to the response's last byte (p50 and p99), and the resident size
// before and after each run of 10,000 requests. The page is a template
// made once and reset for every request, as the daemons' pages are.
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

namespace {

using Clock = std::chrono::steady_clock;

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

// One request on a fresh connection: the seconds from the connect to the
// close after the last byte, or a negative value when it failed.
double fetch(uint16_t port, const std::string& request, size_t expected) {
  auto start = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = port;
  size_t got = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[16384];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) got += static_cast<size_t>(n);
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
void runClients(uint16_t port, int clients, int requests, size_t expected, Run& run) {
  const std::string request = "GET /bench/page HTTP/1.0\r\nHost: bench\r\n\r\n";
  run.latencies.assign(static_cast<size_t>(requests), 0.0);
  std::atomic<int> failures{0};
  std::atomic<int> next{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = next.fetch_add(1); i < requests; i = next.fetch_add(1)) {
        double latency = fetch(port, request, expected);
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

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (vexa_Open() != VEXA_SUCCESS) return 1;
  std::string source = "<html><body><p>$_N_$</p>";
  source += std::string(kPageBytes - source.size() - 15, 'x');
  source += "</body></html>";
  PageState state;
  if (qvhttpTemplate_Create(&state.page, source.c_str()) != VEXA_SUCCESS) return 1;

  vexaObjectId server = 0;
  vexaQueue pages = 0;
  vexaDispatcher dispatcher = 0;
  vexaEvent listener = 0;
  uint16_t port = 0;
  if (qvhttp_Create(&server, "127.0.0.1:", nullptr, 0) != VEXA_SUCCESS ||
      qvhttp_GetHttpPort(server, &port) != VEXA_SUCCESS || qvhttp_Start(server) != VEXA_SUCCESS ||
      vexaQueue_Create(&pages) != VEXA_SUCCESS ||
      vexaDispatcher_CreateEx(&dispatcher, pages, -1) != VEXA_SUCCESS ||
      qvhttp_CreatePageListener(server, &listener, pages, servePage, "bench.page", &state) !=
          VEXA_SUCCESS) {
    std::fprintf(stderr, "http_bench: the server could not be set up\n");
    return 1;
  }
  const size_t expected = kPageBytes;  // the body alone is this large
  // Warms up the pools and the client threads' allocator arenas, so that
  // the resident sizes below show what the requests themselves leave.
  Run warmUp;
  runClients(port, 1, kWarmUp, expected, warmUp);
  runClients(port, 16, kWarmUp, expected, warmUp);
  std::printf("HTTP, %zu-byte page, %d requests a run\n", kPageBytes, requests);
  std::printf("%-8s %12s %10s %10s %12s %12s %8s\n", "clients", "requests/s", "p50 ms", "p99 ms",
              "RSS before", "RSS after", "failed");
  for (int clients : {1, 16, 16}) {
    Run run;
    run.latencies.assign(static_cast<size_t>(requests), 0.0);
    long before = residentKiB();
    runClients(port, clients, requests, expected, run);
    long after = residentKiB();
    std::printf("%-8d %12.0f %10.3f %10.3f %9ld KiB %9ld KiB %8d\n", clients,
                static_cast<double>(run.latencies.size()) / run.seconds,
                percentile(run.latencies, 0.50) * 1e3, percentile(run.latencies, 0.99) * 1e3,
                before, after, run.failures);
  }
  vexaEvent_DestroyEx(listener, nullptr);
  qvhttp_Destroy(server);
  vexaDispatcher_Destroy(dispatcher);
  vexaQueue_DestroyEx(pages, nullptr, nullptr);
  qvhttpTemplate_Destroy(state.page);
  vexa_Close();
  return 0;
}
