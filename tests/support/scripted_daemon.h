// A scripted stand-in for the daemon, for tests of the client side of the
// session protocol. It listens on a loopback port of its own, takes one
// connection at a time on its own thread, speaks the daemon's half of the
// hand-shake byte for byte as its script says, records every frame the
// client sends, answers session inits, and can push frames to the client
// or drop the connection, and can flood the client with data frames. It
// works on raw sockets, so that tests see and shape the exact bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "vexa_internal.h"

namespace vexa::test {

// What the scripted daemon says and how it answers.
struct DaemonScript {
  uint32_t greetingVersion = 4;
  uint32_t proposalLimit = 67108864;  // both limits of the daemon's proposal
  uint16_t proposalOne = 1;           // the u16 at offset 14
  bool answerInit = true;             // send the "R" reply to the first init
  int32_t refusal = 0;                // non-zero: "QVD.INITREFUSED" with this error
  bool sendPort = true;               // "ipport" in the reply
  std::string gob = "5C1PT";
  uint16_t cid = 0;                             // network order; 0: none
  bool closeInHandshake = false;                // close after the client's greeting
  bool keepData = true;                         // false: "D" frames are only counted
  uint32_t interface = htonl(INADDR_LOOPBACK);  // "ipaddr" in the reply, network order
};

// A loopback port nobody listens on: one claimed for this process, so no
// other test binds it meanwhile.
inline uint16_t unusedPort() { return freePort(); }

class ScriptedDaemon {
 public:
  using Script = DaemonScript;

  // One frame the client sent: its connection number (from 1), its mtype,
  // its send or interest subject as text, and the message itself.
  struct Frame {
    int connection;
    std::string mtype;
    std::string subject;
    vexaMsg message;
  };

  explicit ScriptedDaemon(Script script = {}) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~ScriptedDaemon() {
    stopFlood();
    stopping_ = true;
    dropConnection();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (Frame& frame : frames_) vexaMsg_Destroy(frame.message);
  }

  uint16_t port() const { return port_; }
  std::string spec() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

  // The bytes of the client's greeting and of its answer block on the
  // last connection.
  std::array<unsigned char, 12> clientGreeting() {
    std::lock_guard<std::mutex> hold(lock_);
    return greeting_;
  }
  std::array<unsigned char, 64> clientBlock() {
    std::lock_guard<std::mutex> hold(lock_);
    return block_;
  }

  // Waits until the condition over the frames holds (10 s at most).
  bool waitFor(const std::function<bool(const std::vector<Frame>&)>& condition) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return condition(frames_); });
  }
  bool waitForFrames(size_t count) {
    return waitFor([count](const std::vector<Frame>& f) { return f.size() >= count; });
  }
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_;
  }
  // The "D" frames received when they are not kept.
  uint64_t dataFrames() const { return dataFrames_.load(); }
  int connections() {
    std::lock_guard<std::mutex> hold(lock_);
    return connections_;
  }
  // Whether a client is connected now.
  bool connected() {
    std::lock_guard<std::mutex> hold(writeLock_);
    return client_ >= 0;
  }

  // The frames of one mtype, as "<mtype> <subject>" lines in order.
  std::vector<std::string> lines(const std::string& mtypes) {
    std::vector<std::string> out;
    for (const Frame& frame : frames()) {
      if (mtypes.find(frame.mtype) != std::string::npos)
        out.push_back(frame.mtype + " " + frame.subject);
    }
    return out;
  }

  // Sends the message's envelope bytes to the client as one frame.
  bool push(vexaMsg message) {
    const void* bytes = nullptr;
    uint32_t size = 0;
    if (vexaMsg_GetAsEnvelopeBytes(message, &bytes) != VEXA_SUCCESS) return false;
    const auto* raw = static_cast<const unsigned char*>(bytes);
    size = static_cast<uint32_t>(raw[0]) << 24 | raw[1] << 16 | raw[2] << 8 | raw[3];
    std::lock_guard<std::mutex> hold(writeLock_);
    return client_ >= 0 && writeAll(client_, bytes, size);
  }

  // Sends a data message ("mtype" "D") on the subject to the client, with
  // the reply subject when one is given.
  bool pushData(const std::string& subject, const std::string& reply, vexaMsg data) {
    vexaMsg envelope = nullptr;
    vexaMsg_Create(&envelope);
    vexaMsg_AddStringAsSubjectEx(envelope, "sub", subject.c_str(), 0);
    if (!reply.empty()) vexaMsg_AddStringEx(envelope, "return", reply.c_str(), 0);
    vexaMsg_AddStringEx(envelope, "mtype", "D", 0);
    vexaMsg_AddMsgEx(envelope, "data", data, 0);
    const bool sent = push(envelope);
    vexaMsg_Destroy(envelope);
    return sent;
  }

  // Sends bytes as they are, framed or not.
  bool pushRaw(const std::vector<unsigned char>& bytes) {
    std::lock_guard<std::mutex> hold(writeLock_);
    return client_ >= 0 && writeAll(client_, bytes.data(), bytes.size());
  }

  // Sends "D" frames on the subject (with an I32 "n" of 1) as fast as the
  // client takes them, on every connection whose session is open (its
  // second init was seen), until stopFlood().
  void startFlood(const std::string& subject) {
    vexaMsg data = nullptr;
    vexaMsg_Create(&data);
    vexaMsg_AddI32Ex(data, "n", 1, 0);
    vexaMsg envelope = nullptr;
    vexaMsg_Create(&envelope);
    vexaMsg_AddStringAsSubjectEx(envelope, "sub", subject.c_str(), 0);
    vexaMsg_AddStringEx(envelope, "mtype", "D", 0);
    vexaMsg_AddMsgEx(envelope, "data", data, 0);
    const void* bytes = nullptr;
    vexaMsg_GetAsEnvelopeBytes(envelope, &bytes);
    const auto* raw = static_cast<const unsigned char*>(bytes);
    floodFrame_.assign(raw, raw + get32(raw));
    vexaMsg_Destroy(envelope);
    vexaMsg_Destroy(data);
    flooding_ = true;
    floodThread_ = std::thread([this] { flood(); });
  }
  void stopFlood() {
    flooding_ = false;
    if (floodThread_.joinable()) floodThread_.join();
  }
  uint64_t floodFrames() const { return floodFrames_.load(); }

  // Closes the current connection (the client sees its link lost).
  void dropConnection() {
    std::lock_guard<std::mutex> hold(writeLock_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }

 private:
  static bool readAll(int socket, void* buffer, size_t size) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (size > 0) {
      ssize_t n = ::recv(socket, at, size, 0);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  static bool writeAll(int socket, const void* bytes, size_t size) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
      ssize_t n = ::send(socket, at, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  static void put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
  }
  static uint32_t get32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }

  void run() {
    while (!stopping_) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int connection;
      {
        std::lock_guard<std::mutex> hold(lock_);
        connection = ++connections_;
      }
      {
        std::lock_guard<std::mutex> hold(writeLock_);
        client_ = client;
        clientConnection_ = connection;
      }
      if (handshake(client)) serve(client, connection);
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (opened_ == connection) opened_ = 0;
      }
      {
        std::lock_guard<std::mutex> hold(writeLock_);
        client_ = -1;
        clientConnection_ = 0;
      }
      ::close(client);
      changed_.notify_all();
    }
  }

  // The flood: one frame at a time while the client's socket takes it,
  // until a write fails on that connection.
  void flood() {
    int failed = 0;
    while (flooding_) {
      int connection = 0;
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, std::chrono::milliseconds(10),
                          [&] { return !flooding_ || (opened_ != 0 && opened_ != failed); });
        connection = opened_;
      }
      if (!flooding_ || connection == 0 || connection == failed) continue;
      std::lock_guard<std::mutex> hold(writeLock_);
      if (client_ < 0 || clientConnection_ != connection) continue;
      pollfd ready{client_, POLLOUT, 0};
      if (::poll(&ready, 1, 10) != 1) continue;
      if (!writeAll(client_, floodFrame_.data(), floodFrame_.size()))
        failed = connection;
      else
        floodFrames_.fetch_add(1);
    }
  }

  // The daemon's half: greeting, proposal, then the final block.
  bool handshake(int client) {
    unsigned char greeting[12] = {};
    put32(greeting + 4, script_.greetingVersion);
    if (!writeAll(client, greeting, sizeof greeting)) return false;
    std::array<unsigned char, 12> theirs{};
    if (!readAll(client, theirs.data(), theirs.size())) return false;
    if (script_.closeInHandshake) return false;
    unsigned char proposal[64] = {};
    put32(proposal, 2);
    put32(proposal + 4, 2);
    proposal[14] = static_cast<unsigned char>(script_.proposalOne >> 8);
    proposal[15] = static_cast<unsigned char>(script_.proposalOne);
    put32(proposal + 20, script_.proposalLimit);
    put32(proposal + 24, script_.proposalLimit);
    if (!writeAll(client, proposal, sizeof proposal)) return false;
    std::array<unsigned char, 64> answer{};
    bool answered = readAll(client, answer.data(), answer.size());
    {
      std::lock_guard<std::mutex> hold(lock_);
      greeting_ = theirs;
      if (answered) block_ = answer;
    }
    changed_.notify_all();
    if (!answered) return false;
    unsigned char final[64];
    std::memcpy(final, answer.data(), sizeof final);
    put32(final, 1);
    std::swap_ranges(final + 20, final + 24, final + 24);
    return writeAll(client, final, sizeof final);
  }

  void serve(int client, int connection) {
    for (;;) {
      unsigned char head[8];
      if (!readAll(client, head, sizeof head)) return;
      uint32_t size = get32(head);
      if (size < 8 || size > (1u << 24)) return;
      std::vector<unsigned char> bytes(size);
      std::memcpy(bytes.data(), head, sizeof head);
      if (!readAll(client, bytes.data() + 8, size - 8)) return;
      if (size == 8) continue;  // keep-alive
      vexaMsg message = nullptr;
      if (_vexaMsg_CreateFromBytesChecked(&message, bytes.data(), size) != VEXA_SUCCESS) return;
      record(connection, message);
    }
  }

  void record(int connection, vexaMsg message) {
    vexaMsg envelope = nullptr;
    vexaMsg_GetEnvelope(message, &envelope);
    const char* mtype = nullptr;
    vexaMsg_GetStringEx(envelope, "mtype", &mtype, 0);
    std::string type = mtype != nullptr ? mtype : "";
    const void* subject = nullptr;
    char text[256] = "";
    if (vexaMsg_GetSubjectEx(envelope, "sub", &subject, 0) == VEXA_SUCCESS && subject != nullptr)
      _vexaSubject_ToString(text, sizeof text, subject);
    const int inits = type == "I" ? initsSeen(connection) : -1;
    const bool firstInit = inits == 0;
    vexaMsg_Destroy(envelope);
    if (type == "D" && !script_.keepData) {
      vexaMsg_Destroy(message);
      dataFrames_.fetch_add(1);
      return;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      frames_.push_back({connection, type, text, message});
      if (inits == 1) opened_ = connection;
    }
    changed_.notify_all();
    if (firstInit && script_.answerInit) reply();
  }

  int initsSeen(int connection) {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (const Frame& frame : frames_) n += frame.connection == connection && frame.mtype == "I";
    return n;
  }

  void reply() {
    vexaMsg data = nullptr;
    vexaMsg_Create(&data);
    if (script_.refusal != 0) {
      vexaMsg_AddI32Ex(data, "error", script_.refusal, 0);
    } else {
      vexaMsg_AddIPAddr32Ex(data, "ipaddr", script_.interface, 0);
      if (script_.sendPort) vexaMsg_AddIPPort16Ex(data, "ipport", htons(7500), 0);
      vexaMsg_AddI32Ex(data, "vmaj", 8, 0);
      vexaMsg_AddI32Ex(data, "vmin", 5, 0);
      vexaMsg_AddI32Ex(data, "vupd", 2, 0);
      vexaMsg_AddStringEx(data, "gob", script_.gob.c_str(), 0);
      if (script_.cid != 0) vexaMsg_AddIPPort16Ex(data, "cid", script_.cid, 0);
    }
    vexaMsg outer = nullptr;
    vexaMsg_Create(&outer);
    vexaMsg_AddStringAsSubjectEx(outer, "sub",
                                 script_.refusal != 0 ? "QVD.INITREFUSED" : "QVD.INITRESP", 0);
    vexaMsg_AddStringEx(outer, "mtype", "R", 0);
    vexaMsg_AddMsgEx(outer, "data", data, 0);
    vexaMsg_Destroy(data);
    push(outer);
    vexaMsg_Destroy(outer);
  }

  Script script_;
  std::atomic<uint64_t> dataFrames_{0};
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex writeLock_;
  int client_ = -1;
  int clientConnection_ = 0;
  std::atomic<bool> flooding_{false};
  std::thread floodThread_;
  std::vector<unsigned char> floodFrame_;
  std::atomic<uint64_t> floodFrames_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::array<unsigned char, 12> greeting_{};
  std::array<unsigned char, 64> block_{};
  int connections_ = 0;
  int opened_ = 0;  // the connection whose second init was seen, while it lasts
};

}  // namespace vexa::test
