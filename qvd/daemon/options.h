// The daemon's command line. Every option lives in one process-wide
// record, written only by the parser before start-up and read by the
// rest of the daemon without locking. The parser tries the options in a
// fixed order, logs each error to standard error (the log is not open yet)
// and answers 3, which ends the program with exit code 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonOptions {
  // As given on the command line.
  int32_t reliability = 60;
  std::optional<std::string> logfile;
  int32_t noMulticast = 0;
  int32_t noAdvisoryLoopback = 0;
  int32_t rxcMaxLoss = 0;
  int32_t rxcSendThreshold = 0;
  int32_t rxcRecvThreshold = 0;
  int32_t maxConsumerBuffer = 0;
  int32_t logMaxSize = 0;  // KiB
  int32_t logMaxRotations = 10;
  double loss = 0;
  uint64_t debug = 0;
  std::optional<std::string> qvdm;
  int32_t qvdmReverseAsym = 0;
  int32_t udpBufferSize = 0;
  int32_t udpTtl = 16;
  double maxNakBackoff = 0;
  double lostSeconds = 0;
  double startBlackout = 0;
  int32_t ipMulticastAll = 1;
  std::optional<std::string> reusePort;
  int32_t noPermanent = 0;
  int32_t foreground = 0;
  int32_t log = 0;  // changed at run time: read and written through logFlags()
  int32_t batch = 0;
  std::string listen = "7500";
  int32_t http = 1;
  std::optional<std::string> httpSpec;
  int32_t httpOnly = 0;
  std::optional<std::string> httpsSpec;
  int32_t httpsOnly = 0;
  std::optional<std::string> store;
  std::optional<std::string> logConfig;
  int32_t idle = 0;
  int32_t noLeadWildcard = 0;
  int32_t noWildcard = 0;
  int32_t logRotate = 0;  // KiB
  int32_t lazyJoin = 0;
  int32_t descriptive = 0;
  int32_t routingLogConfig = 1;
  int32_t compressLevel = 0;
  std::optional<std::string> haDaemonSpec;
  std::optional<std::string> gpInterfaceName;
  std::string haInterfaceAddr;
  std::string stateDescription = "Active";
  double neighborTimeout = 65;
  int32_t networkThreads = 1;
  std::string tlsMinProtoVersion = "TLS1_2_VERSION";
  std::optional<std::string> tlsMaxProtoVersion;
  std::optional<std::string> tlsCiphers;
  std::optional<std::string> tlsCiphersuite;

  // Derived after parsing.
  bool multicastOn = true;
  bool managed = false;
  double lossFraction = 0;
  double lossFactor = 0;
  uint8_t udpTtlByte = 16;
  uint16_t reusePortNumber = 0;  // network order, 0 when none

  // The program name and copies of the arguments after it.
  std::string programName = "qvd";
  std::vector<std::string> arguments;
};

// "-network-threads": the IO threads, 1 to 128; another value gives 3.
inline constexpr int32_t kMinNetworkThreads = 1;
inline constexpr int32_t kMaxNetworkThreads = 128;
inline constexpr int32_t kFallbackNetworkThreads = 3;

// "-debug" bits the engine reads.
inline constexpr uint64_t kDebugSocketLayer = uint64_t{1} << 6;
// "-debug" bits the routing builds read, by their values (bit N is 1 << N).
inline constexpr uint64_t kDebugRoutingProtocol = 0x2;
inline constexpr uint64_t kDebugRoutingInterest = 0x4;
inline constexpr uint64_t kDebugRoutingTables = 0x8;
inline constexpr uint64_t kDebugRoutingSources = 0x10;
inline constexpr uint64_t kDebugRoutingNeighbors = 0x40;  // with the socket layer's lines
inline constexpr uint64_t kDebugBorderChecks = 0x80;
inline constexpr uint64_t kDebugDesignatedRouter = 0x100;
inline constexpr uint64_t kDebugBorderPaths = 0x100;  // the path traces share the bit
inline constexpr uint64_t kDebugRoutingReceived = 0x200;
inline constexpr uint64_t kDebugRoutingReferences = 0x1000;
inline constexpr uint64_t kDebugSessionRemoval = 0x10000;
inline constexpr uint64_t kDebugClientMessages = uint64_t{1} << 10;
inline constexpr uint64_t kDebugUtcTimes = uint64_t{1} << 11;
inline constexpr uint64_t kDebugKoalPacking = uint64_t{1} << 60;

// The record; options() is read per message, so it is a plain access.
// Made at compile time where the standard library's strings allow it
// (GCC's), so that it exists before any static initialiser of another unit
// reads it; elsewhere it is made before main like any other global.
#if defined(__clang__)
#define VEXA_OPTIONS_CONSTINIT
#else
#define VEXA_OPTIONS_CONSTINIT constinit
#endif
extern VEXA_OPTIONS_CONSTINIT DaemonOptions daemonOptions;
inline DaemonOptions& options() { return daemonOptions; }

// The routing log switches ("-log"), which the configuration changes while
// routing reads them on other threads.
inline std::atomic_ref<int32_t> logFlags() { return std::atomic_ref<int32_t>(options().log); }
// Back to the defaults (tests that parse several command lines).
void resetOptions();

// Sets "-no-multicast" when any argument is exactly that, before anything
// else reads it.
void prescanNoMulticast(int argc, const char* const* argv);

// Parses the arguments after the program name: 0, 3 (a bad option or
// value) or 19 (no memory for the copy). `secureBuild` tells whether an
// "ssl:" listen specification is used by this build.
vexaStatus parseDaemonOptions(int argc, const char* const* argv, bool secureBuild);

// A whole decimal text from 1 to 65535, as a port in network order.
bool parseUdpPort(const char* text, uint16_t* port);

// The options section of the daemon's manual page (roff, man macros),
// written from the option table: each option in the parser's order with
// its argument, what it does, its range and its default.
std::string daemonOptionsManual();

}  // namespace vexa::qvd
