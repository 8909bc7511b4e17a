// The subscription and service pages of a real qvd process, timed from the
// connect to the response's last byte over a raw loopback socket (no
// browser, no curl):
//   - the first subs page (a GET) and "Next" pages early and late in the
//     list, with 100,000 subscriptions of one client application on the
//     service; a page finds its 37 entries after the cursor's subject in
//     the network's subject order, so a late page costs what the first
//     does, near the cost of its 37 rows;
//   - the services page with 100 services, one client application each.
//
//   information_pages_bench [subscriptions]   (100000 by default)
//
// A plain program that prints its figures (medians and 90th percentiles
// in milliseconds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "vexa_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// One request on a fresh connection; the whole response ("" on failure).
std::string exchange(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = htons(port);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 60000) <= 0) break;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      response.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return response;
}

std::string get(const std::string& page) { return "GET /" + page + " HTTP/1.0\r\n\r\n"; }

std::string postNext(const std::string& page) {
  return "POST /" + page +
         " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 9\r\n\r\ntype=Next";
}

double timed(uint16_t port, const std::string& request, std::string* response = nullptr) {
  const auto start = Clock::now();
  std::string got = exchange(port, request);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (response != nullptr) *response = std::move(got);
  return ms;
}

void report(const char* what, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  std::printf("%-48s median %8.2f ms   p90 %8.2f ms   (%zu pages)\n", what, ms[ms.size() / 2],
              ms[ms.size() * 9 / 10], ms.size());
}

// The value after "subscriptions:</a></b></td><td>" on service_detail.
long subscriptionCount(uint16_t http, uint16_t service) {
  const std::string page = exchange(http, get("service_detail?" + std::to_string(service)));
  const size_t at = page.find("subscriptions:</a>");
  if (at == std::string::npos) return -1;
  const size_t open = page.find("<td>", at);
  return open == std::string::npos ? -1 : std::atol(page.c_str() + open + 4);
}

void ignore(vexaEvent, vexaMsg, void*) {}

struct Application {
  vexaTransport transport = 0;
  std::vector<vexaEvent> events;
};

}  // namespace

int main(int argc, char** argv) {
  const long subscriptions = argc > 1 ? std::atol(argv[1]) : 100000;
  vexa::test::raiseDescriptorLimit();
  vexa::test::DaemonProcess qvd(VEXA_QVD_PATH);
  const uint16_t listen = vexa::test::freePort(), http = vexa::test::freePort();
  qvd.start({"-listen", std::to_string(listen), "-no-multicast", "-foreground", "-logfile",
             qvd.path("qvd.log"), "-http", "127.0.0.1:" + std::to_string(http)});
  if (!qvd.waitListening(listen) || vexa_Open() != VEXA_SUCCESS) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  const std::string daemon = "tcp:" + std::to_string(listen);
  vexaQueue queue = 0;
  vexaQueue_Create(&queue);

  // One application with the subscriptions on service 7500.
  Application many;
  if (vexaTransport_Create(&many.transport, "7500", nullptr, daemon.c_str()) != VEXA_SUCCESS)
    return 1;
  const auto subscribing = Clock::now();
  for (long i = 0; i < subscriptions; ++i) {
    vexaEvent event = 0;
    const std::string subject = "bench.subject." + std::to_string(i);
    if (vexaEvent_CreateListener(&event, queue, ignore, many.transport, subject.c_str(),
                                 nullptr) != VEXA_SUCCESS)
      return 1;
    many.events.push_back(event);
  }
  while (subscriptionCount(http, 7500) < subscriptions + 1) usleep(100000);
  std::printf("%ld subscriptions in the daemon after %.1f s\n", subscriptions,
              std::chrono::duration<double>(Clock::now() - subscribing).count());

  std::vector<double> first, early, late;
  for (int i = 0; i < 20; ++i) first.push_back(timed(http, get("subs?7500")));
  report("subs?7500 (GET, first page)", first);
  std::string response;
  exchange(http, get("subs?7500"));
  const long pages = (subscriptions + 1) / 37;
  std::vector<double> all;
  for (long page = 1; page < pages; ++page) {
    all.push_back(timed(http, postNext("subs?7500"), &response));
    if (response.find("subs\" style") == std::string::npos) break;
  }
  if (all.size() > 40) {
    early.assign(all.begin(), all.begin() + 20);
    late.assign(all.end() - 20, all.end());
  }
  report("subs?7500 Next, pages 2 to 21", early);
  char label[96];
  std::snprintf(label, sizeof label, "subs?7500 Next, the last 20 of %zu pages", all.size() + 1);
  report(label, late);
  // The number of the last entry that page showed.
  const size_t end = response.rfind(".&nbsp;");
  size_t start = end;
  while (start > 0 && response[start - 1] >= '0' && response[start - 1] <= '9') --start;
  if (end != std::string::npos)
    std::printf("   (the last page timed ends at entry %s)\n",
                response.substr(start, end - start).c_str());

  // 100 services with one application each.
  std::vector<std::unique_ptr<Application>> services;
  for (int i = 0; i < 99; ++i) {
    auto application = std::make_unique<Application>();
    const std::string service = std::to_string(7600 + i);
    if (vexaTransport_Create(&application->transport, service.c_str(), nullptr,
                             daemon.c_str()) != VEXA_SUCCESS)
      return 1;
    services.push_back(std::move(application));
  }
  while (exchange(http, get("services")).find("service_detail?7698>") == std::string::npos)
    usleep(100000);
  std::vector<double> list;
  for (int i = 0; i < 50; ++i) list.push_back(timed(http, get("services")));
  report("services (100 services)", list);

  for (auto& application : services) vexaTransport_Destroy(application->transport);
  for (vexaEvent event : many.events) vexaEvent_DestroyEx(event, nullptr);
  vexaTransport_Destroy(many.transport);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
  vexa_Close();
  qvd.stop();
  return 0;
}
