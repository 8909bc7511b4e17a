// What a sender move needs apart from the daemon: the fields of a GO
// message, the GO lists the daemons exchange through the manager, and the
// GO map of the GO messages a receiving daemon still awaits.
//
// A GO message (send subject "_GO") says that the sending daemon's old
// stream on a port and group ends here: "pn" (IPPort16, the service port),
// "g" (IPAddr32, the send network's first group), "sid" (IPAddr32, the
// sending daemon's service address), "m" (Bool, the port is mapped), "cid"
// (U16, the sender's "-reuse-port" inbox port in host order) and, once
// sent, "aglv" (U32, the version of the manager's aggregate GO list).
//
// A GO list ("gl" of an update-ready answer, and the manager's aggregate
// "agl" of a move) is a message with one "pn" MsgArray per port, whose
// field id is the port number in host order, listing the GO descriptors
// of that port.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vexa_internal.h"

namespace vexa::qvd {

struct GoFields {
  uint16_t port = 0;    // network order
  uint32_t group = 0;   // network order
  uint32_t source = 0;  // network order
  bool mapped = false;
  uint16_t inboxPort = 0;  // host order
  bool hasVersion = false;
  uint32_t version = 0;
  // The key of the awaited entry: the group counts only on a mapped port.
  uint32_t groupKey() const { return mapped ? group : 0; }
};

// Reads the fields of a GO message or descriptor (data view); false when
// one of "pn", "g", "sid", "m" is missing ("cid" and "aglv" are optional).
bool readGoFields(vexaMsg message, GoFields* out);
// A GO message without "aglv" and without envelope: 0 or the status.
vexaStatus buildGoMessage(const GoFields& fields, vexaMsg* out);
// Adds "pn" arrays of the messages to the list, grouped by their ports.
vexaStatus addGoList(vexaMsg list, std::span<const vexaMsg> goMessages);
// The descriptors the list holds for the port (network order); empty
// when it lists none. They belong to the list.
std::span<const vexaMsg> goListForPort(vexaMsg list, uint16_t port);

// Whether a GO message answers the running move: the same aggregate
// version, and sent on the port, from the source and to the destination
// it names. A network without groups (destination 0) carries its packets
// without a group, so any group matches there.
bool goMatches(const GoFields& go, uint32_t version, uint16_t servicePort, uint32_t source,
               uint32_t destination);

// The GO messages still awaited: per source address, its (group << 32 |
// port) entries. Not locked; the GO lock guards it.
class GoMap {
 public:
  enum class Take { kNotAwaited, kTaken, kSourceDone };
  // One awaited old stream: a source's on a group key and port.
  struct Stream {
    uint32_t source = 0;
    uint32_t groupKey = 0;
    uint16_t port = 0;
  };

  // False when memory fails.
  bool add(uint32_t source, uint32_t groupKey, uint16_t port);
  // Removes the entry of an arriving GO message; kSourceDone when it was
  // the source's last.
  Take take(uint32_t source, uint32_t groupKey, uint16_t port);
  bool awaits(uint32_t source) const { return awaited_.count(source) != 0; }
  bool empty() const { return awaited_.empty(); }
  size_t sources() const { return awaited_.size(); }
  // Every stream still awaited; empty when memory fails.
  std::vector<Stream> streams() const;
  void clear() { awaited_.clear(); }

 private:
  static uint64_t key(uint32_t groupKey, uint16_t port) { return uint64_t{groupKey} << 32 | port; }
  std::unordered_map<uint32_t, std::unordered_set<uint64_t>> awaited_;
};

}  // namespace vexa::qvd
