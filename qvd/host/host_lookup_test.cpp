// The host-lookup listener of a daemon running in the test process:
// "QVD.HOST.LOOKUP" with "host" on the intra-process transport is answered
// on "QVD.HOST.RESPONSE" with the request's fields and "ipaddr"; a name
// that does not resolve is not answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon.h"
#include "daemon_start.h"
#include "host_status.h"
#include "options.h"
#include "stop_signal.h"
#include "support/daemon_process.h"

namespace vexa::qvd {
namespace {

struct Responses {
  std::vector<std::string> hosts;
  std::vector<uint32_t> addresses;
};

void onResponse(vexaEvent, vexaMsg message, void* closure) {
  auto* responses = static_cast<Responses*>(closure);
  const char* host = nullptr;
  uint32_t address = 0;
  vexaMsg_GetStringEx(message, "host", &host, 0);
  vexaMsg_GetIPAddr32Ex(message, "ipaddr", &address, 0);
  responses->hosts.push_back(host != nullptr ? host : "");
  responses->addresses.push_back(address);
}

TEST(HostLookup, ANameThatResolvesIsAnsweredWithItsAddress) {
  sigtermResetForTest();
  installDaemonEngine();
  resetOptions();
  test::TempDirectory directory;
  const std::string port = std::to_string(test::freePort());
  const std::string log = directory.path("qvd.log");
  std::vector<const char*> argv = {"-listen",  port.c_str(), "-no-multicast",
                                   "-logfile", log.c_str(),  "-foreground"};
  prescanNoMulticast(static_cast<int>(argv.size()), argv.data());
  ASSERT_EQ(parseDaemonOptions(static_cast<int>(argv.size()), argv.data(), false), VEXA_SUCCESS);
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  Responses responses;
  vexaEvent listener = 0;
  ASSERT_EQ(vexaEvent_CreateListener(&listener, queue, onResponse, VEXA_PROCESS_TRANSPORT,
                                     kHostResponseSubject, &responses),
            VEXA_SUCCESS);
  for (const char* host : {"", "localhost"}) {
    vexaMsg request = nullptr;
    ASSERT_EQ(vexaMsg_Create(&request), VEXA_SUCCESS);
    vexaMsg_SetSendSubject(request, kHostLookupSubject);
    vexaMsg_AddStringEx(request, "host", host, 0);
    EXPECT_EQ(vexaTransport_Send(VEXA_PROCESS_TRANSPORT, request), VEXA_SUCCESS);
    vexaMsg_Destroy(request);
  }
  // The daemon queue answers in order: the one response is the second's.
  for (int i = 0; i < 600 && responses.hosts.empty(); ++i) vexaQueue_TimedDispatch(queue, 0.1);
  ASSERT_EQ(responses.hosts, std::vector<std::string>{"localhost"});
  EXPECT_EQ(responses.addresses.front(), htonl(INADDR_LOOPBACK));
  vexaEvent_DestroyEx(listener, nullptr);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
  vexa_Close();
  sigtermResetForTest();
}

}  // namespace
}  // namespace vexa::qvd
