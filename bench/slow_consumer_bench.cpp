// The daemon's memory with a subscriber that stops reading: a real qvd on
// loopback ("-no-http -no-multicast"), one session that subscribes and then
// never reads, and a publisher session that sends 1 GiB of payload in
// 128-byte or 4 KiB messages. Prints the daemon's resident size (VmRSS
// sampled every 10 ms, and the kernel's high-water mark VmHWM) while idle,
// at its peak, once the publisher's input has been taken in, and after the
// backlog is let go: the subscriber closes ("close"), or reads the whole
// backlog ("drain"), or stays stopped until the daemon drops what has
// waited for 60 seconds ("age"), or, with "-max-consumer-buffer" (64 MiB
// unless given), stays stopped while the daemon drops what passes the
// limit ("limit"), or closes once the publisher's input is in
// ("limit-close").
//
//   slow_consumer_bench [scenario ...]
//
// A scenario is "close", "drain", "age", "limit" or "limit-close",
// followed by ":128" or ":4096" for one payload size, optionally ":MiB"
// for another amount than 1024 MiB, and, for the limit runs, ":MiB" for
// another limit; without arguments every one but "age" (which takes more
// than a minute) runs with 1 GiB. The figures are printed one line per
// scenario, in KiB; "over_kib" is how far the peak went past the idle
// size plus the limit (limit runs only). VEXA_QVD_PROGRAM names another
// daemon program than the build's (a sanitizer build, say).
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/raw_session.h"
#include "vexa_internal.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::RawSession;
using vexa::test::sendSubject;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kPublishedMiB = 1024;    // payload
constexpr size_t kChunk = size_t{1} << 20;  // bytes per send of the publisher
constexpr uint64_t kLimitMiB = 64;
// How long the daemon is left alone after the backlog went, and how often
// its resident size is looked at meanwhile.
constexpr auto kSettle = std::chrono::seconds(5);
// The daemon's age limit of a client's backlog, and a tick more.
constexpr auto kAged = std::chrono::milliseconds(61500);
constexpr auto kSample = std::chrono::milliseconds(10);

struct Status {
  long rss = -1;
  long hwm = -1;
};

Status statusOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  Status status;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) status.rss = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) status.hwm = std::stol(line.substr(6));
  }
  return status;
}

// Samples the daemon's resident size until stopped, keeping the largest.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~Sampler() {
    done_ = true;
    thread_.join();
  }
  long peak() const { return peak_.load(); }

 private:
  void run() {
    while (!done_) {
      long rss = statusOf(pid_).rss;
      if (rss > peak_.load()) peak_.store(rss);
      std::this_thread::sleep_for(kSample);
    }
  }
  pid_t pid_;
  std::atomic<long> peak_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Reads messages until one on `subject` arrives; false when none came.
bool readUntil(RawSession& session, const std::string& subject) {
  for (vexaMsg got = session.readMessage(); got != nullptr; got = session.readMessage())
    if (sendSubject(got) == subject) return true;
  return false;
}

// Listens to `subject` and sends one message to it: once it comes back the
// daemon has taken in everything the session sent before.
bool roundTrip(RawSession& session, const std::string& subject) {
  return session.sendMessage(session.envelope("L", subject.c_str())) &&
         session.sendMessage(session.envelope("D", subject.c_str())) && readUntil(session, subject);
}

// The frame of one data message with `payload` bytes, repeated to fill
// about one chunk.
std::vector<unsigned char> floodChunk(RawSession& publisher, size_t payload, uint64_t& perChunk) {
  vexaMsg data = nullptr;
  vexaMsg_Create(&data);
  std::vector<unsigned char> bytes(payload, 0x5A);
  vexaMsg_AddOpaqueEx(data, "payload", bytes.data(), static_cast<uint32_t>(payload), 0);
  std::vector<unsigned char> frame =
      RawSession::bytesOf(publisher.envelope("D", "flood.data", data));
  vexaMsg_Destroy(data);
  std::vector<unsigned char> chunk;
  perChunk = std::max<uint64_t>(1, kChunk / frame.size());
  chunk.reserve(perChunk * frame.size());
  for (uint64_t i = 0; i < perChunk; ++i) chunk.insert(chunk.end(), frame.begin(), frame.end());
  return chunk;
}

// Reads raw frames until `messages` frames longer than `payload` bytes have
// come (the data messages; the echo and keep-alives are shorter).
bool drain(RawSession& session, uint64_t messages, size_t payload) {
  const int socket = session.socket().handle();
  std::vector<unsigned char> buffer(size_t{1} << 20);
  size_t held = 0;
  uint64_t seen = 0;
  auto deadline = Clock::now() + std::chrono::seconds(300);
  while (seen < messages && Clock::now() < deadline) {
    pollfd entry{socket, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    ssize_t count = recv(socket, buffer.data() + held, buffer.size() - held, 0);
    if (count <= 0) return false;
    held += static_cast<size_t>(count);
    size_t at = 0;
    while (held - at >= 8) {
      const unsigned char* frame = buffer.data() + at;
      const size_t size =
          size_t{frame[0]} << 24 | size_t{frame[1]} << 16 | size_t{frame[2]} << 8 | frame[3];
      if (size < 8 || size > buffer.size()) return false;
      if (held - at < size) break;
      if (size > payload) ++seen;
      at += size;
    }
    std::memmove(buffer.data(), buffer.data() + at, held - at);
    held -= at;
  }
  return seen >= messages;
}

struct Figures {
  long idle = 0, peak = 0, taken = 0, after = 0, settled = 0, hwm = 0;
  double seconds = 0;
};

// One run of a kind with a payload size.
bool runScenario(const std::string& kind, size_t payload, uint64_t published, uint64_t limit,
                 Figures& figures) {
  const char* program = std::getenv("VEXA_QVD_PROGRAM");
  DaemonProcess daemon{program != nullptr ? program : VEXA_QVD_PATH};
  const uint16_t port = vexa::test::freePort();
  std::vector<std::string> arguments{
      "-listen",  std::to_string(port),  "-no-http", "-no-multicast", "-foreground",
      "-logfile", daemon.path("qvd.log")};
  if (limit != 0)
    arguments.insert(arguments.end(), {"-max-consumer-buffer", std::to_string(limit)});
  daemon.start(arguments);
  if (!daemon.waitListening(port)) {
    std::fprintf(stderr, "qvd did not start\n");
    return false;
  }
  const pid_t pid = daemon.pid();
  auto subscriber = std::make_unique<RawSession>();
  RawSession publisher;
  if (!subscriber->open(port, true, 4096) || !publisher.open(port)) {
    std::fprintf(stderr, "sessions not opened\n");
    return false;
  }
  if (!subscriber->sendMessage(subscriber->envelope("L", "flood.>")) ||
      !roundTrip(*subscriber, "echo.subscriber") || !roundTrip(publisher, "echo.publisher")) {
    std::fprintf(stderr, "subscriptions not settled\n");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  figures.idle = statusOf(pid).rss;

  uint64_t perChunk = 0;
  std::vector<unsigned char> chunk = floodChunk(publisher, payload, perChunk);
  const uint64_t messages = (published / payload + perChunk - 1) / perChunk * perChunk;
  {
    Sampler sampler(pid);
    const auto started = Clock::now();
    for (uint64_t sent = 0; sent < messages; sent += perChunk) {
      if (!publisher.sendBytes(chunk)) {
        std::fprintf(stderr, "the publisher's send failed\n");
        return false;
      }
    }
    if (!roundTrip(publisher, "echo.publisher.end")) {
      std::fprintf(stderr, "the publisher's input was not taken in\n");
      return false;
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    figures.taken = statusOf(pid).rss;
    if (kind == "close" || kind == "limit-close") {
      subscriber.reset();
    } else if (kind == "age") {
      std::this_thread::sleep_for(kAged);
    } else if (kind == "drain") {
      if (!drain(*subscriber, messages, payload)) {
        std::fprintf(stderr, "the backlog was not drained\n");
        return false;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    figures.after = statusOf(pid).rss;
    std::this_thread::sleep_for(kSettle);
    figures.settled = statusOf(pid).rss;
    figures.peak = sampler.peak();
  }
  figures.hwm = statusOf(pid).hwm;
  subscriber.reset();
  return daemon.stop() == 0;
}

// A positive whole number of at most `largest`, or 0.
uint64_t numberOf(const std::string& text, uint64_t largest) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  const uint64_t value = std::strtoull(text.c_str(), nullptr, 10);
  return value <= largest ? value : 0;
}

bool limited(const std::string& kind) { return kind == "limit" || kind == "limit-close"; }

// "kind[:payload[:MiB[:limit MiB]]]".
bool parseScenario(const std::string& scenario, std::string& kind, size_t& payload,
                   uint64_t& mebibytes, uint64_t& limitMiB) {
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t colon = scenario.find(':', at);
    parts.push_back(scenario.substr(at, colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  if (parts.size() > 4) return false;
  kind = parts[0];
  payload = parts.size() > 1 ? numberOf(parts[1], 1u << 20) : 4096;
  mebibytes = parts.size() > 2 ? numberOf(parts[2], 1u << 16) : kPublishedMiB;
  // The option takes a signed 32-bit count of bytes.
  limitMiB = !limited(kind) ? 0 : parts.size() > 3 ? numberOf(parts[3], 2047) : kLimitMiB;
  if (parts.size() > 3 && !limited(kind)) return false;
  return (kind == "close" || kind == "drain" || kind == "age" || limited(kind)) && payload > 0 &&
         mebibytes > 0 && (limitMiB > 0 || !limited(kind));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> scenarios;
  for (int i = 1; i < argc; ++i) scenarios.emplace_back(argv[i]);
  if (scenarios.empty())
    scenarios = {"close:128",  "drain:128",  "limit:128",  "limit-close:128",
                 "close:4096", "drain:4096", "limit:4096", "limit-close:4096"};
  vexa_Open();
  std::printf("%-19s %9s %10s %10s %10s %10s %10s %9s %8s\n", "scenario", "idle_kib", "peak_kib",
              "hwm_kib", "taken_kib", "after_kib", "final_kib", "over_kib", "seconds");
  int failed = 0;
  for (const std::string& scenario : scenarios) {
    std::string kind;
    size_t payload = 0;
    uint64_t mebibytes = 0, limitMiB = 0;
    if (!parseScenario(scenario, kind, payload, mebibytes, limitMiB)) {
      std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
      return 2;
    }
    Figures figures;
    if (!runScenario(kind, payload, mebibytes << 20, limitMiB << 20, figures)) {
      std::printf("%-19s failed\n", scenario.c_str());
      ++failed;
      continue;
    }
    const std::string over = limitMiB != 0
                                 ? std::to_string(std::max(figures.peak, figures.hwm) -
                                                  figures.idle - static_cast<long>(limitMiB << 10))
                                 : "-";
    std::printf("%-19s %9ld %10ld %10ld %10ld %10ld %10ld %9s %8.1f\n", scenario.c_str(),
                figures.idle, figures.peak, figures.hwm, figures.taken, figures.after,
                figures.settled, over.c_str(), figures.seconds);
    std::fflush(stdout);
  }
  vexa_Close();
  return failed == 0 ? 0 : 1;
}
