// Helpers for the server's tests: the library opened with an HTTP interface
// on loopback, pages served on a queue and dispatcher of their own that
// record what reaches them and answer as a test says, and a raw client that
// sends exact bytes and reads the whole response. Waits are bounded far
// beyond any normal run and never asserted on.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_internal.h"
#include "qvhttp.h"
#include "support/daemon_process.h"

namespace qvhttp::test {

inline bool waitUntil(const std::function<bool()>& condition, double seconds = 60.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What one request brought to a page.
struct Seen {
  std::string subject;
  std::string replySubject;
  std::map<std::string, std::string> fields;  // the first string field of each name
  std::vector<std::string> names;
  std::map<std::string, std::string> post;  // "post-data"
  bool hasPost = false;
  vexaBool ssl = -1;
  uint32_t address = 0;
  uint16_t port = 0;
};

// How a page answers.
struct Answer {
  enum Kind { kData, kAuthorization, kNothing, kNoReply } kind = kData;
  std::string data = "page";
  std::string type = "text/html";
  std::string authType = "Basic";
  std::string realm = "vexa";
};

// A page listener that records every request and answers it.
class Page {
 public:
  Page(vexaObjectId server, vexaQueue queue, const std::string& name, Answer answer = {})
      : answer_(std::move(answer)) {
    EXPECT_EQ(qvhttp_CreatePageListener(server, &listener_, queue, onRequest, name.c_str(), this),
              VEXA_SUCCESS);
  }
  ~Page() {
    if (listener_ != 0) vexaEvent_DestroyEx(listener_, nullptr);
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  size_t count() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_.size();
  }
  Seen last() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  static void onRequest(vexaEvent, vexaMsg request, void* closure) {
    auto* page = static_cast<Page*>(closure);
    page->record(request);
    page->answer(request);
  }

  void record(vexaMsg request) {
    Seen seen;
    const char* text = nullptr;
    if (vexaMsg_GetSendSubject(request, &text) == VEXA_SUCCESS && text != nullptr)
      seen.subject = text;
    if (vexaMsg_GetReplySubject(request, &text) == VEXA_SUCCESS && text != nullptr)
      seen.replySubject = text;
    uint32_t count = 0;
    vexaMsg_GetNumFields(request, &count);
    for (uint32_t i = 0; i < count; ++i) {
      vexaMsgField field;
      if (vexaMsg_GetFieldByIndex(request, &field, i) != VEXA_SUCCESS) continue;
      seen.names.push_back(field.name);
      if (field.type == VEXAMSG_STRING && seen.fields.count(field.name) == 0)
        seen.fields[field.name] = field.data.str;
    }
    vexaMsg post = nullptr;
    if (vexaMsg_GetMsgEx(request, "post-data", &post, 0) == VEXA_SUCCESS) {
      seen.hasPost = true;
      uint32_t items = 0;
      vexaMsg_GetNumFields(post, &items);
      for (uint32_t i = 0; i < items; ++i) {
        vexaMsgField field;
        if (vexaMsg_GetFieldByIndex(post, &field, i) == VEXA_SUCCESS)
          seen.post[field.name] = field.data.str;
      }
    }
    vexaMsg meta = nullptr;
    if (vexaMsg_GetMsgEx(request, "qv-meta", &meta, 0) == VEXA_SUCCESS) {
      vexaMsg_GetBoolEx(meta, "ssl", &seen.ssl, 0);
      vexaMsg_GetIPAddr32Ex(meta, "addr", &seen.address, 0);
      vexaMsg_GetIPPort16Ex(meta, "port", &seen.port, 0);
    }
    std::lock_guard<std::mutex> hold(lock_);
    seen_.push_back(std::move(seen));
  }

  void answer(vexaMsg request) {
    if (answer_.kind == Answer::kNoReply) return;
    vexaMsg reply = nullptr;
    ASSERT_EQ(vexaMsg_Create(&reply), VEXA_SUCCESS);
    if (answer_.kind == Answer::kData) {
      vexaMsg_AddOpaqueEx(reply, "data", answer_.data.data(),
                          static_cast<uint32_t>(answer_.data.size()), 0);
      vexaMsg_AddStringEx(reply, "content-type", answer_.type.c_str(), 0);
    } else if (answer_.kind == Answer::kAuthorization) {
      vexaMsg_AddStringEx(reply, "auth-type", answer_.authType.c_str(), 0);
      vexaMsg_AddStringEx(reply, "realm", answer_.realm.c_str(), 0);
    } else {
      vexaMsg_AddStringEx(reply, "something", "else", 0);
    }
    EXPECT_EQ(vexaTransport_SendReply(VEXA_PROCESS_TRANSPORT, reply, request), VEXA_SUCCESS);
    vexaMsg_Destroy(reply);
  }

  Answer answer_;
  vexaEvent listener_ = 0;
  std::mutex lock_;
  std::vector<Seen> seen_;
};

// The library open, and a queue with a dispatcher thread for the pages.
class PageThread {
 public:
  PageThread() {
    EXPECT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    EXPECT_EQ(vexaDispatcher_CreateEx(&dispatcher_, queue_, -1), VEXA_SUCCESS);
  }
  ~PageThread() {
    vexaDispatcher_Destroy(dispatcher_);
    vexaQueue_DestroyEx(queue_, nullptr, nullptr);
  }
  PageThread(const PageThread&) = delete;
  PageThread& operator=(const PageThread&) = delete;
  vexaQueue queue() const { return queue_; }

 private:
  vexaQueue queue_ = 0;
  vexaDispatcher dispatcher_ = 0;
};

// A started interface on 127.0.0.1 and a port the system chose.
class Server {
 public:
  explicit Server(const char* https = nullptr) {
    EXPECT_EQ(qvhttp_Create(&id_, "127.0.0.1:", https, 0), VEXA_SUCCESS);
    EXPECT_EQ(qvhttp_GetHttpPort(id_, &port_), VEXA_SUCCESS);
    EXPECT_EQ(qvhttp_Start(id_), VEXA_SUCCESS);
  }
  ~Server() { qvhttp_Destroy(id_); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  vexaObjectId id() const { return id_; }
  uint16_t port() const { return ntohs(port_); }
  uint32_t open() const { return openConnectionCount(id_); }
  uint64_t received() const { return receivedByteCount(id_); }
  bool allClosed() const {
    return waitUntil([&] { return open() == 0; });
  }

 private:
  vexaObjectId id_ = 0;
  uint16_t port_ = 0;
};

// A plain client socket on loopback.
class Client {
 public:
  explicit Client(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Closes the socket now (the peer sees the end of the stream).
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t localPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return local.sin_port;
  }
  bool send(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Everything until the server closes; `closed` tells whether it did.
  std::string readAll(bool* closed = nullptr) const {
    std::string got;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      char buffer[65536];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    if (closed != nullptr) *closed = ended;
    return got;
  }
  // True once bytes are waiting to be read (bounded wait).
  bool readable() const {
    return waitUntil([&] {
      pollfd entry{fd_, POLLIN, 0};
      return poll(&entry, 1, 0) > 0;
    });
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The response to one request sent on a fresh connection; "" when the
// server closed without one.
inline std::string exchange(uint16_t port, const std::string& request) {
  Client client(port);
  if (!client.connected() || !client.send(request)) return "<not sent>";
  bool closed = false;
  std::string response = client.readAll(&closed);
  return closed ? response : "<not closed>";
}

inline std::string okHead(size_t length, const std::string& type, bool lastModified) {
  return "HTTP/1.0 200 OK\r\nServer: NOX/Velorin HTTP Server 8.5.2\r\n" +
         std::string(lastModified ? "Last-Modified: Sat, 1 Jan 2000 00:00:01 GMT\r\n" : "") +
         "Content-Length: " + std::to_string(length) + "\r\nContent-Type: " + type +
         "\r\nConnection: close\r\nX-Frame-Options: deny\r\nX-Content-Type-Options: nosniff\r\n"
         "X-XSS-Protection: 1\r\nCache-Control: no-cache,no-store,must-revalidate\r\n"
         "Pragma: no-cache\r\n\r\n";
}

// Runs curl with the arguments; its standard output, or "<failed N>" with
// curl's exit status.
inline std::string curl(const std::string& arguments) {
  vexa::test::TempDirectory directory;
  const std::string out = directory.path("out");
  const std::string command =
      "curl --silent --show-error --max-time 60 --output '" + out + "' " + arguments;
  int status = std::system(command.c_str());
  if (status != 0) return "<failed " + std::to_string(WEXITSTATUS(status)) + ">";
  return vexa::test::readFile(out);
}

}  // namespace qvhttp::test
