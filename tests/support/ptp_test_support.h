// Test helpers for the direct channel: messages of a chosen encoded size,
// a receiver that records what a channel delivers and loses, a raw UDP
// socket for a hand-driven peer, and an encoder and decoder of the
// channel's datagrams written apart from the library's own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/clock.h"
#include "vexa_internal.h"

namespace vexa::test {

inline uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// A message on `subject` with the field "n" and, when asked, an opaque
// field "blob" of `blob` bytes.
inline vexaMsg makeMessage(const char* subject, int32_t n, size_t blob = 0) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_AddI32Ex(message, "n", n, 0);
  if (blob > 0) {
    std::vector<unsigned char> bytes(blob);
    for (size_t i = 0; i < blob; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + n);
    vexaMsg_AddOpaqueEx(message, "blob", bytes.data(), static_cast<uint32_t>(blob), 0);
  }
  vexaMsg_SetSendSubject(message, subject);
  return message;
}

inline uint32_t encodedSize(vexaMsg message) {
  const void* bytes = nullptr;
  vexaMsg_GetAsEnvelopeBytes(message, &bytes);
  const auto* p = static_cast<const unsigned char*>(bytes);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// A message whose encoded form (envelope included) is exactly `size`
// bytes, or none when no blob length gives it.
inline vexaMsg messageOfSize(uint32_t size, int32_t n = 0) {
  for (size_t blob = size > 200 ? size - 200 : 1; blob < size; ++blob) {
    vexaMsg message = makeMessage("_INBOX.7F000001.P1234.size", n, blob);
    uint32_t got = encodedSize(message);
    if (got == size) return message;
    vexaMsg_Destroy(message);
    if (got > size) break;
  }
  return nullptr;
}

inline std::vector<unsigned char> bytesOf(vexaMsg message) {
  const void* bytes = nullptr;
  vexaMsg_GetAsEnvelopeBytes(message, &bytes);
  const auto* p = static_cast<const unsigned char*>(bytes);
  return {p, p + encodedSize(message)};
}

// The encoded bytes of makeMessage(subject, n, blob).
inline std::vector<unsigned char> encodedMessage(const char* subject, int32_t n, size_t blob = 0) {
  vexaMsg message = makeMessage(subject, n, blob);
  std::vector<unsigned char> bytes = bytesOf(message);
  vexaMsg_Destroy(message);
  return bytes;
}

// Whether the blob of a received message holds the pattern makeMessage
// wrote.
inline bool blobIntact(vexaMsg message, int32_t n, size_t expected) {
  const void* value = nullptr;
  uint32_t size = 0;
  if (expected == 0) return vexaMsg_GetOpaqueEx(message, "blob", &value, &size, 0) != VEXA_SUCCESS;
  if (vexaMsg_GetOpaqueEx(message, "blob", &value, &size, 0) != VEXA_SUCCESS) return false;
  if (size != expected) return false;
  const auto* bytes = static_cast<const unsigned char*>(value);
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] != static_cast<unsigned char>(i * 7 + n)) return false;
  return true;
}

// What a channel handed to its owner.
struct Delivered {
  struct Loss {
    bool inbound;
    uint32_t address;
    uint16_t port;
    uint32_t bytes;
    double at;  // library clock
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int32_t> values;      // "n" of each message, in order
  std::vector<uint32_t> blobSizes;  // size of "blob" (0 without)
  std::vector<bool> intact;         // the blob holds its pattern
  std::vector<std::string> subjects;
  std::vector<uint32_t> fromAddresses;
  std::vector<uint16_t> fromPorts;
  std::vector<Loss> losses;
  // Called for every message on the IO thread (after it was recorded).
  std::function<void(vexaMsg, uint32_t, uint16_t)> onMessage;

  static void data(uint32_t address, uint16_t port, vexaMsg* messages, uint32_t count, void* self) {
    auto* received = static_cast<Delivered*>(self);
    for (uint32_t i = 0; i < count; ++i) {
      vexaMsg message = messages[i];
      _vexaMsg_ConvertEnvelopeToData(message);
      int32_t n = -1;
      vexaMsg_GetI32Ex(message, "n", &n, 0);
      const void* blob = nullptr;
      uint32_t size = 0;
      vexaMsg_GetOpaqueEx(message, "blob", &blob, &size, 0);
      bool whole = blobIntact(message, n, size);
      const char* subject = nullptr;
      vexaMsg_GetSendSubject(message, &subject);
      {
        std::lock_guard<std::mutex> hold(received->lock);
        received->values.push_back(n);
        received->blobSizes.push_back(size);
        received->intact.push_back(whole);
        received->subjects.push_back(subject != nullptr ? subject : "");
        received->fromAddresses.push_back(address);
        received->fromPorts.push_back(port);
      }
      received->changed.notify_all();
      if (received->onMessage) received->onMessage(message, address, port);
      _vexaMsg_Release(message);
    }
  }
  static void loss(int inbound, uint32_t address, uint16_t port, uint32_t bytes, void* self) {
    auto* received = static_cast<Delivered*>(self);
    {
      std::lock_guard<std::mutex> hold(received->lock);
      received->losses.push_back({inbound != 0, address, port, bytes, clock::now()});
    }
    received->changed.notify_all();
  }

  // Waits (in real time, as a guard against hanging only) until the
  // predicate holds; false when it never did.
  template <typename Predicate>
  bool waitUntil(Predicate predicate, double seconds = 60) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::duration<double>(seconds),
                            [&] { return predicate(*this); });
  }
  bool waitForMessages(size_t count, double seconds = 60) {
    return waitUntil([count](Delivered& r) { return r.values.size() >= count; }, seconds);
  }
  bool waitForLosses(size_t count, double seconds = 60) {
    return waitUntil([count](Delivered& r) { return r.losses.size() >= count; }, seconds);
  }
  size_t messageCount() {
    std::lock_guard<std::mutex> hold(lock);
    return values.size();
  }
  std::vector<Loss> lossList() {
    std::lock_guard<std::mutex> hold(lock);
    return losses;
  }
};

// A channel on loopback that records into a Delivered.
class Channel {
 public:
  explicit Channel(Delivered* received, uint32_t address = loopback()) {
    status_ = _vexaPtp_Create(&channel_, address, 0, Delivered::data, Delivered::loss, received);
  }
  ~Channel() { destroy(); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  vexaStatus status() const { return status_; }
  vexaPtpChannel* get() const { return channel_; }
  uint16_t port() const { return _vexaPtp_GetPort(channel_); }
  int destroy(bool graceful = false) {
    if (channel_ == nullptr) return 1;
    int result = _vexaPtp_Destroy(channel_, graceful ? 1 : 0);
    channel_ = nullptr;
    return result;
  }
  vexaStatus send(uint16_t port, vexaMsg message, uint32_t address = loopback()) {
    return _vexaPtp_Send(channel_, address, port, &message, 1, 0);
  }

 private:
  vexaPtpChannel* channel_ = nullptr;
  vexaStatus status_ = VEXA_SUCCESS;
};

// ---- the wire, independently of the library --------------------------------

struct Wire {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  uint64_t sequence = 0;
  uint64_t ack = 0;
  uint8_t flags = 0;
  uint8_t shift = 0;
  uint16_t window = 32;
  std::vector<unsigned char> options;
  std::vector<unsigned char> data;
  bool spoilChecksum = false;
};

inline void putBE(std::vector<unsigned char>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
inline uint64_t getBE(const unsigned char* p, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return value;
}

inline uint16_t referenceChecksum(const unsigned char* p) {
  uint32_t sum = 0;
  for (int i = 0; i < 16; ++i) sum += p[i];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

inline std::vector<unsigned char> encode(const Wire& wire) {
  std::vector<unsigned char> out;
  putBE(out, wire.sender, 4);
  putBE(out, wire.receiver, 4);
  putBE(out, wire.sequence, 8);
  putBE(out, wire.ack, 8);
  out.push_back(wire.flags);
  out.push_back(wire.shift);
  putBE(out, wire.window, 2);
  out.push_back(0);
  out.push_back(static_cast<unsigned char>(wire.options.size()));
  uint16_t sum = referenceChecksum(out.data());
  if (wire.spoilChecksum) sum ^= 0x0101;
  putBE(out, sum, 2);
  out.insert(out.end(), wire.options.begin(), wire.options.end());
  out.insert(out.end(), wire.data.begin(), wire.data.end());
  return out;
}

inline std::vector<unsigned char> fragmentOption(uint32_t total, uint64_t first, uint32_t offset) {
  std::vector<unsigned char> out{4, 20, 0, 0};
  putBE(out, total, 4);
  putBE(out, first, 8);
  putBE(out, offset, 4);
  return out;
}

struct Seen {
  size_t size = 0;
  uint32_t sender = 0, receiver = 0;
  uint64_t sequence = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  bool fragmented = false;
  uint32_t total = 0, offset = 0;
  uint64_t first = 0;
  std::vector<unsigned char> data;
  double at = 0;  // library clock when it was read
};

inline bool decode(const std::vector<unsigned char>& bytes, Seen* seen) {
  if (bytes.size() < 32) return false;
  const unsigned char* p = bytes.data();
  if (referenceChecksum(p) != getBE(p + 30, 2)) return false;
  seen->size = bytes.size();
  seen->sender = static_cast<uint32_t>(getBE(p, 4));
  seen->receiver = static_cast<uint32_t>(getBE(p + 4, 4));
  seen->sequence = getBE(p + 8, 8);
  seen->ack = getBE(p + 16, 8);
  seen->flags = p[24];
  seen->window = static_cast<uint16_t>(getBE(p + 26, 2));
  size_t options = p[29];
  if (32 + options > bytes.size()) return false;
  if (options == 20 && p[32] == 4) {
    seen->fragmented = true;
    seen->total = static_cast<uint32_t>(getBE(p + 36, 4));
    seen->first = getBE(p + 40, 8);
    seen->offset = static_cast<uint32_t>(getBE(p + 48, 4));
  }
  seen->data.assign(bytes.begin() + 32 + static_cast<long>(options), bytes.end());
  return true;
}

// A plain UDP socket on loopback that plays a peer by hand.
class RawPeer {
 public:
  RawPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = loopback();
    bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where);
    socklen_t length = sizeof where;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = where.sin_port;
  }
  ~RawPeer() { close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  uint16_t port() const { return port_; }
  void sendTo(uint16_t port, const std::vector<unsigned char>& bytes) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = loopback();
    where.sin_port = port;
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&where), sizeof where);
  }
  void sendTo(uint16_t port, const Wire& wire) { sendTo(port, encode(wire)); }
  // The next datagram within `seconds` of real time (a guard against
  // hanging, not a measure).
  bool receive(Seen* seen, double seconds = 10) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    std::vector<unsigned char> bytes(2048);
    ssize_t got = recv(fd_, bytes.data(), bytes.size(), 0);
    if (got < 0) return false;
    bytes.resize(static_cast<size_t>(got));
    seen->at = clock::now();
    return decode(bytes, seen);
  }
  // Whether a datagram is waiting right now.
  bool pending() {
    pollfd entry{fd_, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
  }
  // Receives until a datagram matches, within the guard time.
  template <typename Match>
  bool receiveMatching(Seen* seen, Match match, double seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (receive(seen, 0.5) && match(*seen)) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vexa::test
