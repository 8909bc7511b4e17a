// The HTTP server over real sockets on loopback: byte-exact response
// heads, requests published as messages to their pages' subjects on the
// intra-process transport, the error page, POST bodies, the Origin check,
// creation statuses, addresses and host names, the HTTPS port (with a
// filter of type 1 that passes bytes through in place of the TLS filter),
// and curl as a client.
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "server_test_support.h"
#include "support/daemon_process.h"

namespace qvhttp::test {
namespace {

// Drives a running HTTP server through loopback sockets and checks both what the client reads back
// and what the page listeners received. The fixture opens the library, then makes one thread for
// page callbacks and one server for each test. A request sent by a client is published to its
// page's subject, a Page on the callback thread records it and gives its set answer, and the
// server writes that answer to the socket. Tests therefore create their pages before sending, and
// read the recorded request after the response has come back.
class HttpServer : public ::testing::Test {
 protected:
  // If opening fails, the assertion leaves both pointers null and the test body does not run.
  // TearDown still runs then, and its resets do nothing on null.
  void SetUp() override {
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    pageThread_ = std::make_unique<PageThread>();
    server_ = std::make_unique<Server>();
  }
  // The order matters: the server goes first so that it publishes nothing more, then the thread
  // that runs the callbacks, then the pages those callbacks use. The library is closed last, once
  // its objects are gone.
  void TearDown() override {
    server_.reset();
    pageThread_.reset();  // no page callback runs after this
    pages_.clear();
    EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
  }
  // The pages are held by pointer, so the returned reference stays valid when later calls make the
  // vector grow. A server id of 0 means the fixture's own server. With the default answer a page
  // replies with the four bytes "page" as text/html.
  Page& page(const std::string& name, Answer answer = {}, vexaObjectId server = 0) {
    pages_.push_back(std::make_unique<Page>(server != 0 ? server : server_->id(),
                                            pageThread_->queue(), name, std::move(answer)));
    return *pages_.back();
  }
  // Each header passed in must bring its own CR LF, since the blank line that ends the head is
  // added directly behind them.
  std::string get(const std::string& path, const std::string& headers = "") {
    return exchange(server_->port(), "GET " + path + " HTTP/1.0\r\n" + headers + "\r\n");
  }

  std::unique_ptr<PageThread> pageThread_;
  std::unique_ptr<Server> server_;
  std::vector<std::unique_ptr<Page>> pages_;
};

TEST_F(HttpServer, ResponseHeadsAreByteExact) {
  // The length is given so that the closing NUL is part of the data: nine characters and the NUL
  // make the 10 that the head announces, and all ten must arrive.
  const std::string html("<p>hi</p>\0", 10);
  struct Case {
    Answer answer;
    std::string expected;
  } cases[] = {
      {{Answer::kData, html, "text/html"}, okHead(10, "text/html", false) + html},
      {{Answer::kData, "\xFF\xD8\xFF", "image/jpeg"},
       okHead(3, "image/jpeg", true) + "\xFF\xD8\xFF"},
      {{Answer::kData, "", "text/plain"}, okHead(0, "text/plain", false)},
      {{Answer::kAuthorization, "", "", "Basic", "vexa admin"},
       "HTTP/1.0 401 Authorization Required\r\nServer: NOX/Velorin HTTP Server 8.5.2\r\n"
       "WWW-Authenticate: Basic realm=\"vexa admin\"\r\nContent-Type: text/html\r\n"
       "Connection: close\r\nX-Frame-Options: deny\r\nX-Content-Type-Options: nosniff\r\n"
       "X-XSS-Protection: 1\r\nCache-Control: no-cache,no-store,must-revalidate\r\n"
       "Pragma: no-cache\r\n\r\n"},
      {{Answer::kNothing}, ""},
  };
  // The names p0, p1 and so on give each row a listener of its own, because the pages of earlier
  // rows stay registered until the end of the test.
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "p" + std::to_string(n++);
    page(name, c.answer);
    // The whole response is compared, so the order of the headers and the line ends count too. A
    // page that answers with nothing gives an empty response, and the 401 head has neither a
    // length nor a body.
    EXPECT_EQ(get("/" + name), c.expected) << name;
  }
  EXPECT_TRUE(server_->allClosed());
}

TEST_F(HttpServer, RequestLinesReachTheirPages) {
  Page& index = page("index.html");
  Page& image = page("images.vexa_img");
  Page& subs = page("subs");
  // A client of its own is used instead of get(), because the port at its end of the connection is
  // needed for the comparison below.
  Client client(server_->port());
  ASSERT_TRUE(client.send("GET / HTTP/1.0\r\nHost: here\r\nUser-Agent: test\r\n\r\n"));
  EXPECT_EQ(client.readAll(), okHead(4, "text/html", false) + "page");
  Seen seen = index.last();
  // The list shows that the server adds qv-meta behind the client's headers, and that neither
  // session-args nor post-data appears for a plain GET.
  EXPECT_EQ(seen.names,
            (std::vector<std::string>{"method", "version", "host", "user-agent", "qv-meta"}));
  EXPECT_EQ(seen.fields["method"], "GET");
  EXPECT_EQ(seen.fields["version"], "HTTP/1.0");
  EXPECT_EQ(seen.fields["host"], "here");
  EXPECT_FALSE(seen.hasPost);
  EXPECT_EQ(seen.ssl, 0);
  EXPECT_EQ(seen.address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(seen.port, client.localPort());

  EXPECT_NE(get("/images/vexa_img"), "");
  EXPECT_EQ(image.count(), 1u);
  // The check uses count(), since the map's operator[] would insert an empty string for a missing
  // field and hide the difference.
  EXPECT_EQ(image.last().fields.count("session-args"), 0u);
  EXPECT_NE(get("/subs?7500:0:3"), "");
  ASSERT_EQ(subs.count(), 1u);
  EXPECT_EQ(subs.last().fields["session-args"], "7500:0:3");
  EXPECT_EQ(subs.last().subject, "_HTTP." + std::to_string(server_->port()) + ".subs");
}

TEST_F(HttpServer, OtherMethodsAreClosedWithoutAResponse) {
  // This page would answer "/", so an empty response below comes from the refused request line and
  // not from a lack of listeners.
  Page& index = page("index.html");
  for (const char* request : {"HEAD / HTTP/1.0\r\n\r\n", "get / HTTP/1.0\r\n\r\n",
                              "PUT / HTTP/1.0\r\n\r\n", "GET\r\n\r\n"})
    EXPECT_EQ(exchange(server_->port(), request), "") << request;
  EXPECT_EQ(index.count(), 0u);
  EXPECT_TRUE(server_->allClosed());
}

TEST_F(HttpServer, UnservedAndWildcardPagesGoToTheErrorPage) {
  // Wildcards are the reason for this page: a request published to "a.*" or "*.b" would reach it.
  Page& ab = page("a.b");
  Page& missing = page("_error.404", {Answer::kData, "missing", "text/html"});
  // "/?x" has to stay last, because the session arguments checked below are those of the last
  // request the error page saw. They show that the redirected request keeps its fields.
  for (const char* path : {"/nothing", "/a/*", "/>", "//", "/a/", "/a//b", "/*/b", "/?x"}) {
    EXPECT_EQ(get(path), okHead(7, "text/html", false) + "missing") << path;
  }
  EXPECT_EQ(ab.count(), 0u) << "no wildcard request reaches another page";
  EXPECT_EQ(missing.count(), 8u);
  EXPECT_EQ(missing.last().fields["session-args"], "x");
  // The page does answer its exact path, so the zero count above was not due to a dead listener.
  EXPECT_EQ(get("/a/b"), okHead(4, "text/html", false) + "page");
  EXPECT_EQ(ab.count(), 1u);
  // With 260 characters the page alone is over the limit, before any prefix is added. Such a
  // request is closed and does not go to the error page, though one is being served.
  const std::string tooLong = "/" + std::string(260, 'x');
  EXPECT_EQ(get(tooLong), "") << "a page subject above 255 characters";
}

TEST_F(HttpServer, WithoutAnErrorPageAnUnservedPageIsClosed) {
  // With no listener on the page or on _error.404 the client sees the connection end without a
  // byte, and does not wait for an answer.
  EXPECT_EQ(get("/nothing"), "");
  EXPECT_TRUE(server_->allClosed());
}

TEST_F(HttpServer, APostArrivingInPiecesIsDispatchedOnce) {
  Page& form = page("form");
  Client client(server_->port());
  const std::string body = "a=%20x+y&=z&b=";
  // The head comes alone, then the 14 body bytes in parts of 4, 5 and 5. The first cut falls
  // inside the escape, leaving "a=%2" and "0x+y&", so the body can be decoded correctly only after
  // it has been put together.
  std::vector<std::string> pieces = {
      "POST /form HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n",
      body.substr(0, 4), body.substr(4, 5), body.substr(9)};
  for (const std::string& piece : pieces) {
    // The counter is read before sending and waited for afterwards. Without this wait TCP could
    // join the pieces, and the server might see the request in one read.
    uint64_t before = server_->received();
    ASSERT_TRUE(client.send(piece));
    ASSERT_TRUE(waitUntil([&] { return server_->received() >= before + piece.size(); }));
    // Comparing addresses finds the last piece, even if two pieces had equal text. Until that one
    // is sent the body is incomplete and the page must not have been called.
    if (&piece != &pieces.back()) {
      EXPECT_EQ(form.count(), 0u);
    }
  }
  EXPECT_EQ(client.readAll(), okHead(4, "text/html", false) + "page");
  ASSERT_EQ(form.count(), 1u);
  Seen seen = form.last();
  EXPECT_TRUE(seen.hasPost);
  // The item with the empty name is gone, and "b=" is kept with an empty value.
  EXPECT_EQ(seen.post, (std::map<std::string, std::string>{{"a", " x y"}, {"b", ""}}));
  EXPECT_EQ(seen.fields["method"], "POST");
}

TEST_F(HttpServer, PostsOfOtherContentTypesAreClosed) {
  Page& form = page("form");
  for (const char* type : {"application/x-www-form-urlencoded; charset=UTF-8", "text/html"}) {
    std::string request = std::string("POST /form HTTP/1.0\r\nContent-Type: ") + type +
                          "\r\nContent-Length: 3\r\n\r\na=1";
    EXPECT_EQ(exchange(server_->port(), request), "") << type;
  }
  EXPECT_EQ(form.count(), 0u);
  // The same page and body with an accepted type are answered, so the two refusals above were
  // about the content type alone.
  EXPECT_EQ(exchange(server_->port(),
                     "POST /form HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
                     "\r\na=1"),
            okHead(4, "text/html", false) + "page");
  EXPECT_EQ(form.last().post, (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST_F(HttpServer, OriginsOfOtherSitesAreClosed) {
  Page& index = page("index.html");
  char host[kHostNameSize];
  ASSERT_EQ(qvhttp_GetHttpHostName(server_->id(), host, sizeof host), VEXA_SUCCESS);
  const std::string self = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    std::string headers;
    bool answered;
  } cases[] = {
      {"Host: " + self + "\r\n", true},
      {"Host: " + self + "\r\nOrigin: http://" + self + "\r\n", true},
      {"Host: " + self + "\r\nOrigin: http://" + self + "/\r\n", true},
      {"Host: " + self + "\r\nOrigin: http://" + std::string(host) + ":1\r\n", true},
      {"Host: " + self + "\r\nOrigin: null\r\n", false},
      {"Host: " + self + "\r\nOrigin: \r\n", false},
      {"Host: " + self + "\r\nOrigin: http://evil.example\r\n", false},
      {"Host: " + self + "\r\nOrigin: http://" + self + "/form\r\n", false},
      {"Origin: http://" + self + "\r\n", false},
  };
  size_t answered = 0;
  for (const Case& c : cases) {
    std::string response = get("/", c.headers);
    EXPECT_EQ(!response.empty(), c.answered) << c.headers;
    if (c.answered) ++answered;
  }
  // Counting at the page shows that refused requests were stopped before they were published, and
  // did not merely lose their response.
  EXPECT_EQ(index.count(), answered);
}

TEST_F(HttpServer, APageListenerMadeAfterStartAnswersThroughTheIntraProcessTransport) {
  // The same path is asked for twice. This first try fails, which shows that listeners are looked
  // for at each request and not once at the start.
  EXPECT_EQ(get("/late/page"), "") << "nobody serves it yet";
  Page& late = page("late.page", {Answer::kData, "late", "text/plain"});
  EXPECT_EQ(get("/late/page"), okHead(4, "text/plain", false) + "late");
  Seen seen = late.last();
  EXPECT_EQ(seen.subject, "_HTTP." + std::to_string(server_->port()) + ".late.page");
  // rfind with position 0 looks only at the start of the string, so this tests for the prefix
  // "_INBOX.".
  EXPECT_EQ(seen.replySubject.rfind("_INBOX.", 0), 0u) << seen.replySubject;
  EXPECT_EQ(std::count(seen.replySubject.begin(), seen.replySubject.end(), '.'), 1)
      << "an inbox of the intra-process transport";
}

TEST_F(HttpServer, CreateStartAndListenerStatuses) {
  vexaObjectId id = 0;
  EXPECT_EQ(qvhttp_Create(nullptr, "127.0.0.1:", nullptr, 0), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(qvhttp_Create(&id, nullptr, nullptr, 0), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(qvhttp_Create(&id, "127.0.0.1:no-such-service", nullptr, 0), VEXA_INVALID_ARGUMENT);
  // The fixture's server is already started, so starting it again is reported as such. The id
  // 4242424 stands for a server that does not exist.
  EXPECT_EQ(qvhttp_Start(server_->id()), VEXA_ALREADY_EXISTS);
  EXPECT_EQ(qvhttp_Start(4242424), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(qvhttp_Destroy(4242424), VEXA_INVALID_ARGUMENT);
  vexaEvent listener = 0;
  auto callback = [](vexaEvent, vexaMsg, void*) {};
  EXPECT_EQ(
      qvhttp_CreatePageListener(4242424, &listener, pageThread_->queue(), callback, "a", nullptr),
      VEXA_NOT_FOUND);
  EXPECT_EQ(qvhttp_CreatePageListener(server_->id(), &listener, pageThread_->queue(), callback,
                                      nullptr, nullptr),
            VEXA_INVALID_ARGUMENT);
  // The name is short enough on its own but not behind the prefix: with a port of five digits the
  // subject would have 12 + 250 = 262 characters.
  EXPECT_EQ(qvhttp_CreatePageListener(server_->id(), &listener, pageThread_->queue(), callback,
                                      std::string(250, 'x').c_str(), nullptr),
            VEXA_INSUFFICIENT_BUFFER);

  // A port that is taken: refused, or with the retry flag a port the system
  // chooses.
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the system pick a free port, so the test does not depend on a fixed
  // number. getsockname then tells which one it was.
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof where;
  getsockname(taken, reinterpret_cast<sockaddr*>(&where), &length);
  const std::string spec = "127.0.0.1:" + std::to_string(ntohs(where.sin_port));
  EXPECT_EQ(qvhttp_Create(&id, spec.c_str(), nullptr, 0), VEXA_NOT_PERMITTED);
  ASSERT_EQ(qvhttp_Create(&id, spec.c_str(), nullptr, 1), VEXA_SUCCESS);
  uint16_t port = 0;
  EXPECT_EQ(qvhttp_GetHttpPort(id, &port), VEXA_SUCCESS);
  // Both numbers are in network byte order, so they can be compared without conversion.
  EXPECT_NE(port, where.sin_port);
  EXPECT_NE(port, 0);
  EXPECT_EQ(qvhttp_Destroy(id), VEXA_SUCCESS);
  EXPECT_EQ(qvhttp_Destroy(id), VEXA_INVALID_ARGUMENT) << "gone";
  close(taken);
}

TEST_F(HttpServer, AddressHostNameAndUrl) {
  uint32_t address = 0;
  ASSERT_EQ(qvhttp_GetHttpAddress(server_->id(), &address), VEXA_SUCCESS);
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  char expected[kHostNameSize];
  if (!_vexa_IPAddrToHostName(address, expected, sizeof expected))
    _vexa_strncpy(expected, "127.0.0.1", sizeof expected);
  char host[kHostNameSize];
  ASSERT_EQ(qvhttp_GetHttpHostName(server_->id(), host, sizeof host), VEXA_SUCCESS);
  EXPECT_STREQ(host, expected);
  // strlen leaves out the NUL, so a buffer of this size is exactly one byte too small.
  const uint32_t length = static_cast<uint32_t>(std::strlen(host));
  EXPECT_EQ(qvhttp_GetHttpHostName(server_->id(), host, length), VEXA_INSUFFICIENT_BUFFER);
  char url[128];
  EXPECT_EQ(qvhttp_GetHttpUrl(server_->id(), url, length + 14), VEXA_INSUFFICIENT_BUFFER);
  ASSERT_EQ(qvhttp_GetHttpUrl(server_->id(), url, length + 15), VEXA_SUCCESS);
  EXPECT_EQ(std::string(url),
            "http://" + std::string(expected) + ":" + std::to_string(server_->port()) + "/");
  uint16_t port = 0;
  // This server was created without an HTTPS interface, so all four HTTPS queries say that there
  // is none.
  EXPECT_EQ(qvhttp_GetHttpsPort(server_->id(), &port), VEXA_NOT_FOUND);
  EXPECT_EQ(qvhttp_GetHttpsAddress(server_->id(), &address), VEXA_NOT_FOUND);
  EXPECT_EQ(qvhttp_GetHttpsHostName(server_->id(), host, sizeof host), VEXA_NOT_FOUND);
  EXPECT_EQ(qvhttp_GetHttpsUrl(server_->id(), url, sizeof url), VEXA_NOT_FOUND);
  char resolved[kHostNameSize];
  // Resolving needs no server, and nothing has to listen on port 1. The null arguments leave out
  // the HTTPS half, but at least one of the two specifications must be given.
  ASSERT_EQ(qvhttp_ResolveHostNames("127.0.0.1:1", resolved, sizeof resolved, nullptr, nullptr, 0),
            VEXA_SUCCESS);
  EXPECT_STREQ(resolved, expected);
  EXPECT_EQ(qvhttp_ResolveHostNames(nullptr, nullptr, 0, nullptr, nullptr, 0),
            VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(qvhttp_ResolveHostNames("x:y:z", resolved, sizeof resolved, nullptr, nullptr, 0),
            VEXA_INVALID_ARGUMENT);
}

// The IPv4 addresses of the interfaces that are up and not loopback.
std::vector<uint32_t> otherInterfaceAddresses() {
  std::vector<uint32_t> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    // getifaddrs may list an interface without an address, so null has to be tested before the
    // family is read.
    if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
    if ((item->ifa_flags & IFF_UP) == 0 || (item->ifa_flags & IFF_LOOPBACK) != 0) continue;
    found.push_back(reinterpret_cast<sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  return found;
}

TEST_F(HttpServer, OnAnyAddressTheLocalAddressIsShown) {
  vexaObjectId id = 0;
  // The specification ":" names neither host nor port, so the server listens on any address. The
  // address it reports must still be one that can be shown to others.
  ASSERT_EQ(qvhttp_Create(&id, ":", nullptr, 0), VEXA_SUCCESS);
  uint32_t address = 0;
  ASSERT_EQ(qvhttp_GetHttpAddress(id, &address), VEXA_SUCCESS);
  char name[kHostNameSize];
  uint32_t own = 0;
  bool ownIsLoopback = !_vexa_GetHostName(name, sizeof name) ||
                       !_vexa_HostNameToIPAddr(name, &own) || (ntohl(own) >> 24) == 127;
  std::vector<uint32_t> others = otherInterfaceAddresses();
  // With a loopback address and no other interface, as in a closed container, neither branch
  // applies and the address is not checked.
  if (ownIsLoopback && !others.empty()) {
    EXPECT_NE(std::find(others.begin(), others.end(), address), others.end())
        << "the first interface that is up and not loopback";
  } else if (!ownIsLoopback) {
    EXPECT_EQ(address, own);
  }
  char host[kHostNameSize], resolved[kHostNameSize];
  ASSERT_EQ(qvhttp_GetHttpHostName(id, host, sizeof host), VEXA_SUCCESS);
  ASSERT_EQ(qvhttp_ResolveHostNames(":", resolved, sizeof resolved, nullptr, nullptr, 0),
            VEXA_SUCCESS);
  // Resolving ":" without a server must give the same name as a server bound that way, so both
  // have to choose the address by the same rule.
  EXPECT_STREQ(host, resolved);
  EXPECT_EQ(qvhttp_Destroy(id), VEXA_SUCCESS);
}

// Stands in for the TLS filter of the HTTPS role: every slot absent, so
// the bytes pass as they are.
void registerPassThroughHttpsFilter() {
  vexaTcpSocketGuilding filter{};
  filter.type = kHttpsFilter;
  // In a helper, ASSERT returns only from the helper itself, so the calling test goes on after a
  // failure here.
  ASSERT_EQ(__vexaTcpSocket_RegisterGuilding(&filter), 1);
}

TEST_F(HttpServer, TheHttpsPortMarksItsRequestsAndSharesTheHostName) {
  vexaObjectId id = 0;
  // This check has to come before the registration, as nothing in the test takes the filter away
  // again.
  EXPECT_EQ(qvhttp_Create(&id, "127.0.0.1:", "127.0.0.1:", 0), VEXA_SOCKET_LIMIT)
      << "no filter of type 1 yet";
  registerPassThroughHttpsFilter();
  ASSERT_EQ(qvhttp_Create(&id, "127.0.0.1:", "127.0.0.1:", 0), VEXA_SUCCESS);
  ASSERT_EQ(qvhttp_Start(id), VEXA_SUCCESS);
  char httpHost[kHostNameSize], httpsHost[kHostNameSize], url[128];
  ASSERT_EQ(qvhttp_GetHttpHostName(id, httpHost, sizeof httpHost), VEXA_SUCCESS);
  ASSERT_EQ(qvhttp_GetHttpsHostName(id, httpsHost, sizeof httpsHost), VEXA_SUCCESS);
  EXPECT_STREQ(httpsHost, httpHost) << "the addresses are equal";
  uint16_t httpPort = 0, httpsPort = 0;
  ASSERT_EQ(qvhttp_GetHttpPort(id, &httpPort), VEXA_SUCCESS);
  ASSERT_EQ(qvhttp_GetHttpsPort(id, &httpsPort), VEXA_SUCCESS);
  EXPECT_NE(httpPort, httpsPort);
  const uint32_t length = static_cast<uint32_t>(std::strlen(httpsHost));
  EXPECT_EQ(qvhttp_GetHttpsUrl(id, url, length + 15), VEXA_INSUFFICIENT_BUFFER);
  ASSERT_EQ(qvhttp_GetHttpsUrl(id, url, length + 16), VEXA_SUCCESS);
  EXPECT_EQ(std::string(url),
            "https://" + std::string(httpsHost) + ":" + std::to_string(ntohs(httpsPort)) + "/");

  // The id makes the page listen to this server and not to the fixture's, which is running at the
  // same time under another port.
  Page& index = page("index.html", {}, id);
  // Plain bytes work on the HTTPS port because the registered filter changes nothing. The one page
  // serves both ports, and only the ssl mark tells it which one a request used.
  EXPECT_EQ(exchange(ntohs(httpsPort), "GET / HTTP/1.0\r\n\r\n"),
            okHead(4, "text/html", false) + "page");
  EXPECT_EQ(index.last().ssl, 1);
  EXPECT_EQ(index.last().subject, "_HTTP." + std::to_string(ntohs(httpPort)) + ".index.html")
      << "the page subjects carry the HTTP port";
  EXPECT_EQ(exchange(ntohs(httpPort), "GET / HTTP/1.0\r\n\r\n"),
            okHead(4, "text/html", false) + "page");
  EXPECT_EQ(index.last().ssl, 0);
  // The HTTPS host name admits an https origin only.
  const std::string origin = "Origin: https://" + std::string(httpsHost) + ":9\r\n";
  // "Host: x" does not match the origin, so only the interface's HTTPS host name can admit it. The
  // port 9 differs from the server's and does not matter.
  EXPECT_NE(exchange(ntohs(httpsPort), "GET / HTTP/1.0\r\nHost: x\r\n" + origin + "\r\n"), "");
  EXPECT_EQ(qvhttp_Destroy(id), VEXA_SUCCESS);

  // An HTTPS interface alone names its page subjects after its port.
  ASSERT_EQ(qvhttp_Create(&id, nullptr, "127.0.0.1:", 0), VEXA_SUCCESS);
  ASSERT_EQ(qvhttp_Start(id), VEXA_SUCCESS);
  ASSERT_EQ(qvhttp_GetHttpsPort(id, &httpsPort), VEXA_SUCCESS);
  // Without an HTTP interface there is no HTTP port to report, so the subject below can only take
  // its number from the HTTPS port.
  EXPECT_EQ(qvhttp_GetHttpPort(id, &httpPort), VEXA_NOT_FOUND);
  Page& alone = page("alone", {}, id);
  EXPECT_NE(exchange(ntohs(httpsPort), "GET /alone HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(alone.last().subject, "_HTTP." + std::to_string(ntohs(httpsPort)) + ".alone");
  EXPECT_EQ(qvhttp_Destroy(id), VEXA_SUCCESS);
}

TEST_F(HttpServer, CurlFetchesPagesOverHttp) {
  Page& index = page("index.html", {Answer::kData, "<p>curl</p>", "text/html"});
  Page& form = page("form", {Answer::kData, "done", "text/plain"});
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(curl(base + "/"), "<p>curl</p>");
  // The user agent shows that the request came from the real client and not from one of the test's
  // own sockets.
  EXPECT_EQ(index.last().fields["user-agent"].rfind("curl/", 0), 0u);
  // With --data curl sends a POST typed application/x-www-form-urlencoded, the type the form
  // parser requires. It passes the data on as given, so '+' and "%41" are decoded by the server
  // into a blank and "A".
  EXPECT_EQ(curl("--data 'name=a+b&v=%41' " + base + "/form"), "done");
  EXPECT_EQ(form.last().post, (std::map<std::string, std::string>{{"name", "a b"}, {"v", "A"}}));
  EXPECT_TRUE(server_->allClosed());
}

}  // namespace
}  // namespace qvhttp::test
