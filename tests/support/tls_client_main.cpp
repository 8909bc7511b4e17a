// tls_client: the second process of the TLS tests, an application that
// connects over socket filter type 3 as a client (tls_client.h).
//
//   tls_client --port P [settings] [after the handshake]
//   tls_client --transport SPEC [settings] [--service S] [--network N]
//
// Settings: --certificate FILE [--passphrase X] (present a certificate);
// --user U --password W (send the credential block; an empty user sends
// 2, 0, 0); --no-verify; --ciphers C; --suites S; --min NAME; --max NAME
// (version names as the daemon options take them).
// After the handshake, in this order: --write HEX (bytes written through
// TLS as they are, in --pieces N parts --delay MS apart); --read (one read;
// its result); --close (ends the stream to the peer, without a TLS
// close notice, and reads and drops until the peer closes too); --echo (a
// framed stream that sends every message back until the peer closes);
// --hold (reads and drops until the peer closes).
// With --transport, a transport is created against the daemon
// specification and kept until SIGTERM or SIGINT.
//
// Every step prints one line to standard output: "configured %d",
// "handshake %d" (the socket layer's result), "sent %d", "read %d %d"
// (result and count), "echoed %d" (messages), "held %d" (bytes),
// "transport %d". The exit code is 0 when every step succeeded, 1 when one
// failed, 2 for a bad command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssl_binding.h"
#include "support/tls_client.h"
#include "tls_roles.h"
#include "vexa_internal.h"

namespace {

using vexa::test::TlsClientSettings;

constexpr vexaQueue kIoQueue = 5;
constexpr double kPatienceSeconds = 120.0;

struct Options {
  TlsClientSettings settings;
  uint16_t port = 0;
  std::string transport, service = "7500", network;
  std::string write;
  int pieces = 1;
  int delayMilliseconds = 0;
  bool read = false, close = false, echo = false, hold = false;
};

bool hexToBytes(const char* text, std::string& bytes) {
  size_t length = std::strlen(text);
  if (length % 2 != 0) return false;
  for (size_t i = 0; i < length; i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    long value = std::strtol(pair, &end, 16);
    if (end != pair + 2) return false;
    bytes.push_back(static_cast<char>(value));
  }
  return true;
}

bool readFile(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool version(const char* name, int32_t& number) {
  return vexa::tls::tlsProtocolFromName(name, &number) == VEXA_SUCCESS;
}

bool parse(int argc, char** argv, Options& options) {
  using Mode = TlsClientSettings::Mode;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto takes = [&] {
      if (value == nullptr) return false;
      ++i;
      return true;
    };
    bool ok = true;
    if (flag == "--port") {
      ok = takes() && (options.port = static_cast<uint16_t>(std::atoi(value))) != 0;
    } else if (flag == "--transport") {
      ok = takes() && !(options.transport = value).empty();
    } else if (flag == "--service") {
      ok = takes() && !(options.service = value).empty();
    } else if (flag == "--network") {
      ok = takes() && ((options.network = value), true);
    } else if (flag == "--certificate") {
      options.settings.mode = Mode::kCertificate;
      ok = takes() && readFile(value, options.settings.certificate);
    } else if (flag == "--passphrase") {
      ok = takes() && ((options.settings.passphrase = value), true);
    } else if (flag == "--user") {
      options.settings.mode = Mode::kCredentials;
      ok = takes() && ((options.settings.user = value), true);
    } else if (flag == "--password") {
      ok = takes() && ((options.settings.password = value), true);
    } else if (flag == "--no-verify") {
      options.settings.verifyPeer = false;
    } else if (flag == "--ciphers") {
      ok = takes() && ((options.settings.ciphers = value), true);
    } else if (flag == "--suites") {
      ok = takes() && ((options.settings.suites = value), true);
    } else if (flag == "--min") {
      ok = takes() && version(value, options.settings.minimum);
    } else if (flag == "--max") {
      ok = takes() && version(value, options.settings.maximum);
    } else if (flag == "--write") {
      ok = takes() && hexToBytes(value, options.write);
    } else if (flag == "--pieces") {
      ok = takes() && (options.pieces = std::atoi(value)) > 0;
    } else if (flag == "--delay") {
      ok = takes() && (options.delayMilliseconds = std::atoi(value)) >= 0;
    } else if (flag == "--read") {
      options.read = true;
    } else if (flag == "--close") {
      options.close = true;
    } else if (flag == "--echo") {
      options.echo = true;
    } else if (flag == "--hold") {
      options.hold = true;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "tls_client: bad argument %s\n", flag.c_str());
      return false;
    }
  }
  if ((options.port == 0) == options.transport.empty()) {
    std::fprintf(stderr, "tls_client: give --port or --transport\n");
    return false;
  }
  return true;
}

void say(const char* format, int a, int b = 0) {
  std::printf(format, a, b);
  std::printf("\n");
  std::fflush(stdout);
}

// Writes the bytes in `pieces` parts, each whole, `delay` apart.
bool writePieces(vexaTcpSocket* socket, const Options& options) {
  const size_t size = options.write.size();
  const size_t pieces = static_cast<size_t>(options.pieces);
  size_t done = 0;
  for (size_t piece = 0; piece < pieces && done < size; ++piece) {
    size_t end = piece + 1 == pieces ? size : size * (piece + 1) / pieces;
    if (end <= done) continue;
    if (piece > 0 && options.delayMilliseconds > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMilliseconds));
    int32_t sent = 0;
    TcpSocketResult result = _vexaTcpSocket_Send(socket, options.write.data() + done,
                                                 static_cast<uint32_t>(end - done), &sent);
    if (result != VEXA_TCP_OK || sent != static_cast<int32_t>(end - done)) {
      say("sent %d", static_cast<int>(done));
      return false;
    }
    done = end;
  }
  say("sent %d", static_cast<int>(done));
  return true;
}

// The echo: every message goes back as it came; the peer's close ends it.
struct Echo {
  std::mutex lock;
  std::condition_variable ended;
  bool closed = false;
  int count = 0;

  static void onMessages(vexaIpq* link, vexaDpa* messages, void* closure) {
    auto* echo = static_cast<Echo*>(closure);
    for (int32_t i = 0; i < messages->count; ++i) {
      auto* message = static_cast<vexaMsg>(messages->items[i]);
      _vexaIpq_SendMessage(link, message, 0);
      _vexaMsg_Release(message);
    }
    std::lock_guard hold(echo->lock);
    echo->count += messages->count;
  }
  static void onClose(vexaIpq*, void* closure) {
    auto* echo = static_cast<Echo*>(closure);
    std::lock_guard hold(echo->lock);
    echo->closed = true;
    echo->ended.notify_all();
  }
};

bool runEcho(vexaTcpSocket* socket) {
  Echo echo;
  vexaIpq* link = nullptr;
  if (_vexaIpq_Create(&link, nullptr, kIoQueue, socket) != VEXA_SUCCESS) {
    say("echoed %d", -1);
    return false;
  }
  _vexaIpq_SetCloseCallback(link, Echo::onClose, &echo);
  _vexaIpq_SetMessageCallback(link, Echo::onMessages, &echo);
  bool closed = false;
  {
    std::unique_lock hold(echo.lock);
    closed = echo.ended.wait_for(hold, std::chrono::duration<double>(kPatienceSeconds),
                                 [&] { return echo.closed; });
  }
  _vexaIpq_Close(link, 0);
  say("echoed %d", echo.count);
  return closed;
}

// Reads and drops until the peer closes; the byte count.
bool runHold(vexaTcpSocket* socket) {
  _vexaTcpSocket_SetBlockingMode(socket, VEXA_TCP_BLOCKING);
  std::vector<char> buffer(65536);
  long total = 0;
  for (;;) {
    int32_t count = 0;
    TcpSocketResult result =
        _vexaTcpSocket_Recv(socket, buffer.data(), static_cast<uint32_t>(buffer.size()), &count);
    if (result != VEXA_TCP_OK) break;
    total += count;
  }
  say("held %d", static_cast<int>(total));
  return true;
}

int runLink(const Options& options) {
  vexaTcpSocket* socket = nullptr;
  TcpSocketResult made =
      _vexaTcpSocket_CreateClient(&socket, vexa::tls::kTlsRoleClientLinks, kIoQueue, 0);
  if (made != VEXA_TCP_OK) {
    say("handshake %d", made);
    return 1;
  }
  TcpSocketResult connected =
      _vexaTcpSocket_Connect(socket, htonl(INADDR_LOOPBACK), htons(options.port));
  if (connected == VEXA_TCP_PENDING)
    connected = _vexaTcpSocket_WaitForConnectionComplete(socket, kPatienceSeconds) == VEXA_SUCCESS
                    ? VEXA_TCP_OK
                    : VEXA_TCP_FAILED;
  say("handshake %d", connected);
  bool ok = connected == VEXA_TCP_OK;
  if (ok && !options.write.empty()) {
    _vexaTcpSocket_SetBlockingMode(socket, VEXA_TCP_BLOCKING_WHOLE);
    ok = writePieces(socket, options);
    _vexaTcpSocket_SetBlockingMode(socket, VEXA_TCP_NONBLOCKING);
  }
  if (ok && options.read) {
    _vexaTcpSocket_SetBlockingMode(socket, VEXA_TCP_BLOCKING);
    char byte = 0;
    int32_t count = 0;
    TcpSocketResult result = _vexaTcpSocket_Recv(socket, &byte, 1, &count);
    say("read %d %d", result, count);
    ok = result == VEXA_TCP_OK;
    _vexaTcpSocket_SetBlockingMode(socket, VEXA_TCP_NONBLOCKING);
  }
  if (ok && options.close) {
    // Every byte the peer sent is read before the socket goes, so that the
    // peer sees the end of the stream and not a reset.
    shutdown(__vexaTcpSocket_GetSocket(socket), SHUT_WR);
    ok = runHold(socket);
  }
  if (ok && options.echo) {
    bool echoed = runEcho(socket);  // the stream owns the socket
    socket = nullptr;
    ok = echoed;
  }
  if (ok && options.hold) ok = runHold(socket);
  if (socket != nullptr) _vexaTcpSocket_Destroy(socket);
  return ok ? 0 : 1;
}

int runTransport(const Options& options) {
  vexaTransport transport = 0;
  vexaStatus status = vexaTransport_Create(&transport, options.service.c_str(),
                                           options.network.c_str(), options.transport.c_str());
  say("transport %d", status);
  if (status != VEXA_SUCCESS) return 1;
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  timespec limit{static_cast<time_t>(kPatienceSeconds), 0};
  sigtimedwait(&stops, nullptr, &limit);
  vexaTransport_Destroy(transport);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: SIGTERM and SIGINT are taken by sigtimedwait, and
  // the TLS libraries are bound on the main thread.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);
  vexa::ssl::loadSslLibraries(argv);
  Options options;
  if (!parse(argc, argv, options)) return 2;
  if (vexa_Open() != VEXA_SUCCESS) {
    std::fprintf(stderr, "tls_client: the library did not open\n");
    return 1;
  }
  int32_t configured = vexa::test::tlsClientConfigure(options.settings);
  say("configured %d", configured);
  int code = 1;
  if (configured == 0) code = options.transport.empty() ? runLink(options) : runTransport(options);
  vexa_Close();
  return code;
}
