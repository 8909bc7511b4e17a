// The inbound processing thread of a receiving network: it takes the
// network's whole inbound queue at once, recreates the messages from the
// received bytes without copying, turns restart notices into
// DAEMON.RESTARTED advisories, drops backlog older than the reliability
// (only when two batches in a row hold such entries), and hands the
// messages to the daemon's distribution in batches of up to 0x1EFFF
// bytes, one distribution per run of broadcast or point-to-point entries.
//
// The thread holds a network reference for its life; the network's
// shutdown stops the queue (wake-up, join) before the network can go.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonNetwork;
struct InboundEntry;

// Gives a receiving network its queue and starts its thread (daemon lock
// held): 0 or 19.
vexaStatus startInboundProcessing(DaemonNetwork* network);
// Stops the network's thread and releases every entry still queued; the
// queue itself goes with the network.
void stopInboundProcessing(DaemonNetwork* network);
// Frees the queue of a network being freed.
void freeInboundQueue(DaemonNetwork* network);

// Batches (the thread's steps, open for tests).
inline constexpr uint32_t kBatchBytes = 0x1EFFF;
inline constexpr size_t kBatchEntries = 4096;
// Processes and releases the entries of one batch, gathering their
// messages in `messages` (emptied again); the entry vector is emptied.
void processInboundBuffers(DaemonNetwork* network, std::vector<InboundEntry*>& entries,
                           vexaDpa* messages);

// Processes one list taken off the queue in batches; entries older than
// the reliability + 15 s are dropped when the previous list also held
// such entries (*previousOld, updated). The number dropped.
uint32_t processInboundList(DaemonNetwork* network, InboundEntry* list,
                            std::vector<InboundEntry*>& batch, vexaDpa* messages,
                            bool* previousOld);

// Entries whose bytes were found malformed, and messages recreated, by
// processInboundBuffers since start.
uint64_t malformedInboundCount();
uint64_t recreatedInboundCount();

}  // namespace vexa::qvd
