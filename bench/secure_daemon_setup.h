// What the benchmarks against a real qvsd share: a store file that admits
// one user by password and authorizes the network/service pair the
// applications ask for, and every subject for publishing and subscribing,
// written by secure_store_writer through the authorization store's own
// operations (the store lives in the daemon flavour of the client library,
// the benchmarks' applications in the client flavour); the daemon program
// started on it; and the application side of client links (socket filter
// type 3) of the test kit, which sends the user's credential block after
// each TLS handshake.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ssl_binding.h"
#include "support/daemon_process.h"
#include "support/tls_client.h"

namespace vexa::bench {

struct SecureApplication {
  std::string user = "bench";
  std::string password = "bench-secret";
  std::string network = ";239.77.0.1";
  std::string service = "7500";
};

// Writes the store file for the application with the benchmarks' store
// writer program; true when it was written.
inline bool writeSecureStore(const std::string& path, const SecureApplication& application) {
  std::vector<std::string> arguments{VEXA_SECURE_STORE_WRITER_PATH,
                                     path,
                                     application.user,
                                     application.password,
                                     application.network,
                                     application.service};
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Starts the daemon program ("-no-http -no-multicast", in the foreground,
// with a log file) on the port, with extra arguments; true once it listens.
inline bool startDaemon(test::DaemonProcess& daemon, uint16_t port,
                        const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments{
      "-listen",  std::to_string(port),     "-no-http", "-no-multicast", "-foreground",
      "-logfile", daemon.path("daemon.log")};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  daemon.start(arguments);
  return daemon.waitListening(port);
}

// Binds the TLS libraries; call before vexa_Open in a process whose
// transports reach a qvsd.
inline void bindTls() { ssl::loadSslLibraries(nullptr); }

// Makes this process's client links send the application's credentials
// (after bindTls and vexa_Open); true when configured.
inline bool configureSecureClient(const SecureApplication& application) {
  test::TlsClientSettings settings;
  settings.mode = test::TlsClientSettings::Mode::kCredentials;
  settings.user = application.user;
  settings.password = application.password;
  settings.verifyPeer = false;  // the daemon's own generated certificate
  return test::tlsClientConfigure(settings) == 0;
}

}  // namespace vexa::bench
