// A client session on a raw socket, for tests and benchmarks that must
// shape the exact bytes a daemon receives: the link hand-shake, the first
// init and its reply, the second init with the session name (and a user
// id when one is declared), then frames written and read one message at a
// time. The socket type is RawClient (plain TCP) unless given: any type
// with RawClient's connectTo, sendBytes and readBytes, such as one that
// runs TLS first.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/daemon_process.h"
#include "vexa_internal.h"

namespace vexa::test {

// The text of a String field, or "" when it is missing.
inline std::string textField(vexaMsg message, const char* name) {
  const char* value = nullptr;
  if (vexaMsg_GetStringEx(message, name, &value, 0) != VEXA_SUCCESS || value == nullptr) return "";
  return value;
}

// The "sub" field of an envelope as text, or "".
inline std::string sendSubject(vexaMsg envelope) {
  const void* subject = nullptr;
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (vexaMsg_GetSubjectEx(envelope, "sub", &subject, 0) != VEXA_SUCCESS || subject == nullptr ||
      _vexaSubject_ToString(text, sizeof text, subject) == nullptr)
    return "";
  return text;
}

template <typename Socket>
class BasicRawSession {
 public:
  BasicRawSession() = default;
  ~BasicRawSession() {
    for (auto at = kept_.rbegin(); at != kept_.rend(); ++at) vexaMsg_Destroy(*at);
  }
  BasicRawSession(BasicRawSession&&) = default;
  BasicRawSession(const BasicRawSession&) = delete;
  BasicRawSession& operator=(const BasicRawSession&) = delete;

  // The hand-shake up to the final block.
  bool handshake(uint16_t port, int receiveBuffer = 0) {
    static const std::vector<unsigned char> greeting = {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1};
    if (!socket_.connectTo(port, receiveBuffer) || socket_.readBytes(12).size() != 12 ||
        !socket_.sendBytes(greeting))
      return false;
    std::vector<unsigned char> block = socket_.readBytes(64);
    if (block.size() != 64) return false;
    block[3] = 1;  // the proposal is accepted as it stands
    return socket_.sendBytes(block) && socket_.readBytes(64).size() == 64;
  }

  // Hand-shake, first init, its reply and the second init; the daemon's
  // answer to the second init (QVD.CONNECTED) is read when `readConnected`.
  bool open(uint16_t port, bool readConnected = true, int receiveBuffer = 0) {
    if (!handshake(port, receiveBuffer) || !sendMessage(init(false))) return false;
    vexaMsg reply = readMessage();
    if (reply == nullptr || sendSubject(reply) != "QVD.INITRESP") return false;
    vexaMsg data = nullptr;
    uint32_t address = 0;
    if (vexaMsg_GetMsgEx(reply, "data", &data, 0) != VEXA_SUCCESS ||
        vexaMsg_GetIPAddr32Ex(data, "ipaddr", &address, 0) != VEXA_SUCCESS)
      return false;
    serviceAddress_ = ntohl(address);
    char name[64];
    std::snprintf(name, sizeof name, "%08X.%s", serviceAddress_, textField(data, "gob").c_str());
    sessionName_ = declaredName_.empty() ? name + nameSuffix_ : declaredName_;
    if (!sendMessage(init(true))) return false;
    if (!readConnected) return true;
    connected_ = readMessage();
    return connected_ != nullptr;
  }

  // An init message; the second one carries the session name.
  vexaMsg init(bool second) {
    vexaMsg message = make();
    vexaMsg_AddStringEx(message, "mtype", "I", 0);
    if (second) vexaMsg_AddStringEx(message, "session", sessionName_.c_str(), 0);
    if (second && !userId_.empty()) vexaMsg_AddStringEx(message, "userid", userId_.c_str(), 0);
    vexaMsg_AddStringEx(message, "service", service_.c_str(), 0);
    vexaMsg_AddStringEx(message, "network", network_.c_str(), 0);
    vexaMsg_AddI32Ex(message, "vmaj", versionMajor_, 0);
    vexaMsg_AddI32Ex(message, "vmin", 5, 0);
    vexaMsg_AddI32Ex(message, "vupd", 2, 0);
    vexaMsg_AddI32Ex(message, "pid", static_cast<int32_t>(getpid()), 0);
    return message;
  }

  // An envelope of the kind ("L", "C", "D" ...) on the subject; a data
  // message carries `data` (or an empty message) as its "data" field.
  vexaMsg envelope(const char* mtype, const char* subject, vexaMsg data = nullptr) {
    vexaMsg message = make();
    vexaMsg_AddStringAsSubjectEx(message, "sub", subject, 0);
    vexaMsg_AddStringEx(message, "mtype", mtype, 0);
    if (mtype[0] == 'D' || mtype[0] == 'A') {
      vexaMsg body = data;
      if (body == nullptr) vexaMsg_Create(&body);
      vexaMsg_AddMsgEx(message, "data", body, 0);
      if (data == nullptr) vexaMsg_Destroy(body);
    }
    return message;
  }

  // A message that the session destroys when it goes.
  vexaMsg make() {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    kept_.push_back(message);
    return message;
  }

  // The message's wire bytes as one frame.
  static std::vector<unsigned char> bytesOf(vexaMsg message) {
    const void* bytes = nullptr;
    uint32_t size = 0;
    if (vexaMsg_GetAsBytes(message, &bytes) != VEXA_SUCCESS ||
        vexaMsg_GetByteSize(message, &size) != VEXA_SUCCESS)
      return {};
    const auto* at = static_cast<const unsigned char*>(bytes);
    return {at, at + size};
  }
  bool sendMessage(vexaMsg message) { return socket_.sendBytes(bytesOf(message)); }
  bool sendBytes(const std::vector<unsigned char>& bytes) { return socket_.sendBytes(bytes); }

  // The next message the daemon sends (keep-alives skipped), as its
  // envelope, or null when the link closed or the wait ran out.
  vexaMsg readMessage() {
    for (;;) {
      std::vector<unsigned char> frame = socket_.readBytes(8);
      if (frame.size() != 8) return nullptr;
      const uint32_t size =
          uint32_t{frame[0]} << 24 | uint32_t{frame[1]} << 16 | uint32_t{frame[2]} << 8 | frame[3];
      if (size < 8) return nullptr;
      if (size == 8) continue;
      std::vector<unsigned char> rest = socket_.readBytes(size - 8);
      if (rest.size() != size - 8) return nullptr;
      frame.insert(frame.end(), rest.begin(), rest.end());
      vexaMsg message = nullptr;
      if (_vexaMsg_CreateFromBytesChecked(&message, frame.data(), size) != VEXA_SUCCESS)
        return nullptr;
      kept_.push_back(message);
      vexaMsg view = nullptr;
      if (vexaMsg_GetEnvelope(message, &view) != VEXA_SUCCESS) return nullptr;
      kept_.push_back(view);
      return view;
    }
  }

  // The client version the inits announce (8 unless set before open).
  void setVersionMajor(int32_t major) { versionMajor_ = major; }
  // The session name the second init declares in place of the one made
  // from the init reply (set before open).
  void declareName(std::string name) { declaredName_ = std::move(name); }
  // Text added to the session name made from the init reply (set before
  // open; no effect with a declared name).
  void addToName(std::string suffix) { nameSuffix_ = std::move(suffix); }
  // The user id the second init declares (none unless set before open).
  void declareUser(std::string user) { userId_ = std::move(user); }
  const std::string& sessionName() const { return sessionName_; }
  // The service and network texts the inits ask for (empty unless set).
  void requestPair(std::string network, std::string service) {
    network_ = std::move(network);
    service_ = std::move(service);
  }
  // The service address of the init reply, in host order.
  uint32_t serviceAddress() const { return serviceAddress_; }
  vexaMsg connected() const { return connected_; }
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  std::string sessionName_;
  std::string declaredName_;
  std::string nameSuffix_;
  std::string userId_;
  std::string network_, service_;
  uint32_t serviceAddress_ = 0;
  int32_t versionMajor_ = 8;
  vexaMsg connected_ = nullptr;
  std::vector<vexaMsg> kept_;
};

using RawSession = BasicRawSession<RawClient>;

}  // namespace vexa::test
