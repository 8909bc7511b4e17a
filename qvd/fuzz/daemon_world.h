// The daemon engine inside a fuzz target's process, for the targets that
// drive it with outside messages (daemon-manager messages, client
// sessions). The process first moves to a network namespace of its own,
// with only its loopback interface up: the services and networks that the
// inputs name bind their UDP ports there and never meet another program's.
// The engine then starts through the library's open, listening on
// 127.0.0.1:7500, in the foreground, without multicast or HTTP, its log
// thrown away (or written to the file that VEXA_FUZZ_LOG names).
#pragma once

#include <string>
#include <vector>

namespace vexa::qvd {
struct DaemonBuild;
}

namespace vexa::qvd::fuzz {

// Enters the namespace and starts the engine with the extra options, once
// per process (later calls return the first answer). False when this
// process may not make a namespace (it needs root) or the engine did not
// start; the targets then do nothing. Must run before the process makes
// any thread: a namespace entered later would not hold the threads that
// came before.
bool startDaemonWorld(const std::vector<std::string>& extra);
// The same with another build of the engine (the routing build, say).
bool startDaemonWorld(const std::vector<std::string>& extra, const DaemonBuild& build);
// Stops the engine again (the replay tests do, before they exit).
void stopDaemonWorld();

// Reads the outside bytes as a series of messages, each a two-byte length
// and its wire bytes; calls each(bytes, length) for each.
template <typename Each>
void forEachMessage(const unsigned char* data, size_t size, Each each) {
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    each(data + at, length);
    at += length;
  }
}

}  // namespace vexa::qvd::fuzz
