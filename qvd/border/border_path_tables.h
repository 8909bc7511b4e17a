// Name path tables: a zone's routing table (the name paths this router
// announces into the zone) and each peer's own table (the paths learned
// from it). Per first hop and subject a list holds the entries best
// first; a new best entry of a zone's table is announced to the zone's
// peers and the one it displaced withdrawn. Forwarding policies copy the
// name paths heard in one zone into the tables of the zones they allow.
// Everything runs under the routing lock.
#pragma once

#include <string>
#include <vector>

#include "border_paths.h"

namespace vexa::qvd {

// Files the path from the peer under the subject: in a zone's table when
// a zone is given (a path of more than one hop that has crossed the zone
// stays out), else in a peer's own table. True when it became the best
// of its list.
bool insertNamePath(PathTable* table, BorderPeer* peer, BorderPath* path, BorderZone* zone,
                    const std::vector<unsigned char>& subject, const void* policySubject,
                    int check);
// Takes the (path, peer) entry out again: true when it was the best.
bool brRemoveNamePath(PathTable* table, BorderPeer* peer, BorderPath* path, BorderZone* zone);
// Copies a path heard in the peer's zone into the zones its policies
// allow, under the subject the policy and the path share: whether any
// table changed.
bool brApplyPathPolicies(BorderPeer* peer, BorderPath* path, int check);
// Whether the zone's table holds a best entry from the peer under the
// first hop for a subject within `subject`.
bool brHasNamePath(const std::string& firstHop, const void* subject, const BorderPeer* peer,
                   const BorderZone* zone);

}  // namespace vexa::qvd
