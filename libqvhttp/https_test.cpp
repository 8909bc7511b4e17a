// The HTTPS port of the HTTP server with the real TLS filter: role 1
// configured with a test certificate, one interface with an HTTP and an
// HTTPS port on loopback for the whole program. curl fetches the same page
// over both; TLS clients of the test's own (the system's TLS library over
// memory buffers, so that a test decides which bytes go out and when)
// stand for hostile ones on the driven library clock: each is closed and
// the server keeps serving, the 20-second read deadline covers the TLS
// handshake as well as the head, the 60-second one a response nobody
// reads, and the heap stays flat. Bodies and pages larger than a TLS
// record cross whole.
#include <malloc.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "server_test_support.h"
#include "ssl_binding.h"
#include "support/daemon_process.h"
#include "support/heap_in_use.h"
#include "support/test_certificates.h"
#include "tls_roles.h"
#include "util/clock.h"

namespace qvhttp::test {
namespace {

using vexa::ssl::sslSlots;

constexpr int kTls12 = 0x303;
constexpr int kTls13 = 0x304;

// A TLS client on a plain loopback socket whose records pass through memory
// buffers: the bytes it would send are taken out and sent by the test, the
// bytes that arrive are put in by the test.
class TlsClient {
 public:
  explicit TlsClient(uint16_t port, int maximumVersion = 0, int receiveBuffer = 0)
      : socket_(port, receiveBuffer) {
    context_ = sslSlots.SSL_CTX_new(sslSlots.TLS_method());
    if (context_ == nullptr) return;
    sslSlots.SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    sslSlots.SSL_CTX_ctrl(context_, SSL_CTRL_SET_MAX_PROTO_VERSION, maximumVersion, nullptr);
    connection_ = sslSlots.SSL_new(context_);
    incoming_ = sslSlots.BIO_new(sslSlots.BIO_s_mem());
    outgoing_ = sslSlots.BIO_new(sslSlots.BIO_s_mem());
    sslSlots.SSL_set_bio(connection_, incoming_, outgoing_);
    sslSlots.SSL_set_connect_state(connection_);
  }
  ~TlsClient() {
    if (connection_ != nullptr) sslSlots.SSL_free(connection_);  // frees both buffers
    if (context_ != nullptr) sslSlots.SSL_CTX_free(context_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  const Client& socket() const { return socket_; }
  void close() { socket_.close(); }
  bool connected() const { return socket_.connected() && connection_ != nullptr; }

  // The client's first flight (its hello), made but not sent.
  std::string hello() {
    sslSlots.SSL_do_handshake(connection_);
    return takeOutgoing();
  }
  // Runs the handshake to its end over the socket (bounded waits).
  bool handshake() {
    for (int steps = 0; steps < 100; ++steps) {
      int result = sslSlots.SSL_do_handshake(connection_);
      if (!socket_.send(takeOutgoing())) return false;
      if (result == 1) return true;
      if (sslSlots.SSL_get_error(connection_, result) != SSL_ERROR_WANT_READ) return false;
      if (!receiveSome()) return false;
    }
    return false;
  }
  int version() const { return sslSlots.SSL_version(connection_); }
  // Sends bytes inside TLS.
  bool send(const std::string& bytes) {
    if (!bytes.empty() &&
        sslSlots.SSL_write(connection_, bytes.data(), static_cast<int>(bytes.size())) <= 0)
      return false;
    return socket_.send(takeOutgoing());
  }
  // At least `size` plain bytes (fewer when the server closed before).
  std::string readAtLeast(size_t size) {
    std::string got;
    while (got.size() < size) {
      char buffer[16384];
      int n;
      while ((n = sslSlots.SSL_read(connection_, buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<size_t>(n));
      if (got.size() >= size || !receiveSome()) break;
    }
    sslSlots.ERR_clear_error();
    return got;
  }
  // The plain bytes until the server closes; `closed` tells whether it did.
  std::string readAll(bool* closed) {
    std::string got;
    bool ended = false;
    while (!ended) {
      if (!receiveSome()) ended = true;
      char buffer[16384];
      int n;
      while ((n = sslSlots.SSL_read(connection_, buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<size_t>(n));
      int kind = sslSlots.SSL_get_error(connection_, n);
      if (kind != SSL_ERROR_WANT_READ) break;
      socket_.send(takeOutgoing());
    }
    sslSlots.ERR_clear_error();
    *closed = ended || receivedEnd_;
    if (!*closed) *closed = !receiveSome();
    return got;
  }

 private:
  std::string takeOutgoing() {
    std::string bytes;
    char buffer[16384];
    int n;
    while ((n = sslSlots.BIO_read(outgoing_, buffer, sizeof buffer)) > 0)
      bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
  }
  // Waits for bytes from the server and hands them to TLS; false once the
  // server closed (or after a minute).
  bool receiveSome() {
    if (receivedEnd_) return false;
    pollfd entry{socket_.fd(), POLLIN, 0};
    if (poll(&entry, 1, 60000) <= 0) return false;
    char buffer[16384];
    ssize_t n = recv(socket_.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      receivedEnd_ = true;
      return false;
    }
    sslSlots.BIO_write(incoming_, buffer, static_cast<int>(n));
    return true;
  }

  Client socket_;
  SSL_CTX* context_ = nullptr;
  SSL* connection_ = nullptr;
  BIO* incoming_ = nullptr;
  BIO* outgoing_ = nullptr;
  bool receivedEnd_ = false;
};

class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vexa::test::raiseDescriptorLimit();
    vexa::ssl::loadSslLibraries(nullptr);
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    const auto& made = vexa::test::testCertificates();
    ASSERT_TRUE(made.ok) << made.error;
    ASSERT_EQ(vexa::tls::tlsConfigureHttps(made.serverPem.text.c_str(), 0, nullptr, nullptr,
                                           nullptr, 0, 0),
              0);
    pageThread_ = new PageThread;
    server_ = new Server("127.0.0.1:");
    uint16_t port = 0;
    ASSERT_EQ(qvhttp_GetHttpsPort(server_->id(), &port), VEXA_SUCCESS);
    httpsPort_ = ntohs(port);
    index_ = new Page(server_->id(), pageThread_->queue(), "index.html",
                      {Answer::kData, "<p>both</p>", "text/html"});
    big_ = new Page(server_->id(), pageThread_->queue(), "big",
                    {Answer::kData, std::string(kBigBody, 'b'), "application/octet-stream"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete pageThread_;
    delete index_;
    delete big_;
    EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
  }
  void TearDown() override {
    if (vexa::clock::isDriven()) {
      vexa::clock::advance(kWriteSeconds + 1);
      vexa::clock::release();
    }
    EXPECT_TRUE(server_->allClosed());
  }

  // The response to a GET of / over TLS; "<no handshake>" when it failed.
  static std::string fetchOverTls(int maximumVersion = 0, int* version = nullptr) {
    TlsClient client(httpsPort_, maximumVersion);
    if (!client.connected() || !client.handshake()) return "<no handshake>";
    if (version != nullptr) *version = client.version();
    if (!client.send("GET / HTTP/1.0\r\n\r\n")) return "<not sent>";
    bool closed = false;
    std::string response = client.readAll(&closed);
    return closed ? response : "<not closed>";
  }
  static bool servesBoth() {
    const std::string expected = okHead(11, "text/html", false) + "<p>both</p>";
    return fetchOverTls() == expected &&
           exchange(server_->port(), "GET / HTTP/1.0\r\n\r\n") == expected;
  }

  static inline PageThread* pageThread_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline uint16_t httpsPort_ = 0;
  static inline Page* index_ = nullptr;
  static inline Page* big_ = nullptr;
  // More than the socket buffers of both ends hold.
  static constexpr size_t kBigBody = 16 * 1024 * 1024;
};

TEST_F(Https, CurlFetchesTheSamePageOverHttpAndHttps) {
  EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(server_->port()) + "/"), "<p>both</p>");
  EXPECT_EQ(index_->last().ssl, 0);
  EXPECT_EQ(curl("-k https://127.0.0.1:" + std::to_string(httpsPort_) + "/"), "<p>both</p>");
  Seen seen = index_->last();
  EXPECT_EQ(seen.ssl, 1) << "qv-meta carries ssl for HTTPS";
  EXPECT_EQ(seen.fields["user-agent"].rfind("curl/", 0), 0u);
  EXPECT_EQ(seen.subject, "_HTTP." + std::to_string(server_->port()) + ".index.html");
  EXPECT_EQ(
      curl("https://127.0.0.1:" + std::to_string(httpsPort_) + "/ 2>/dev/null").rfind("<failed", 0),
      0u)
      << "without -k curl refuses the self-signed certificate";
}

TEST_F(Https, BothVersionsServeTheSamePage) {
  for (int maximum : {kTls12, kTls13}) {
    int version = 0;
    EXPECT_EQ(fetchOverTls(maximum, &version), okHead(11, "text/html", false) + "<p>both</p>")
        << maximum;
    EXPECT_EQ(version, maximum);
    EXPECT_EQ(index_->last().ssl, 1);
  }
}

// Both directions take many TLS records: a POST body larger than the head
// buffer and a response larger than the socket's buffers.
TEST_F(Https, ABigPostAndABigPageCrossWhole) {
  const size_t before = big_->count();
  TlsClient client(httpsPort_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.handshake());
  const std::string value(100000, 'v');
  const std::string body = "a=" + value + "&b=2";
  ASSERT_TRUE(
      client.send("POST /big HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
  bool closed = false;
  std::string response = client.readAll(&closed);
  EXPECT_TRUE(closed);
  const std::string expected =
      okHead(kBigBody, "application/octet-stream", true) + std::string(kBigBody, 'b');
  EXPECT_EQ(response.size(), expected.size());
  EXPECT_TRUE(response == expected);
  ASSERT_EQ(big_->count(), before + 1);
  EXPECT_EQ(big_->last().post, (std::map<std::string, std::string>{{"a", value}, {"b", "2"}}));
  EXPECT_EQ(big_->last().ssl, 1);
}

TEST_F(Https, AResponseNobodyReadsIsClosedAfterSixtySeconds) {
  vexa::clock::freezeAt(vexa::clock::now());
  TlsClient client(httpsPort_, 0, 4096);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.send("GET /big HTTP/1.0\r\n\r\n"));
  // The response has begun (what TLS 1.3 sends after its handshake does
  // not count): the write deadline runs.
  std::string begun = client.readAtLeast(1);
  ASSERT_EQ(begun.rfind("HTTP/1.0 200 OK", 0), 0u) << begun.substr(0, 100);
  EXPECT_EQ(server_->open(), 1u);
  vexa::clock::advance(kWriteSeconds);
  // Closed before the client reads on, so that reading cannot let the
  // rest out before the deadline's callback runs.
  EXPECT_TRUE(server_->allClosed());
  bool closed = false;
  std::string records = client.socket().readAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(begun.size() + records.size(), kBigBody) << "given up before the end";
  vexa::clock::release();
  EXPECT_TRUE(servesBoth());
}

// Clients that go away before the response: a reset in the middle of it,
// or the end of the stream right after the request, so that the server's
// second write meets a broken pipe. Either ends that connection only, and
// no signal reaches the process.
TEST_F(Https, AClientThatGoesAwayBeforeTheResponseEndsOnlyItsConnection) {
  for (int round = 0; round < 3; ++round) {
    {
      TlsClient client(httpsPort_, 0, 4096);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.handshake());
      ASSERT_TRUE(client.send("GET /big HTTP/1.0\r\n\r\n"));
      ASSERT_EQ(client.readAtLeast(1).rfind("HTTP/1.0 200 OK", 0), 0u);
    }  // unread bytes: the close resets the connection
    EXPECT_TRUE(server_->allClosed());
    {
      // TLS 1.2 leaves nothing unread after the handshake, so the close
      // is an orderly end of the stream.
      TlsClient client(httpsPort_, kTls12);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.handshake());
      ASSERT_TRUE(client.send("GET /big HTTP/1.0\r\n\r\n"));
      client.close();
    }
    EXPECT_TRUE(server_->allClosed());
    EXPECT_TRUE(servesBoth());
  }
}

TEST_F(Https, TheHttpsHostNameFollowsTheHttpOneWhenTheAddressesAreEqual) {
  char httpHost[kHostNameSize], httpsHost[kHostNameSize], url[128];
  ASSERT_EQ(qvhttp_GetHttpHostName(server_->id(), httpHost, sizeof httpHost), VEXA_SUCCESS);
  ASSERT_EQ(qvhttp_GetHttpsHostName(server_->id(), httpsHost, sizeof httpsHost), VEXA_SUCCESS);
  EXPECT_STREQ(httpsHost, httpHost);
  ASSERT_EQ(qvhttp_GetHttpsUrl(server_->id(), url, sizeof url), VEXA_SUCCESS);
  EXPECT_EQ(std::string(url),
            "https://" + std::string(httpHost) + ":" + std::to_string(httpsPort_) + "/");

  // Another address: the HTTPS host name is that address's own.
  vexaObjectId other = 0;
  ASSERT_EQ(qvhttp_Create(&other, "127.0.0.1:", "127.0.0.2:", 0), VEXA_SUCCESS);
  char expected[kHostNameSize];
  uint32_t address = htonl(0x7F000002u);
  if (!_vexa_IPAddrToHostName(address, expected, sizeof expected))
    _vexa_strncpy(expected, "127.0.0.2", sizeof expected);
  ASSERT_EQ(qvhttp_GetHttpsHostName(other, httpsHost, sizeof httpsHost), VEXA_SUCCESS);
  EXPECT_STREQ(httpsHost, expected);
  ASSERT_EQ(qvhttp_GetHttpsAddress(other, &address), VEXA_SUCCESS);
  EXPECT_EQ(address, htonl(0x7F000002u));
  EXPECT_EQ(qvhttp_Destroy(other), VEXA_SUCCESS);
}

enum Outcome { kClosedAtOnce, kClosedAtTheDeadline, kAnswered };

struct Case {
  const char* name;
  // Acts the client; false when that failed.
  std::function<bool(TlsClient&)> act;
  Outcome outcome;
  bool handshakeDone;  // whether the client's handshake completed
};

bool sendRaw(TlsClient& client, const std::string& bytes) { return client.socket().send(bytes); }

TEST_F(Https, HostileClientsOnTheHttpsPortAreClosedAndTheServerKeepsServing) {
  const Case cases[] = {
      {"a plain request instead of a hello",
       [](TlsClient& c) { return sendRaw(c, "GET / HTTP/1.0\r\n\r\n"); }, kClosedAtOnce, false},
      {"garbage instead of a hello",
       [](TlsClient& c) {
         return sendRaw(c, std::string("\x16\x03\x01\x00\x05garbage\0\xff", 15));
       },
       kClosedAtOnce, false},
      {"nothing at all", [](TlsClient&) { return true; }, kClosedAtTheDeadline, false},
      {"half a hello then silence",
       [](TlsClient& c) {
         std::string hello = c.hello();
         return sendRaw(c, hello.substr(0, hello.size() / 2));
       },
       kClosedAtTheDeadline, false},
      {"a whole hello then silence",
       [](TlsClient& c) {
         // The server's answer shows that its handshake waits for the client.
         return sendRaw(c, c.hello()) && c.socket().readable();
       },
       kClosedAtTheDeadline, false},
      {"a handshake then silence", [](TlsClient& c) { return c.handshake(); }, kClosedAtTheDeadline,
       true},
      {"a handshake then half a head",
       [](TlsClient& c) { return c.handshake() && c.send("GET / HTTP/1.0\r\nHost: a\r\n"); },
       kClosedAtTheDeadline, true},
      {"a handshake then garbage",
       [](TlsClient& c) { return c.handshake() && c.send("\x16\x03\x01 HTTP/1.0\r\n\r\n"); },
       kClosedAtOnce, true},
      {"a handshake then a request",
       [](TlsClient& c) { return c.handshake() && c.send("GET / HTTP/1.0\r\n\r\n"); }, kAnswered,
       true},
  };
  const std::string page = okHead(11, "text/html", false) + "<p>both</p>";
  size_t heapAfterFirstRound = 0;
  for (int round = 0; round < 4; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      vexa::clock::freezeAt(vexa::clock::now());
      size_t served = index_->count();
      TlsClient client(httpsPort_);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(c.act(client));
      if (c.outcome == kClosedAtTheDeadline) {
        EXPECT_TRUE(waitUntil([&] { return server_->open() == 1; })) << "waits for the rest";
        vexa::clock::advance(kReadSeconds);
      }
      bool closed = false;
      std::string response =
          c.handshakeDone ? client.readAll(&closed) : client.socket().readAll(&closed);
      EXPECT_TRUE(closed);
      if (c.outcome == kAnswered) {
        EXPECT_EQ(response, page);
        ASSERT_EQ(index_->count(), served + 1);
        EXPECT_EQ(index_->last().ssl, 1);
      } else {
        // Nothing but TLS records of the server's own (its hello, an alert).
        EXPECT_EQ(response.find("HTTP/"), std::string::npos);
        if (c.handshakeDone) {
          EXPECT_EQ(response, "");
        }
        EXPECT_EQ(index_->count(), served);
      }
      EXPECT_TRUE(server_->allClosed());
      vexa::clock::release();
      EXPECT_TRUE(servesBoth());
    }
    // The heap in use stays flat once the first round has warmed up the
    // pools and the TLS library's caches.
    size_t heap = vexa::test::heapInUse();
    if (round == 0) heapAfterFirstRound = heap;
    if (round == 3) {
      EXPECT_LT(heap, heapAfterFirstRound + 1024 * 1024);
    }
  }
}

TEST_F(Https, TheReadDeadlineCoversTheTlsHandshake) {
  vexa::clock::freezeAt(vexa::clock::now());
  TlsClient client(httpsPort_, kTls12);
  ASSERT_TRUE(client.connected());
  // The hello in two halves 19 seconds apart: the server answers it, but
  // the handshake as a whole has taken 20 seconds when the clock moves on.
  std::string hello = client.hello();
  ASSERT_TRUE(sendRaw(client, hello.substr(0, hello.size() / 2)));
  ASSERT_TRUE(waitUntil([&] { return server_->open() == 1; }));
  vexa::clock::advance(19);
  ASSERT_TRUE(sendRaw(client, hello.substr(hello.size() / 2)));
  ASSERT_TRUE(client.socket().readable()) << "the server's hello";
  EXPECT_EQ(server_->open(), 1u);
  vexa::clock::advance(1);
  bool closed = false;
  std::string records = client.socket().readAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(records.empty());
  EXPECT_TRUE(server_->allClosed());
  vexa::clock::release();
  EXPECT_TRUE(servesBoth());
}

}  // namespace
}  // namespace qvhttp::test
