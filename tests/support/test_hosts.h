// Test hosts: a few network namespaces that stand for separate machines,
// each joined by a veth pair to one bridge that lives in a namespace of
// its own, so nothing touches the machine's own interfaces. Host i holds
// 10.77.0.(i + 1)/24 on its interface "eth0", with a multicast route on
// it; the bridge has multicast snooping off, so group traffic reaches
// every host. Loss comes from nftables rules inside a host's namespace
// (incoming or outgoing UDP on eth0). A daemon runs in a host through
// "ip netns exec"; client code runs on a thread that has entered the
// host's namespace. Everything is removed when the object goes, also
// after a failed test; the names carry the process id and an instance
// number, so parallel runs do not collide.
//
// More networks can be added, each on a bridge of its own (br<n>, in the
// same bridge namespace) with the subnet 10.77.<n>.0/24: network 0 is the
// one the constructor's hosts join. A host joins a network through one
// more veth pair (its interfaces are eth0, eth1, ... in the order it
// joined) and holds 10.77.<n>.(host + 1) there; loss rules are kept per
// interface. Routers that share a network must live on separate hosts.
//
// Needs root and the ip and nft programs: skipReason() says why the hosts
// could not be made (empty when ready()).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/daemon_process.h"
#include "support/namespace_tools.h"

namespace vexa::test {

class TestHosts {
 public:
  static constexpr const char* kInterface = "eth0";

  explicit TestHosts(int count) {
    static std::atomic<int> instances{0};
    prefix_ = "vxh-" + std::to_string(getpid()) + "-" + std::to_string(instances++);
    bridge_ = prefix_ + "-br";
    if (geteuid() != 0) {
      reason_ = "test hosts need root (network namespaces)";
      return;
    }
    if (!has("ip") || !has("nft")) {
      reason_ = "test hosts need the ip and nft programs";
      return;
    }
    removeStaleHosts();
    madeBridge_ = run("ip netns add " + bridge_);
    bool ok = madeBridge_ && run("ip -n " + bridge_ + " link set lo up") && addNetwork() == 0;
    for (int i = 0; ok && i < count; ++i) ok = addHost() == i && join(i, 0);
    if (!ok) reason_ = "could not build the test hosts' namespaces";
  }
  ~TestHosts() {
    daemons_.clear();  // stop the daemons before their namespaces go
    for (const std::string& host : hosts_) run("ip netns del " + host + " 2>/dev/null");
    if (madeBridge_) run("ip netns del " + bridge_ + " 2>/dev/null");
  }
  TestHosts(const TestHosts&) = delete;
  TestHosts& operator=(const TestHosts&) = delete;

  bool ready() const { return reason_.empty(); }
  const std::string& skipReason() const { return reason_; }
  int count() const { return static_cast<int>(hosts_.size()); }
  const std::string& ns(int host) const { return hosts_[host]; }
  static std::string address(int host) { return address(host, 0); }
  static std::string address(int host, int network) {
    return "10.77." + std::to_string(network) + "." + std::to_string(host + 1);
  }

  // A network more: its number, or -1 when its bridge could not be made.
  int addNetwork() {
    const int network = networks_;
    const std::string br = "ip -n " + bridge_ + " ";
    const std::string name = "br" + std::to_string(network);
    if (!run(br + "link add " + name + " type bridge mcast_snooping 0") ||
        !run(br + "link set " + name + " up"))
      return -1;
    ++networks_;
    return network;
  }
  // A host in no network yet: its index, or -1.
  int addHost() {
    const std::string host = prefix_ + "-" + std::to_string(hosts_.size());
    if (!run("ip netns add " + host)) return -1;
    hosts_.push_back(host);
    interfaces_.emplace_back();
    const int index = count() - 1;
    const bool ok =
        run("ip -n " + host + " link set lo up") && nft(index, "add table inet vexaloss") &&
        nft(index, "add chain inet vexaloss output '{ type filter hook output priority 0; }'") &&
        nft(index, "add table netdev vexaegress");
    return ok ? index : -1;
  }
  // Joins the host to the network through its next interface.
  bool join(int host, int network) {
    if (host < 0 || host >= count() || network < 0 || network >= networks_) return false;
    const std::string interface = "eth" + std::to_string(interfaces_[host].size());
    const std::string port = "p" + std::to_string(host) + "n" + std::to_string(network);
    const std::string in = "ip -n " + hosts_[host] + " ";
    const std::string br = "ip -n " + bridge_ + " ";
    const std::string bridge = "br" + std::to_string(network);
    const bool first = interfaces_[host].empty();
    bool ok = run(br + "link add " + port + " type veth peer name " + interface + " netns " +
                  hosts_[host]) &&
              run(br + "link set " + port + " master " + bridge) &&
              run(br + "link set " + port + " up") &&
              run(in + "addr add " + address(host, network) + "/24 dev " + interface) &&
              run(in + "link set " + interface + " up") &&
              (!first || run(in + "route add 224.0.0.0/4 dev " + interface)) &&
              nft(host, "add chain inet vexaloss " + inputChain(interface) +
                            " '{ type filter hook input priority 0; }'") &&
              nft(host, "add chain netdev vexaegress " + egressChain(interface) +
                            " '{ type filter hook egress device " + interface + " priority 0; }'");
    if (ok) interfaces_[host].emplace_back(interface, network);
    return ok;
  }
  // The host's interface on the network, "" when it has none there.
  std::string interfaceOn(int host, int network) const {
    for (const auto& [name, on] : interfaces_[host])
      if (on == network) return name;
    return "";
  }

  // Drops this share (0 to 100 percent) of the UDP datagrams that enter
  // (incoming) or leave the host over eth0, replacing its earlier rule in
  // that direction. Outgoing datagrams are dropped on the interface's
  // egress, after the sender's socket took them, so the sender sees no
  // error (a drop in the output hook would fail its sendto instead).
  bool setLoss(int host, int percent, bool incoming = true) {
    return setLoss(host, percent, incoming, 0);
  }
  // The same on the host's interface on that network.
  bool setLoss(int host, int percent, bool incoming, int network) {
    const std::string interface = interfaceOn(host, network);
    if (interface.empty()) return false;
    const std::string chain = incoming ? "inet vexaloss " + inputChain(interface)
                                       : "netdev vexaegress " + egressChain(interface);
    const std::string match =
        incoming ? "iifname " + interface + " meta l4proto udp" : "ip protocol udp";
    const std::string share =
        percent >= 100 ? std::string() : " numgen random mod 100 '<' " + std::to_string(percent);
    return nft(host, "flush chain " + chain) &&
           (percent == 0 || nft(host, "add rule " + chain + " " + match + share + " drop"));
  }
  // Adds an nftables rule (its match and verdict) to the host's chain of
  // incoming datagrams, after those there; setLoss(host, ...) for the
  // incoming direction removes it.
  bool addIncomingRule(int host, const std::string& rule) {
    return nft(host, "add rule inet vexaloss input " + rule);
  }
  // Takes away the rules addIncomingRule added, with the incoming loss
  // rule of the host's first interface (eth0), whatever its network.
  bool clearIncomingRules(int host) { return nft(host, "flush chain inet vexaloss input"); }
  // Drops everything (TCP included) that enters the host on its interface
  // on the network, or stops that; the UDP loss rule of that interface
  // goes with it.
  bool isolate(int host, int network, bool drop) {
    const std::string interface = interfaceOn(host, network);
    if (interface.empty()) return false;
    const std::string chain = "inet vexaloss " + inputChain(interface);
    return nft(host, "flush chain " + chain) &&
           (!drop || nft(host, "add rule " + chain + " iifname " + interface + " drop"));
  }
  // Makes sendto on the host fail (the output hook drops every UDP
  // datagram), or stops that.
  bool refuseSends(int host, bool refuse) {
    return nft(host, "flush chain inet vexaloss output") &&
           (!refuse || nft(host, "add rule inet vexaloss output oifname " +
                                     std::string(kInterface) + " meta l4proto udp drop"));
  }

  // Runs a command inside the host's namespace; true when it exits 0.
  bool exec(int host, const std::string& command) const {
    return run("ip netns exec " + hosts_[host] + " " + command);
  }
  // The command's standard output.
  std::string output(int host, const std::string& command) const {
    std::string text;
    if (FILE* pipe = popen(("ip netns exec " + hosts_[host] + " " + command).c_str(), "r")) {
      char chunk[512];
      size_t got;
      while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, got);
      pclose(pipe);
    }
    return text;
  }

  // Starts the daemon program in the host with "-listen <port>
  // -foreground -logfile <file>" and the given arguments; true once it
  // accepts connections there.
  bool startDaemon(int host, const std::string& program, uint16_t listenPort,
                   const std::vector<std::string>& arguments = {}) {
    launchDaemon(host, program, listenPort, arguments);
    return waitListening(host, listenPort);
  }
  // Whether the host's daemon accepts sessions on the port, within the
  // test patience.
  bool waitListening(int host, uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      bool accepted = false;
      within(host, [&] {
        RawClient probe;
        accepted = probe.connectTo(port);
      });
      if (accepted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Starts the daemon without waiting for it to listen, so that daemons of
  // several hosts can come up together (waitListening for each after).
  void launchDaemon(int host, const std::string& program, uint16_t listenPort,
                    const std::vector<std::string>& arguments = {}) {
    while (static_cast<int>(daemons_.size()) <= host) daemons_.emplace_back();
    auto process = std::make_unique<DaemonProcess>(ipProgram());
    std::vector<std::string> all{"netns",       "exec",     hosts_[host],
                                 program,       "-listen",  std::to_string(listenPort),
                                 "-foreground", "-logfile", process->path("qvd.log")};
    all.insert(all.end(), arguments.begin(), arguments.end());
    process->start(all);
    daemons_[host] = std::move(process);
  }
  DaemonProcess* daemon(int host) {
    return host < static_cast<int>(daemons_.size()) ? daemons_[host].get() : nullptr;
  }
  std::string daemonLog(int host) {
    DaemonProcess* process = daemon(host);
    return process != nullptr ? readFile(process->path("qvd.log")) : std::string();
  }
  // Stops the host's daemon (SIGTERM); its exit code.
  int stopDaemon(int host) {
    DaemonProcess* process = daemon(host);
    int code = process != nullptr ? process->stop() : -1;
    return code;
  }

  // Runs the work on a thread that has entered the host's namespace;
  // sockets made there stay in it wherever they are used later.
  bool within(int host, const std::function<void()>& work) const {
    return enter(hosts_[host], work);
  }
  static bool enter(const std::string& ns, const std::function<void()>& work) {
    return enterNamespace(ns, work);
  }
  // The ip program; "ip netns exec <host> <program> ..." runs a program
  // in a host.
  static std::string ipProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (access(path, X_OK) == 0) return path;
    return "ip";
  }

 private:
  static bool run(const std::string& command) { return runCommand(command); }
  static bool has(const std::string& program) { return hasProgram(program); }
  // Namespaces left by a test process that was killed before it could
  // remove them (their process id no longer runs).
  static void removeStaleHosts() {
    FILE* pipe = popen("ip netns list 2>/dev/null", "r");
    if (pipe == nullptr) return;
    char line[256];
    std::vector<std::string> stale;
    while (fgets(line, sizeof line, pipe) != nullptr) {
      std::string name(line);
      name = name.substr(0, name.find_first_of(" \n"));
      if (name.rfind("vxh-", 0) != 0) continue;
      const long pid = std::strtol(name.c_str() + 4, nullptr, 10);
      if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    pclose(pipe);
    for (const std::string& name : stale) run("ip netns del " + name + " 2>/dev/null");
  }
  bool nft(int host, const std::string& rule) const { return exec(host, "nft " + rule); }

  // The loss chains of an interface (eth0 keeps the names it always had).
  static std::string inputChain(const std::string& interface) {
    return interface == kInterface ? "input" : "input_" + interface;
  }
  static std::string egressChain(const std::string& interface) {
    return interface == kInterface ? "egress" : "egress_" + interface;
  }

  std::string prefix_, bridge_, reason_;
  bool madeBridge_ = false;
  int networks_ = 0;
  std::vector<std::string> hosts_;
  // Per host: its interfaces in the order it joined, with their network.
  std::vector<std::vector<std::pair<std::string, int>>> interfaces_;
  std::vector<std::unique_ptr<DaemonProcess>> daemons_;
};

}  // namespace vexa::test
