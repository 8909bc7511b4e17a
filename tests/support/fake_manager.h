// Test helper: a scripted daemon manager. It is an ordinary client of the
// daemon (a TCP transport on the control service, made with the ready
// check off so that the daemon never holds it), listens on "_QVDM.STATUS"
// and on its own inbox, keeps every control message the daemon sends, and
// sends the manager's side of the protocol when the test says so: status
// digests, full status, updates, moves and cancels. For a sender move it
// merges the GO lists ("gl") of the daemons' update-ready answers into the
// aggregate list ("agl") that a move carries with its version ("aglv").
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "vexa_internal.h"

namespace vexa::test {

// A control message from the daemon.
struct ControlMessage {
  std::string subject, reply, ui;
  uint8_t pmc = 0, ut = 0, code = 0;
  uint32_t count = 0;
  std::string text;           // "d" of exceptions and incidents
  uint16_t port = 0;          // "s" of exceptions and incidents
  vexaMsg message = nullptr;  // detached, owned by the manager
  bool taken = false;         // handed to the test already
};

// The manager's parameters ("ro"), in milliseconds.
struct ManagerParameters {
  double activeInterval = 5000, updateTimeout = 20000, updateBackoff = 0, incidentInterval = 20000,
         incidentBackoff = 0;
};

class FakeManager {
 public:
  FakeManager(const std::string& daemonSpec, const std::string& service, const std::string& network,
              std::string identity)
      : identity_(std::move(identity)) {
    vexa_DisableQVDMReadyCheck();
    created_ = vexaTransport_Create(&transport_, service.c_str(), network.c_str(),
                                    daemonSpec.c_str()) == VEXA_SUCCESS;
    vexa_EnableQVDMReadyCheck();
    char inbox[256] = {};
    if (created_) created_ = vexaTransport_CreateInbox(transport_, inbox, sizeof inbox) == 0;
    inbox_ = inbox;
    if (created_) created_ = vexaQueue_Create(&queue_) == VEXA_SUCCESS;
    if (created_) created_ = vexaDispatcher_CreateEx(&dispatcher_, queue_, -1) == VEXA_SUCCESS;
    for (const char* subject : {"_QVDM.STATUS", inbox_.c_str()}) {
      vexaEvent event = 0;
      if (created_)
        created_ = vexaEvent_CreateListener(&event, queue_, onMessage, transport_, subject, this) ==
                   VEXA_SUCCESS;
      events_.push_back(event);
    }
  }
  ~FakeManager() {
    for (vexaEvent event : events_) {
      if (event != 0) vexaEvent_DestroyEx(event, nullptr);
    }
    if (dispatcher_ != 0) vexaDispatcher_Destroy(dispatcher_);
    if (queue_ != 0) vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    if (transport_ != 0) vexaTransport_Destroy(transport_);
    std::lock_guard hold(lock_);
    for (ControlMessage& each : received_) vexaMsg_Destroy(each.message);
  }
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

  bool ok() const { return created_; }
  const std::string& identity() const { return identity_; }
  const std::string& inbox() const { return inbox_; }
  ManagerParameters& parameters() { return parameters_; }

  // The first message kept and not yet handed out that satisfies the
  // test, waiting for it up to the patience; none after that.
  std::optional<ControlMessage> waitFor(std::function<bool(const ControlMessage&)> wanted,
                                        std::chrono::milliseconds patience = kPatience) {
    std::unique_lock hold(lock_);
    std::optional<ControlMessage> found;
    changed_.wait_for(hold, patience, [&] {
      for (ControlMessage& each : received_) {
        if (each.taken || !wanted(each)) continue;
        each.taken = true;
        found = each;
        return true;
      }
      return false;
    });
    return found;
  }
  std::optional<ControlMessage> waitForKind(uint8_t pmc, uint8_t ut = 0) {
    return waitFor(
        [=](const ControlMessage& m) { return m.pmc == pmc && (ut == 0 || m.ut == ut); });
  }
  // Forgets what was received so far.
  void skipReceived() {
    std::lock_guard hold(lock_);
    for (ControlMessage& each : received_) each.taken = true;
  }
  size_t countKind(uint8_t pmc, uint8_t ut = 0) {
    std::lock_guard hold(lock_);
    size_t count = 0;
    for (const ControlMessage& m : received_) count += m.pmc == pmc && (ut == 0 || m.ut == ut);
    return count;
  }

  // The daemon's control inbox, learnt from its status messages.
  std::string daemonInbox() {
    auto status = waitForKind(4);
    return status ? status->reply : std::string();
  }

  // Status digest (pmc 3): "ssd" entries "port:version", "pmd" when given.
  vexaStatus sendDigest(const std::string& subject, const std::vector<std::string>& maps,
                        std::optional<uint32_t> portMapVersion, const std::string& ui = {}) {
    vexaMsg message = header(3, subject, ui);
    std::vector<const char*> entries;
    for (const std::string& each : maps) entries.push_back(each.c_str());
    if (!entries.empty())
      vexaMsg_AddStringArrayEx(message, "ssd", entries.data(),
                               static_cast<uint32_t>(entries.size()), 0);
    if (portMapVersion) vexaMsg_AddU32Ex(message, "pmd", *portMapVersion, 0);
    addParameters(message);
    return sendAndDestroy(message);
  }

  // Full status (pmc 5): the subject maps (one "s" each) and the port map.
  vexaStatus sendStatus(const std::string& subject, const std::vector<vexaMsg>& subjectMaps,
                        vexaMsg portMap) {
    vexaMsg message = header(5, subject);
    vexaMsg_AddStringEx(message, "n", "fake manager", 0);
    vexaMsg_AddStringEx(message, "url", "http://manager.invalid/", 0);
    vexaMsg_AddU64Ex(message, "u", 7, 0);
    addParameters(message);
    for (vexaMsg map : subjectMaps) vexaMsg_AddMsgEx(message, "s", map, 0);
    if (portMap != nullptr) vexaMsg_AddMsgEx(message, "pm", portMap, 0);
    return sendAndDestroy(message);
  }

  // An update (pmc 7) of the type with the key; `fill` adds the content.
  vexaStatus sendUpdate(const std::string& subject, uint8_t type, uint32_t key,
                        const std::function<void(vexaMsg)>& fill = {}, const std::string& ui = {}) {
    vexaMsg message = header(7, subject, ui);
    vexaMsg_AddU8Ex(message, "ut", type, 0);
    vexaMsg_AddU32Ex(message, "uk", key, 0);
    if (fill) fill(message);
    return sendAndDestroy(message);
  }

  // A move (pmc 7, "ut" 6) with the aggregate GO list "agl" (when given)
  // and its version "aglv" (when given).
  vexaStatus sendMove(const std::string& subject, uint32_t key, vexaMsg aggregate,
                      std::optional<uint32_t> version) {
    return sendUpdate(subject, 6, key, [&](vexaMsg message) {
      if (aggregate != nullptr) vexaMsg_AddMsgEx(message, "agl", aggregate, 0);
      if (version) vexaMsg_AddU32Ex(message, "aglv", *version, 0);
    });
  }

  // The GO descriptors of an update-ready answer's "gl", by port (host
  // order, the field id of each "pn" array); copies the caller owns.
  static std::map<uint16_t, std::vector<vexaMsg>> goListOf(const ControlMessage& ready) {
    std::map<uint16_t, std::vector<vexaMsg>> ports;
    vexaMsg list = nullptr;
    if (ready.message == nullptr ||
        vexaMsg_GetMsgEx(ready.message, "gl", &list, 0) != VEXA_SUCCESS || list == nullptr)
      return ports;
    uint32_t count = 0;
    vexaMsg_GetNumFields(list, &count);
    for (uint32_t i = 0; i < count; ++i) {
      vexaMsgField field{};
      if (vexaMsg_GetFieldByIndex(list, &field, i) != VEXA_SUCCESS ||
          field.type != VEXAMSG_MSGARRAY || field.name == nullptr ||
          std::string(field.name) != "pn")
        continue;
      for (uint32_t n = 0; n < field.count; ++n) {
        vexaMsg copy = nullptr;
        if (vexaMsg_CreateCopy(field.data.msgArray[n], &copy) == VEXA_SUCCESS)
          ports[field.id].push_back(copy);
      }
    }
    return ports;
  }
  // The aggregate GO list of the answers: per port one "pn" array (field
  // id the port) of every daemon's descriptors. The caller destroys it.
  static vexaMsg aggregateGoLists(const std::vector<ControlMessage>& answers) {
    std::map<uint16_t, std::vector<vexaMsg>> all;
    for (const ControlMessage& answer : answers) {
      for (auto& [port, descriptors] : goListOf(answer))
        all[port].insert(all[port].end(), descriptors.begin(), descriptors.end());
    }
    vexaMsg aggregate = nullptr;
    vexaMsg_Create(&aggregate);
    for (auto& [port, descriptors] : all) {
      vexaMsg_AddMsgArrayEx(aggregate, "pn", descriptors.data(),
                            static_cast<uint32_t>(descriptors.size()), port);
      for (vexaMsg each : descriptors) vexaMsg_Destroy(each);
    }
    return aggregate;
  }

  // A port map message: "v" and "pm" entries "requested:serving".
  static vexaMsg portMap(uint32_t version, const std::vector<std::string>& entries) {
    vexaMsg map = nullptr;
    vexaMsg_Create(&map);
    vexaMsg_AddU32Ex(map, "v", version, 0);
    std::vector<const char*> texts;
    for (const std::string& each : entries) texts.push_back(each.c_str());
    if (!texts.empty())
      vexaMsg_AddStringArrayEx(map, "pm", texts.data(), static_cast<uint32_t>(texts.size()), 0);
    return map;
  }
  // A subject map of the port with its default and system groups.
  static vexaMsg subjectMap(uint16_t port, uint32_t version) {
    vexaMsg map = nullptr;
    vexaMsg_Create(&map);
    vexaMsg_AddU16Ex(map, "pn", port, 0);
    vexaMsg_AddU32Ex(map, "v", version, 0);
    vexaMsg_AddStringEx(map, "dulg", "239.1.1.1", 0);
    vexaMsg_AddStringEx(map, "dslg", "239.1.1.2", 0);
    return map;
  }

 private:
  static void onMessage(vexaEvent, vexaMsg message, void* closure) {
    auto* self = static_cast<FakeManager*>(closure);
    ControlMessage kept;
    const char* text = nullptr;
    if (vexaMsg_GetSendSubject(message, &text) == VEXA_SUCCESS && text) kept.subject = text;
    if (vexaMsg_GetReplySubject(message, &text) == VEXA_SUCCESS && text) kept.reply = text;
    if (vexaMsg_GetStringEx(message, "ui", &text, 0) == VEXA_SUCCESS && text) kept.ui = text;
    if (vexaMsg_GetStringEx(message, "d", &text, 0) == VEXA_SUCCESS && text) kept.text = text;
    vexaMsg_GetU8Ex(message, "pmc", &kept.pmc, 0);
    vexaMsg_GetU8Ex(message, "ut", &kept.ut, 0);
    vexaMsg_GetU8Ex(message, "ec", &kept.code, 0);
    vexaMsg_GetU32Ex(message, "c", &kept.count, 0);
    vexaMsg_GetIPPort16Ex(message, "s", &kept.port, 0);
    if (vexaMsg_Detach(message) != VEXA_SUCCESS) return;
    kept.message = message;
    std::lock_guard hold(self->lock_);
    self->received_.push_back(kept);
    self->changed_.notify_all();
  }
  vexaMsg header(uint8_t pmc, const std::string& subject, const std::string& ui = {}) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_SetSendSubject(message, subject.c_str());
    vexaMsg_SetReplySubject(message, inbox_.c_str());
    vexaMsg_AddU8Ex(message, "pv", 1, 0);
    vexaMsg_AddStringEx(message, "ui", (ui.empty() ? identity_ : ui).c_str(), 0);
    vexaMsg_AddU8Ex(message, "pmc", pmc, 0);
    return message;
  }
  void addParameters(vexaMsg message) {
    vexaMsg ro = nullptr;
    vexaMsg_Create(&ro);
    vexaMsg_AddF64Ex(ro, "atti", parameters_.activeInterval, 0);
    vexaMsg_AddF64Ex(ro, "uti", parameters_.updateTimeout, 0);
    vexaMsg_AddF64Ex(ro, "utbo", parameters_.updateBackoff, 0);
    vexaMsg_AddF64Ex(ro, "it", parameters_.incidentInterval, 0);
    vexaMsg_AddF64Ex(ro, "itbo", parameters_.incidentBackoff, 0);
    vexaMsg_AddMsgEx(message, "ro", ro, 0);
    vexaMsg_Destroy(ro);
  }
  vexaStatus sendAndDestroy(vexaMsg message) {
    vexaStatus status = vexaTransport_Send(transport_, message);
    vexaMsg_Destroy(message);
    return status;
  }

  std::string identity_;
  std::string inbox_;
  ManagerParameters parameters_;
  vexaTransport transport_ = 0;
  vexaQueue queue_ = 0;
  vexaDispatcher dispatcher_ = 0;
  std::vector<vexaEvent> events_;
  bool created_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<ControlMessage> received_;
};

}  // namespace vexa::test
