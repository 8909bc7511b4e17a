// The router: router instances and their interfaces (index 0 the instance
// itself, then local networks and neighbours), the allocation of interface
// indexes, the instance's timers and hellos, the routers heard on a local
// network, the source registry, subject interest and the intake of what a
// local network delivers.
//
// Everything here runs under the routing lock and works on the routing
// manager's current instance (rman.h); "the instance" below is always that
// current instance. Texts passed in are copied unless a parameter says its
// ownership passes.
#pragma once

#include <cstdint>

#include "router_records.h"
#include "vexa_internal.h"

namespace vexa::qvd {

inline constexpr char kRouterUnit[] = "qvd/router";

// Interface index rules: index 0 is the instance; a new interface takes the
// index on top of the free stack, after growing the arrays to twice their
// capacity when the stack is empty (the lowest new index ends on top).
inline constexpr int32_t kInitialInterfaceCapacity = 2;
inline constexpr uint32_t kLanPriority = 10;
inline constexpr int32_t kInterestBudget = 8192;
inline constexpr double kFirstHelloSeconds = 3.0;
inline constexpr double kRefreshSeconds = 1800.0;
inline constexpr double kDailySeconds = 86400.0;
inline constexpr double kLanSettleSeconds = 3.0;

// Instances.
// Builds an instance with its tables and timers, makes it current and
// registers it under `key`: 0, or 19 ("Out of memory adding instance.",
// the record deleted when a store is open).
vexaStatus routerCreateInstance(const char* name, const char* key, uint64_t recordId, bool quiet);
void routerStartInstance();
// Ends the process when a table cannot be made.
void routerInitInstanceTables();
// Takes down every interface and timer of the instance.
void routerRemoveInstance();
// The destructor, run by the last release.
void routerFreeInstance();

// What attaching a local network to the daemon made: its transports (0 in
// idle mode), the listeners' queue, and the names formed from the
// daemon's address.
struct LocalNetworkAttachment {
  uint16_t servicePort = 0;
  uint32_t lanAddress = 0;
  vexaTransport dataTransport = 0;
  vexaTransport protocolTransport = 0;
  vexaQueue queue = 0;  // its own, or the work queue (3) with the ha flag
  char* daemonId = nullptr;
  char hexAddress[9] = "00000000";
  char* name = nullptr;     // "<hex address>/<local network name>"
  char* lanId = nullptr;    // the hex address, or "<hex address>.U<source port>"
  uint16_t sourcePort = 0;  // of the protocol transport, network order
  // The intake of what the data transport's listeners deliver (closure:
  // the service port), for the listeners the router adds per subject.
  vexaEventCallback dataIntake = nullptr;
};
// Destroys the transports and, unless `ha`, the queue, and frees the texts.
void routerReleaseAttachment(LocalNetworkAttachment* attachment, bool ha);

struct LocalNetworkConfig {
  const char* lanName = nullptr;
  const char* serviceText = nullptr;  // may be none
  const char* networkText = nullptr;  // may be none
  int32_t ha = 0;
  uint32_t cost = 1;
  // The interface index to use, which must be free; 0: the one on top of
  // the free stack.
  int32_t givenIndex = 0;
};
// Adds a local network interface from an attachment, which it takes over
// (its parts are released on every failure): 0 with the index in *index
// (optional, only written), 91 for a name or service port already in use
// (no text), 3 for a given index that is not free, 19 ("Out of memory
// adding local.").
vexaStatus routerAddLocalNetwork(const LocalNetworkConfig& config,
                                 LocalNetworkAttachment* attachment, uint64_t recordId,
                                 bool internal, int32_t* index);
void routerRemoveLocalNetwork(RouterInterface* lan);
int32_t routerFindLocalNetwork(const char* lanName);

struct NeighborConfig {
  const char* name = nullptr;
  bool anyName = false;
  const char* hostText = nullptr;
  uint32_t remoteAddress = 0xFFFFFFFF;
  uint16_t remotePort = 0;
  const char* localInterfaceText = nullptr;
  uint32_t localInterfaceAddress = 0;
  uint16_t localPort = 0;
  uint32_t cost = 1;
  bool tls = false;
  void* peerCertificate = nullptr;  // ownership passes
  bool compression = false;
  bool configured = true;
  bool noSockets = false;
};
// 0 with the index, 19 ("Out of memory adding neighbor.") or the
// listening failure.
vexaStatus routerAddNeighbor(const NeighborConfig& config, int32_t* index);
void routerRemoveNeighbor(RouterInterface* neighbor);
int32_t routerFindNeighbor(const char* name);
vexaStatus routerDisableAnyNeighbor();
// The neighbour an accepted link's hello names under accept-any: no host,
// no address or port to connect to, the accept-any interface, port, cost
// and compression, no TLS, not configured.
vexaStatus routerAddAcceptedNeighbor(const char* name, int32_t* index);

// Index allocation: 0 with a free index, 19 when the arrays cannot grow.
vexaStatus routerTakeIndex(int32_t* index);
// Zeroes the interface and gives its index back.
void routerDestroyInterface(RouterInterface* at);
void routerFreePeerCertificate(void* certificate);
bool routerAnyFlushFailed();

// The disconnect reason and link close code of a neighbour that is removed
// or whose instance is taken out of service.
inline constexpr uint8_t kNeighborTakenAwayReason = 3;
inline constexpr uint32_t kNeighborTakenAwayCloseCode = 21;

// The router protocol's version, sent in every hello.
inline constexpr uint32_t kProtocolVersionMajor = 8;
inline constexpr uint32_t kProtocolVersionMinor = 5;
inline constexpr uint32_t kProtocolVersionUpdate = 2;

// Timers and hellos.
void routerHelloTick(void* closure);
// The random value of the hello jitter, 0 to 32767 (tests set their own;
// none: the library's).
void setHelloRandomForTest(int (*random)());
void routerOnLanSettled(void* closure);
// Builds one hello for the interface and sends it (to a neighbour without
// a link it counts a connection attempt).
void routerSendHello(int32_t index);
// "bi" and "wi": the other live routers of the local network this router
// counts as better and as worse importers, host-order addresses.
void routerAddImporterLists(RouterInterface* lan, vexaMsg message);
// Whether a network-order address is in an array of host-order ones.
bool routerAddressInList(const uint32_t* addresses, uint32_t count, uint32_t address);
// Sends a protocol message on an interface that is up; nothing otherwise.
void routerSendToInterface(int32_t index, vexaMsg message);
// Runs the handler of the protocol message's kind ("rtype" compared whole);
// other kinds are ignored.
void routerDispatchMessage(int32_t index, const char* rtype, vexaMsg message);
// One message from a neighbour link (index -1 while unassigned).
void routerOnNeighborMessage(int32_t index, vexaMsg message, vexaIpq* link);
// "_QVRD.P" and "_QV.QVRD.P".
bool routerIsProtocolSubject(const void* subject);
void routerRefreshTick(void* closure);
void routerDailyTick(void* closure);

// Received hellos and the neighbour lifecycle they drive.
void routerOnHello(int32_t index, vexaMsg message);
// The name check of a neighbour's first hello: an any-name neighbour takes
// the name (keeping its own as savedName) unless another neighbour has it.
bool routerAcceptHelloName(RouterInterface* neighbor, const char* name);
void routerOnNeighborConnected(RouterInterface* neighbor, uint32_t inst, uint32_t vmaj,
                               uint32_t vmin, uint32_t vupd);
void routerOnNeighborUp(int32_t index);
// The heartbeat timer's handler (closure: the interface index).
void routerCheckHeartbeat(void* closure);
// Takes a neighbour down; its disconnectReason is set by the caller, the
// close code shows in the link's trace.
void routerDisconnectNeighbor(RouterInterface* neighbor, uint32_t closeCode);

// A local-network hello that passed its checks: what routerOnLanRouterFound
// records of the router it comes from. Texts are the message's.
struct LanHello {
  const char* lname = nullptr;
  const char* name = nullptr;
  uint32_t priority = 0;
  const char* designated = nullptr;  // "dr", may be none
  uint32_t inst = 0;
  uint32_t sid = 0xFFFFFFFF;
  uint32_t vmaj = 6, vmin = 6, vupd = 0;
  const char* host = nullptr;
  uint16_t port = 0;
  const char* tlsHost = nullptr;
  uint16_t tlsPort = 0;
  double up = 0;
  // 1: the sender lists this router in "bi", 0: in "wi", 2: in neither.
  int32_t importerView = 2;
};

// Routers heard on a local network.
LanRouter* routerFindLanRouter(RouterInterface* lan, const char* lanSourceName,
                               const char* routerName, uint32_t address);
void routerFreeLanRouter(RouterInterface* lan, LanRouter* router);
void routerOnLanRouterLost(LanRouter* router);
void routerArmResyncTimer(LanRouter* router);
bool routerElectDesignatedRouter(int32_t index);
void routerOnLocalNetworkDown(RouterInterface* lan);
void routerOnLanRouterFound(int32_t index, const LanHello& hello);
void routerOnLanRouterResync(LanRouter* router);
// Hands the record to its network's lost-router work, which lets dead
// records go and gives dying ones a hello and "sreq" when it ends: false
// when memory ran out (the record is then in no list).
bool routerQueueLanRouterLost(LanRouter* router);
bool routerIsOwnLanRouter(const LanRouter* router);
void routerChangeDesignatedLinks(RouterInterface* lan, int32_t oldId, bool wasDesignated,
                                 bool isDesignated);
// The network node's exported subjects and its potential-source record.
void routerOriginateLanSource(RouterInterface* lan);
// A co-located router that has run longer took the network: this router
// leaves it as when it is removed, but keeps its configuration and record;
// nothing more is sent or taken in on it.
void routerTakeLocalNetworkOutOfService(RouterInterface* lan);
// The same without the log line: false when it was out of service already.
bool routerWithdrawLocalNetwork(RouterInterface* lan);

// Sources, routes and their tables.
void routerInitSourceTables();
void routerFreeSourceTables();
// The id of the name, registered when new (a registry that cannot grow
// ends the process with status 19).
int32_t routerGetSourceId(const char* name);
// The id of a name already registered, else -1 (registers nothing).
int32_t routerFindSourceId(const char* name);
void routerAddOwnSourceId(const char* name);
void routerRemoveOwnSourceId(const char* name);
bool routerIsOwnSource(int32_t sourceId);
// Grow the per-source and per-interface tables to the capacity: false when
// memory ran out.
bool routerGrowSources(int32_t capacity);
bool routerGrowInterfaces(int32_t capacity);
// A table of sourceCapacity entries, each unreachable; none when memory
// ran out.
RouteEntry* routerNewRouteTable();
// Shortest paths from the root over the link records into `table`, the
// table before going to `previous`: whether any entry changed.
bool routerComputeRoutes(int32_t rootId, RouteEntry* table, RouteEntry* previous);
// Every table of the instance, then the routes to local network names:
// whether any table changed.
bool routerRecomputeRoutes();
void routerBuildLanRoutes();
// A routing table (rooted at the own router when rootId is 0) and the
// routes to local network names, as the routing table dump writes them.
void routerDumpRouteTable(int32_t rootId, const RouteEntry* table);
void routerDumpLanRoutes();
void routerDumpRoutingTable();
void routerDumpLinkState();
void routerDumpPotentialSources();

// Link state and potential sources: the cost of a link that is down, the
// stypes of "links" and "psrc" (an update; the full state asking for the
// receiver's; the full state sent as the reply; 3 and 4 in place of 1 and
// 2 in every batch of a full state but the last), the age at which a
// record expires.
inline constexpr uint32_t kLinkDownCost = 1000;
inline constexpr uint32_t kStypeUpdate = 0, kStypeFullPleaseReply = 1, kStypeFullReply = 2,
                          kStypeFullPleaseReplyMore = 3, kStypeFullReplyMore = 4;
inline constexpr int64_t kMaxRecordAge = 3600;
// The clock of record origin times and ages, whole seconds.
int32_t routerNow();
// An origin time as records hold it: a received age far beyond any real
// one clamps rather than wraps round to a fresh time.
inline int32_t routerStoredTime(int64_t originTime) {
  return static_cast<int32_t>(originTime < INT32_MIN   ? INT32_MIN
                              : originTime > INT32_MAX ? INT32_MAX
                                                       : originTime);
}
// Seconds since a held origin time (never overflowing).
inline int64_t routerAgeOf(int32_t originTime) { return int64_t{routerNow()} - originTime; }
// 0 the same, 1 the stored copy is newer, 2 the received copy is newer;
// `own` for a record that names one of this router's own sources.
int32_t routerCompareFreshness(bool own, uint32_t storedSeqno, uint32_t receivedSeqno,
                               bool sameContent, int64_t storedAge, int64_t receivedAge);
enum class LinkUpdate { kOriginate, kReceived, kReceivedOwn };
// 0 nothing to do; 1 the own copy wins and goes back to every interface;
// 2 flood to the other interfaces and recompute routes; 3 flood only.
// `index` -1 keeps an own link's interface.
int32_t routerUpdateLink(int32_t startId, int32_t endId, LinkUpdate kind, uint32_t seqno,
                         uint32_t cost, int64_t originTime, int32_t index);
LinkRecord* routerFindLink(int32_t startId, int32_t endId);
// Drops one reference of a link record, freeing it at 0.
void routerReleaseLink(LinkRecord* record);
// Queues the records for an interface (below 1: every up interface but
// `exceptIndex`, -1 none) with that stype (0 the changed records as an
// update, else all of them).
void routerQueueLinks(int32_t index, int32_t exceptIndex, uint32_t stype);
void routerQueuePotentialSources(int32_t index, int32_t exceptIndex, uint32_t stype);
// The flood passes (the flood timers' handlers).
void routerFloodLinks();
void routerFloodPotentialSources();
void routerOnLinks(int32_t index, vexaMsg message);
void routerOnPotentialSources(int32_t index, vexaMsg message);
void routerRefreshOwnLinks();
void routerAgeLinks();
void routerClearInterfacePending(int32_t index);
// The source's record re-originated with no subjects; re-originated as it
// stands; marked changed (seqno + 1, origin time now).
void routerResetSource(int32_t sourceId);
void routerOriginateSource(int32_t sourceId);
void routerTouchSource(int32_t sourceId);
// The interface's "links" stype back to an update.
void routerResetInterfaceLinks(int32_t index);
// The flood timers, cancelled.
void routerStopFlooding();

// The subjects sources export (exportsBySource).
void routerInitSourceSubjects();
void routerFreeSourceSubjects();
// Whether every "esubj" field of the record is a subject.
bool routerExportListReadable(vexaMsg record);
// Makes the source's subjects those of the record's "esubj" fields:
// whether anything changed.
bool routerApplySourceSubjects(int32_t sourceId, vexaMsg record);
// Whether the record's "esubj" subjects differ from the source's.
bool routerExportsChanged(int32_t sourceId, vexaMsg record);
// Takes the source out of every subject: whether it was in any.
bool routerClearSourceSubjects(int32_t sourceId);
// Calls `visit` with each subject the source exports.
void routerForEachSourceSubject(int32_t sourceId, void (*visit)(const void* subject, void* closure),
                                void* closure);
// Every entry's bitmap from `fromWords` to `toWords` words: false when
// memory ran out.
bool routerGrowSourceSubjects(int32_t fromWords, int32_t toWords);
// The source bitmaps of every SubjectEntry of the list, grown to the words.
bool routerGrowSubjectEntries(vexaSublist* list, int32_t fromWords, int32_t toWords);
// Whether a live router of the network (this one included) is among the
// entry's sources.
bool routerHeldByLiveRouter(const RouterInterface* lan, const SubjectEntry* entry);
// The source added to or taken out of the subject's exporters (the entry
// made when needed): whether that changed anything.
bool routerAddSourceSubject(int32_t sourceId, const void* subject);
bool routerRemoveSourceSubject(int32_t sourceId, const void* subject);

// Subject interest.
void routerInitInterestTables();
void routerScheduleRecompute(bool changedOnly);
// Whether the subject-interest recomputation is running.
bool routerRecomputeActive();
void routerOnNeighborInterest(int32_t index, vexaMsg message, bool subscribe);
void routerOnLanInterest(int32_t index, vexaMsg message, bool subscribe);
void routerOnSubjectList(int32_t index, vexaMsg message);
void routerOnSubscriptionRequest(int32_t index, vexaMsg message);
// A local network's subject list ("tlst") and the subscription request
// ("sreq") to a router of it.
void routerSendSubjectList(int32_t index, uint32_t stype);
void routerSendSubscriptionRequest(LanRouter* router);
// A lost router's bits out of the network's import and export lists (and,
// when this router is designated, the network node out of the exporters
// of subjects no live router exports any more).
void routerRemoveLanRouterSubjects(RouterInterface* lan, LanRouter* router, bool ownDesignated);
void routerDumpLanSubjects(RouterInterface* lan);
// The network node added to the exporters of the subjects its live
// routers export.
void routerAddLanExports(RouterInterface* lan);
void routerScheduleLanWithdrawal(RouterInterface* lan);
void routerCancelWork();
void routerDumpSubscriptions(const void* subject);
// The import and export subjects of a local network, the instance's
// subject configuration: adds or removes the subject (removal passes
// weight 0 and no buffer), rewrites the network's record and announces
// the network's new list: 0; 3 an import weight of 0, 35 no such local
// network, 20 a subject that does not parse, 91 added twice (removing an
// absent subject is 0), 19, or the store's status (the configured lists
// then stay as they were).
enum class SubjectDirection { kImport, kExport };
vexaStatus routerConfigureSubject(const char* lanName, const char* subject,
                                  SubjectDirection direction, bool add, uint32_t weight,
                                  char* errorText, uint32_t errorTextSize);

// The subject lists of a local network ("tlst"): which routers of the
// network (by lanSourceId) export and import which subjects, with the
// importers' weights.
inline constexpr uint32_t kDefaultImportWeight = 10;
// The weight configured for an import subject (kDefaultImportWeight when
// none is kept).
uint32_t routerImportWeight(const RouterInterface* lan, const char* subject);
// The network's "tlst" from its configured subjects (none when the message
// cannot be made), and the fields it shares with the network's record:
// "stype", one "esubj" per export subject, then per import subject "isubj"
// followed by its "iw8".
vexaMsg routerBuildSubjectList(RouterInterface* lan, uint32_t stype);
vexaStatus routerAddSubjectListFields(vexaMsg message, const RouterInterface* lan, uint32_t stype);
// 0 when every "esubj" and "isubj" field of the message is a subject a
// list can hold; else why not (the message must then not be applied).
vexaStatus routerCheckSubjectList(vexaMsg message);
// Makes the member's entries of the list equal to the message's "isubj"
// (with their "iw8") or "esubj" fields: whether a membership or a weight
// changed. The message passed routerCheckSubjectList.
bool routerApplySubjectList(vexaMsg message, vexaSublist* list, bool isImport, int32_t member);
// Frees both lists of a local network with their entries.
void routerFreeLanSubjectLists(RouterInterface* lan);
// Every entry's bitmap of every local network from `fromWords` to
// `toWords` words: false when memory ran out.
bool routerGrowLanSubjects(int32_t fromWords, int32_t toWords);

// The importer election. The import scratch by interface index
// (importInfo): slots `from` to `to` made (false, with nothing made, when
// memory ran out), every slot's bitmap grown to `toWords` words, and all
// of it freed.
bool routerGrowImportSlots(int32_t from, int32_t to);
bool routerGrowImportBitmaps(int32_t fromWords, int32_t toWords);
void routerFreeImportInfo();
// Whether the router r of the local network, at this router's cost to a
// source, is the better importer (importInfo gathered for the subject).
bool routerIsBetterImporterTie(const RouterInterface* lan, uint32_t myWeight, const LanRouter* r);

// The name uniqueness check.
void routerInitNameCheckTables();
void routerFreeNameCheckTables();
// Arms the check; floods an "f_id" at once unless one went out within the
// last second (the name-check timer then floods the next).
void routerArmNameCheck();
// The name-check timer's handler: one "f_id" when armed, else the timer
// stops.
void routerFloodNameCheck(void* closure);
// A flooded message ("rtype" beginning "f_"): dropped at the hop limit or
// when its "rid" was seen, else relayed to every up interface but the
// arrival, an "f_id" after its names were checked.
void routerOnFlood(int32_t index, vexaMsg message);
// Compares the "name" fields of an "f_id" with the own names; a clash with
// a router that has run longer takes the instance out of service.
void routerCheckNameClash(vexaMsg message);
void routerDumpNames(vexaMsg message);
// Stops the instance's hellos, closes its neighbour links for good and
// takes its local networks out of service; configuration and records
// stay.
void routerTakeInstanceOutOfService();

// ---- data forwarding and the inbox rewrite. Data messages are in their
// envelope view: "src", "hop", "osrc", "sub2", "sub0", "return" and the
// certified-messaging subjects are envelope fields.

// Intake from a local network's listeners (advisory: from the advisory
// listener), and its inbox listener.
void routerOnLanMessage(int32_t index, vexaMsg message, bool advisory);
void routerOnLanInbox(int32_t index, vexaMsg message);
// Routed data or a routed reply from a neighbour.
void routerOnNeighborData(int32_t index, vexaMsg message);
// Data from the local network: "src" and "hop" set or checked for a loop;
// false when the message is to be dropped.
bool routerCheckDataLoop(int32_t index, vexaMsg message);
// Forwards the data that arrived on the interface (subject: its "sub",
// none to read it) to every other interface whose interest covers it.
void routerForwardData(int32_t index, const void* subject, vexaMsg message);
// The interfaces other than `arrival` that are up and whose received
// interest in one of the nodes holds the source (or, with `both`, the
// second source), into the bitmap (interfaceCapacity bits): their count.
int32_t routerSelectForwardInterfaces(int32_t arrival, const vexaDpa* nodes, int32_t source,
                                      bool both, int32_t second, uint32_t* bitmap);
// Sends one copy to the interface: under the subject, and under the
// second subject ("sub2") as the matches and the interface's routers ask.
void routerSendData(int32_t index, const void* subject, const void* second, bool primaryMatched,
                    bool secondMatched, vexaMsg message);
// The send or reply subject of a message in its envelope view set from
// the text; the message is in its envelope view again after.
bool routerSetSendSubject(vexaMsg message, const char* text);
bool routerSetReplySubject(vexaMsg message, const char* text);
// The routing log's data lines ("data" log flag).
void routerLogData(const void* subject, vexaMsg message, bool received, int32_t index);
// What the send path does to every message that goes onto a local network
// (nothing with `skip`, as for protocol messages): the inbox fields
// rewritten to lead back through this router, a routed inbox back home
// unwrapped, and for data the import check; false when the message must
// not go there (data that cannot take the routed-data prefix).
bool routerRewriteInboxFields(RouterInterface* lan, bool isData, bool skip, vexaMsg message);
// The text rule of the inbox rewrite for a reply subject leaving onto the
// network, whose data came from the home network of `count` elements:
// true with the new text in `out` (VEXA_SUBJECT_BUFFER_SIZE bytes), false
// when the text stays as it is.
bool routerRewriteInboxText(const char* text, const RouterInterface* lan, uint32_t count,
                            const char* home, char* out);
// Data whose subject no router of the network imports travels there under
// the routed-data prefix, which only routers listen to: false when it is
// not imported and the prefixed subject cannot be set (too long).
bool routerCheckImportOnLan(RouterInterface* lan, vexaMsg message);
// A reply to a routed inbox, towards its home network.
void routerForwardInbox(int32_t arrival, const void* subject, vexaMsg message, bool fromLan);
void routerDeliverRoutedInbox(int32_t arrival, const char* home, const void* subject,
                              vexaMsg message, bool fromLan);
// Helpers of the inbox forms: the name index of a local network name or
// -1; 1 + the dots after the first character; the decimal number that is
// the whole text, or the one followed by a dot, else -1.
int32_t routerFindLanName(const char* name);
int32_t routerCountTokens(const char* text);
int32_t routerParseCount(const char* text);
int32_t routerParseDottedCount(const char* text);
// The home name of a routed inbox subject (VEXA_SUBJECT_BUFFER_SIZE
// bytes) and its element count; 0 when the subject is no routed inbox or
// what it wraps is no inbox.
int32_t routerRoutedInboxHome(const void* subject, char* home);

// Registers the router's side of the routing manager (rman_services.h).
void registerRouterServices();

// A copy of the text made with malloc; none for none or when memory runs
// out (*failed is then set, when given).
char* routerCopyText(const char* text, bool* failed = nullptr);

}  // namespace vexa::qvd
