// Test aids that drop received UDP datagrams so that the KOAL repair
// machinery can be exercised: "-loss" (percent, at random), "-lost-seconds"
// (a burst after each random drop) and "-start-blackout" (one blackout of
// "-reliability" + 15 seconds that begins that many seconds after start).
//
// Called by the receive threads without a lock: the values shared between
// them are plain numbers whose races only change which datagram drops.
#pragma once

namespace vexa::qvd {

// 1 when the datagram is to be dropped, else 0.
int simulatePacketLoss();
// 1 while the start blackout runs; logs its end once.
int blackoutCheck();
// Whether either aid is on (receive threads skip the calls otherwise).
bool packetLossActive();
bool blackoutActive();
// Back to the state before the first call (tests).
void resetPacketLoss();

}  // namespace vexa::qvd
