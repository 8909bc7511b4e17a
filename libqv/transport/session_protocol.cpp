// What a network transport says to its daemon: the daemon specification,
// the session init and the daemon's reply, the session name, settings and
// interest messages.
#include "session_protocol.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <string_view>

#include "library_internal.h"
#include "msg_internal.h"
#include "util/alloc_guard.h"

namespace vexa::transport::protocol {
namespace {

// Builds the messages a transport sends its daemon, reads the daemon's init reply into the Session
// record and parses daemon specifications. buildInit first runs without a session name;
// handleInitReply stores the daemon's address, port, cid and identifier, and nameSession makes the
// session name that a second buildInit carries. Most builders use Fields, which keeps one status
// over a chain of adds, and finish, which turns message and status into the result. buildControl
// reads its value from the session, so the session must be changed before the call.
constexpr int32_t kVersionMajor = 8;
constexpr int32_t kVersionMinor = 5;
constexpr int32_t kVersionUpdate = 2;
constexpr size_t kMaxGob = 24;

// The specification without its "tcp:", "ssl:" or "ipc:" prefix.
std::string_view withoutPrefix(std::string_view spec) {
  // At most one prefix comes off. The result is a view into the caller's text and runs to its end,
  // which _vexaLink_ParseAddress relies on when it passes the data on as a terminated string.
  for (std::string_view prefix : {"tcp:", "ssl:", "ipc:"}) {
    if (spec.starts_with(prefix)) return spec.substr(prefix.size());
  }
  return spec;
}

// Adds fields in order, stopping at the first failure.
class Fields {
 public:
  explicit Fields(vexaMsg message) : message_(message) {}
  Fields& text(const char* name, const char* value) {
    if (status_ == VEXA_SUCCESS) status_ = vexaMsg_AddStringEx(message_, name, value, 0);
    return *this;
  }
  Fields& i32(const char* name, int32_t value) {
    if (status_ == VEXA_SUCCESS) status_ = vexaMsg_AddI32Ex(message_, name, value, 0);
    return *this;
  }
  Fields& flag(const char* name, bool value) {
    if (status_ == VEXA_SUCCESS) status_ = vexaMsg_AddBoolEx(message_, name, value ? 1 : 0, 0);
    return *this;
  }
  Fields& f64(const char* name, double value) {
    if (status_ == VEXA_SUCCESS) status_ = vexaMsg_AddF64Ex(message_, name, value, 0);
    return *this;
  }
  Fields& address(const char* name, uint32_t value) {
    if (status_ == VEXA_SUCCESS) status_ = vexaMsg_AddIPAddr32Ex(message_, name, value, 0);
    return *this;
  }
  vexaStatus status() const { return status_; }

 private:
  vexaMsg message_;
  vexaStatus status_ = VEXA_SUCCESS;
};

vexaStatus finish(vexaMsg message, vexaStatus status, vexaMsg* out) {
  if (status != VEXA_SUCCESS) {
    // The message is taken over either way: destroyed on failure with out untouched, handed to the
    // caller on success.
    vexaMsg_Destroy(message);
    return status;
  }
  *out = message;
  return VEXA_SUCCESS;
}

const char* optionalText(vexaMsg message, const char* name) {
  const char* value = nullptr;
  // A missing field and one that cannot be read as a string both give null, so callers cannot tell
  // them apart.
  if (vexaMsg_GetStringEx(message, name, &value, 0) != VEXA_SUCCESS) return nullptr;
  return value;
}

}  // namespace

bool namesHost(const std::string& spec) {
  std::string_view rest = withoutPrefix(spec);
  size_t colon = rest.find(':');
  // "tcp:box:7500" leaves "box:7500" and gives true; "tcp:7500" has no colon left and ":7500" has
  // it at 0, so both give false.
  return colon != std::string_view::npos && colon > 0;
}

vexaStatus buildInit(const Session& session, bool withSessionName, vexaMsg* out) {
  vexaMsg message = nullptr;
  if (vexaMsg_Create(&message) != VEXA_SUCCESS) return VEXA_MEMORY_ALLOCATION_FAILED;
  Fields fields(message);
  fields.text("mtype", "I");
  if (!session.userName.empty()) fields.text("userid", session.userName.c_str());
  if (withSessionName) fields.text("session", session.sessionName.c_str());
  fields.text("service", session.service.c_str())
      .text("network", session.network.c_str())
      .i32("vmaj", kVersionMajor)
      .i32("vmin", kVersionMinor)
      .i32("vupd", kVersionUpdate)
      .i32("pid", session.processId)
      .flag("rc", vexa::library::readyCheck());
  if (session.ownAddress != 0) fields.address("ipaddr", session.ownAddress);
  if (session.hasDescription) fields.text("descr", session.description.c_str());
  if (session.hasHttp) fields.text("http", session.http.c_str());
  // Sent only when off, as hide is sent only when on and reliability only above zero; a missing
  // field stands for the opposite.
  if (!session.echo) fields.flag("echo", false);
  if (session.hide) fields.flag("hide", true);
  if (session.reliability > 0) fields.f64("rli", session.reliability);
  return finish(message, fields.status(), out);
}

vexaStatus handleInitReply(Session& session, vexaMsg reply) {
  vexaMsg envelope = nullptr;
  if (vexaMsg_GetEnvelope(reply, &envelope) != VEXA_SUCCESS) return VEXA_INITIALIZATION_FAILED;
  struct Release {
    vexaMsg message;
    // Frees the envelope on every return below. The gob text may be read from inside it, so the
    // copy at the end has to be made before this runs.
    ~Release() { vexaMsg_Destroy(message); }
  } hold{envelope};
  const char* type = optionalText(envelope, "mtype");
  if (type == nullptr || type[0] != 'R') return VEXA_INITIALIZATION_FAILED;
  const char* gob = optionalText(envelope, "gob");
  const char* daemonType = optionalText(envelope, "dtyp");
  vexaMsg data = nullptr;
  if (vexaMsg_GetMsgEx(envelope, "data", &data, 0) != VEXA_SUCCESS || data == nullptr)
    return VEXA_INITIALIZATION_FAILED;
  int32_t refusal = 0;
  if (vexaMsg_GetI32Ex(data, "error", &refusal, 0) == VEXA_SUCCESS) {
    // The presence of the field is the refusal; a code of zero becomes a general failure, so that
    // a refusal cannot look like success.
    if (refusal == 0) return VEXA_INITIALIZATION_FAILED;
    return static_cast<vexaStatus>(refusal);
  }
  uint32_t address = 0;
  uint16_t port = 0;
  if (vexaMsg_GetIPAddr32Ex(data, "ipaddr", &address, 0) != VEXA_SUCCESS)
    return VEXA_NETWORK_NOT_RESOLVED;
  if (vexaMsg_GetIPPort16Ex(data, "ipport", &port, 0) != VEXA_SUCCESS)
    return VEXA_SERVICE_NOT_RESOLVED;
  uint16_t cid = 0;
  vexaMsg_GetIPPort16Ex(data, "cid", &cid, 0);
  DaemonVersion version;
  vexaMsg_GetU32Ex(data, "vmaj", &version.major, 0);
  vexaMsg_GetU32Ex(data, "vmin", &version.minor, 0);
  vexaMsg_GetU32Ex(data, "vupd", &version.update, 0);
  if (const char* inner = optionalText(data, "gob")) gob = inner;
  if (const char* inner = optionalText(data, "dtyp")) daemonType = inner;
  // The session is first written here, after the required fields are in; each earlier return
  // leaves it as it was.
  session.daemonInterface = address;
  session.servicePort = port;
  session.cid = cid;
  session.version = version;
  session.zph = daemonType != nullptr && strcasecmp(daemonType, "ZPH") == 0;
  // A daemon's identifier is at most 24 characters; a longer one is cut so
  // that the session name and the inbox prefix keep their sizes.
  if (gob == nullptr) return VEXA_SUCCESS;
  return guardAllocation([&] { session.gob.assign(gob, strnlen(gob, kMaxGob)); });
}

vexaStatus nameSession(Session& session, uint16_t directPort) {
  char gob[64];
  const char* identifier = session.gob.c_str();
  if (session.gob.empty()) {
    _vexa_snprintf(gob, sizeof gob, "%lX%lX%lX", static_cast<unsigned long>(session.serial),
                   static_cast<unsigned long>(session.created),
                   static_cast<unsigned long>(session.processId));
    // Caps the made identifier at the same 24 characters; a shorter text has already ended before
    // this. Serial 1, created 0x65A0 and process 0x1F4 give "165A01F4", with no padding between
    // the parts.
    gob[kMaxGob] = '\0';
    identifier = gob;
  }
  const uint32_t shown =
      session.zph && directPort != 0 ? session.ownAddress : session.daemonInterface;
  char host[16];
  _vexa_IPAddrToHexString(shown, host, sizeof host);
  // A direct port takes precedence over a cid: port 0x1234 on host 7F000001 gives
  // "7F000001.P1234." plus the identifier. Without a port, cid 31 gives "7F000001.U001F." plus the
  // identifier; the cid is kept in network order, hence the ntohs.
  char name[kMaxSessionName + 1];
  if (directPort != 0)
    _vexa_snprintf(name, sizeof name, "%s.P%04X.%s", host, directPort, identifier);
  else if (session.cid != 0)
    _vexa_snprintf(name, sizeof name, "%s.U%04X.%s", host, ntohs(session.cid), identifier);
  else
    _vexa_snprintf(name, sizeof name, "%s.%s", host, identifier);
  // Both texts or neither.
  std::string madeGob, madeName;
  return guardAllocation([&] {
    madeGob.assign(identifier);
    madeName.assign(name);
    // Both copies exist before the session is touched, and swapping does not allocate. Building
    // them aside also matters because identifier may point into session.gob itself.
    session.gob.swap(madeGob);
    session.sessionName.swap(madeName);
  });
}

// Unlike buildInit, this sends the value whatever it is, so an emptied description or a
// reliability of 0 still reaches the daemon as a change.
vexaStatus buildControl(char control, const Session& session, vexaMsg* out) {
  vexaMsg message = nullptr;
  if (vexaMsg_Create(&message) != VEXA_SUCCESS) return VEXA_MEMORY_ALLOCATION_FAILED;
  const char letter[2] = {control, '\0'};
  Fields fields(message);
  fields.text("mtype", "S").text("control", letter);
  switch (control) {
    case 'C':
      fields.flag("data", session.hide);
      break;
    case 'D':
      fields.text("data", session.description.c_str());
      break;
    case 'E':
      fields.flag("data", session.echo);
      break;
    case 'H':
      fields.text("data", session.http.c_str());
      break;
    case 'R':
      fields.f64("data", session.reliability);
      break;
    default:
      vexaMsg_Destroy(message);
      return VEXA_INVALID_ARGUMENT;
  }
  return finish(message, fields.status(), out);
}

vexaStatus buildInterest(char kind, const char* subject, vexaMsg* out) {
  const char type[2] = {kind, '\0'};
  vexaMsg message = nullptr;
  if (vexaMsg_Create(&message) != VEXA_SUCCESS) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaStatus status = vexaMsg_AddStringEx(message, "mtype", type, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringAsSubjectEx(message, "sub", subject, 0);
  return finish(message, status, out);
}

}  // namespace vexa::transport::protocol

using vexa::transport::protocol::withoutPrefix;

extern "C" {

vexaStatus _vexaTransport_ParseDaemonSpec(const char* text, char** copy, int32_t* autoStart) {
  if (copy == nullptr || autoStart == nullptr) return VEXA_INVALID_ARGUMENT;
  std::string_view spec =
      text == nullptr || *text == '\0' ? vexa::transport::kDefaultDaemon : std::string_view(text);
  if (spec.front() == '-') return VEXA_NOT_PERMITTED;
  if (spec.starts_with("ipc:")) return VEXA_INVALID_ARGUMENT;
  std::string_view rest = withoutPrefix(spec);
  if (rest.empty()) return VEXA_INVALID_ARGUMENT;
  // The test from namesHost again: autoStart becomes 0 when a host is named and 1 for a bare port.
  const size_t colon = rest.find(':');
  // Copies spec, not rest, so a prefix is kept. The caller owns the copy and releases it with
  // free; both outputs stay untouched on each failure.
  char* made = strndup(spec.data(), spec.size());
  if (made == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  *copy = made;
  *autoStart = colon != std::string_view::npos && colon > 0 ? 0 : 1;
  return VEXA_SUCCESS;
}

// Answers 1 for a parsed address and 0 otherwise, not a vexaStatus.
int32_t _vexaLink_ParseAddress(const char* text, uint32_t* address, uint16_t* port) {
  if (text == nullptr || address == nullptr || port == nullptr) return 0;
  // What follows the prefix is the text's own end, with its terminator.
  const char* rest = withoutPrefix(text).data();
  return _vexa_ParseHostPort(rest, address, port, "tcp") != 0 ? 1 : 0;
}

}  // extern "C"
