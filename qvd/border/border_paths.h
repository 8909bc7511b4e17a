// Border paths: what border routers tell each other per zone. A name path
// says that a subject is exported by a source whose zone announced it
// under a guid and a priority, its hops the source and then each zone id
// the path entered; a guid path says that the zone with an id (and a
// readable context) and a self guid can be reached, its hops guid texts
// from the source's on.
//
// Paths are interned and shared; a learned entry holds one path from one
// peer, a table entry files a path in a zone's routing table or a peer's
// own table, each (source, subject) list best first. Installed guid paths
// are chained per source guid, the best at the head. Everything runs
// under the routing lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "border_state.h"

namespace vexa::qvd {

struct BorderPath {
  uint32_t hash = 0;
  std::vector<std::string> hops;
  std::vector<unsigned char> subject;  // name paths: the binary subject
  std::string guidText;                // name paths: the announcing zone's self guid
  std::string name;                    // guid paths: the source zone's id
  bool hasGuid = false, hasName = false;
  uint32_t priority = 0;
  uint32_t flags = 0;
  std::string context;  // guid paths: the source zone's text
  int32_t refCount = 1;
};

// What a caller gives to find or make a path; none stands for "not given".
struct PathFields {
  const void* subject = nullptr;
  const char* guidText = nullptr;
  const char* name = nullptr;
  uint32_t priority = 10;
  uint32_t flags = 0;
  const char* context = nullptr;
  std::vector<std::string> hops;
};

uint32_t brPathHash(const PathFields& fields);
// An equal path other than `except` (its count raised), else a new one.
BorderPath* brInternPath(const PathFields& fields, const BorderPath* except = nullptr);
void brReleasePath(BorderPath* path);

// The entry order of a (source, subject) list for a new path from the
// peer filed under the subject: 1 the entry stays before it, -1 it goes
// before the entry, 0 a duplicate.
int brComparePathEntries(const BorderPathEntry* entry, const BorderPath* path,
                         const BorderPeer* peer, const void* subject);
// Whether the last hop differs from every earlier one.
bool brHopListIsLoopFree(const std::vector<std::string>& hops);

// The installed guid paths of each source guid, the best (higher
// priority, then fewer hops) at the head; an equal one goes before the
// equal ones behind the head, never before the head itself.
void brChainGuidPath(BorderPathEntry* entry);
// Takes the entry out of its chain: whether it was the head.
bool brUnchainGuidPath(BorderPathEntry* entry);
BorderPathEntry* brBestGuidPath(const std::string& sourceGuid);

// The guid halves as 32 upper-case hex digits, and back: the text
// right-aligned in 32 characters, padded with '0' (a longer text keeps
// its first 32).
std::string brGuidToText(const uint64_t* guid);
void brTextToGuid(const std::string& text, uint64_t* guid);

// The path traces ("Inserting" or "Removing" as the verb, the caller's
// reason last): a name path into a zone (with the policy subject that let
// it in, and a second subject when there is one) or elsewhere (no zone),
// a guid path; then a line per further hop.
void brLogNamePath(const char* verb, const BorderPath* path, const BorderPeer* peer,
                   const BorderZone* zone, const void* policySubject, const void* secondSubject,
                   int reason);
void brLogGuidPath(const char* verb, const BorderPath* path, const BorderPeer* peer, int reason);
// The "npth:" and "gpth:" dumps: every learned entry in list order.
void brDumpNamePaths();
void brDumpGuidPaths();

// A zone's routing table: "1: Routing Table for zone %s:" and a line per
// subject and source.
void brDumpZoneRoutingTable(BorderZone* zone);
// Every live zone's routing table ("rt:" and "all:" dumps of a border
// router).
void brDumpRoutingTables();
// Whether some best guid path names the zone id from a source other than
// `selfGuid`.
bool brGuidPathClaims(const std::string& zoneId, const std::string& selfGuid);

}  // namespace vexa::qvd
