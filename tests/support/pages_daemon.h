// A secure daemon process for the tests of its pages: whether this machine
// can run them, its store file written by the test kit's store writer, and
// a start with HTTP and HTTPS on loopback ports of the test's own. The test
// program defines VEXA_QVSD_PATH and VEXA_STORE_WRITER_PATH.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/admin_pages.h"
#include "support/daemon_process.h"
#include "support/namespace_tools.h"
#include "support/test_certificates.h"

namespace vexa::test {

// Why the page tests of a secure daemon cannot run here (they need the
// test certificates and curl, some also the openssl command); empty when
// they can.
inline std::string pagesDaemonUnavailable(bool needsOpenssl) {
  const TestCertificates& made = testCertificates();
  if (!made.ok) return "the test certificates could not be made: " + made.error;
  if (!hasProgram("curl")) return "needs curl";
  if (needsOpenssl && !hasProgram("openssl")) return "needs openssl";
  return {};
}

// Runs the store writer on the store file with the descriptions (see
// tests/support/store_writer.cpp): 0 when it wrote them all.
inline int writeTestStore(const std::string& store, const std::vector<std::string>& descriptions) {
  std::string command = std::string(VEXA_STORE_WRITER_PATH) + " " + shellQuoted(store);
  for (const std::string& description : descriptions) command += " " + shellQuoted(description);
  return std::system(command.c_str());
}

struct PagesDaemonPorts {
  uint16_t listen = freePort();
  uint16_t http = freePort();
  uint16_t https = freePort();
};

// Starts qvsd on the store, in the foreground without multicast, logging
// to qvsd.log in its directory, with HTTP and HTTPS on 127.0.0.1 and the
// extra options; true once its client port and its HTTPS port listen (a
// failure is added to the test with the daemon's log).
inline bool startPagesDaemon(DaemonProcess& daemon, const std::string& store,
                             const PagesDaemonPorts& ports,
                             const std::vector<std::string>& extra = {}) {
  std::vector<std::string> options = {"-listen",
                                      std::to_string(ports.listen),
                                      "-no-multicast",
                                      "-foreground",
                                      "-logfile",
                                      daemon.path("qvsd.log"),
                                      "-store",
                                      store,
                                      "-http",
                                      "127.0.0.1:" + std::to_string(ports.http),
                                      "-https",
                                      "127.0.0.1:" + std::to_string(ports.https)};
  options.insert(options.end(), extra.begin(), extra.end());
  daemon.start(options);
  if (daemon.waitListening(ports.listen) && daemon.waitListening(ports.https)) return true;
  ADD_FAILURE() << "qvsd did not start: " << readFile(daemon.path("qvsd.log"));
  return false;
}

}  // namespace vexa::test
