// fake_neighbor: the second process of the routing tests, one neighbour
// router on a real socket. It connects out or listens, wraps each link in
// a framed stream as the routers do (a final link block of version 2 with
// no limits, nothing negotiated on the wire), sends what its standard
// input asks for and prints everything that arrives.
//
//   fake_neighbor --connect ADDR:PORT [--bind ADDR] [link settings]
//   fake_neighbor --listen ADDR:PORT [link settings]
//
// Addresses are dotted IPv4; a listening port 0 picks one. --bind gives
// the outgoing socket its local address. Link settings: --kind
// plain|compressed|tls (socket filter type 0, 4 or 2); --compress-level N
// (1 to 10, compressed links; default the filter's own level);
// --certificate FILE (PEM text of the certificate and key that a TLS link
// presents; without it the link presents none) and --passphrase TEXT of
// its key; --types yes prints the types of what arrives. A listener
// takes every incoming connection as the current link; a newer one
// replaces the older, which is closed.
//
// Standard input, one command a line, each answered by "done VERB":
//   hello NAME              "rtype"="hello" and "name"=NAME on _QV.QVRD.P
//   send SUBJECT [N=V ...]  fields on the subject: strings, or with
//                           N as NAME:TYPE a u8, u32, f64, port, addr
//                           (host order numbers), u32a (V a list
//                           "1,2,3") or subj (a subject); a name may
//                           repeat
//   route SUBJECT [N=V ...] routed data as a router forwards it: the
//                           fields (as for send) in the envelope beside
//                           a data message with "n"=1
//   flood COUNT SIZE        COUNT messages on _QV.QVRD.P, each with
//                           "rtype"="data" and an opaque "payload" of SIZE
//                           bytes; done once all were handed to the link
//   raw HEX                 the bytes written to the link's socket as they
//                           are (waits until all are written)
//   compress on|off         the link compresses what it sends from the
//                           next frame on, or stops (compressed links)
//   pause | resume          stop reading the link | read it again
//   close                   closes the current link, not gracefully
//   stats                   "stats in=N bytesIn=N compressedIn=N
//                           compressedOut=N" of the current link
//   quit                    closes everything and exits 0 (the end of the
//                           input does the same, without "done quit")
// A command that cannot be carried out prints "failed VERB REASON" (REASON
// "no-link", "usage", "unknown" or "status N") before its "done" line.
//
// Events, one line each, flushed at once: "listening PORT"; "connected" or
// "connect-failed RESULT"; "accepted ADDR:PORT" or "accept-failed RESULT"
// (RESULT a socket layer result, TLS hand-shake included); "received
// SECONDS SUBJECT TEXT" (seconds since the start with three decimals, the
// send subject or "-", the message's data as text on one line); "closed"
// when the current link fails or its peer closes it (the link stays the
// current one until "close" or a newer link).
//
// Exit codes: 0 after quit or the end of the input, 1 when the library,
// the socket filter or the listener could not be set up, 2 for a bad
// command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ssl_binding.h"
#include "tls_roles.h"
#include "vexa_internal.h"

namespace {

// The program links the daemon flavour of the library, as a router does:
// its compression filter sends plainly until the link is told to compress
// (the "compress" command) and reads plainly until the peer's marker. The
// IO queue carries every socket and link event of this program.
constexpr vexaQueue kIoQueue = 5;
constexpr double kPatienceSeconds = 60.0;

// With --types yes, every "received" line is followed by "types SUBJECT"
// and each field's name and type in order ("name:string", "inst:u32", ...).
std::atomic<bool> printTypes{false};
constexpr int kAcceptPollMilliseconds = 100;
constexpr char kProtocolSubject[] = "_QV.QVRD.P";
// Room for the envelope and the other fields within the largest frame.
constexpr uint32_t kLargestPayload = VEXA_IPQ_MAX_FRAME - 4096;
constexpr uint32_t kLargestFlood = 100000000;

enum class Kind { kPlain, kCompressed, kTls };

struct Endpoint {
  uint32_t address = 0;  // network order
  uint16_t port = 0;     // network order
};

struct Options {
  bool listen = false;
  bool hasEndpoint = false;
  Endpoint endpoint;
  bool bind = false;
  uint32_t bindAddress = 0;
  Kind kind = Kind::kPlain;
  bool levelGiven = false;
  int32_t compressLevel = 0;  // 0 keeps the filter's level
  bool hasCertificate = false;
  std::string certificate;
  std::string passphrase;
};

// ---- the command line ---------------------------------------------------------

bool parseAddress(const std::string& text, uint32_t& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  address = parsed.s_addr;
  return true;
}

// A decimal number of the whole text, at most `largest`.
template <typename Number>
bool parseNumber(const std::string& text, Number& value, uint64_t largest) {
  uint64_t parsed = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, parsed);
  if (error != std::errc() || at != end || parsed > largest) return false;
  value = static_cast<Number>(parsed);
  return true;
}

bool parseEndpoint(const std::string& text, Endpoint& endpoint) {
  const size_t colon = text.rfind(':');
  uint16_t port = 0;
  if (colon == std::string::npos || !parseAddress(text.substr(0, colon), endpoint.address) ||
      !parseNumber(text.substr(colon + 1), port, 65535))
    return false;
  endpoint.port = htons(port);
  return true;
}

bool parseKind(const std::string& text, Kind& kind) {
  if (text == "plain") {
    kind = Kind::kPlain;
  } else if (text == "compressed") {
    kind = Kind::kCompressed;
  } else if (text == "tls") {
    kind = Kind::kTls;
  } else {
    return false;
  }
  return true;
}

bool readFile(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool parseFlag(const std::string& flag, const char* value, Options& options) {
  if (value == nullptr) return false;
  if (flag == "--connect" || flag == "--listen") {
    options.listen = flag == "--listen";
    options.hasEndpoint = parseEndpoint(value, options.endpoint);
    return options.hasEndpoint;
  }
  if (flag == "--bind") return options.bind = parseAddress(value, options.bindAddress);
  if (flag == "--kind") return parseKind(value, options.kind);
  if (flag == "--compress-level")
    return options.levelGiven =
               parseNumber(value, options.compressLevel, 10) && options.compressLevel >= 1;
  if (flag == "--certificate") return options.hasCertificate = readFile(value, options.certificate);
  if (flag == "--types") {
    printTypes.store(std::strcmp(value, "yes") == 0);
    return true;
  }
  if (flag == "--passphrase") {
    options.passphrase = value;
    return true;
  }
  return false;
}

// The settings that only some links take.
const char* misplacedSetting(const Options& options) {
  if (!options.hasEndpoint) return "give --connect or --listen";
  if (options.bind && options.listen) return "--bind is for --connect";
  if (options.levelGiven && options.kind != Kind::kCompressed)
    return "--compress-level is for --kind compressed";
  if ((options.hasCertificate || !options.passphrase.empty()) && options.kind != Kind::kTls)
    return "--certificate and --passphrase are for --kind tls";
  return nullptr;
}

bool parse(int argc, char** argv, Options& options) {
  bool endpointSeen = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    const bool endpoint = flag == "--connect" || flag == "--listen";
    if ((endpoint && endpointSeen) || !parseFlag(flag, value, options)) {
      std::fprintf(stderr, "fake_neighbor: bad argument %s\n", flag.c_str());
      return false;
    }
    endpointSeen = endpointSeen || endpoint;
  }
  if (const char* problem = misplacedSetting(options)) {
    std::fprintf(stderr, "fake_neighbor: %s\n", problem);
    return false;
  }
  return true;
}

// ---- output ------------------------------------------------------------------

// Standard output, one whole line at a time from any thread.
class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard hold(lock_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  double secondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::mutex lock_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

Output& output() {
  static Output made;
  return made;
}

std::string endpointText(uint32_t address, uint16_t port) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr where{};
  where.s_addr = address;
  inet_ntop(AF_INET, &where, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(port));
}

// Line breaks inside a text would split its event line.
std::string onOneLine(const char* text) {
  std::string line;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at == '\n') {
      line += "\\n";
    } else if (*at == '\r') {
      line += "\\r";
    } else {
      line += *at;
    }
  }
  return line;
}

// ---- messages ----------------------------------------------------------------

struct MessageDeleter {
  void operator()(vexaMsg message) const { vexaMsg_Destroy(message); }
};
using Message = std::unique_ptr<vexaMsgObject, MessageDeleter>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Adds one field: a string, or with "NAME:TYPE" a value of that type
// (u32, f64, port and addr in host order, u32a a comma-separated list,
// subj a subject given as text).
vexaStatus addField(vexaMsg message, const std::string& key, const std::string& value) {
  const size_t colon = key.find(':');
  if (colon == std::string::npos)
    return vexaMsg_AddStringEx(message, key.c_str(), value.c_str(), 0);
  const std::string name = key.substr(0, colon), type = key.substr(colon + 1);
  char* end = nullptr;
  const unsigned long number = std::strtoul(value.c_str(), &end, 0);
  if (type == "u8") return vexaMsg_AddU8Ex(message, name.c_str(), static_cast<uint8_t>(number), 0);
  if (type == "u32")
    return vexaMsg_AddU32Ex(message, name.c_str(), static_cast<uint32_t>(number), 0);
  if (type == "f64")
    return vexaMsg_AddF64Ex(message, name.c_str(), std::strtod(value.c_str(), nullptr), 0);
  if (type == "port")
    return vexaMsg_AddIPPort16Ex(message, name.c_str(), htons(static_cast<uint16_t>(number)), 0);
  if (type == "addr")
    return vexaMsg_AddIPAddr32Ex(message, name.c_str(), htonl(static_cast<uint32_t>(number)), 0);
  if (type == "u32a") {
    std::vector<uint32_t> values;
    std::istringstream items(value);
    for (std::string item; std::getline(items, item, ',');)
      if (!item.empty())
        values.push_back(static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 0)));
    return vexaMsg_AddU32ArrayEx(message, name.c_str(), values.data(),
                                 static_cast<uint32_t>(values.size()), 0);
  }
  if (type == "subj") {
    unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
    if (_vexaSubject_InitFromString(subject, sizeof subject, value.c_str()) <= 0)
      return VEXA_INVALID_SUBJECT;
    return vexaMsg_AddSubjectEx(message, name.c_str(), subject, 0);
  }
  return VEXA_INVALID_TYPE;
}

// A message of the fields on the send subject; none when the library
// refuses the subject or a field.
Message makeMessage(const std::string& subject, const Fields& fields) {
  vexaMsg made = nullptr;
  if (vexaMsg_Create(&made) != VEXA_SUCCESS) return nullptr;
  Message message(made);
  for (const auto& [name, value] : fields)
    if (addField(made, name, value) != VEXA_SUCCESS) return nullptr;
  if (vexaMsg_SetSendSubject(made, subject.c_str()) != VEXA_SUCCESS) return nullptr;
  return message;
}

const char* typeName(vexaFieldType type) {
  switch (type) {
    case VEXAMSG_STRING:
      return "string";
    case VEXAMSG_U8:
      return "u8";
    case VEXAMSG_U32:
      return "u32";
    case VEXAMSG_F64:
      return "f64";
    case VEXAMSG_IPPORT16:
      return "port";
    case VEXAMSG_IPADDR32:
      return "addr";
    case VEXAMSG_U32ARRAY:
      return "u32a";
    default:
      return "other";
  }
}

std::string typesLine(vexaMsg message, const char* subject) {
  std::string line = std::string("types ") + subject;
  uint32_t count = 0;
  vexaMsg_GetNumFields(message, &count);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) != VEXA_SUCCESS) continue;
    line +=
        std::string(" ") + (field.name != nullptr ? field.name : "") + ":" + typeName(field.type);
    if (field.type == VEXAMSG_U32ARRAY) {
      for (uint32_t e = 0; e < field.count; ++e) {
        uint32_t value;
        std::memcpy(&value, static_cast<const uint32_t*>(field.data.array) + e, sizeof value);
        line += (e == 0 ? "=" : ",") + std::to_string(value);
      }
    }
  }
  return line;
}

// The "received" line: links carry messages in their envelope view, and
// the send subject and the fields are read in the data view.
std::string receivedLine(vexaMsg message) {
  _vexaMsg_ConvertEnvelopeToData(message);
  const char* subject = nullptr;
  const char* text = nullptr;
  if (vexaMsg_GetSendSubject(message, &subject) != VEXA_SUCCESS || subject == nullptr)
    subject = "-";
  if (vexaMsg_ConvertToString(message, &text) != VEXA_SUCCESS || text == nullptr) text = "";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", output().secondsSinceStart());
  std::string line = std::string("received ") + seconds + " " + subject + " " + onOneLine(text);
  if (printTypes.load()) line += "\n" + typesLine(message, subject);
  return line;
}

// ---- links -------------------------------------------------------------------

// One link and what the program counts of it. The link's callbacks get
// the record as their closure; it goes only after the link is closed, and
// a close waits until no callback of the link runs.
struct LinkRecord {
  vexaIpq* ipq = nullptr;
  std::atomic<uint64_t> messagesIn{0};
  std::atomic<bool> retired{false};  // replaced or closed by this program
  std::atomic<bool> failed{false};   // its failure was reported
};

void onMessages(vexaIpq*, vexaDpa* messages, void* closure) {
  auto* record = static_cast<LinkRecord*>(closure);
  for (int32_t i = 0; i < messages->count; ++i) {
    auto* message = static_cast<vexaMsg>(messages->items[i]);
    output().line(receivedLine(message));
    _vexaMsg_Release(message);
  }
  record->messagesIn.fetch_add(static_cast<uint64_t>(messages->count));
  messages->count = 0;
}

// A read failure and a failed keep-alive may both report; "closed" is
// printed once, and not for a link this program already let go of.
void onFailure(vexaIpq*, void* closure) {
  auto* record = static_cast<LinkRecord*>(closure);
  if (record->retired.load() || record->failed.exchange(true)) return;
  output().line("closed");
}

// The block both ends of a router link create their streams with.
LinkBlock routerLinkBlock() {
  LinkBlock block{};
  _vexaLinkBlock_SetU32(&block, 0, VEXA_LINK_BLOCK_FINAL);
  _vexaLinkBlock_SetU32(&block, 4, 2);
  return block;
}

// The end of a connect or of a server hand-shake, as a socket result.
TcpSocketResult awaitConnection(vexaTcpSocket* socket) {
  switch (_vexaTcpSocket_WaitForConnectionComplete(socket, kPatienceSeconds)) {
    case VEXA_SUCCESS:
      return VEXA_TCP_OK;
    case VEXA_TIMEOUT:
      return VEXA_TCP_PENDING;
    default:
      return VEXA_TCP_FAILED;
  }
}

int32_t filterTypeOf(Kind kind) {
  switch (kind) {
    case Kind::kCompressed:
      return VEXA_TCP_FILTER_COMPRESSION;
    case Kind::kTls:
      return vexa::tls::kTlsRoleRouterLinks;
    case Kind::kPlain:
      break;
  }
  return VEXA_TCP_FILTER_PLAIN;
}

// Bytes of a hexadecimal text; false for an empty or malformed one.
bool hexToBytes(const std::string& text, std::string& bytes) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    auto [at, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (error != std::errc() || at != text.data() + i + 2) return false;
    bytes.push_back(static_cast<char>(value));
  }
  return true;
}

// Writes every byte on the non-blocking socket, waiting while it is full;
// the stream's own reads and writes go on meanwhile.
TcpSocketResult writeAll(vexaTcpSocket* socket, const std::string& bytes) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatienceSeconds);
  size_t done = 0;
  while (done < bytes.size()) {
    int32_t sent = 0;
    TcpSocketResult result = _vexaTcpSocket_Send(socket, bytes.data() + done,
                                                 static_cast<uint32_t>(bytes.size() - done), &sent);
    if (result != VEXA_TCP_OK && result != VEXA_TCP_PENDING) return result;
    if (sent > 0) done += static_cast<size_t>(sent);
    if (done < bytes.size() && sent <= 0) {
      if (std::chrono::steady_clock::now() > deadline) return VEXA_TCP_PENDING;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return VEXA_TCP_OK;
}

std::string statusText(vexaStatus status) {
  return status == VEXA_SUCCESS ? "" : "status " + std::to_string(status);
}

// ---- the neighbour -------------------------------------------------------------

using Words = std::vector<std::string>;

Words splitWords(const std::string& line) {
  std::istringstream in(line);
  Words words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The current link, the listener and its accept thread, and the commands.
// Commands and link changes run under linkLock_; the link's callbacks
// never take it, so a close under it can wait for them.
class Neighbor {
 public:
  explicit Neighbor(const Options& options) : options_(options) {}
  ~Neighbor() { stop(); }
  Neighbor(const Neighbor&) = delete;
  Neighbor& operator=(const Neighbor&) = delete;

  void connectOut();
  bool startListening();
  // Runs one command line; false for quit.
  bool execute(const std::string& line);
  void stop();

 private:
  using Run = std::string (Neighbor::*)(const Words&);
  struct Command {
    const char* verb;
    Run run;
  };
  static const Command* findCommand(const std::string& verb);

  bool adopt(vexaTcpSocket* socket, const std::string& event);
  void closeCurrent();
  void acceptLoop();
  void acceptOne();
  std::string sendFields(const std::string& subject, const Fields& fields);
  // Fields of the words from the third on ("N=V"); false for a bad word.
  static bool fieldsOf(const Words& words, Fields& fields);

  std::string hello(const Words& words);
  std::string send(const Words& words);
  std::string route(const Words& words);
  std::string flood(const Words& words);
  std::string raw(const Words& words);
  std::string compress(const Words& words);
  std::string pause(const Words& words);
  std::string resume(const Words& words);
  std::string close(const Words& words);
  std::string stats(const Words& words);

  const Options& options_;
  std::mutex linkLock_;
  std::unique_ptr<LinkRecord> current_;
  vexaTcpSocket* listener_ = nullptr;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
};

const Neighbor::Command* Neighbor::findCommand(const std::string& verb) {
  static const Command kCommands[] = {
      {"hello", &Neighbor::hello}, {"send", &Neighbor::send},   {"flood", &Neighbor::flood},
      {"raw", &Neighbor::raw},     {"pause", &Neighbor::pause}, {"resume", &Neighbor::resume},
      {"close", &Neighbor::close}, {"stats", &Neighbor::stats}, {"compress", &Neighbor::compress},
      {"route", &Neighbor::route},
  };
  for (const Command& command : kCommands)
    if (verb == command.verb) return &command;
  return nullptr;
}

bool Neighbor::execute(const std::string& line) {
  const Words words = splitWords(line);
  if (words.empty()) return true;
  const std::string& verb = words[0];
  if (verb == "quit") return false;
  std::string problem = "unknown";
  if (const Command* command = findCommand(verb)) {
    std::lock_guard hold(linkLock_);
    problem = (this->*command->run)(words);
  }
  if (!problem.empty()) output().line("failed " + verb + " " + problem);
  output().line("done " + verb);
  return true;
}

// Wraps the connected socket as the current link, closing the one before.
// The event line is printed before the link starts reading, so that
// nothing it receives comes out ahead of it.
bool Neighbor::adopt(vexaTcpSocket* socket, const std::string& event) {
  const LinkBlock block = routerLinkBlock();
  vexaIpq* ipq = nullptr;
  if (_vexaIpq_Create(&ipq, &block, kIoQueue, socket) != VEXA_SUCCESS) return false;
  auto record = std::make_unique<LinkRecord>();
  record->ipq = ipq;
  _vexaIpq_SetCloseCallback(ipq, onFailure, record.get());
  std::lock_guard hold(linkLock_);
  closeCurrent();
  current_ = std::move(record);
  output().line(event);
  _vexaIpq_SetMessageCallback(ipq, onMessages, current_.get());
  return true;
}

void Neighbor::closeCurrent() {
  if (current_ == nullptr) return;
  current_->retired.store(true);
  _vexaIpq_Close(current_->ipq, 0);
  current_.reset();
}

void Neighbor::connectOut() {
  vexaTcpSocket* socket = nullptr;
  TcpSocketResult result =
      _vexaTcpSocket_CreateClient(&socket, filterTypeOf(options_.kind), kIoQueue, 0);
  if (result == VEXA_TCP_OK && options_.bind)
    result = _vexaTcpSocket_Bind(socket, options_.bindAddress, 0, 1);
  if (result == VEXA_TCP_OK)
    result = _vexaTcpSocket_Connect(socket, options_.endpoint.address, options_.endpoint.port);
  if (result == VEXA_TCP_OK || result == VEXA_TCP_PENDING) result = awaitConnection(socket);
  if (result != VEXA_TCP_OK) {
    if (socket != nullptr) _vexaTcpSocket_Destroy(socket);
    output().line("connect-failed " + std::to_string(result));
    return;
  }
  if (!adopt(socket, "connected"))
    output().line("connect-failed " + std::to_string(VEXA_TCP_NO_MEMORY));
}

bool Neighbor::startListening() {
  TcpSocketResult result =
      _vexaTcpSocket_CreateServer(&listener_, filterTypeOf(options_.kind), kIoQueue, 0);
  if (result == VEXA_TCP_OK)
    result = _vexaTcpSocket_Bind(listener_, options_.endpoint.address, options_.endpoint.port, 0);
  if (result == VEXA_TCP_OK) result = _vexaTcpSocket_Listen(listener_);
  if (result != VEXA_TCP_OK) {
    output().line("listen-failed " + std::to_string(result));
    return false;
  }
  output().line("listening " + std::to_string(ntohs(_vexaTcpSocket_GetBoundPort(listener_))));
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

// Accepts on a thread of its own: a TLS hand-shake, which the IO thread
// drives, is waited for here.
void Neighbor::acceptLoop() {
  pollfd ready{__vexaTcpSocket_GetSocket(listener_), POLLIN, 0};
  while (!stopping_.load()) {
    ready.revents = 0;
    if (poll(&ready, 1, kAcceptPollMilliseconds) == 1) acceptOne();
  }
}

void Neighbor::acceptOne() {
  vexaTcpSocket* socket = nullptr;
  TcpSocketResult result = _vexaTcpSocket_Accept(listener_, &socket, kIoQueue);
  if (result == VEXA_TCP_PENDING) return;
  if (result == VEXA_TCP_OK) result = awaitConnection(socket);
  if (result != VEXA_TCP_OK) {
    if (socket != nullptr) _vexaTcpSocket_Destroy(socket);
    output().line("accept-failed " + std::to_string(result));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no spin on a lasting fault
    return;
  }
  uint32_t address = 0;
  uint16_t port = 0;
  _vexaTcpSocket_GetPeer(socket, &address, &port);
  if (!adopt(socket, "accepted " + endpointText(address, port)))
    output().line("accept-failed " + std::to_string(VEXA_TCP_NO_MEMORY));
}

void Neighbor::stop() {
  stopping_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ != nullptr) _vexaTcpSocket_Destroy(listener_);
  listener_ = nullptr;
  std::lock_guard hold(linkLock_);
  closeCurrent();
}

// ---- commands (linkLock_ held; "" when done, else the reason)

std::string Neighbor::sendFields(const std::string& subject, const Fields& fields) {
  if (current_ == nullptr) return "no-link";
  Message message = makeMessage(subject, fields);
  if (message == nullptr) return "usage";
  vexaStatus status = _vexaMsg_ConvertDataToEnvelope(message.get());
  if (status == VEXA_SUCCESS) status = _vexaIpq_SendMessage(current_->ipq, message.get(), 0);
  return statusText(status);
}

std::string Neighbor::hello(const Words& words) {
  if (words.size() != 2) return "usage";
  return sendFields(kProtocolSubject, {{"rtype", "hello"}, {"name", words[1]}});
}

bool Neighbor::fieldsOf(const Words& words, Fields& fields) {
  for (size_t i = 2; i < words.size(); ++i) {
    const size_t equals = words[i].find('=');
    if (equals == 0 || equals == std::string::npos) return false;
    fields.emplace_back(words[i].substr(0, equals), words[i].substr(equals + 1));
  }
  return true;
}

std::string Neighbor::send(const Words& words) {
  Fields fields;
  if (words.size() < 2 || !fieldsOf(words, fields)) return "usage";
  return sendFields(words[1], fields);
}

std::string Neighbor::route(const Words& words) {
  Fields fields;
  if (words.size() < 2 || !fieldsOf(words, fields)) return "usage";
  if (current_ == nullptr) return "no-link";
  Message message = makeMessage(words[1], {{"n:u32", "1"}});
  if (message == nullptr) return "usage";
  vexaStatus status = _vexaMsg_ConvertDataToEnvelope(message.get());
  for (const auto& [name, value] : fields)
    if (status == VEXA_SUCCESS) status = addField(message.get(), name, value);
  // The data field back at the end, then the whole envelope again.
  if (status == VEXA_SUCCESS) status = _vexaMsg_ConvertEnvelopeToData(message.get());
  if (status == VEXA_SUCCESS) status = _vexaMsg_ConvertDataToEnvelope(message.get());
  if (status == VEXA_SUCCESS) status = _vexaIpq_SendMessage(current_->ipq, message.get(), 0);
  return statusText(status);
}

std::string Neighbor::flood(const Words& words) {
  uint32_t count = 0, size = 0;
  if (words.size() != 3 || !parseNumber(words[1], count, kLargestFlood) ||
      !parseNumber(words[2], size, kLargestPayload))
    return "usage";
  if (current_ == nullptr) return "no-link";
  Message message = makeMessage(kProtocolSubject, {{"rtype", "data"}});
  if (message == nullptr) return statusText(VEXA_MEMORY_ALLOCATION_FAILED);
  std::string payload(size, '\0');
  for (uint32_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
  vexaStatus status = vexaMsg_AddOpaqueEx(message.get(), "payload", payload.data(), size, 0);
  if (status == VEXA_SUCCESS) status = _vexaMsg_ConvertDataToEnvelope(message.get());
  for (uint32_t i = 0; i < count && status == VEXA_SUCCESS; ++i)
    status = _vexaIpq_SendMessage(current_->ipq, message.get(), 0);
  return statusText(status);
}

std::string Neighbor::raw(const Words& words) {
  std::string bytes;
  if (words.size() != 2 || !hexToBytes(words[1], bytes)) return "usage";
  if (current_ == nullptr) return "no-link";
  const TcpSocketResult result = writeAll(_vexaIpq_GetSocket(current_->ipq), bytes);
  return result == VEXA_TCP_OK ? "" : "status " + std::to_string(_vexaTcpSocket_ToStatus(result));
}

std::string Neighbor::compress(const Words& words) {
  if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) return "usage";
  if (current_ == nullptr) return "no-link";
  return statusText(_vexaIpq_SetPostWriteFlag(current_->ipq, words[1] == "on" ? 1 : 2));
}

std::string Neighbor::pause(const Words& words) {
  if (words.size() != 1) return "usage";
  if (current_ == nullptr) return "no-link";
  return statusText(_vexaIpq_Pause(current_->ipq));
}

std::string Neighbor::resume(const Words& words) {
  if (words.size() != 1) return "usage";
  if (current_ == nullptr) return "no-link";
  return statusText(_vexaIpq_Resume(current_->ipq));
}

std::string Neighbor::close(const Words& words) {
  if (words.size() != 1) return "usage";
  if (current_ == nullptr) return "no-link";
  closeCurrent();
  return "";
}

std::string Neighbor::stats(const Words& words) {
  if (words.size() != 1) return "usage";
  if (current_ == nullptr) return "no-link";
  vexaIpq* ipq = current_->ipq;
  output().line("stats in=" + std::to_string(current_->messagesIn.load()) +
                " bytesIn=" + std::to_string(_vexaIpq_GetBytesIn(ipq)) + " compressedIn=" +
                std::to_string(_vexaIpq_GetSocketStatistic(ipq, VEXA_TCP_COMPRESSED_IN)) +
                " compressedOut=" +
                std::to_string(_vexaIpq_GetSocketStatistic(ipq, VEXA_TCP_COMPRESSED_OUT)));
  return "";
}

// ---- set-up -----------------------------------------------------------------------

// Role 2 of this process: with a certificate the links present it;
// without one only the role's context is made.
bool configureTls(const Options& options) {
  using namespace vexa::tls;
  int32_t status = tlsInitOnce();
  if (status == 0 && options.hasCertificate)
    status = tlsConfigureRouterLinks(options.certificate.data(),
                                     static_cast<uint32_t>(options.certificate.size()),
                                     options.passphrase.c_str(), nullptr, nullptr, 0, 0);
  else if (status == 0)
    status = tlsConfigureRole(kTlsRoleRouterLinks, tlsCreateRouterLinksContext, nullptr, 0, nullptr,
                              2, nullptr, nullptr, 0, 0);
  if (status != 0) std::fprintf(stderr, "fake_neighbor: TLS role 2 not configured: %d\n", status);
  return status == 0;
}

// Registers the socket filter of the link kind (TLS registers its own when
// the role's context is made).
bool prepareFilter(const Options& options) {
  switch (options.kind) {
    case Kind::kCompressed:
      if (zcompr_register(options.compressLevel) == 1) return true;
      std::fprintf(stderr, "fake_neighbor: the compression filter was not registered\n");
      return false;
    case Kind::kTls:
      return configureTls(options);
    case Kind::kPlain:
      break;
  }
  return true;
}

int run(const Options& options) {
  Neighbor neighbor(options);
  if (options.listen) {
    if (!neighbor.startListening()) return 1;
  } else {
    neighbor.connectOut();
  }
  bool quit = false;
  for (std::string line; !quit && std::getline(std::cin, line);) quit = !neighbor.execute(line);
  neighbor.stop();
  if (quit) output().line("done quit");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  output();  // the clock of the "received" lines starts here
  Options options;
  if (!parse(argc, argv, options)) return 2;
  // Bound on the main thread before any other thread exists.
  if (options.kind == Kind::kTls) vexa::ssl::loadSslLibraries(argv);
  // The daemon flavour leaves its IO thread to the program, as the daemon
  // starts its own.
  if (vexa_Open() != VEXA_SUCCESS ||
      _vexaEventManager_StartIOThreads(nullptr, 1, nullptr) != VEXA_SUCCESS) {
    std::fprintf(stderr, "fake_neighbor: the library did not open\n");
    return 1;
  }
  const int code = prepareFilter(options) ? run(options) : 1;
  _vexaEventManager_StopIOThreads();
  vexa_Close();
  return code;
}
