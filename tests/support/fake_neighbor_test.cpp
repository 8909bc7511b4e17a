// The fake neighbour against itself: one process listens, the other
// connects to the port it printed, and what the connecting one sends is
// printed by the listening one, for each link kind.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_program.h"
#include "support/test_certificates.h"

namespace vexa::test {
namespace {

using Arguments = std::vector<std::string>;

// The first whole line of the output that begins with the prefix; "" when
// none came.
std::string lineStarting(ChildProgram& program, const std::string& prefix) {
  if (!program.waitForOutput(prefix)) return "";
  std::string found;
  eventually([&] {
    std::istringstream lines(program.standardOutput());
    for (std::string line; std::getline(lines, line) && !lines.eof();)
      if (line.rfind(prefix, 0) == 0) return !(found = line).empty();
    return false;
  });
  return found;
}

// The output lines that begin with the prefix, in order.
std::vector<std::string> linesStarting(ChildProgram& program, const std::string& prefix) {
  std::istringstream lines(program.standardOutput());
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

struct Stats {
  uint64_t in = 0, bytesIn = 0, compressedIn = 0, compressedOut = 0;
};

// Asks for the stats and reads their line; false when none came.
bool readStats(ChildProgram& program, Stats& stats) {
  if (!program.writeInput("stats\n") || !program.waitForOutput("done stats")) return false;
  const std::string line = lineStarting(program, "stats ");
  return std::sscanf(line.c_str(),
                     "stats in=%" SCNu64 " bytesIn=%" SCNu64 " compressedIn=%" SCNu64
                     " compressedOut=%" SCNu64,
                     &stats.in, &stats.bytesIn, &stats.compressedIn, &stats.compressedOut) == 4;
}

// The parameter is the link kind of both ends.
class FakeNeighbor : public ::testing::TestWithParam<std::string> {
 protected:
  bool compressed() const { return GetParam() == "compressed"; }
  Arguments kindArguments() {
    const std::string& kind = GetParam();
    Arguments arguments{"--kind", kind};
    if (kind == "tls") {
      const TestCertificates& made = testCertificates();
      EXPECT_TRUE(made.ok) << made.error;
      arguments.insert(arguments.end(), {"--certificate", made.serverPem.path});
    }
    return arguments;
  }
  // Starts the listening one, then the connecting one against its port;
  // true once both ends hold the link.
  bool link() {
    Arguments listening{"--listen", "127.0.0.1:0"}, settings = kindArguments();
    listening.insert(listening.end(), settings.begin(), settings.end());
    listener_.start(VEXA_FAKE_NEIGHBOR_PATH, listening);
    const std::string port = lineStarting(listener_, "listening ").substr(10);
    if (port.empty()) return false;
    Arguments connecting{"--connect", "127.0.0.1:" + port};
    connecting.insert(connecting.end(), settings.begin(), settings.end());
    connector_.start(VEXA_FAKE_NEIGHBOR_PATH, connecting);
    return connector_.waitForOutput("connected\n") &&
           listener_.waitForOutput("accepted 127.0.0.1:");
  }
  void quitBoth() {
    connector_.writeInput("quit\n");
    listener_.writeInput("quit\n");
    EXPECT_EQ(connector_.waitExit(), 0) << connector_.outputs();
    EXPECT_EQ(listener_.waitExit(), 0) << listener_.outputs();
  }

  ChildProgram listener_, connector_;
};

TEST_P(FakeNeighbor, WhatOneSendsTheOtherPrintsInOrder) {
  ASSERT_TRUE(link()) << listener_.outputs() << connector_.outputs();
  ASSERT_TRUE(connector_.writeInput("hello x\nsend A.B k=v\n"));
  ASSERT_TRUE(connector_.waitForOutput("done send")) << connector_.outputs();
  ASSERT_TRUE(listener_.waitForOutput(" A.B ")) << listener_.outputs();
  const std::vector<std::string> received = linesStarting(listener_, "received ");
  ASSERT_EQ(received.size(), 2u) << listener_.outputs();
  EXPECT_NE(received[0].find(" _QV.QVRD.P "), std::string::npos) << received[0];
  EXPECT_NE(received[0].find("rtype=\"hello\""), std::string::npos) << received[0];
  EXPECT_NE(received[0].find("name=\"x\""), std::string::npos) << received[0];
  EXPECT_NE(received[1].find(" A.B "), std::string::npos) << received[1];
  EXPECT_NE(received[1].find("k=\"v\""), std::string::npos) << received[1];
  EXPECT_EQ(connector_.standardOutput().find("failed"), std::string::npos) << connector_.outputs();
  quitBoth();
}

TEST_P(FakeNeighbor, AFloodArrivesWholeAndIsCountedOnTheWire) {
  ASSERT_TRUE(link()) << listener_.outputs() << connector_.outputs();
  // Compressed links start plain, as between routers, until told.
  if (compressed()) {
    ASSERT_TRUE(connector_.writeInput("compress on\n"));
  }
  ASSERT_TRUE(connector_.writeInput("flood 50 2000\nsend END.MARK\n"));
  ASSERT_TRUE(listener_.waitForOutput(" END.MARK ")) << listener_.outputs();
  Stats in, out;
  ASSERT_TRUE(readStats(listener_, in)) << listener_.outputs();
  ASSERT_TRUE(readStats(connector_, out)) << connector_.outputs();
  EXPECT_EQ(in.in, 51u);
  EXPECT_GT(in.bytesIn, 50u * 2000u);
  if (compressed()) {
    EXPECT_GT(in.compressedIn, 0u);
    EXPECT_GT(out.compressedOut, 0u);
    EXPECT_LT(in.compressedIn, in.bytesIn);
  } else {
    EXPECT_EQ(in.compressedIn, 0u);
  }
  quitBoth();
}

INSTANTIATE_TEST_SUITE_P(Kinds, FakeNeighbor, ::testing::Values("plain", "compressed", "tls"),
                         [](const auto& info) { return info.param; });

TEST(FakeNeighborCommandLine, ABadArgumentExitsWithTwo) {
  for (const Arguments& arguments :
       {Arguments{"--kind", "bogus", "--listen", "127.0.0.1:0"}, Arguments{"--kind", "plain"},
        Arguments{"--connect", "127.0.0.1:70000"},
        Arguments{"--listen", "127.0.0.1:0", "--bind", "127.0.0.2"}}) {
    ChildProgram program;
    program.start(VEXA_FAKE_NEIGHBOR_PATH, arguments);
    EXPECT_EQ(program.waitExit(), 2) << arguments[1];
  }
}

}  // namespace
}  // namespace vexa::test
