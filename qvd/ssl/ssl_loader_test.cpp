// The loader in a process of its own: the probe program (and qvsd) run
// with the environment of each case against the system's libraries (the
// links beside the programs) or against stand-in libraries made from the
// binding tables (ssl_stubs.cmake), and their standard error, standard
// output and exit code compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ssl_binding.h"
#include "support/daemon_process.h"
#include "vexa.h"

extern char** environ;

namespace vexa::ssl {
namespace {

using test::readFile;
using test::TempDirectory;

const std::string kProbe = VEXA_SSL_PROBE_PATH;
const std::string kQvsd = VEXA_QVSD_PATH;
const std::string kStubs = std::string(VEXA_SSL_STUB_DIR) + "/cases/";
// Ends the expected standard error of every case here that exits with 1. The unbound slot, which
// exits with 2, does not print it.
const std::string kFinal = "Error loading shared libraries; exiting\n";

// Variables to set (a value) or to remove (none) for one run.
using Environment = std::map<std::string, std::optional<std::string>>;

struct Outcome {
  int exitCode = -1;  // -1: killed by a signal or did not end in time
  std::string out;
  std::string err;
};

// Runs the program with the environment changed as given; bounded.
Outcome run(const std::string& program, const std::vector<std::string>& arguments,
            const Environment& changes) {
  std::vector<std::string> variables;
  // A name listed in the changes is left out here whether it is to be set or removed, so an
  // inherited value never stands beside the new one, and a name without a value is simply absent
  // from the child.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (changes.count(text.substr(0, text.find('='))) == 0) variables.push_back(text);
  }
  for (const auto& [name, value] : changes)
    if (value) variables.push_back(name + "=" + *value);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The pointers are taken only once both vectors of strings are complete: growing a vector moves
  // its strings, and pointers taken earlier could dangle. Building the arrays before the fork also
  // leaves the child nothing to allocate, which matters if another thread held the allocator's
  // lock at that moment.
  std::vector<char*> argv, envp;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  TempDirectory directory;
  const std::string outPath = directory.path("out"), errPath = directory.path("err");
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and the stdio buffers copied
    // from the test process, and no case expects 127, so a program that cannot be started fails
    // its comparison.
    _exit(127);
  }
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
  int status = 0;
  // With WNOHANG a result of 0 means the child is still running, so the loop polls about every 2
  // ms until it ends or the deadline passes.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait is short. It reaps the child, and the -1
      // set next keeps the status from being read as an exit code.
      waitpid(child, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (status != -1 && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  // Read after the child has been reaped, when it can write no more; a run stopped at the deadline
  // still yields what it had written.
  outcome.out = readFile(outPath);
  outcome.err = readFile(errPath);
  return outcome;
}

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string opened(const std::string& directory, const char* file) {
  return "Opened library " + directory + "/" + file + "\n";
}
std::string failedLoading(const std::string& directory, const char* file) {
  return std::string("Failed loading library ") + file + "\nTried paths: " + directory + "\n";
}
std::string failedBinding(const char* file) {
  return std::string("Failed binding entry points in library ") + file + "\n";
}
std::string failedToBind(const char* name) { return std::string("failed to bind ") + name + "\n"; }

// The libraries of a stand-in case, taken from QV_BIN as VEXA_REXEC lets it.
Environment fromStubs(const std::string& name) {
  // QV_LIB is removed so that a value inherited from the test's own environment cannot reach the
  // program.
  return {{"VEXA_REXEC", "1"}, {"QV_BIN", kStubs + name}, {"QV_LIB", std::nullopt}};
}

// One run and what it must give. err and out are the complete expected texts, so an extra line
// fails the case as much as a missing one; in the initialisers err comes before out.
struct LoaderCase {
  const char* label;
  std::string program;
  std::vector<std::string> arguments;
  Environment environment;
  int exitCode;
  std::string err;
  std::string out;
};

std::vector<LoaderCase> loaderCases() {
  const char* crypto = kSslCryptoLibrary;
  const char* protocol = kSslProtocolLibrary;
  auto bothOpened = [&](const std::string& d) { return opened(d, crypto) + opened(d, protocol); };
  std::vector<LoaderCase> cases;
  // Accepted versions: the standard error must stay empty, so the lines about opened libraries
  // belong to the reports of failed loads only.
  for (const char* version : {"3.0.19", "3.0.0", "3.1.1"}) {
    cases.push_back({version,
                     kProbe,
                     {"version"},
                     fromStubs(std::string("version-") + version),
                     0,
                     "",
                     std::string("stand-in library ") + version + "\n"});
  }
  // Rejected versions below and above the accepted ones. The report shows both libraries opened
  // before the verdict on the version.
  for (const char* version : {"1.1.0", "1.1.1", "4.0.0"}) {
    const std::string d = kStubs + "version-" + version;
    cases.push_back({version,
                     kProbe,
                     {"version"},
                     fromStubs(std::string("version-") + version),
                     1,
                     bothOpened(d) + "Wrong SSL version\n" + kFinal,
                     ""});
  }
  std::string d = kStubs + "missing-early";
  // A name missing from the early table counts as a failure to load the crypto library itself,
  // although the file was opened, and no line about the protocol library follows.
  cases.push_back(
      {"a missing early name",
       kProbe,
       {},
       fromStubs("missing-early"),
       1,
       failedToBind(VEXA_SSL_MISSING_EARLY) + opened(d, crypto) + failedLoading(d, crypto) + kFinal,
       ""});
  d = kStubs + "missing-crypto";
  // Here both libraries are open before the crypto table fails, so the report says that binding
  // failed, not loading.
  cases.push_back(
      {"a missing crypto-table name",
       kProbe,
       {},
       fromStubs("missing-crypto"),
       1,
       failedToBind(VEXA_SSL_MISSING_CRYPTO) + bothOpened(d) + failedBinding(crypto) + kFinal,
       ""});
  d = kStubs + "missing-raise";
  cases.push_back(
      {"a missing name of the error raise",
       kProbe,
       {},
       fromStubs("missing-raise"),
       1,
       failedToBind(VEXA_SSL_MISSING_RAISE) + bothOpened(d) + failedBinding(crypto) + kFinal,
       ""});
  d = kStubs + "missing-protocol";
  cases.push_back(
      {"a missing protocol-table name",
       kProbe,
       {},
       fromStubs("missing-protocol"),
       1,
       failedToBind(VEXA_SSL_MISSING_PROTOCOL) + bothOpened(d) + failedBinding(protocol) + kFinal,
       ""});
  d = kStubs + "no-protocol";
  cases.push_back({"no protocol library",
                   kProbe,
                   {},
                   fromStubs("no-protocol"),
                   1,
                   opened(d, crypto) + failedLoading(d, protocol) + kFinal,
                   ""});
  d = kStubs + "no-crypto";
  // The first failure ends the report: nothing is said about the protocol library.
  cases.push_back({"no crypto library",
                   kProbe,
                   {},
                   fromStubs("no-crypto"),
                   1,
                   failedLoading(d, crypto) + kFinal,
                   ""});
  d = kStubs + "not-loadable";
  // A file that exists but cannot be loaded gives the same report as a missing one.
  cases.push_back({"a crypto library that is no shared object",
                   kProbe,
                   {},
                   fromStubs("not-loadable"),
                   1,
                   failedLoading(d, crypto) + kFinal,
                   ""});
  cases.push_back({"VEXA_REXEC without QV_BIN",
                   kProbe,
                   {},
                   {{"VEXA_REXEC", "1"}, {"QV_BIN", std::nullopt}},
                   1,
                   "Failed to set module path\n" + kFinal,
                   ""});
  // VEXA_REXEC is set but empty, so its presence counts and not its value. The ".." in QV_LIB must
  // come out unchanged, which shows that an inherited path is not normalised.
  cases.push_back(
      {"VEXA_REXEC keeps QV_BIN and QV_LIB",
       kProbe,
       {"environment"},
       {{"VEXA_REXEC", ""}, {"QV_BIN", kStubs + "version-3.0.0"}, {"QV_LIB", "/inherited/../lib"}},
       0,
       "",
       "QV_BIN=" + kStubs + "version-3.0.0\nQV_LIB=/inherited/../lib\n"});
  cases.push_back({"VEXA_REXEC leaves QV_LIB unset",
                   kProbe,
                   {"environment"},
                   fromStubs("version-3.0.0"),
                   0,
                   "",
                   "QV_BIN=" + kStubs + "version-3.0.0\nQV_LIB=(unset)\n"});
  // Without VEXA_REXEC the program's own directory is QV_BIN, whatever
  // the environment held, and the links there lead to the system's
  // libraries.
  const std::string bin = directoryOf(kProbe);
  // With the probe in /a/bin, QV_LIB must be /a/lib: the sibling directory in normal form, without
  // "..". Neither inherited value may survive.
  cases.push_back({"the program's directories",
                   kProbe,
                   {"environment"},
                   {{"VEXA_REXEC", std::nullopt}, {"QV_BIN", "/elsewhere"}, {"QV_LIB", "/x"}},
                   0,
                   "",
                   "QV_BIN=" + bin + "\nQV_LIB=" + directoryOf(bin) + "/lib\n"});
  cases.push_back({"the system's libraries",
                   kProbe,
                   {"status"},
                   {{"VEXA_REXEC", std::nullopt}, {"QV_BIN", std::nullopt}},
                   0,
                   "",
                   "1\n"});
  cases.push_back({"ERR_put_error of ours",
                   kProbe,
                   {"raise"},
                   {{"VEXA_REXEC", std::nullopt}},
                   0,
                   "",
                   "0A000086\n"});
  // The report has no newline at its end and lacks the loader's closing line, and exit code 2
  // tells it from a failed load.
  cases.push_back({"an unbound slot",
                   kProbe,
                   {"unbound"},
                   {},
                   2,
                   "Unrecoverable error: an unbound module entry point was invoked.",
                   ""});
  // qvsd binds before its banner and its options.
  d = kStubs + "version-1.1.0";
  // The banner goes to standard output, so the empty text expected there shows that the program
  // ended before printing it.
  cases.push_back({"qvsd with a library of another version",
                   kQvsd,
                   {"-no-such-option"},
                   fromStubs("version-1.1.0"),
                   1,
                   bothOpened(d) + "Wrong SSL version\n" + kFinal,
                   ""});
  return cases;
}

TEST(SslLoader, EachCaseGivesItsReportAndExitCode) {
  for (const LoaderCase& c : loaderCases()) {
    const Outcome outcome = run(c.program, c.arguments, c.environment);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << c.label;
    EXPECT_EQ(outcome.err, c.err) << c.label;
    EXPECT_EQ(outcome.out, c.out) << c.label;
  }
}

TEST(SslLoader, TheTablesHoldEveryRowAndTheSlotsStartUnbound) {
  struct Table {
    sslEntryPointTable rows;
    int count;
  };
  const Table tables[] = {{sslEarlyTable, kSslEarlyRows},
                          {sslCryptoTable, kSslCryptoRows},
                          {sslRaiseTable, kSslRaiseRows},
                          {sslProtocolTable, kSslProtocolRows}};
  int total = 0;
  for (const Table& table : tables) {
    // A row with a null bind ends each table; it is not counted, so the constants must leave it
    // out too.
    int rows = 0;
    while (table.rows[rows].bind != nullptr) ++rows;
    EXPECT_EQ(rows, table.count);
    total += rows;
  }
  EXPECT_EQ(total, 259)
      << "255 entry points, the three that raise an error and the connection's own chain";
  EXPECT_EQ(sslCryptoTable[0].name, std::string("OPENSSL_init_crypto"));
  EXPECT_EQ(sslProtocolTable[kSslProtocolRows - 1].name, std::string("SSL_CTX_set_options"));
  // This holds because the other test loads libraries in child processes only; binding in this
  // process would fill the slots and break these checks.
  EXPECT_FALSE(sslIsBound<&SslSlots::RAND_status>());
  EXPECT_FALSE(sslIsBound<&SslSlots::ERR_put_error>());
  EXPECT_EQ(std::string(getSslVersionText()), "Unknown") << "nothing bound in this process";
  EXPECT_EQ(sslBindEntryPoints(nullptr, sslEarlyTable), VEXA_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace vexa::ssl
