// The fake neighbour (tests/support/fake_neighbor_main.cpp) as a test
// drives it: a neighbour router in a second process that connects or
// listens, runs the commands it is given one by one and prints what
// arrives. The test program defines VEXA_FAKE_NEIGHBOR_PATH.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/child_program.h"
#include "support/daemon_process.h"

namespace vexa::test {

class FakeNeighbor {
 public:
  explicit FakeNeighbor(const std::vector<std::string>& arguments) {
    program_.start(VEXA_FAKE_NEIGHBOR_PATH, arguments);
  }
  // A sanitizer report ends the neighbour (halt_on_error) in the middle of
  // a test, which would otherwise show only as a command that never
  // answered: the report becomes the test's failure.
  ~FakeNeighbor() {
    const std::string errors = program_.standardError();
    if (errors.find("Sanitizer") != std::string::npos ||
        errors.find("runtime error:") != std::string::npos)
      ADD_FAILURE() << "the fake neighbour reported:\n" << errors;
  }
  FakeNeighbor(const FakeNeighbor&) = delete;
  FakeNeighbor& operator=(const FakeNeighbor&) = delete;
  // The port it listens on (host order), 0 when it printed none.
  uint16_t listeningPort() {
    if (!program_.waitForOutput("listening ")) return 0;
    const std::string out = program_.standardOutput();
    return static_cast<uint16_t>(std::stoi(out.substr(out.find("listening ") + 10)));
  }
  // Runs one command: true once it printed that the command is done.
  bool run(const std::string& line) {
    const std::string verb = line.substr(0, line.find(' '));
    const size_t before = occurrences(program_.standardOutput(), "done " + verb + "\n");
    if (!program_.writeInput(line + "\n")) return false;
    return eventually(
        [&] { return occurrences(program_.standardOutput(), "done " + verb + "\n") > before; });
  }
  bool waitFor(const std::string& text) { return program_.waitForOutput(text); }
  std::string output() const { return program_.standardOutput(); }
  std::string outputs() const { return program_.outputs(); }
  size_t count(const std::string& text) const { return occurrences(output(), text); }

 private:
  ChildProgram program_;
};

}  // namespace vexa::test
