/*
 * vexa_internal.h: the exported internal API of the vexa client library,
 * shared by the daemon programs, the certified-messaging and queue libraries,
 * the bridges and the tools.
 *
 *  - `_vexa*` operations check their arguments (3 for a missing one) and
 *    return a vexaStatus unless their comment gives another result.
 *  - `__vexa*` operations are the raw operating-system layer: they work on
 *    storage the caller provides and do not check their arguments.
 *  - IPv4 addresses (u32) and ports (u16) always travel in network byte order.
 *  - Texts the library allocates for the caller (`_vexa_astrcat`,
 *    `_vexa_AbsolutePath`) are freed with free().
 */
#ifndef VEXA_INTERNAL_H
#define VEXA_INTERNAL_H

#include "vexa.h"
#include "vexa/thread.h"
#include "vexa/system.h"
#include "vexa/socket.h"
#include "vexa/derror.h"
#include "vexa/pool.h"
#include "vexa/buffer.h"
#include "vexa/dpa.h"
#include "vexa/hash.h"
#include "vexa/subject.h"
#include "vexa/sublist.h"
#include "vexa/byteorder.h"
#include "vexa/msg.h"
#include "vexa/objectid.h"
#include "vexa/event.h"
#include "vexa/eventmanager.h"
#include "vexa/transport.h"
#include "vexa/trace.h"
#include "vexa/dr.h"
#include "vexa/ptp.h"
#include "vexa/tcpsocket.h"
#include "vexa/ipq.h"
#include "vexa/zcompr.h"

#endif /* VEXA_INTERNAL_H */
