// Test helpers for the daemon's information pages: a qvd (or qvsd)
// process with HTTP on a port of its own and -no-multicast, pages fetched
// with curl, client applications as transports of the test process, and
// readers of the subscription list and of summary tables.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/namespace_tools.h"
#include "vexa_internal.h"

namespace vexa::test {

// The body of a page (its terminator dropped), or "" when none came.
inline std::string fetch(const std::string& url, const std::string& options = {}) {
  return commandOutput("curl -s --max-time 60 " + options + " '" + url + "' | tr -d '\\000'")
      .output;
}

// The numbers of the numbered rows of a subscription page, in order, and
// the subjects of every row with whether it is bold.
struct SubsPage {
  std::vector<int> numbers;
  std::vector<std::string> subjects;
  std::vector<bool> bold;
  std::string box;
};

inline SubsPage parseSubs(const std::string& page) {
  SubsPage parsed;
  const size_t start = page.find("<div id=\"subs\"");
  const size_t end = page.find("</div>", start);
  if (start == std::string::npos || end == std::string::npos) return parsed;
  parsed.box = page.substr(start, end - start);
  static const std::regex row(R"( {20}(<b>)?(?:(\d+)\.(?:&nbsp;)+)?([^<]+)(?:</b>)?<br>)");
  for (std::sregex_iterator it(parsed.box.begin(), parsed.box.end(), row), last; it != last;
       ++it) {
    if ((*it)[2].matched) parsed.numbers.push_back(std::stoi((*it)[2].str()));
    parsed.subjects.push_back((*it)[3].str());
    parsed.bold.push_back((*it)[1].matched);
  }
  return parsed;
}

// A client application: one transport on the daemon's service, with its
// listeners on a queue of its own.
class Application {
 public:
  Application(const std::string& daemon, const std::string& service) {
    ok_ = vexaTransport_Create(&transport_, service.c_str(), nullptr, daemon.c_str()) ==
              VEXA_SUCCESS &&
          vexaQueue_Create(&queue_) == VEXA_SUCCESS;
  }
  ~Application() {
    for (vexaEvent event : events_) vexaEvent_DestroyEx(event, nullptr);
    if (queue_ != 0) vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    if (transport_ != 0) vexaTransport_Destroy(transport_);
  }
  bool ok() const { return ok_; }
  vexaTransport transport() const { return transport_; }
  bool listen(const std::string& subject) {
    vexaEvent event = 0;
    if (vexaEvent_CreateListener(&event, queue_, onMessage, transport_, subject.c_str(),
                                 nullptr) != VEXA_SUCCESS)
      return false;
    events_.push_back(event);
    return true;
  }
  void cancelLast() {
    if (events_.empty()) return;
    vexaEvent_DestroyEx(events_.back(), nullptr);
    events_.pop_back();
  }

 private:
  static void onMessage(vexaEvent, vexaMsg, void*) {}
  bool ok_ = false;
  vexaTransport transport_ = 0;
  vexaQueue queue_ = 0;
  std::vector<vexaEvent> events_;
};

// A qvd with HTTP on a port of its own and -no-multicast (no UDP leaves
// the daemon).
class PagesDaemon {
 public:
  explicit PagesDaemon(const char* program = VEXA_QVD_PATH,
                       std::vector<std::string> extra = {})
      : process_(program), port_(freePort()), http_(freePort()) {
    std::vector<std::string> arguments{"-listen", std::to_string(port_), "-no-multicast",
                                       "-foreground", "-logfile", process_.path("qvd.log"),
                                       "-http", "127.0.0.1:" + std::to_string(http_)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    process_.start(arguments);
    ready_ = process_.waitListening(port_);
  }
  bool ready() const { return ready_; }
  std::string spec() const { return "tcp:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  std::string url(const std::string& page) const {
    return "http://127.0.0.1:" + std::to_string(http_) + "/" + page;
  }
  std::string get(const std::string& page) const { return fetch(url(page)); }
  std::string post(const std::string& page, const std::string& type) const {
    return fetch(url(page), "-d 'type=" + type + "'");
  }
  DaemonProcess& process() { return process_; }
  std::string log() { return readFile(process_.path("qvd.log")); }

 private:
  DaemonProcess process_;
  uint16_t port_, http_;
  bool ready_ = false;
};

// The value cell after a label of a summary table.
inline std::string valueOf(const std::string& page, const std::string& label) {
  const size_t at = page.find(label);
  if (at == std::string::npos) return "<absent>";
  const size_t open = page.find("<td>", at);
  const size_t close = page.find("</td>", open);
  if (open == std::string::npos || close == std::string::npos) return "<absent>";
  return page.substr(open + 4, close - open - 4);
}

// The client id of the client whose row on the clients page holds the
// text (0 when none does).
inline uint32_t clientIdOf(const std::string& clients, const std::string& text) {
  const size_t at = clients.find(text);
  if (at == std::string::npos) return 0;
  static const std::regex reference(R"(client_detail\?\d+:(\d+)>)");
  std::smatch found;
  const std::string rest = clients.substr(at);
  if (!std::regex_search(rest, found, reference)) return 0;
  return static_cast<uint32_t>(std::stoul(found[1].str()));
}

}  // namespace vexa::test
