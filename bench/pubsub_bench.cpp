// One publisher and one or more subscribers through a real qvd on loopback
// ("-no-http -no-multicast"), each in a process of its own, beside the
// loopback TCP limit of the same path: a writer that writes one message of
// the payload size per write, a relay that reads what arrived and writes it
// on, and a reader. Per round it runs the TCP limit, the publisher in its
// default mode (one write per message) and the publisher in batch mode,
// and prints for each the messages per second from the first send to the
// subscriber's last message, the publisher's own rate, the CPU time per
// message of the daemon, the publisher and the subscriber (all their
// threads), and every message lost or out of order; then the medians and
// the median of the paired ratios to the TCP limit.
//
//   pubsub_bench [--size BYTES] [--count N] [--rounds R] [--cases LIST]
//                [--cpus DAEMON:PUBLISHER:SUBSCRIBER] [--daemon qvd|qvsd]
//                [--network TEXT] [--subscribers S]
//
// With S subscribers (fan-out, 1 by default) each gets every message: the
// rate is the messages per second of one subscriber, up to the last
// message of the slowest, the subscriber CPU figure is their mean, and the
// daemon's is per published message.
//
// LIST is a comma-separated choice of "tcp", "default" and "batch" (all
// three by default); --cpus pins each side to a CPU list such as "1,2",
// the TCP limit's relay, writer and reader alike. VEXA_QVD_PROGRAM names
// another daemon program than the build's. --daemon qvsd runs the secure
// daemon instead, on a store that admits one user by password and permits
// every subject: the clients reach it with "ssl:127.0.0.1:PORT" over TLS,
// send their credentials, and every send and listen is checked. The
// clients ask for the network TEXT (default none with qvd; ";239.77.0.1"
// with qvsd, whose store authorizes that network with service 7500) and
// service 7500 when a network is given.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "secure_daemon_setup.h"
#include "support/daemon_process.h"
#include "vexa.h"

namespace {

using vexa::bench::processCpuNanos;
using vexa::test::DaemonProcess;

constexpr const char* kSubject = "bench.data";
// A subscriber that heard nothing for this long has lost the rest.
constexpr uint64_t kIdleNanos = 5'000'000'000;

uint64_t nowNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t ownCpuNanos() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto nanos = [](const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u +
           static_cast<uint64_t>(t.tv_usec) * 1000u;
  };
  return nanos(usage.ru_utime) + nanos(usage.ru_stime);
}

// The CPUs of a comma-separated list.
cpu_set_t cpuSetOf(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream list(cpus);
  std::string cpu;
  while (std::getline(list, cpu, ',')) CPU_SET(std::stoi(cpu), &set);
  return set;
}

bool pinTo(const std::string& cpus) {
  if (cpus.empty()) return true;
  cpu_set_t set = cpuSetOf(cpus);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

bool pinThreadTo(const std::string& cpus) {
  if (cpus.empty()) return true;
  cpu_set_t set = cpuSetOf(cpus);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

struct Settings {
  uint32_t size = 128;
  uint32_t count = 1'000'000;
  int rounds = 5;
  std::vector<std::string> cases{"tcp", "default", "batch"};
  std::string daemonCpus, publisherCpus, subscriberCpus;
  bool secure = false;  // qvsd, its clients over TLS
  std::string network;  // asked for by the clients; none: the daemon's default
  int subscribers = 1;
  vexa::bench::SecureApplication application;
};

// Opens the client library of a child; with qvsd, the TLS libraries bound
// and client links configured to send the application's credentials.
bool openClient(const Settings& settings) {
  if (settings.secure) vexa::bench::bindTls();
  if (vexa_Open() != VEXA_SUCCESS) return false;
  return !settings.secure || vexa::bench::configureSecureClient(settings.application);
}

vexaStatus createTransport(vexaTransport* transport, const Settings& settings,
                           const std::string& daemon) {
  const bool named = !settings.network.empty();
  return vexaTransport_Create(transport, named ? settings.application.service.c_str() : nullptr,
                              named ? settings.network.c_str() : nullptr, daemon.c_str());
}

// ---- the loopback TCP limit ----------------------------------------------------

bool tcpPair(int& a, int& b) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof where;
  if (bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    close(listener);
    return false;
  }
  a = socket(AF_INET, SOCK_STREAM, 0);
  bool connected = connect(a, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  b = connected ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  int one = 1;
  setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return b >= 0;
}

// Messages per second from the writer's start to the reader's last byte.
double tcpTwoHop(const Settings& settings) {
  int writer = -1, relayIn = -1, relayOut = -1, reader = -1;
  if (!tcpPair(writer, relayIn) || !tcpPair(relayOut, reader)) return 0;
  const uint64_t total = uint64_t{settings.size} * settings.count;
  uint64_t began = 0, ended = 0;
  std::thread relay([&] {
    pinThreadTo(settings.daemonCpus);
    std::vector<char> buffer(256 * 1024);
    for (uint64_t moved = 0; moved < total;) {
      ssize_t got = read(relayIn, buffer.data(), buffer.size());
      if (got <= 0) return;
      for (ssize_t sent = 0; sent < got;) {
        ssize_t wrote = write(relayOut, buffer.data() + sent, static_cast<size_t>(got - sent));
        if (wrote <= 0) return;
        sent += wrote;
      }
      moved += static_cast<uint64_t>(got);
    }
  });
  std::thread sink([&] {
    pinThreadTo(settings.subscriberCpus);
    std::vector<char> buffer(256 * 1024);
    for (uint64_t taken = 0; taken < total;) {
      ssize_t got = read(reader, buffer.data(), buffer.size());
      if (got <= 0) return;
      taken += static_cast<uint64_t>(got);
    }
    ended = nowNanos();
  });
  std::thread source([&] {
    pinThreadTo(settings.publisherCpus);
    std::vector<char> message(settings.size, 'd');
    began = nowNanos();
    for (uint32_t i = 0; i < settings.count; ++i) {
      for (size_t sent = 0; sent < message.size();) {
        ssize_t wrote = write(writer, message.data() + sent, message.size() - sent);
        if (wrote <= 0) return;
        sent += static_cast<size_t>(wrote);
      }
    }
  });
  source.join();
  sink.join();
  relay.join();
  for (int socket : {writer, relayIn, relayOut, reader}) close(socket);
  return ended > began ? settings.count / ((ended - began) / 1e9) : 0;
}

// ---- the vexa clients, each in a child process -------------------------------------

struct SubscriberResult {
  uint32_t got = 0;
  uint32_t lost = 0;
  uint32_t misordered = 0;
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t cpu = 0;
  int failed = 0;
};

struct PublisherResult {
  uint64_t began = 0;
  uint64_t ended = 0;
  uint64_t cpu = 0;
  int failed = 0;
};

struct Counting {
  uint32_t expected = 1;
  bool probed = false;
  SubscriberResult result;
};

void onMessage(vexaEvent, vexaMsg message, void* closure) {
  auto* counting = static_cast<Counting*>(closure);
  uint32_t value = 0;
  if (vexaMsg_GetU32Ex(message, "probe", &value, 0) == VEXA_SUCCESS) {
    counting->probed = true;
    return;
  }
  if (vexaMsg_GetU32Ex(message, "seq", &value, 0) != VEXA_SUCCESS) return;
  SubscriberResult& result = counting->result;
  const uint64_t now = nowNanos();
  if (result.got++ == 0) result.first = now;
  result.last = now;
  if (value == counting->expected) {
    ++counting->expected;
  } else if (value > counting->expected) {
    result.lost += value - counting->expected;
    ++result.misordered;
    counting->expected = value + 1;
  } else {
    ++result.misordered;
  }
}

vexaMsg probeMessage() {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_UpdateU32Ex(message, "probe", 1, 0);
  vexaMsg_SetSendSubject(message, kSubject);
  return message;
}

// Listens, sees its own probe come back (the daemon has the listen), says
// so on `ready`, then counts until every message came or none came for a
// while.
SubscriberResult subscribe(const Settings& settings, const std::string& daemon, uint32_t count,
                           int ready) {
  Counting counting;
  vexaTransport transport = 0;
  vexaEvent listener = 0;
  if (!openClient(settings) || createTransport(&transport, settings, daemon) != VEXA_SUCCESS ||
      vexaEvent_CreateListener(&listener, VEXA_DEFAULT_QUEUE, onMessage, transport, kSubject,
                               &counting) != VEXA_SUCCESS) {
    counting.result.failed = 1;
    return counting.result;
  }
  vexaMsg probe = probeMessage();
  const uint64_t patience = nowNanos() + 30'000'000'000u;
  while (!counting.probed && nowNanos() < patience) {
    vexaTransport_Send(transport, probe);
    for (int i = 0; i < 4 && !counting.probed; ++i)
      vexaQueue_TimedDispatch(VEXA_DEFAULT_QUEUE, 0.02);
  }
  vexaMsg_Destroy(probe);
  const char said = counting.probed ? 1 : 0;
  if (write(ready, &said, 1) != 1 || !counting.probed) {
    counting.result.failed = 1;
    return counting.result;
  }
  uint64_t heard = nowNanos();
  uint32_t seen = 0;
  while (counting.result.got < count) {
    vexaQueue_TimedDispatch(VEXA_DEFAULT_QUEUE, 0.2);
    if (counting.result.got != seen) {
      seen = counting.result.got;
      heard = nowNanos();
    } else if (nowNanos() - heard > kIdleNanos) {
      break;
    }
  }
  if (counting.result.got < count && counting.expected <= count)
    counting.result.lost += count + 1 - counting.expected;
  counting.result.cpu = ownCpuNanos();
  return counting.result;
}

PublisherResult publish(const Settings& settings, const std::string& daemon, uint32_t count,
                        uint32_t size, bool batch) {
  PublisherResult result;
  vexaTransport transport = 0;
  if (!openClient(settings) || createTransport(&transport, settings, daemon) != VEXA_SUCCESS ||
      (batch && vexaTransport_SetBatchMode(transport, 1) != VEXA_SUCCESS)) {
    result.failed = 1;
    return result;
  }
  std::vector<char> payload(size, 'd');
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_UpdateU32Ex(message, "seq", 0, 0);
  vexaMsg_UpdateOpaqueEx(message, "data", payload.data(), size, 0);
  vexaMsg_SetSendSubject(message, kSubject);
  result.began = nowNanos();
  for (uint32_t i = 1; i <= count; ++i) {
    vexaMsg_UpdateU32Ex(message, "seq", i, 0);
    if (vexaTransport_Send(transport, message) != VEXA_SUCCESS) {
      result.failed = 1;
      break;
    }
  }
  result.ended = nowNanos();
  vexaMsg_Destroy(message);
  vexaTransport_Destroy(transport);
  result.cpu = ownCpuNanos();
  vexa_Close();
  return result;
}

// Runs `role` in a child pinned to `cpus`; its result comes back on a pipe.
template <typename Result, typename Role>
pid_t spawn(const std::string& cpus, int& resultPipe, Role role) {
  int pipes[2];
  if (pipe(pipes) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(pipes[0]);
    pinTo(cpus);
    Result result = role();
    ssize_t wrote = write(pipes[1], &result, sizeof result);
    _exit(wrote == sizeof result ? 0 : 1);
  }
  close(pipes[1]);
  resultPipe = pipes[0];
  return child;
}

template <typename Result>
bool collect(int resultPipe, pid_t child, Result& result) {
  bool read = ::read(resultPipe, &result, sizeof result) == sizeof result;
  close(resultPipe);
  int status = 0;
  waitpid(child, &status, 0);
  return read;
}

struct Figures {
  double endToEnd = 0;                                                 // messages per second
  double published = 0;                                                // the publisher's own rate
  double daemonMicros = 0, publisherMicros = 0, subscriberMicros = 0;  // CPU per message
  uint32_t lost = 0;
  bool ok = false;
};

struct Subscriber {
  pid_t pid = -1;
  int resultPipe = -1;
};

// Starts the subscribers, each of which says on the ready pipe when it
// listens; false when one does not.
bool startSubscribers(const Settings& settings, const std::string& spec,
                      std::vector<Subscriber>& subscribers) {
  int readyPipe[2];
  if (pipe(readyPipe) != 0) return false;
  for (int i = 0; i < settings.subscribers; ++i) {
    Subscriber each;
    each.pid = spawn<SubscriberResult>(settings.subscriberCpus, each.resultPipe, [&] {
      close(readyPipe[0]);
      return subscribe(settings, spec, settings.count, readyPipe[1]);
    });
    subscribers.push_back(each);
  }
  close(readyPipe[1]);
  bool listening = true;
  for (int i = 0; i < settings.subscribers && listening; ++i) {
    char ready = 0;
    listening = read(readyPipe[0], &ready, 1) == 1 && ready == 1;
  }
  close(readyPipe[0]);
  return listening;
}

Figures runClients(const Settings& settings, DaemonProcess& daemon, const std::string& spec,
                   bool batch) {
  Figures figures;
  std::vector<Subscriber> subscribers;
  const bool listening = startSubscribers(settings, spec, subscribers);
  std::vector<SubscriberResult> heard(subscribers.size());
  if (!listening) {
    for (size_t i = 0; i < subscribers.size(); ++i)
      collect(subscribers[i].resultPipe, subscribers[i].pid, heard[i]);
    return figures;
  }
  int publisherPipe = -1;
  const uint64_t daemonBefore = processCpuNanos(daemon.pid());
  const pid_t publisher = spawn<PublisherResult>(settings.publisherCpus, publisherPipe, [&] {
    return publish(settings, spec, settings.count, settings.size, batch);
  });
  PublisherResult sent;
  const bool published = collect(publisherPipe, publisher, sent);
  bool counted = true;
  for (size_t i = 0; i < subscribers.size(); ++i)
    counted = collect(subscribers[i].resultPipe, subscribers[i].pid, heard[i]) && counted;
  const uint64_t daemonAfter = processCpuNanos(daemon.pid());
  if (!published || !counted || sent.failed) return figures;
  uint64_t last = 0, subscriberCpu = 0;
  for (const SubscriberResult& each : heard) {
    if (each.failed) return figures;
    figures.lost += each.lost + each.misordered;
    last = std::max(last, each.last);
    subscriberCpu += each.cpu;
  }
  const double count = settings.count;
  figures.ok = true;
  figures.endToEnd = last > sent.began ? count / ((last - sent.began) / 1e9) : 0;
  figures.published = sent.ended > sent.began ? count / ((sent.ended - sent.began) / 1e9) : 0;
  figures.daemonMicros = (daemonAfter - daemonBefore) / 1e3 / count;
  figures.publisherMicros = sent.cpu / 1e3 / count;
  figures.subscriberMicros = subscriberCpu / 1e3 / count / static_cast<double>(heard.size());
  return figures;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--size") {
      settings.size = static_cast<uint32_t>(std::stoul(value));
    } else if (name == "--count") {
      settings.count = static_cast<uint32_t>(std::stoul(value));
    } else if (name == "--rounds") {
      settings.rounds = std::stoi(value);
    } else if (name == "--cases") {
      settings.cases.clear();
      std::stringstream list(value);
      std::string each;
      while (std::getline(list, each, ',')) settings.cases.push_back(each);
    } else if (name == "--cpus") {
      std::stringstream list(value);
      std::getline(list, settings.daemonCpus, ':');
      std::getline(list, settings.publisherCpus, ':');
      std::getline(list, settings.subscriberCpus, ':');
    } else if (name == "--daemon" && (value == "qvd" || value == "qvsd")) {
      settings.secure = value == "qvsd";
    } else if (name == "--network") {
      settings.network = value;
    } else if (name == "--subscribers") {
      settings.subscribers = std::stoi(value);
    } else {
      return false;
    }
  }
  if (settings.secure && settings.network.empty()) settings.network = settings.application.network;
  return argc % 2 == 1 && settings.count > 0 && settings.subscribers > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    std::fprintf(stderr,
                 "usage: pubsub_bench [--size BYTES] [--count N] [--rounds R] [--cases LIST] "
                 "[--cpus DAEMON:PUBLISHER:SUBSCRIBER] [--daemon qvd|qvsd] [--network TEXT] "
                 "[--subscribers S]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* program = std::getenv("VEXA_QVD_PROGRAM");
  DaemonProcess daemon(settings.secure      ? VEXA_QVSD_PATH
                       : program != nullptr ? program
                                            : VEXA_QVD_PATH);
  const uint16_t port = vexa::test::freePort();
  std::vector<std::string> secureArguments;
  if (settings.secure) {
    // The daemon's own certificate for client links is made at its first
    // start, before it listens.
    const std::string store = daemon.path("store");
    settings.application.network = settings.network;
    if (!vexa::bench::writeSecureStore(store, settings.application)) {
      std::fprintf(stderr, "pubsub_bench: the store file cannot be written\n");
      return 1;
    }
    secureArguments = {"-store", store};
  }
  {
    // The daemon's threads inherit the daemon's CPUs.
    cpu_set_t own;
    sched_getaffinity(0, sizeof own, &own);
    pinTo(settings.daemonCpus);
    std::vector<std::string> arguments{
        "-listen",  std::to_string(port),  "-no-http", "-no-multicast", "-foreground",
        "-logfile", daemon.path("qvd.log")};
    arguments.insert(arguments.end(), secureArguments.begin(), secureArguments.end());
    daemon.start(arguments);
    sched_setaffinity(0, sizeof own, &own);
  }
  if (!daemon.waitListening(port)) {
    std::fprintf(stderr, "pubsub_bench: the daemon did not start\n");
    return 1;
  }
  const std::string spec = (settings.secure ? "ssl:127.0.0.1:" : "tcp:") + std::to_string(port);
  std::map<std::string, std::vector<double>> series;
  bool clean = true;
  std::printf("daemon=%s network=%s size=%u count=%u rounds=%d subscribers=%d\n",
              settings.secure ? "qvsd" : "qvd", settings.network.c_str(), settings.size,
              settings.count, settings.rounds, settings.subscribers);
  for (int round = 1; round <= settings.rounds; ++round) {
    double limit = 0;
    for (const std::string& which : settings.cases) {
      if (which == "tcp") {
        limit = tcpTwoHop(settings);
        series["tcp.msgs"].push_back(limit);
        std::printf("round %d tcp      msg/s=%.0f\n", round, limit);
        continue;
      }
      if (which != "default" && which != "batch") continue;
      Figures figures = runClients(settings, daemon, spec, which == "batch");
      if (!figures.ok || figures.lost != 0) clean = false;
      const std::string key = which;
      series[key + ".msgs"].push_back(figures.endToEnd);
      series[key + ".pub_msgs"].push_back(figures.published);
      series[key + ".qvd_us"].push_back(figures.daemonMicros);
      series[key + ".pub_us"].push_back(figures.publisherMicros);
      series[key + ".sub_us"].push_back(figures.subscriberMicros);
      if (limit > 0) series[key + ".of_tcp"].push_back(figures.endToEnd / limit);
      std::printf(
          "round %d %-8s msg/s=%.0f pub_msg/s=%.0f qvd_us/msg=%.3f pub_us/msg=%.3f "
          "sub_us/msg=%.3f lost=%u%s\n",
          round, which.c_str(), figures.endToEnd, figures.published, figures.daemonMicros,
          figures.publisherMicros, figures.subscriberMicros, figures.lost,
          figures.ok ? "" : " FAILED");
    }
  }
  std::printf("medians over %d rounds\n", settings.rounds);
  for (const auto& [name, values] : series)
    std::printf("  %-18s %.3f\n", name.c_str(), median(values));
  daemon.stop();
  return clean ? 0 : 1;
}
