// An application of the tests: a client transport on a service of a daemon
// with a dispatcher of its own, which keeps what its listeners receive (in
// the data view) with their subjects.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "vexa.h"
#include "vexa_internal.h"

namespace vexa::test {

class Application {
 public:
  // On the service of the daemon the specification names ("tcp:PORT").
  Application(const std::string& service, const std::string& daemonSpec)
      : Application(transportOn(service, daemonSpec)) {}
  // On a transport the caller made; the application destroys it.
  explicit Application(vexaTransport transport) : transport_(transport) {
    EXPECT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    EXPECT_EQ(vexaDispatcher_CreateEx(&dispatcher_, queue_, -1), VEXA_SUCCESS);
  }
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application() {
    for (vexaEvent event : events_) vexaEvent_DestroyEx(event, nullptr);
    vexaDispatcher_Destroy(dispatcher_);
    vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    vexaTransport_Destroy(transport_);
    for (vexaMsg message : kept_) vexaMsg_Destroy(message);
  }
  // Listens and waits until the daemon has the listen.
  void listen(const char* subject) {
    vexaEvent event = 0;
    EXPECT_EQ(vexaEvent_CreateListener(&event, queue_, onMessage, transport_, subject, this),
              VEXA_SUCCESS);
    events_.push_back(event);
    sync();
  }
  // An inbox of its own that it listens on.
  std::string inbox() {
    char name[256];
    EXPECT_EQ(vexaTransport_CreateInbox(transport_, name, sizeof name), VEXA_SUCCESS);
    vexaEvent event = 0;
    EXPECT_EQ(vexaEvent_CreateListener(&event, queue_, onMessage, transport_, name, this),
              VEXA_SUCCESS);
    events_.push_back(event);
    return name;
  }
  // A message to an inbox of its own comes back: what was sent before is
  // at the daemon.
  void sync() {
    char inbox[256];
    ASSERT_EQ(vexaTransport_CreateInbox(transport_, inbox, sizeof inbox), VEXA_SUCCESS);
    vexaEvent event = 0;
    ASSERT_EQ(vexaEvent_CreateListener(&event, queue_, onMessage, transport_, inbox, this),
              VEXA_SUCCESS);
    publish(inbox);
    EXPECT_TRUE(eventually([&] { return count(inbox) > 0; }));
    vexaEvent_DestroyEx(event, nullptr);
  }
  void publish(const std::string& subject, vexaMsg data = nullptr) {
    vexaMsg message = data;
    if (message == nullptr) vexaMsg_Create(&message);
    vexaMsg_SetSendSubject(message, subject.c_str());
    EXPECT_EQ(vexaTransport_Send(transport_, message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }
  // Sends the message as it is, fields of its envelope included (as a
  // router or a certified sender puts them there).
  void sendWithEnvelope(vexaMsg message) {
    _vexaMsg_PreserveEnvelopeOnSend(message);
    EXPECT_EQ(vexaTransport_Send(transport_, message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }
  // Sends the request with an inbox of its own as its reply subject and
  // gives the first reply (kept by the application), or none.
  vexaMsg ask(const std::string& subject, vexaMsg request) {
    char inbox[256];
    vexaEvent event = 0;
    if (vexaTransport_CreateInbox(transport_, inbox, sizeof inbox) != VEXA_SUCCESS ||
        vexaEvent_CreateListener(&event, queue_, onMessage, transport_, inbox, this) !=
            VEXA_SUCCESS) {
      vexaMsg_Destroy(request);
      return nullptr;
    }
    events_.push_back(event);
    vexaMsg_SetReplySubject(request, inbox);
    publish(subject, request);
    if (!eventually([&] { return count(inbox) > 0; })) return nullptr;
    return received(inbox).front();
  }
  size_t count(const std::string& subject) {
    std::lock_guard hold(lock_);
    return static_cast<size_t>(std::count(subjects_.begin(), subjects_.end(), subject));
  }
  // The messages received on the subject, in their data view.
  std::vector<vexaMsg> received(const std::string& subject) {
    std::lock_guard hold(lock_);
    std::vector<vexaMsg> found;
    for (size_t i = 0; i < subjects_.size(); ++i)
      if (subjects_[i] == subject) found.push_back(kept_[i]);
    return found;
  }

 private:
  static vexaTransport transportOn(const std::string& service, const std::string& daemonSpec) {
    vexaTransport made = 0;
    EXPECT_EQ(vexaTransport_Create(&made, service.c_str(), nullptr, daemonSpec.c_str()),
              VEXA_SUCCESS);
    return made;
  }
  static void onMessage(vexaEvent, vexaMsg message, void* closure) {
    auto* application = static_cast<Application*>(closure);
    const char* subject = nullptr;
    vexaMsg_GetSendSubject(message, &subject);
    if (vexaMsg_Detach(message) != VEXA_SUCCESS) return;
    std::lock_guard hold(application->lock_);
    application->subjects_.emplace_back(subject != nullptr ? subject : "");
    application->kept_.push_back(message);
  }

  vexaTransport transport_ = 0;
  vexaQueue queue_ = 0;
  vexaDispatcher dispatcher_ = 0;
  std::vector<vexaEvent> events_;
  std::mutex lock_;
  std::vector<std::string> subjects_;
  std::vector<vexaMsg> kept_;
};

}  // namespace vexa::test
