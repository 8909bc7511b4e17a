// Network transports with a direct channel for tests and benchmarks: each
// end is a transport on a scripted daemon of its own (the daemons never
// meet, so whatever travels between the ends went over the channel), a
// queue with a dispatcher thread, and a listener on one of its inboxes
// that records what arrives and can answer requests.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/ptp_test_support.h"
#include "support/scripted_daemon.h"
#include "vexa_internal.h"

namespace vexa::test {

// What a listener on a direct-channel end received.
struct Arrivals {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int32_t> values;  // "n", in order
  std::vector<uint32_t> blobs;  // size of "blob"
  std::vector<bool> intact;     // the blob holds its pattern
  std::vector<std::string> subjects;
  vexaTransport answerOn = 0;  // when set, requests are answered with their "n"

  bool waitFor(size_t count, double seconds = 30) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::duration<double>(seconds),
                            [&] { return values.size() >= count; });
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(lock);
    return values.size();
  }
};

inline void recordArrival(vexaEvent, vexaMsg message, void* closure) {
  auto* arrivals = static_cast<Arrivals*>(closure);
  int32_t n = -1;
  vexaMsg_GetI32Ex(message, "n", &n, 0);
  const void* blob = nullptr;
  uint32_t size = 0;
  vexaMsg_GetOpaqueEx(message, "blob", &blob, &size, 0);
  const bool whole = blobIntact(message, n, size);
  const char* subject = nullptr;
  vexaMsg_GetSendSubject(message, &subject);
  if (arrivals->answerOn != 0) {
    const char* reply = nullptr;
    if (vexaMsg_GetReplySubject(message, &reply) == VEXA_SUCCESS && reply != nullptr) {
      vexaMsg answer = nullptr;
      vexaMsg_Create(&answer);
      vexaMsg_AddI32Ex(answer, "n", n, 0);
      vexaTransport_SendReply(arrivals->answerOn, answer, message);
      vexaMsg_Destroy(answer);
    }
  }
  {
    std::lock_guard<std::mutex> hold(arrivals->lock);
    arrivals->values.push_back(n);
    arrivals->blobs.push_back(size);
    arrivals->intact.push_back(whole);
    arrivals->subjects.push_back(subject != nullptr ? subject : "");
  }
  arrivals->changed.notify_all();
}

class DirectEnd {
 public:
  explicit DirectEnd(DaemonScript script = {}, const std::string& service = "7500:")
      : daemon(std::move(script)) {
    status = vexaTransport_Create(&transport, service.c_str(), "", daemon.spec().c_str());
    if (status != VEXA_SUCCESS) return;
    vexaQueue_Create(&queue);
    vexaDispatcher_CreateEx(&dispatcher, queue, -1);  // until destroyed
    char name[256];
    vexaTransport_CreateInbox(transport, name, sizeof name);
    inbox = name;
    vexaEvent_CreateListener(&listener, queue, recordArrival, transport, name, &arrivals);
  }
  ~DirectEnd() {
    if (transport != 0) vexaTransport_Destroy(transport);
    if (dispatcher != 0) vexaDispatcher_Destroy(dispatcher);
    if (queue != 0) vexaQueue_DestroyEx(queue, nullptr, nullptr);
  }
  DirectEnd(const DirectEnd&) = delete;
  DirectEnd& operator=(const DirectEnd&) = delete;

  // The session name, as the transport's inboxes begin with it.
  std::string sessionName() const {
    const size_t from = sizeof "_INBOX." - 1;
    return inbox.size() > from ? inbox.substr(from, inbox.rfind('.') - from) : "";
  }
  // The session name the daemon was told in the second init.
  std::string toldName() {
    daemon.waitFor([](const auto& frames) {
      int inits = 0;
      for (const auto& frame : frames) inits += frame.mtype == "I";
      return inits >= 2;
    });
    std::string told;
    for (const ScriptedDaemon::Frame& frame : daemon.frames()) {
      if (frame.mtype != "I") continue;
      vexaMsg envelope = nullptr;
      vexaMsg_GetEnvelope(frame.message, &envelope);
      const char* name = nullptr;
      if (vexaMsg_GetStringEx(envelope, "session", &name, 0) == VEXA_SUCCESS && name != nullptr)
        told = name;
      vexaMsg_Destroy(envelope);
    }
    return told;
  }
  // The data frames ("D") that went to the daemon.
  size_t dataFrames() { return daemon.lines("D").size(); }
  // Sends message n with a blob of `blob` bytes to `subject`.
  vexaStatus send(const std::string& subject, int32_t n, size_t blob = 0) {
    vexaMsg message = makeMessage(subject.c_str(), n, blob);
    vexaStatus sent = vexaTransport_Send(transport, message);
    vexaMsg_Destroy(message);
    return sent;
  }

  ScriptedDaemon daemon;
  vexaStatus status = VEXA_SUCCESS;
  vexaTransport transport = 0;
  vexaQueue queue = 0;
  vexaDispatcher dispatcher = 0;
  vexaEvent listener = 0;
  std::string inbox;
  Arrivals arrivals;
};

}  // namespace vexa::test
