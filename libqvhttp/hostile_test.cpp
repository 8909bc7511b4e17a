// Hostile clients against one server shared by the whole program, on the
// driven library clock: each is closed (with its log line where there is
// one) and the server keeps serving others; the read deadline covers the
// whole head, a page that never replies and a response nobody reads are
// given up after 60 seconds, and connections beyond the cap are closed at
// once.
#include <malloc.h>

#include <algorithm>

#include "server_test_support.h"
#include "support/daemon_process.h"
#include "support/heap_in_use.h"
#include "support/log_capture.h"
#include "util/clock.h"

namespace qvhttp::test {
namespace {

constexpr const char kFormType[] = "Content-Type: application/x-www-form-urlencoded\r\n";

class HostileClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vexa::test::raiseDescriptorLimit();
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    log_ = new vexa::test::LogCapture;
    pageThread_ = new PageThread;
    server_ = new Server;
    index_ = new Page(server_->id(), pageThread_->queue(), "index.html");
    echo_ = new Page(server_->id(), pageThread_->queue(), "echo");
    silent_ = new Page(server_->id(), pageThread_->queue(), "silent", {Answer::kNoReply});
    big_ = new Page(server_->id(), pageThread_->queue(), "big",
                    {Answer::kData, std::string(kBigBody, 'b'), "application/octet-stream"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete pageThread_;
    for (Page* page : {index_, echo_, silent_, big_}) delete page;
    delete log_;
    EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
  }
  void SetUp() override { vexa::clock::freezeAt(vexa::clock::now()); }
  void TearDown() override {
    // Whatever a test left open goes with the longest deadline.
    vexa::clock::advance(kWriteSeconds + 1);
    EXPECT_TRUE(server_->allClosed());
    vexa::clock::release();
  }

  static size_t logged(const std::string& text) {
    std::vector<std::string> lines = log_->texts();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  // Sends the pieces, each once the server has read the one before, and
  // waits for the last one to be read when asked.
  static bool sendPieces(const Client& client, const std::vector<std::string>& pieces,
                         bool waitForLast = true) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      uint64_t before = server_->received();
      if (!client.send(pieces[i])) return false;
      if (i + 1 == pieces.size() && !waitForLast) break;
      if (!waitUntil([&] { return server_->received() >= before + pieces[i].size(); }))
        return false;
    }
    return true;
  }
  static bool serves() {
    return exchange(server_->port(), "GET / HTTP/1.0\r\n\r\n") ==
           okHead(4, "text/html", false) + "page";
  }

  static constexpr size_t kBigBody = 16 * 1024 * 1024;
  static inline vexa::test::LogCapture* log_ = nullptr;
  static inline PageThread* pageThread_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline Page* index_ = nullptr;
  static inline Page* echo_ = nullptr;
  static inline Page* silent_ = nullptr;
  static inline Page* big_ = nullptr;
};

std::string post(const std::string& length, const std::string& body) {
  return std::string("POST /echo HTTP/1.0\r\n") + kFormType + "Content-Length: " + length +
         "\r\n\r\n" + body;
}

// The pieces of a POST whose body comes one byte at a time.
std::vector<std::string> bytewise(const std::string& body) {
  std::vector<std::string> pieces = {post(std::to_string(body.size()), "")};
  for (char c : body) pieces.emplace_back(1, c);
  return pieces;
}

TEST_F(HostileClients, AreClosedAndTheServerKeepsServing) {
  enum Outcome { kClosedAtOnce, kClosedAtTheDeadline, kAnswered };
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Outcome outcome;
    const char* logLine;                        // none: closed without a line
    std::map<std::string, std::string> posted;  // what the echo page saw, when answered
  } cases[] = {
      {"a head of 8193 bytes",
       {"GET /" + std::string(8188, 'a')},
       kClosedAtOnce,
       "Unable to complete read of http request. from 127.0.0.1:",
       {}},
      {"no end of head", {"GET / HTTP/1.0\r\nHost: a\r\n"}, kClosedAtTheDeadline, nullptr, {}},
      {"nothing at all", {}, kClosedAtTheDeadline, nullptr, {}},
      {"NUL bytes in the head",
       {std::string("GET /\0 HTTP/1.0\r\n\0\r\n\r\n", 22)},
       kClosedAtOnce,
       nullptr,
       {}},
      {"Content-Length larger than the body",
       {post("10", "a=1")},
       kClosedAtTheDeadline,
       nullptr,
       {}},
      {"Content-Length smaller than the body",
       {post("3", "a=1&b=2")},
       kAnswered,
       nullptr,
       {{"a", "1"}}},
      {"a negative Content-Length",
       {post("-1", "a=1")},
       kClosedAtOnce,
       "Unable to complete read of http post request from 127.0.0.1:",
       {}},
      {"Content-Length abc",
       {post("abc", "a=1")},
       kClosedAtOnce,
       "Unable to complete read of http post request from 127.0.0.1:",
       {}},
      {"Content-Length 2^40",
       {post("1099511627776", "a=1")},
       kClosedAtOnce,
       "Unable to complete read of http post request from 127.0.0.1:",
       {}},
      {"a body one byte at a time",
       bytewise("a=1&b=2"),
       kAnswered,
       nullptr,
       {{"a", "1"}, {"b", "2"}}},
      {"garbage", {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n\n"}, kClosedAtOnce, nullptr, {}},
      {"lone line feeds",
       {"POST /echo HTTP/1.0\nContent-Length: 3\n" + std::string(kFormType) + "\na=9"},
       kAnswered,
       nullptr,
       {{"a", "9"}}},
  };
  size_t heapAfterFirstRound = 0;
  for (int round = 0; round < 4; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      size_t linesBefore = c.logLine != nullptr ? logged(c.logLine) : 0;
      size_t echoed = echo_->count();
      Client client(server_->port());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(sendPieces(client, c.pieces, c.outcome == kClosedAtTheDeadline));
      if (c.outcome == kClosedAtTheDeadline) {
        EXPECT_TRUE(waitUntil([&] { return server_->open() == 1; })) << "waits for the rest";
        vexa::clock::advance(kReadSeconds);
      }
      bool closed = false;
      std::string response = client.readAll(&closed);
      EXPECT_TRUE(closed);
      if (c.outcome == kAnswered) {
        EXPECT_EQ(response, okHead(4, "text/html", false) + "page");
        ASSERT_EQ(echo_->count(), echoed + 1);
        EXPECT_EQ(echo_->last().post, c.posted);
      } else {
        EXPECT_EQ(response, "");
        EXPECT_EQ(echo_->count(), echoed);
      }
      if (c.logLine != nullptr) {
        EXPECT_TRUE(waitUntil([&] { return logged(c.logLine) == linesBefore + 1; }));
      }
      EXPECT_TRUE(server_->allClosed());
      EXPECT_TRUE(serves());
    }
    // The heap in use stays flat once the first round has warmed up the
    // pools.
    size_t heap = vexa::test::heapInUse();
    if (round == 0) heapAfterFirstRound = heap;
    if (round == 3) {
      EXPECT_LT(heap, heapAfterFirstRound + 1024 * 1024);
    }
  }
}

TEST_F(HostileClients, TheReadDeadlineCoversTheWholeHead) {
  Client client(server_->port());
  ASSERT_TRUE(client.connected());
  // One byte every 19 seconds: each byte comes well within 20 seconds of
  // the one before, but the head as a whole does not.
  ASSERT_TRUE(sendPieces(client, {"G"}));
  vexa::clock::advance(19);
  ASSERT_TRUE(sendPieces(client, {"E"}));
  EXPECT_EQ(server_->open(), 1u);
  vexa::clock::advance(1);
  bool closed = false;
  EXPECT_EQ(client.readAll(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(serves());
}

TEST_F(HostileClients, APageThatNeverRepliesIsClosedAfterSixtySeconds) {
  size_t before = silent_->count();
  Client client(server_->port());
  ASSERT_TRUE(client.send("GET /silent HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(waitUntil([&] { return silent_->count() == before + 1; }));
  vexa::clock::advance(kReadSeconds + 1);
  EXPECT_EQ(server_->open(), 1u) << "the read deadline is over once dispatched";
  vexa::clock::advance(kWriteSeconds - kReadSeconds - 1);
  bool closed = false;
  EXPECT_EQ(client.readAll(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(serves());
}

TEST_F(HostileClients, AResponseNobodyReadsIsClosedAfterSixtySeconds) {
  Client client(server_->port(), 4096);
  ASSERT_TRUE(client.send("GET /big HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(client.readable()) << "the response has begun";
  vexa::clock::advance(kWriteSeconds);
  // Closed before the client reads on, so that reading cannot let the
  // rest out before the deadline's callback runs.
  EXPECT_TRUE(server_->allClosed());
  bool closed = false;
  std::string got = client.readAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(got.size(), kBigBody) << "given up before the end";
  EXPECT_TRUE(serves());
}

TEST_F(HostileClients, ConnectionsBeyondTheCapAreClosedAtOnce) {
  constexpr size_t kClients = 1000;
  const std::string line = "Too many open http connections from 127.0.0.1:";
  size_t linesBefore = logged(line);
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(server_->port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  const size_t beyond = kClients - static_cast<size_t>(kMaxConnections);
  ASSERT_TRUE(waitUntil([&] { return logged(line) == linesBefore + beyond; }));
  EXPECT_EQ(server_->open(), static_cast<uint32_t>(kMaxConnections));
  // Exactly the clients beyond the cap see the close.
  size_t closed = 0;
  std::vector<pollfd> entries;
  for (const auto& client : clients) entries.push_back({client->fd(), POLLIN, 0});
  ASSERT_TRUE(waitUntil([&] {
    poll(entries.data(), entries.size(), 0);
    closed = static_cast<size_t>(std::count_if(entries.begin(), entries.end(),
                                               [](const pollfd& e) { return e.revents != 0; }));
    return closed >= beyond;
  }));
  EXPECT_EQ(closed, beyond);
  // The idle ones go with the read deadline; then others are served.
  vexa::clock::advance(kReadSeconds);
  EXPECT_TRUE(server_->allClosed());
  clients.clear();
  EXPECT_TRUE(serves());
}

}  // namespace
}  // namespace qvhttp::test
