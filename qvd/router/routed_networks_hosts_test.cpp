// Messages and replies between two networks through routing daemons on
// test hosts (support/routed_topology.h), two pairs of networks built once
// for the program:
//
//   A ----------- R ----------- B
//   east.lan ---- R1 == L == R2 ---- F (a network of a long name)
//
//   G ----------- RL ---------- H
//
// R joins A and B and runs with "-reuse-port" (its hop token carries the
// port); R1 and R2 are neighbours over the link network L; RL starts only
// in its own case, after an application already listens. Needs root.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/routed_topology.h"
#include "vexa_internal.h"

namespace {

using vexa::test::ChildProgram;
using vexa::test::eventually;
using vexa::test::hexAddress;
using vexa::test::lanSourceName;
using vexa::test::routedEnvelopeOf;
using vexa::test::RoutedTopology;

class RoutedNetworks : public vexa::test::RoutedSuite<RoutedNetworks> {
 protected:
  static vexa::test::Application& application(int index) { return net().application(index); }
  static std::string routerLogs() { return net().logs({r_, r1_, r2_}); }

  static constexpr char kLongName[] = "far.side.network.with.a.rather.long.name.for.the.wrap.limit";
  static inline int a_ = -1, b_ = -1, east_ = -1, f_ = -1;
  static inline int g_ = -1, h_ = -1;
  static inline int r_ = -1, r1_ = -1, r2_ = -1, rl_ = -1;

 private:
  friend RoutedSuite;
  static void build() {
    RoutedTopology& t = net();
    a_ = t.addNetwork("A", "7611");
    b_ = t.addNetwork("B", "7612");
    east_ = t.addNetwork("east.lan", "7613");
    // A home name long enough that routed inboxes made there run out of
    // room sooner.
    f_ = t.addNetwork(kLongName, "7614");
    g_ = t.addNetwork("G", "7615");
    h_ = t.addNetwork("H", "7616");
    const int link = t.addLink();
    r_ = t.addRouterHost({a_, b_});
    r1_ = t.addRouterHost({east_}, {link});
    r2_ = t.addRouterHost({f_}, {link});
    rl_ = t.addRouterHost({g_, h_});
    for (int made : {a_, b_, east_, f_, g_, h_, link, r_, r1_, r2_, rl_}) ASSERT_GE(made, 0);
    t.launchRouter(r_, "R", {t.lanRecord("R", r_, a_), t.lanRecord("R", r_, b_)},
                   {"-reuse-port", "7600"});
    t.launchRouter(r1_, "R1",
                   {t.lanRecord("R1", r1_, east_), t.neighborRecord("R1", r1_, link, "R2", r2_)});
    t.launchRouter(r2_, "R2",
                   {t.lanRecord("R2", r2_, f_), t.neighborRecord("R2", r2_, link, "R1", r1_)});
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(eventually([&] {
      return t.hosts().daemonLog(r1_).find("Connected to R2.") != std::string::npos;
    })) << routerLogs();
    built_ = true;
  }
};

// Published on A, the message reaches B marked with A's source and one
// hop, its reply subject wrapped to lead back through R (whose hop token
// names its port: it shares the port with others); a requester on A gets
// the answers of a replier on B.
TEST_F(RoutedNetworks, OneRouterCarriesMessagesAndRepliesBetweenTwoNetworks) {
  const std::optional<vexa::test::RoutedEnvelope> got =
      net().publishAcross(a_, b_, "T.one", "_INBOX.0A4D0001.original.1", routerLogs());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, lanSourceName(net().routerAddress(r_, a_), "A"));
  EXPECT_EQ(got->hop, 1);
  const std::regex routed("_INBOX\\." + hexAddress(net().routerAddress(r_, b_)) +
                          "\\.U[0-9A-F]{4}\\.ROUTED\\.1\\.A\\._INBOX\\.0A4D0001\\.original\\.1");
  EXPECT_TRUE(std::regex_match(got->reply, routed)) << got->reply;
  net().expectReplies(a_, b_, "T.ask", 20, routerLogs());
}

// Through two routers joined by a neighbour link: two hops, and a home
// name of two elements is counted so in the routed inbox.
TEST_F(RoutedNetworks, TwoNeighborRoutersCarryMessagesAndReplies) {
  net().expectRouted(
      east_, f_, "T.two", lanSourceName(net().routerAddress(r1_, east_), "east.lan"), 2,
      "_INBOX." + hexAddress(net().routerAddress(r2_, f_)) + ".ROUTED.2.east.lan.", routerLogs());
  net().expectReplies(east_, f_, "T.ask2", 20, routerLogs());
}

// A reply subject too long for the routed form (with its long home name)
// passes as it is; a direct one is wrapped into the routed inbox form too.
TEST_F(RoutedNetworks, LongAndDirectReplySubjects) {
  const std::string element(50, 'e');
  const std::string longReply = "_INBOX.0A4D0304." + element + "." + element + "." + element;
  std::optional<vexa::test::RoutedEnvelope> got =
      net().publishAcross(f_, east_, "T.long", longReply, routerLogs());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reply, longReply);
  got = net().publishAcross(east_, f_, "T.direct", "_DIRECT.0A4D0204.1F40.7", routerLogs());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reply, "_INBOX." + hexAddress(net().routerAddress(r2_, f_)) +
                            ".ROUTED.2.east.lan._DIRECT.0A4D0204.1F40.7");
}

// The certified-messaging subject fields: "cmret" and "cmlsub" are
// wrapped on the way out, "cmssub" unwrapped back at home.
TEST_F(RoutedNetworks, CertifiedSubjectFieldsAreWrappedAndUnwrapped) {
  auto withFields = [](const std::string& subject,
                       const std::vector<std::pair<const char*, std::string>>& fields) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_SetSendSubject(message, subject.c_str());
    _vexaMsg_ConvertDataToEnvelope(message);
    for (const auto& [name, text] : fields)
      vexaMsg_AddStringAsSubjectEx(message, name, text.c_str(), 0);
    _vexaMsg_ConvertEnvelopeToData(message);
    _vexaMsg_ConvertDataToEnvelope(message);
    return message;
  };
  auto field = [](vexaMsg received, const char* name) {
    vexaMsg envelope = nullptr;
    vexaMsgField found{};
    char text[VEXA_SUBJECT_BUFFER_SIZE] = "";
    if (vexaMsg_GetEnvelope(received, &envelope) == VEXA_SUCCESS &&
        vexaMsg_GetFieldEx(envelope, name, &found, 0) == VEXA_SUCCESS &&
        found.type == VEXAMSG_SUBJECT)
      _vexaSubject_ToString(text, sizeof text, found.data.buf);
    if (envelope != nullptr) vexaMsg_Destroy(envelope);
    return std::string(text);
  };
  ASSERT_TRUE(net().listenAcross(f_, east_, "T.cm")) << routerLogs();
  net().application(east_).sendWithEnvelope(
      withFields("T.cm", {{"cmret", "_INBOX.0A4D0204.cm.1"}, {"cmlsub", "_INBOX.0A4D0204.cm.2"}}));
  ASSERT_TRUE(eventually([] { return net().arrivalCount(f_, "T.cm") == 1; })) << routerLogs();
  const vexaMsg out = net().arrivals(f_, "T.cm").front();
  const std::string token =
      "_INBOX." + hexAddress(net().routerAddress(r2_, f_)) + ".ROUTED.2.east.lan.";
  EXPECT_EQ(field(out, "cmret"), token + "_INBOX.0A4D0204.cm.1");
  EXPECT_EQ(field(out, "cmlsub"), token + "_INBOX.0A4D0204.cm.2");

  ASSERT_TRUE(net().listenAcross(east_, f_, "T.cmback")) << routerLogs();
  net().application(f_).sendWithEnvelope(
      withFields("T.cmback", {{"cmssub", token + "_INBOX.0A4D0204.cm.3"}}));
  ASSERT_TRUE(eventually([] { return net().arrivalCount(east_, "T.cmback") == 1; }))
      << routerLogs();
  EXPECT_EQ(field(net().arrivals(east_, "T.cmback").front(), "cmssub"), "_INBOX.0A4D0204.cm.3");
}

// The example programs across the router: vexasend on A, vexalisten on B.
TEST_F(RoutedNetworks, TheExampleProgramsTalkAcrossTheRouter) {
  auto options = [](int index) {
    return std::vector<std::string>{
        "-service", net().network(index).service,
        "-network", net().networkSpec(net().network(index).host, index),
        "-daemon",  "tcp:" + std::to_string(vexa::test::kRoutedListenPort)};
  };
  std::vector<std::string> listen = options(b_), send = options(a_);
  listen.push_back("T.cli");
  send.insert(send.end(), {"T.cli", "across"});
  ChildProgram listener, sender;
  listener.start(vexa::test::TestHosts::ipProgram(), net().onHost(b_, VEXA_LISTEN_PATH, listen));
  ASSERT_TRUE(listener.waitForOutput("Listening to subject T.cli")) << listener.outputs();
  ASSERT_TRUE(net().routerListens(a_, "T.cli")) << routerLogs();
  // Marked messages from the test's application on A until the listener
  // prints one: the way across the router is open.
  auto next = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    if (std::chrono::steady_clock::now() >= next) {
      vexaMsg message = nullptr;
      vexaMsg_Create(&message);
      vexaMsg_AddBoolEx(message, vexa::test::kWarmField, 1, 0);
      application(a_).publish("T.cli", message);
      next += std::chrono::milliseconds(50);
    }
    return listener.standardOutput().find("subject=T.cli") != std::string::npos;
  })) << listener.outputs()
      << routerLogs();
  sender.start(vexa::test::TestHosts::ipProgram(), net().onHost(a_, VEXA_SEND_PATH, send));
  EXPECT_EQ(sender.waitExit(), 0) << sender.outputs();
  EXPECT_TRUE(listener.waitForOutput("subject=T.cli")) << listener.outputs();
  EXPECT_TRUE(listener.waitForOutput("across")) << listener.outputs();
}

// A router started after an application on H listens learns the listen
// by resynchronising with H's daemon (its interest trace shows it) and
// subscribes for it on G, where the data then comes from.
TEST_F(RoutedNetworks, ARouterStartedLateLearnsTheListensByResync) {
  application(h_).listen("T.late");
  ASSERT_TRUE(net().launchRouterLate(
      rl_, "RL", {net().lanRecord("RL", rl_, g_), net().lanRecord("RL", rl_, h_)},
      {"-debug", "2"}));
  EXPECT_TRUE(eventually([] {
    return net().hosts().daemonLog(rl_).find("resync subscription: T.late") != std::string::npos;
  })) << net().logs({rl_});
  ASSERT_TRUE(net().routerListens(g_, "T.late")) << net().logs({rl_});
  ASSERT_TRUE(net().warmUp(g_, h_, "T.late")) << net().logs({rl_});
  application(g_).publish("T.late");
  EXPECT_TRUE(eventually([] { return net().arrivalCount(h_, "T.late") == 1; }))
      << net().logs({rl_});
}

}  // namespace
