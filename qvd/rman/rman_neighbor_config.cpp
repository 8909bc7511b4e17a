// The configuration operations of neighbours: defined neighbours with
// their record (1002), accept-any and the per-neighbour backlog limit
// (both kept in the instance's record 1000), and the forwarding policies
// between the interfaces of a border router.
#include <arpa/inet.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon.h"
#include "daemon_log.h"
#include "rman.h"
#include "rman_config.h"
#include "rman_links.h"
#include "rman_services.h"
#include "router.h"
#include "ssl_binding.h"
#include "tls_roles.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kNameSize = 600;  // "Any-name at " and a host text of 511
// The subject that rmanAddDefaultInboxPolicies opens in both directions between two interfaces.
constexpr char kInboxSubject[] = "_INBOX.>";
// Local networks whose name starts with this get no default inbox policies.
constexpr char kBorderLanPrefix[] = "br:";

// Done at the start of an operation, so that after a success the caller does not read text from an
// earlier failure.
void emptyBuffer(char* errorText, uint32_t errorTextSize) {
  if (errorText != nullptr && errorTextSize > 0) errorText[0] = '\0';
}

// TLS wins: a request with both TLS and compression gives kLinkTls.
int32_t linkKind(bool tls, bool compression) {
  return tls ? kLinkTls : compression ? kLinkCompressed : kLinkPlain;
}

// "Local interface: %s. " from the text when its name did not resolve,
// from the dotted address when it is not 0, else empty.
std::string localInterfacePart(const char* text, uint32_t address, const char* pattern) {
  if (text == nullptr && address == 0) return "";
  // An address of 0 means nothing was resolved, as in idle mode, so the configured text is shown.
  // With a resolved address the dotted form is shown even if a text was given.
  const char* shown = address == kAllOnesAddress || address == 0 ? text : ipAddressText(address);
  if (shown == nullptr) return "";
  char part[kNameSize];
  _vexa_snprintf(part, sizeof part, pattern, shown);
  return part;
}

// Record 1002, fields in their order: 0 with its id, or a status.
vexaStatus appendNeighborRecord(const NeighborRequest& request, const char* name,
                                uint16_t localPort, uint64_t* id) {
  vexaMsg record = nullptr;
  vexaStatus status = rmanNewRecordMessage(&record);
  // Runs a step only while all earlier ones succeeded, so the first failure is the status returned
  // and the later steps are skipped.
  auto add = [&](auto&& field) {
    if (status == VEXA_SUCCESS) status = field();
  };
  add([&] { return vexaMsg_AddStringEx(record, "inst", request.instance, 0); });
  add([&] { return vexaMsg_AddStringEx(record, "nnam", name, 0); });
  // Marks a neighbour given without a name; the name stored above is then the one made from its
  // host.
  if (request.name == nullptr) add([&] { return vexaMsg_AddU32Ex(record, "anyn", 1, 0); });
  if (request.hostText != nullptr)
    add([&] { return vexaMsg_AddStringEx(record, "nadr", request.hostText, 0); });
  if (request.remotePort != 0)
    add([&] { return vexaMsg_AddIPPort16Ex(record, "rprt", request.remotePort, 0); });
  if (request.localInterfaceText != nullptr)
    add([&] { return vexaMsg_AddStringEx(record, "ladr", request.localInterfaceText, 0); });
  // Taken from the argument and not from the request, because a neighbour without a name has its
  // local port set to 0 by checkNeighbor.
  add([&] { return vexaMsg_AddIPPort16Ex(record, "lprt", localPort, 0); });
  add([&] { return vexaMsg_AddU32Ex(record, "cost", request.cost, 0); });
  add([&] { return vexaMsg_AddBoolEx(record, "ssl", request.tls ? 1 : 0, 0); });
  if (request.peerPem != nullptr && request.peerPem[0] != '\0')
    add([&] { return vexaMsg_AddStringEx(record, "peer", request.peerPem, 0); });
  add([&] { return vexaMsg_AddU32Ex(record, "compr", request.compression ? 1 : 0, 0); });
  // Comes last, so a message with a failed field is not written. Without an open store it succeeds
  // and leaves the id unchanged.
  add([&] { return rmanWriteRecord(record, kNeighborRecordKind, id); });
  // Runs on success and failure alike; the pointer is null if the message could not be made.
  if (record != nullptr) vexaMsg_Destroy(record);
  return status;
}

// The first certificate of a PEM text: 0 with it, 19, or 3 when the text
// holds none.
vexaStatus readPeerCertificate(const char* pem, void** certificate) {
  using ssl::sslSlots;
  *certificate = nullptr;
  // The TLS setup comes before the first call through sslSlots.
  if (tls::tlsInitOnce() != VEXA_SUCCESS) return VEXA_INITIALIZATION_FAILED;
  const size_t length = std::strlen(pem);
  // The length is passed on as an int, so a longer text is refused and not cut.
  if (length > static_cast<size_t>(INT32_MAX)) return VEXA_INVALID_ARGUMENT;
  // The BIO reads the text in place without copying it, so pem has to stay valid until BIO_free.
  BIO* bio = sslSlots.BIO_new_mem_buf(pem, static_cast<int>(length));
  if (bio == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  *certificate = sslSlots.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  sslSlots.BIO_free(bio);
  // A failed parse leaves entries in the thread's error queue, where a later TLS call could take
  // them for its own.
  sslSlots.ERR_clear_error();
  return *certificate != nullptr ? VEXA_SUCCESS : VEXA_INVALID_ARGUMENT;
}

// What the neighbour's definition resolved to.
struct ResolvedNeighbor {
  char name[kNameSize] = {};
  // Set by rmanResolveHost. When false, defineNeighbor passes no host text on and the address
  // stands alone.
  bool keepHost = true;
  // All ones means not resolved. It stays so in idle mode, without a host text, and when the
  // lookup fails.
  uint32_t remoteAddress = kAllOnesAddress;
  bool keepInterface = true;
  // 0 means that no local interface was resolved, either because none was given or because idle
  // mode skips the lookup.
  uint32_t localAddress = 0;
  // The requested port, or 0 for a neighbour given without a name.
  uint16_t localPort = 0;
};

// Steps 1 to 4: the name, cost, host and local interface: 0 or 3.
vexaStatus checkNeighbor(const NeighborRequest& request, ResolvedNeighbor* resolved,
                         char* errorText, uint32_t errorTextSize) {
  resolved->localPort = request.localPort;
  // Without a name the host is required, since the neighbour's name is made from it. Border mode
  // refuses this form.
  if (request.name == nullptr) {
    if (request.hostText == nullptr) return VEXA_INVALID_ARGUMENT;
    if (rmanBorderMode()) {
      rmanError(errorText, errorTextSize, "Border routing does not support 'Seek Any' neighbors.");
      return VEXA_INVALID_ARGUMENT;
    }
    rmanAnyNeighborName(request.hostText, resolved->name, sizeof resolved->name);
    // Such a neighbour has no local port, and the 0 makes defineNeighbor skip the port checks.
    resolved->localPort = 0;
  } else {
    if (!rmanCheckName(request.name, errorText, errorTextSize)) return VEXA_INVALID_ARGUMENT;
    _vexa_snprintf(resolved->name, sizeof resolved->name, "%s", request.name);
  }
  if (!rmanCheckLinkCost(request.cost, errorText, errorTextSize)) return VEXA_INVALID_ARGUMENT;
  if (request.hostText != nullptr) {
    if (!rmanCheckName(request.hostText, errorText, errorTextSize)) return VEXA_INVALID_ARGUMENT;
    // Idle mode does no lookups; the host text is still checked and recorded.
    if (!rmanIdle()) {
      resolved->remoteAddress = rmanResolveHost(request.hostText, &resolved->keepHost);
      // An unresolved remote host does not refuse the neighbour: the null buffer sends the text to
      // the logs only, and the address stays all ones.
      if (resolved->remoteAddress == kAllOnesAddress)
        rmanError(nullptr, 0, "Unable to resolve host specification '%s'.", request.hostText);
    }
  }
  if (request.localInterfaceText != nullptr) {
    if (!rmanCheckName(request.localInterfaceText, errorText, errorTextSize))
      return VEXA_INVALID_ARGUMENT;
    if (!rmanIdle()) {
      resolved->localAddress =
          rmanResolveHost(request.localInterfaceText, &resolved->keepInterface);
      // Unlike the remote host, a local interface that does not resolve is an error for the
      // caller.
      if (resolved->localAddress == kAllOnesAddress) {
        rmanError(errorText, errorTextSize, "Unable to resolve host specification '%s'.",
                  request.localInterfaceText);
        return VEXA_INVALID_ARGUMENT;
      }
    }
  }
  return VEXA_SUCCESS;
}

// Picks one of three texts: a neighbour without a name, one with a name and a host, and one with a
// name but no host, which is logged as a passive connect. The host is shown as an address once
// resolved, else as the text given.
void logNeighborDefined(const NeighborRequest& request, const RouterInterface* neighbor) {
  const bool unresolved = neighbor->remoteAddress == kAllOnesAddress;
  const char* hostWord = unresolved ? "host name" : "address";
  // A copy: the local interface part below reuses the address text's buffer.
  const std::string host = unresolved || request.hostText == nullptr
                               ? (request.hostText != nullptr ? request.hostText : "")
                               : ipAddressText(neighbor->remoteAddress);
  const std::string local = localInterfacePart(
      request.localInterfaceText, neighbor->localInterfaceAddress, "Local interface: %s. ");
  // The ports are kept in network byte order and turned to host order for the log.
  const unsigned remotePort = ntohs(neighbor->remotePort);
  const unsigned localPort = ntohs(neighbor->localPort);
  const char* compressed = neighbor->compression ? " Data compression enabled." : "";
  const char* secure = neighbor->tlsRequired ? " Secure connection enabled." : "";
  if (request.name == nullptr) {
    rmanLogConfig("Neighbor %s defined. Neighbor %s: %s. Neighbor port: %u. Link cost: %u.%s",
                  neighbor->name, hostWord, host.c_str(), remotePort, neighbor->cost,
                  neighbor->compression ? " Data compression enabled." : " ");
  } else if (request.hostText != nullptr) {
    rmanLogConfig(
        "Neighbor %s defined. Neighbor %s: %s. Neighbor port: %u. %sLocal port: %u. Link cost: "
        "%u.%s%s",
        neighbor->name, hostWord, host.c_str(), remotePort, local.c_str(), localPort,
        neighbor->cost,
        compressed, secure);
  } else {
    rmanLogConfig("Neighbor %s defined. %sLocal port: %u. Link cost: %u. Passive connect.%s%s",
                  neighbor->name, local.c_str(), localPort, neighbor->cost, compressed, secure);
  }
}

// Steps 7 to 11 with the instance entered: 0 with the index, or a status.
vexaStatus defineNeighbor(RouterInstance* instance, const NeighborRequest& request,
                          const ResolvedNeighbor& resolved, uint64_t recordId, char* errorText,
                          uint32_t errorTextSize, int32_t* index) {
  // The name check is made for named neighbours only. It runs under the entry, so the answer holds
  // until the neighbour is added.
  if (request.name != nullptr && routerFindNeighbor(resolved.name) > 0) return VEXA_ALREADY_EXISTS;
  // Port 0 shares nothing with other users and needs no check.
  if (resolved.localPort != 0) {
    const int32_t kind = linkKind(request.tls, request.compression);
    // The second check runs only when the first passes, so the caller's buffer holds the reason of
    // the one that refused.
    if (!rmanCheckLocalPortKind(instance, resolved.localPort, kind, errorText, errorTextSize) ||
        !rmanCheckLocalPortInterface(instance, resolved.localAddress, resolved.localPort, errorText,
                                     errorTextSize))
      return VEXA_ARGUMENTS_CONFLICT;
  }
  void* certificate = nullptr;
  // The PEM text is read only for a TLS neighbour; otherwise it is kept in the record alone.
  if (request.tls && request.peerPem != nullptr && request.peerPem[0] != '\0') {
    if (vexaStatus status = readPeerCertificate(request.peerPem, &certificate);
        status != VEXA_SUCCESS) {
      // Only an unusable text gets this message. Failures such as missing memory return their
      // status without it.
      if (status == VEXA_INVALID_ARGUMENT)
        rmanError(errorText, errorTextSize,
                  "Could not add neighbor '%s' to instance '%s': Neighbor's PEM data is not "
                  "valid.",
                  resolved.name, request.instance);
      return status;
    }
  }
  // Strings in the configuration are borrowed from the request and from resolved, which both
  // outlive the call below.
  NeighborConfig config;
  config.name = resolved.name;
  config.anyName = request.name == nullptr;
  config.hostText = resolved.keepHost ? request.hostText : nullptr;
  config.remoteAddress = resolved.remoteAddress;
  config.remotePort = request.remotePort;
  config.localInterfaceText = request.localInterfaceText;
  config.localInterfaceAddress = resolved.localAddress;
  config.localPort = resolved.localPort;
  config.cost = request.cost;
  config.tls = request.tls;
  // Handed over to routerAddNeighbor, so nothing here frees it, whatever the result.
  config.peerCertificate = certificate;
  config.compression = request.compression;
  config.configured = true;
  vexaStatus status = routerAddNeighbor(config, index);
  if (status != VEXA_SUCCESS) return status;  // the certificate went with the interface
  // The index is used only after success, when it names the new interface.
  RouterInterface* neighbor = instance->interfaces[*index];
  // Ties the interface to its stored record; rmanAddNeighbor sets it back to 0 when a later step
  // fails and the record is deleted.
  neighbor->configRecordId = recordId;
  logNeighborDefined(request, neighbor);
  return VEXA_SUCCESS;
}

// The accept-any settings the instance has now (its port only while on).
AcceptAnySettings currentAcceptAny(const RouterInstance* instance) {
  AcceptAnySettings settings;
  if (!instance->acceptAny) return settings;
  // Borrowed from the instance and valid while that text is not replaced.
  settings.interfaceText = instance->acceptAnyInterfaceText;
  settings.port = instance->acceptAnyPort;
  settings.cost = instance->acceptAnyCost;
  settings.compression = instance->acceptAnyCompression;
  return settings;
}

// Writes the whole record 1000, so a caller that changes one setting must pass the other as it is
// now. The message is destroyed even when the write failed.
vexaStatus writeInstanceRecord(RouterInstance* instance, const AcceptAnySettings& settings,
                               uint32_t limitKb) {
  vexaMsg message = nullptr;
  const vexaStatus status =
      rmanWriteInstanceRecord(instance, instance->name, settings, limitKb, &message);
  if (message != nullptr) vexaMsg_Destroy(message);
  return status;
}

// Reads the leading decimal digits of a backlog text: false without any.
bool readLimit(const char* text, uint64_t* value) {
  *value = 0;
  // The cast matters because isdigit is undefined for negative char values. "64KB" reads as 64,
  // since what follows the digits is ignored, while "KB" and an empty text give false.
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  for (const char* c = text; std::isdigit(static_cast<unsigned char>(*c)); ++c) {
    *value = *value * 10 + static_cast<uint64_t>(*c - '0');
    // Stopping at the first value over the limit also keeps a very long digit text from
    // overflowing.
    if (*value > kMaxBacklogLimitKb) return true;  // refused as too large
  }
  return true;
}

// A policy that exists already counts as set, so adding the defaults again is no error.
bool allowedOrPresent(vexaStatus status) {
  return status == VEXA_SUCCESS || status == VEXA_ALREADY_EXISTS;
}

}  // namespace

// Works in the order check, store, define. The record is written before the neighbour exists,
// because its id is needed on the interface, and each later failure deletes it again. The index is
// written only on success.
vexaStatus rmanAddNeighbor(const NeighborRequest& request, char* errorText, uint32_t errorTextSize,
                           int32_t* index) {
  emptyBuffer(errorText, errorTextSize);
  ResolvedNeighbor resolved;
  if (vexaStatus status = checkNeighbor(request, &resolved, errorText, errorTextSize);
      status != VEXA_SUCCESS)
    return status;
  if (routingManager() == nullptr) return VEXA_NOT_INITIALIZED;
  if (request.instance == nullptr) return VEXA_NOT_FOUND;  // no such instance, and no record
  // An id handed in by the caller stays in use unless an open store gives a new one.
  uint64_t recordId = request.recordId;
  if (rmanStoreOpen()) {
    vexaStatus status = VEXA_SUCCESS;
    {
      // The routing lock is taken before the daemon lock, which rmanWriteRecord takes inside; the
      // reverse order could deadlock. The hold ends before the error is reported.
      RoutingLock hold;
      status = appendNeighborRecord(request, resolved.name, resolved.localPort, &recordId);
    }
    if (status != VEXA_SUCCESS) {
      rmanError(errorText, errorTextSize, "Could not add neighbor '%s' to instance '%s': %s",
                resolved.name, request.instance != nullptr ? request.instance : "",
                vexaStatus_GetText(status));
      return status;
    }
  }
  RouterInstance* instance = nullptr;
  // The instance is looked up by name only now, after the record was written, so an unknown one
  // has to take the record back.
  if (!rmanEnterEx(&instance, 0, request.instance, errorText, errorTextSize, kRmanUnit, __LINE__)) {
    rmanDeleteStoreRecord(recordId);
    return VEXA_NOT_FOUND;
  }
  // Stays -1 until a neighbour is made, which the clean-up below uses to tell whether there is an
  // interface to correct.
  int32_t made = -1;
  vexaStatus status =
      defineNeighbor(instance, request, resolved, recordId, errorText, errorTextSize, &made);
  // The policies need the new neighbour to exist, and are added in border mode with an open store
  // only.
  if (status == VEXA_SUCCESS && request.defaultPolicies && rmanBorderMode() && rmanStoreOpen())
    status = rmanAddDefaultInboxPolicies(request.instance, resolved.name, errorText, errorTextSize);
  // A refusal after the record was written deletes it again; a neighbour
  // already made keeps no id of it.
  if (status != VEXA_SUCCESS) {
    rmanDeleteStoreRecord(recordId);
    if (made > 0) instance->interfaces[made]->configRecordId = 0;
  }
  // Leaving also flushes the sends that adding the neighbour queued.
  rmanLeave(kRmanUnit, __LINE__);
  if (status == VEXA_SUCCESS && index != nullptr) *index = made;
  return status;
}

// Returns success even when no neighbour has this name; only an unknown instance is reported.
vexaStatus rmanRemoveNeighbor(const char* instance, const char* name) {
  RouterInstance* entered = nullptr;
  if (!rmanEnter(&entered, 0, instance, kRmanUnit, __LINE__)) return VEXA_NOT_FOUND;
  // A null name makes the loop end before its first round.
  for (int32_t i = 1; name != nullptr && i <= entered->interfaceCount; ++i) {
    RouterInterface* at = entered->interfaces[i];
    // Neighbours already being removed are passed over, so a second call does not remove the same
    // one twice.
    if (!at->isNeighbor || at->removing || at->name == nullptr || std::strcmp(at->name, name) != 0)
      continue;
    // Copied because the interface and its name may be gone after the removal, while the name is
    // still needed below.
    const std::string removed = at->name;
    routerRemoveNeighbor(at);
    if (rmanBorderMode()) borderServices().removeNeighbor(removed.c_str());
    rmanLogConfig("Neighbor %s removed.", removed.c_str());
    // Stops at the first match, so the loop does not walk on through a table the removal may have
    // changed.
    break;
  }
  rmanLeave(kRmanUnit, __LINE__);
  return VEXA_SUCCESS;
}

// Checks its arguments, stores the record, starts listening, and only then changes the instance,
// so each failure leaves the instance as it was. The cost, port and interface are checked before
// the routing lock is taken, which keeps the host lookup outside it.
vexaStatus rmanEnableAnyNeighbor(const char* instance, const char* localInterfaceText,
                                 uint16_t localPort, uint32_t cost, bool compression,
                                 char* errorText, uint32_t errorTextSize) {
  emptyBuffer(errorText, errorTextSize);
  if (rmanBorderMode()) {
    rmanError(errorText, errorTextSize, "Border routing does not support 'Accept Any' neighbors.");
    return VEXA_INVALID_ARGUMENT;
  }
  if (!rmanCheckLinkCost(cost, errorText, errorTextSize)) return VEXA_INVALID_ARGUMENT;
  if (localPort == 0) {
    rmanError(errorText, errorTextSize, "Invalid local port %u specified. ", 0u);
    return VEXA_INVALID_ARGUMENT;
  }
  uint32_t address = 0;
  // Cleared by rmanResolveHost when the text is not to be kept; here it decides only whether the
  // log line may show it.
  bool keepText = true;
  if (localInterfaceText != nullptr) {
    if (!rmanCheckName(localInterfaceText, errorText, errorTextSize)) return VEXA_INVALID_ARGUMENT;
    if (!rmanIdle()) {
      address = rmanResolveHost(localInterfaceText, &keepText);
      if (address == kAllOnesAddress) {
        rmanError(errorText, errorTextSize, "Unable to resolve host specification '%s'.",
                  localInterfaceText);
        return VEXA_INVALID_ARGUMENT;
      }
    }
  }
  RouterInstance* entered = nullptr;
  if (!rmanEnterEx(&entered, 0, instance, errorText, errorTextSize, kRmanUnit, __LINE__))
    return VEXA_NOT_FOUND;
  // Pairs each return after the entry with its leave, so the lock and the reference are given back
  // on all paths.
  auto leave = [](vexaStatus status) {
    rmanLeave(kRmanUnit, __LINE__);
    return status;
  };
  // When accept-any is on already, the call succeeds and the new port, cost and interface are
  // ignored. Changing them takes a disable first.
  if (entered->acceptAny) return leave(VEXA_SUCCESS);
  const int32_t kind = compression ? kLinkCompressed : kLinkPlain;
  // Uses the plain or compressed kind, as accept-any has no TLS form here.
  if (!rmanCheckLocalPortKind(entered, localPort, kind, errorText, errorTextSize) ||
      !rmanCheckLocalPortInterface(entered, address, localPort, errorText, errorTextSize))
    return leave(VEXA_ARGUMENTS_CONFLICT);
  AcceptAnySettings settings{localInterfaceText, localPort, cost, compression ? 1u : 0u};
  // The copy comes first, so that a failure leaves the record as it was.
  bool failed = false;
  char* text = routerCopyText(localInterfaceText, &failed);
  if (failed) {
    rmanError(errorText, errorTextSize, "Could not enable any neighbor: %s.",
              vexaStatus_GetText(VEXA_MEMORY_ALLOCATION_FAILED));
    return leave(VEXA_MEMORY_ALLOCATION_FAILED);
  }
  const bool stored = rmanStoreOpen();
  if (stored) {
    if (vexaStatus status = writeInstanceRecord(entered, settings, entered->backlogLimitKb);
        status != VEXA_SUCCESS) {
      // The copy is not yet owned by the instance, so each failure from here on frees it.
      std::free(text);
      rmanError(errorText, errorTextSize, "Could not enable any neighbor: %s.",
                vexaStatus_GetText(status));
      return leave(status);
    }
  }
  // Idle mode keeps the settings but opens no port.
  if (!rmanIdle()) {
    if (vexaStatus status = rmanListen(entered, address, localPort, kind); status != VEXA_SUCCESS) {
      std::free(text);
      if (stored) {
        // The record already says that accept-any is on, so it is written again with port 0 to
        // withdraw that.
        settings.port = 0;
        writeInstanceRecord(entered, settings, entered->backlogLimitKb);
      }
      return leave(status);
    }
  }
  // Nothing can fail from here on. The old text is freed and the instance becomes the owner of the
  // copy.
  std::free(entered->acceptAnyInterfaceText);
  entered->acceptAny = 1;
  entered->acceptAnyInterfaceText = text;
  entered->acceptAnyInterfaceAddress = address;
  entered->acceptAnyPort = localPort;
  entered->acceptAnyCost = cost;
  entered->acceptAnyCompression = compression ? 1 : 0;
  // Without a kept text only the address is shown, and with neither the part is empty.
  const std::string through = localInterfacePart(keepText ? localInterfaceText : nullptr, address,
                                                 " through local interface: %s");
  rmanLogConfig("Any neighbor is allowed to connect to local port %u%s. Link cost: %u.",
                static_cast<unsigned>(ntohs(localPort)), through.c_str(), cost);
  return leave(VEXA_SUCCESS);
}

// Succeeds without any change when accept-any is off already.
vexaStatus rmanDisableAnyNeighbor(const char* instance) {
  RouterInstance* entered = nullptr;
  if (!rmanEnter(&entered, 0, instance, kRmanUnit, __LINE__)) return VEXA_NOT_FOUND;
  if (entered->acceptAny) {
    if (rmanStoreOpen()) {
      // Written before the instance is changed: if the write fails, accept-any stays on both in
      // memory and in the store. The empty settings mean off, and the backlog limit is passed
      // along unchanged.
      if (vexaStatus status =
              writeInstanceRecord(entered, AcceptAnySettings{}, entered->backlogLimitKb);
          status != VEXA_SUCCESS) {
        // The function has no error buffer, so the reason goes to the logs.
        rmanError(nullptr, 0, "Could not disable any neighbor: %s.", vexaStatus_GetText(status));
        rmanLeave(kRmanUnit, __LINE__);
        return status;
      }
    }
    routerDisableAnyNeighbor();
    rmanLogConfig("Only defined neighbors are allowed to connect.");
  }
  rmanLeave(kRmanUnit, __LINE__);
  return VEXA_SUCCESS;
}

vexaStatus rmanSetNeighborBacklogLimit(const char* instance, const char* limitText, char* errorText,
                                       uint32_t errorTextSize) {
  emptyBuffer(errorText, errorTextSize);
  RouterInstance* entered = nullptr;
  if (!rmanEnterEx(&entered, 0, instance, errorText, errorTextSize, kRmanUnit, __LINE__))
    return VEXA_NOT_FOUND;
  auto leave = [](vexaStatus status) {
    rmanLeave(kRmanUnit, __LINE__);
    return status;
  };
  uint64_t limit = 0;
  // A null text leaves the limit at 0, which means no limit. A text must begin with a digit.
  if (limitText != nullptr && !readLimit(limitText, &limit)) {
    rmanError(errorText, errorTextSize, "Per-neighbor buffer limit must a number.");
    return leave(VEXA_INVALID_ARGUMENT);
  }
  // readLimit stops just past the maximum, so this sees a too large value whatever the length of
  // the text.
  if (limit > kMaxBacklogLimitKb) {
    rmanError(errorText, errorTextSize, "Per-neighbor buffer limit cannot exceed %u Kbytes.",
              kMaxBacklogLimitKb);
    return leave(VEXA_INVALID_ARGUMENT);
  }
  const auto limitKb = static_cast<uint32_t>(limit);
  const uint32_t old = entered->backlogLimitKb;
  // An unchanged limit causes no store write and no log line.
  if (limitKb == old) return leave(VEXA_SUCCESS);
  const bool stored = rmanStoreOpen();
  if (stored) {
    // Stores the new limit next to the accept-any settings in force, which would otherwise be lost
    // from the shared record.
    if (vexaStatus status = writeInstanceRecord(entered, currentAcceptAny(entered), limitKb);
        status != VEXA_SUCCESS) {
      rmanError(errorText, errorTextSize, "Could not set per-neighbor buffer limit: %s.",
                vexaStatus_GetText(status));
      return leave(status);
    }
  }
  if (!rmanIdle()) {
    if (vexaStatus status = rmanApplyBacklogLimit(entered, limitKb); status != VEXA_SUCCESS) {
      // The links refused the new limit, so the record goes back to the old one, which the
      // instance still has.
      if (stored) writeInstanceRecord(entered, currentAcceptAny(entered), old);
      return leave(status);
    }
  }
  // Set after both the store and the links took the limit, so the three agree.
  entered->backlogLimitKb = limitKb;
  if (limitKb != 0)
    rmanLogConfig("Per-neighbor backlog that causes disconnect is %u Kbytes.", limitKb);
  else
    rmanLogConfig("There is no per-neighbor backlog limit.");
  return leave(VEXA_SUCCESS);
}

vexaStatus rmanConfigureBorderPolicy(const char* instance, const char* from, const char* to,
                                     const char* subject, bool allow, bool firstBorderOnly,
                                     uint64_t recordId, char* errorText, uint32_t errorTextSize) {
  emptyBuffer(errorText, errorTextSize);
  // Compared only when both names are given; a null side is passed on to the border services.
  if (from != nullptr && to != nullptr && std::strcmp(from, to) == 0) {
    rmanError(errorText, errorTextSize, "'From' and 'To' must be different.");
    return VEXA_INVALID_ARGUMENT;
  }
  RouterInstance* entered = nullptr;
  if (!rmanEnterEx(&entered, 0, instance, errorText, errorTextSize, kRmanUnit, __LINE__))
    return VEXA_NOT_FOUND;
  // Called inside the entry, because the border services get no instance and depend on the current
  // one. The record id and firstBorderOnly matter only when allowing.
  const vexaStatus status =
      allow ? borderServices().allowForwarding(from, to, subject, firstBorderOnly, recordId)
            : borderServices().disallowForwarding(from, to, subject);
  rmanLeave(kRmanUnit, __LINE__);
  return status;
}

// Opens the inbox subject both ways between the new interface and each other eligible one, so
// replies can cross the router. With two others, A and B, that makes four policies: new to A, A to
// new, new to B and B to new.
vexaStatus rmanAddDefaultInboxPolicies(const char* instance, const char* newInterface,
                                       char* errorText, uint32_t errorTextSize) {
  RouterInstance* entered = nullptr;
  // Held over the whole loop. Each rmanConfigureBorderPolicy call enters the same instance again
  // on top of it, so the interface table stays under the lock between the calls.
  if (!rmanEnter(&entered, 0, instance, kRmanUnit, __LINE__)) return VEXA_NOT_FOUND;
  vexaStatus status = VEXA_SUCCESS;
  // Ends at the first real failure; policies added before it are not taken back here.
  for (int32_t i = 1; i <= entered->interfaceCount && status == VEXA_SUCCESS; ++i) {
    const RouterInterface* at = entered->interfaces[i];
    const char* other = nullptr;
    // Eligible are local networks whose name does not start with "br:", where sizeof minus 1
    // leaves the closing null out and compares 3 characters, and configured neighbours that have a
    // name of their own.
    if (isLocalNetwork(entered, i) && at->lanName != nullptr &&
        std::strncmp(at->lanName, kBorderLanPrefix, sizeof kBorderLanPrefix - 1) != 0)
      other = at->lanName;
    else if (at->isNeighbor && at->configured && !at->anyName && at->name != nullptr)
      other = at->name;
    // The new interface may be in the table already and must not be paired with itself.
    if (other == nullptr || std::strcmp(other, newInterface) == 0) continue;
    // Copied because each inner call leaves its entry with a flush, which can disconnect
    // neighbours and so may change what the pointer refers to.
    const std::string otherName = other;
    status = rmanConfigureBorderPolicy(instance, newInterface, otherName.c_str(), kInboxSubject,
                                       true, false, 0, errorText, errorTextSize);
    // The second direction is tried even if the first existed already, so a half-present pair is
    // completed.
    if (allowedOrPresent(status))
      status = rmanConfigureBorderPolicy(instance, otherName.c_str(), newInterface, kInboxSubject,
                                         true, false, 0, errorText, errorTextSize);
    // Turned into success, or the loop condition would end the loop at the first policy that was
    // there before.
    if (status == VEXA_ALREADY_EXISTS) status = VEXA_SUCCESS;
  }
  rmanLeave(kRmanUnit, __LINE__);
  return status;
}

}  // namespace vexa::qvd
