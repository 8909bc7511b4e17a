// Two network namespaces joined by a veth pair, made by a test for itself
// and removed again: "a" holds 10.231.0.1/24, "b" 10.231.0.2/24, each with
// its loopback up. Loss is added inside a namespace with an nftables rule
// on the datagrams that come in over the veth (the kernel here has no
// netem). Code runs in a namespace on a thread of its own that has entered
// it; sockets made there stay in that namespace wherever they are used.
// Needs root and the ip and nft programs: ready() tells whether it could
// be made.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "support/namespace_tools.h"

namespace vexa::test {

class NetnsPair {
 public:
  static constexpr const char* kAddressA = "10.231.0.1";
  static constexpr const char* kAddressB = "10.231.0.2";

  NetnsPair() {
    const std::string tag = std::to_string(getpid());
    a_ = "vexa-ptp-" + tag + "-a";
    b_ = "vexa-ptp-" + tag + "-b";
    const std::string vethA = "vxa" + tag, vethB = "vxb" + tag;
    if (geteuid() != 0 || !has("ip") || !has("nft")) return;
    ready_ = run("ip netns add " + a_) && run("ip netns add " + b_) &&
             run("ip link add " + vethA + " type veth peer name " + vethB) &&
             run("ip link set " + vethA + " netns " + a_) &&
             run("ip link set " + vethB + " netns " + b_) &&
             run("ip -n " + a_ + " addr add " + kAddressA + "/24 dev " + vethA) &&
             run("ip -n " + b_ + " addr add " + kAddressB + "/24 dev " + vethB) &&
             run("ip -n " + a_ + " link set " + vethA + " up") &&
             run("ip -n " + b_ + " link set " + vethB + " up") &&
             run("ip -n " + a_ + " link set lo up") && run("ip -n " + b_ + " link set lo up") &&
             table(a_, vethA) && table(b_, vethB);
    veth_[0] = vethA;
    veth_[1] = vethB;
  }
  ~NetnsPair() {
    run("ip netns del " + a_ + " 2>/dev/null");
    run("ip netns del " + b_ + " 2>/dev/null");
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ready() const { return ready_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // Drops this share of the UDP datagrams that come into the namespace
  // over its veth (replacing an earlier share).
  bool setLoss(const std::string& ns, int percent) {
    const std::string veth = ns == a_ ? veth_[0] : veth_[1];
    return run("ip netns exec " + ns + " nft flush chain inet vexaloss input") &&
           (percent == 0 ||
            run("ip netns exec " + ns + " nft add rule inet vexaloss input iifname " + veth +
                " meta l4proto udp" +
                (percent >= 100 ? "" : " numgen random mod 100 '<' " + std::to_string(percent)) +
                " drop"));
  }

  // Runs the work on a thread that has entered the namespace.
  static bool within(const std::string& ns, const std::function<void()>& work) {
    return enterNamespace(ns, work);
  }

 private:
  static bool run(const std::string& command) { return runCommand(command); }
  static bool has(const std::string& program) { return hasProgram(program); }
  static bool table(const std::string& ns, const std::string&) {
    return run("ip netns exec " + ns + " nft add table inet vexaloss") &&
           run("ip netns exec " + ns +
               " nft add chain inet vexaloss input '{ type filter hook input priority 0; }'");
  }

  std::string a_, b_;
  std::string veth_[2];
  bool ready_ = false;
};

}  // namespace vexa::test
