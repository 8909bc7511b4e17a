// One router neighbour link in this process, on the routing build of the
// engine: messages per second and MB/s of 1 KiB and 16 KiB payloads that
// rmanSend queues under an entry of the routing manager (64 per entry) and
// the leave sends as one batch, over a plain link, a compressed one (the
// filter's default level) and a TLS one (the tests' server certificate at
// both ends).
//
// The router's neighbour connects out, as configured, to a far end in this
// process with a queue and dispatcher of its own: a listener of the link's
// kind whose accepted socket is wrapped in a framed stream as routers wrap
// theirs, counting and releasing what arrives. No entry queues while more
// than 4 MiB are sent and not yet arrived, and the last entry of a run
// waits until the far end has everything, so the figures cover delivery.
//
// Counters: the frame bytes the link's socket took per message and, on the
// compressed link, the bytes it wrote over those it took.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rman.h"
#include "rman_links.h"
#include "router.h"
#include "ssl_binding.h"
#include "support/inprocess_router.h"
#include "support/test_certificates.h"
#include "tls_roles.h"

namespace {

using vexa::qvd::RouterInstance;
using Clock = std::chrono::steady_clock;

constexpr char kInstance[] = "bench";
constexpr int kMessagesPerEntry = 64;
constexpr uint64_t kInFlightBytes = 4u << 20;
constexpr auto kPatience = std::chrono::seconds(60);
constexpr double kHandshakeSeconds = 30.0;

enum Kind { kPlain, kCompressed, kTls, kKinds };

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// The far end of the link: it accepts the router's one connection and
// counts the messages that arrive on it.
class FarEnd {
 public:
  FarEnd() {
    vexaQueue_Create(&queue_);
    vexaDispatcher_CreateEx(&dispatcher_, queue_, -1);
  }
  ~FarEnd() {
    if (link_ != nullptr) _vexaIpq_Close(link_, 0);
    if (listener_ != nullptr) _vexaTcpSocket_Destroy(listener_);
    vexaDispatcher_Destroy(dispatcher_);
    vexaQueue_DestroyEx(queue_, nullptr, nullptr);
  }
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  // Listens on a loopback port of its own with the socket filter.
  bool listen(int32_t filter) {
    return _vexaTcpSocket_CreateServer(&listener_, filter, queue_, 0) == VEXA_TCP_OK &&
           _vexaTcpSocket_Bind(listener_, loopback(), 0, 0) == VEXA_TCP_OK &&
           _vexaTcpSocket_Listen(listener_) == VEXA_TCP_OK;
  }
  // Network order, as neighbour configurations take it.
  uint16_t port() const { return _vexaTcpSocket_GetBoundPort(listener_); }

  // Takes the router's connection once it is there, waits for the end of
  // its handshake (TLS) and wraps it with the block routers use.
  bool accept() {
    vexaTcpSocket* socket = nullptr;
    const auto deadline = Clock::now() + kPatience;
    TcpSocketResult result = VEXA_TCP_PENDING;
    while ((result = _vexaTcpSocket_Accept(listener_, &socket, queue_)) == VEXA_TCP_PENDING &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (result != VEXA_TCP_OK || socket == nullptr) return false;
    if (_vexaTcpSocket_WaitForConnectionComplete(socket, kHandshakeSeconds) != VEXA_SUCCESS) {
      _vexaTcpSocket_Destroy(socket);
      return false;
    }
    LinkBlock block{};
    _vexaLinkBlock_SetU32(&block, 0, VEXA_LINK_BLOCK_FINAL);
    _vexaLinkBlock_SetU32(&block, 4, 2);
    if (_vexaIpq_Create(&link_, &block, queue_, socket) != VEXA_SUCCESS) {
      link_ = nullptr;
      return false;
    }
    return _vexaIpq_SetMessageCallback(link_, onMessages, this) == VEXA_SUCCESS;
  }
  uint64_t arrived() const { return arrived_.load(std::memory_order_acquire); }

  // Waits until `count` messages have arrived: false after the patience.
  bool waitForArrived(uint64_t count) const {
    const auto deadline = Clock::now() + kPatience;
    while (arrived() < count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
  }

 private:
  static void onMessages(vexaIpq*, vexaDpa* messages, void* closure) {
    auto* far = static_cast<FarEnd*>(closure);
    for (int32_t i = 0; i < messages->count; ++i)
      _vexaMsg_Release(static_cast<vexaMsg>(messages->items[i]));
    far->arrived_.fetch_add(static_cast<uint64_t>(messages->count), std::memory_order_release);
    messages->count = 0;
  }

  vexaQueue queue_ = 0;
  vexaDispatcher dispatcher_ = 0;
  vexaTcpSocket* listener_ = nullptr;
  vexaIpq* link_ = nullptr;
  std::atomic<uint64_t> arrived_{0};
};

struct BenchLink {
  const char* name = nullptr;
  int32_t filter = VEXA_TCP_FILTER_PLAIN;
  int32_t index = -1;
  std::unique_ptr<FarEnd> far;
};

vexa::test::InProcessRouter* router = nullptr;
RouterInstance* instance = nullptr;
std::array<BenchLink, kKinds> links;

// ---- the payload -----------------------------------------------------------------

// Text-like bytes: "word=number " pairs from a small vocabulary in an
// order a simple generator picks (each seed its own), so that the
// compressed link sees data like log lines or quotes, which compress
// well but not as one repeated byte does.
std::string textLikePayload(uint32_t size, uint32_t seed) {
  static const char* const kWords[] = {"price", "quote", "order",  "filled", "market",
                                       "limit", "bid",   "ask",    "volume", "symbol",
                                       "trade", "venue", "status", "open",   "close",
                                       "high",  "low",   "change", "side",   "account"};
  std::string text;
  text.reserve(size + 32);
  uint32_t state = seed * 2654435761u + 1u;
  while (text.size() < size) {
    state = state * 1664525u + 1013904223u;
    text += kWords[(state >> 16) % std::size(kWords)];
    text += '=';
    text += std::to_string((state >> 4) % 10000);
    text += ' ';
  }
  text.resize(size);
  return text;
}

// One entry's messages, each with its own payload of `size` bytes.
std::vector<vexaMsg> makeMessages(uint32_t size) {
  std::vector<vexaMsg> made;
  for (int i = 0; i < kMessagesPerEntry; ++i) {
    vexaMsg message = nullptr;
    if (vexaMsg_Create(&message) != VEXA_SUCCESS) break;
    const std::string payload = textLikePayload(size, static_cast<uint32_t>(i));
    vexaMsg_SetSendSubject(message, "BENCH.LINK");
    vexaMsg_AddStringEx(message, "rtype", "data", 0);
    vexaMsg_AddOpaqueEx(message, "payload", payload.data(), size, 0);
    made.push_back(message);
  }
  return made;
}

void destroyMessages(const std::vector<vexaMsg>& messages) {
  for (vexaMsg message : messages) vexaMsg_Destroy(message);
}

// ---- the link under an entry ----------------------------------------------------

// One entry queues the messages for the neighbour; its leave sends them.
bool sendOneEntry(int32_t index, const std::vector<vexaMsg>& messages) {
  RouterInstance* slot = instance;
  if (!vexa::qvd::rmanEnter(&slot, 0, nullptr, "bench", __LINE__)) return false;
  for (vexaMsg message : messages) vexa::qvd::rmanSend(index, true, false, message);
  vexa::qvd::rmanLeave("bench", __LINE__);
  return true;
}

struct SocketBytes {
  uint64_t taken = 0;    // frame bytes the socket took from the link
  uint64_t written = 0;  // bytes the compression filter wrote for them
};

SocketBytes socketBytes(int32_t index) {
  SocketBytes bytes;
  router->entered(kInstance, [&](RouterInstance* at) {
    if (vexaIpq* link = at->links[index]) {
      bytes.taken = _vexaIpq_GetSocketStatistic(link, VEXA_TCP_BYTES_OUT);
      bytes.written = _vexaIpq_GetSocketStatistic(link, VEXA_TCP_COMPRESSED_OUT);
    }
  });
  return bytes;
}

void reportSocketBytes(benchmark::State& state, Kind kind, const SocketBytes& before,
                       uint64_t sent) {
  const SocketBytes after = socketBytes(links[kind].index);
  const auto taken = static_cast<double>(after.taken - before.taken);
  if (sent > 0) state.counters["frame_bytes_per_msg"] = taken / static_cast<double>(sent);
  if (kind == kCompressed && taken > 0)
    state.counters["compressed_ratio"] =
        static_cast<double>(after.written - before.written) / taken;
}

// range(0): the payload size. Each iteration is one entry of 64 messages.
void BM_NeighborLink(benchmark::State& state, Kind kind) {
  const BenchLink& link = links[kind];
  const auto size = static_cast<uint32_t>(state.range(0));
  const std::vector<vexaMsg> messages = makeMessages(size);
  if (messages.size() != kMessagesPerEntry) {
    destroyMessages(messages);
    state.SkipWithError("no messages");
    return;
  }
  const uint64_t inFlightLimit = std::max<uint64_t>(kMessagesPerEntry, kInFlightBytes / size);
  const uint64_t arrivedBefore = link.far->arrived();
  const SocketBytes before = socketBytes(link.index);
  uint64_t sent = 0;
  int64_t entries = 0;
  for (auto _ : state) {
    const uint64_t queued = sent + kMessagesPerEntry;
    const bool room =
        queued <= inFlightLimit || link.far->waitForArrived(arrivedBefore + queued - inFlightLimit);
    if (!room || !sendOneEntry(link.index, messages)) {
      state.SkipWithError("the link stopped taking messages");
      break;
    }
    sent = queued;
    if (++entries == state.max_iterations && !link.far->waitForArrived(arrivedBefore + sent)) {
      state.SkipWithError("not everything arrived");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * size));
  reportSocketBytes(state, kind, before, sent);
  destroyMessages(messages);
}
BENCHMARK_CAPTURE(BM_NeighborLink, plain, kPlain)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK_CAPTURE(BM_NeighborLink, compressed, kCompressed)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK_CAPTURE(BM_NeighborLink, tls, kTls)->Arg(1024)->Arg(16384)->UseRealTime();

// ---- set-up -----------------------------------------------------------------------

X509* certificateOf(const std::string& pem) {
  using vexa::ssl::sslSlots;
  BIO* bio = sslSlots.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = sslSlots.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  sslSlots.BIO_free(bio);
  return certificate;
}

// The router's own certificate of router links, which the far end of the
// TLS link presents too (same process, same role).
bool prepareTls(char** argv) {
  vexa::ssl::loadSslLibraries(argv);
  const auto& made = vexa::test::testCertificates();
  if (!made.ok) {
    std::fprintf(stderr, "neighbor_link_bench: no test certificate: %s\n", made.error.c_str());
    return false;
  }
  return vexa::tls::tlsInitOnce() == 0 &&
         vexa::tls::tlsConfigureRouterLinks(made.serverPem.text.c_str(), 0, nullptr, nullptr,
                                            nullptr, 0, 0) == 0;
}

int32_t addNeighbor(const BenchLink& link, Kind kind) {
  vexa::qvd::NeighborConfig config;
  config.name = link.name;
  config.hostText = "127.0.0.1";
  config.remoteAddress = loopback();
  config.remotePort = link.far->port();
  config.localInterfaceAddress = loopback();
  config.compression = kind == kCompressed;
  config.tls = kind == kTls;
  if (config.tls)
    config.peerCertificate = certificateOf(vexa::test::testCertificates().serverPem.text);
  return router->addNeighbor(kInstance, config);
}

bool routerHasLink(int32_t index) {
  bool has = false;
  router->entered(kInstance, [&](RouterInstance* at) { has = at->links[index] != nullptr; });
  return has;
}

// The far end listening, the neighbour connected to it and its link up
// (compressing from the first frame on for the compressed kind, as the
// hello exchange would agree).
bool openLink(Kind kind) {
  BenchLink& link = links[kind];
  link.far = std::make_unique<FarEnd>();
  if (!link.far->listen(link.filter)) return false;
  link.index = addNeighbor(link, kind);
  if (link.index <= 0 || !link.far->accept()) return false;
  if (!vexa::test::eventually([&] { return routerHasLink(link.index); })) return false;
  if (kind == kCompressed)
    router->entered(kInstance,
                    [&](RouterInstance*) { vexa::qvd::rmanSetLinkPostWriteFlag(link.index, 1); });
  return true;
}

bool setUp(char** argv) {
  links[kPlain] = {"plain", VEXA_TCP_FILTER_PLAIN, -1, nullptr};
  links[kCompressed] = {"compressed", VEXA_TCP_FILTER_COMPRESSION, -1, nullptr};
  links[kTls] = {"tls", vexa::tls::kTlsRoleRouterLinks, -1, nullptr};
  if (!prepareTls(argv)) return false;
  router = new vexa::test::InProcessRouter;
  if (router->start() != VEXA_SUCCESS || router->addInstance(kInstance) != VEXA_SUCCESS)
    return false;
  router->entered(kInstance, [](RouterInstance* at) { instance = at; });
  // The far end's listener takes the filter before the router's connect
  // registers it; 0 keeps the filter's default level.
  if (zcompr_register(0) == 0) return false;
  for (int kind = 0; kind < kKinds; ++kind) {
    if (!openLink(static_cast<Kind>(kind))) {
      std::fprintf(stderr, "neighbor_link_bench: the %s link did not open\n", links[kind].name);
      return false;
    }
  }
  return true;
}

// The router lets go of its ends before the far ends close theirs.
void tearDown() {
  if (router != nullptr) router->removeInstance(kInstance);
  for (BenchLink& link : links) link.far.reset();
  delete router;
  router = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!setUp(argv)) {
    tearDown();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  tearDown();
  benchmark::Shutdown();
  return 0;
}
