// Address and port texts, socket helpers and socket error texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <vector>
#include <string>

#include "vexa_internal.h"

namespace {

// Tables of texts go through the address and port parsers, and results are turned back to host
// order before they are compared, because the functions work in network order. The socket tests
// use real descriptors on the loopback interface, and a fixture collects these and closes them
// after each test. Ports returned by the bind helper are passed on to connect, bind or sendto
// unchanged, as they are already in network order. Error codes are checked against Winsock
// numbers, into which the errno values are translated.
TEST(Address, DottedQuads) {
  const struct {
    const char* text;
    int ok;
    uint32_t host;
  } cases[] = {
      {"1.2.3.4", 1, 0x01020304},
      {"255.255.255.255", 1, 0xFFFFFFFF},
      {"1..2.3", 1, 0x01000203},  // an empty part reads as 0
      {" 1.+2.3.4", 1, 0x01020304},
      {"1.2.3.256", 0, 0},
      {"1.2.3", 0, 0},
      {"1.2.3.4x", 0, 0},
      {"1.2.3.4.5", 0, 0},
      {"4294967297.1.1.1", 0, 0},  // would wrap to 1 in 32 bits
      {"-1.2.3.4", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(_vexa_DottedStringToIPAddr(c.text, &address), c.ok);
    if (c.ok) {
      EXPECT_EQ(ntohl(address), c.host);
    }
  }
  EXPECT_EQ(_vexa_DottedStringToIPAddr(nullptr, nullptr), 0);
}

TEST(Address, DecimalPorts) {
  const struct {
    // Parsing must use up the whole text: "12a" stops at the letter and fails, while an empty text
    // has no digits and reads as port 0.
    const char* text;
    int ok;
    uint16_t port;
  } cases[] = {
      {"7500", 1, 7500}, {"0", 1, 0},     {"", 1, 0},       {"65535", 1, 65535},
      {"65536", 0, 0},   {"70000", 0, 0}, {"12a", 0, 0},    {"99999999999", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a nonzero value so that the cases expecting port 0 show that it was really stored.
    uint16_t port = 1;
    EXPECT_EQ(_vexa_DecimalStringToPort(c.text, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(ntohs(port), c.port);
    }
  }
}

TEST(Address, HostAndPort) {
  // One character more than the 127 the parser accepts for a host, so it is refused before any
  // copy or lookup.
  const std::string longHost(128, 'h');
  const struct {
    std::string text;
    int ok;
    uint32_t host;
    uint16_t port;
  } cases[] = {
      {":7500", 1, 0, 7500},
      {"7500", 1, 0, 7500},
      {"127.0.0.1:7501", 1, 0x7F000001, 7501},
      {"localhost:7502", 1, 0x7F000001, 7502},
      {"10.1.2.3:http", 1, 0x0A010203, 80},
      {longHost + ":7500", 0, 0, 0},
      {":70000", 0, 0, 0},
      {":no-such-service-name", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A filler value, so that ":7500" and "7500" prove that a missing host writes address 0.
    uint32_t address = 0xDEADBEEF;
    uint16_t port = 0;
    // A port that isn't decimal is tried as a service name: "http" gives 80 for tcp, while "70000"
    // is out of range as a number and then unknown as a service.
    EXPECT_EQ(_vexa_ParseHostPort(c.text.c_str(), &address, &port, "tcp"), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(ntohl(address), c.host);
    EXPECT_EQ(ntohs(port), c.port);
  }
}

TEST(Address, HexadecimalForms) {
  EXPECT_EQ(ntohl(_vexa_HexStringToIPAddr("0A000001")), 0x0A000001u);
  // Reading stops after eight digits, so the text behind them is ignored, and lower case is
  // accepted.
  EXPECT_EQ(ntohl(_vexa_HexStringToIPAddr("c0a80101trailing")), 0xC0A80101u);
  EXPECT_EQ(_vexa_HexStringToIPAddr("zz"), 0xFFFFFFFFu);
  EXPECT_EQ(_vexa_HexStringToIPAddr(nullptr), 0xFFFFFFFFu);

  uint16_t port = 0;
  // Port 0 is refused in hexadecimal, unlike in the decimal form.
  EXPECT_EQ(_vexa_HexStringToIPPort("0000", &port), 0);
  EXPECT_EQ(_vexa_HexStringToIPPort("FFFF", &port), 1);
  EXPECT_EQ(ntohs(port), 65535);
  // 0x1D4C is 29 * 256 + 76, which is 7500.
  EXPECT_EQ(_vexa_HexStringToIPPort("1D4C", &port), 1);
  EXPECT_EQ(ntohs(port), 7500);
  EXPECT_EQ(_vexa_HexStringToIPPort("", &port), 0);

  char text[16];
  // The leading zero has to be kept, since the form is always eight digits wide.
  EXPECT_STREQ(_vexa_IPAddrToHexString(htonl(0x0A0000FF), text, sizeof text), "0A0000FF");
  EXPECT_STREQ(_vexa_IPPortToHexString(htons(7500), text, sizeof text), "1D4C");
}

TEST(Address, ServiceNamesAndHostNames) {
  uint16_t port = 0;
  EXPECT_EQ(_vexa_ServiceNameToPort("http", "tcp", &port), 1);
  EXPECT_EQ(ntohs(port), 80);
  // One character over the limit of 512, refused before the service lookup.
  EXPECT_EQ(_vexa_ServiceNameToPort(std::string(513, 'x').c_str(), "tcp", &port), 0);
  uint32_t address = 0;
  EXPECT_EQ(_vexa_HostNameToIPAddr("localhost", &address), 1);
  EXPECT_EQ(ntohl(address), 0x7F000001u);
  EXPECT_EQ(_vexa_HostNameToIPAddr("", &address), 0);
}

TEST(SocketErrors, TextsAndErrnoTranslation) {
  // Texts are looked up by Winsock number, not by errno; a number without a text gives a fixed
  // placeholder.
  EXPECT_STREQ(_vexa_SocketErrorText(10035),
               "The socket is marked as non-blocking and the connection can not be completed "
               "now.");
  EXPECT_STREQ(_vexa_SocketErrorText(10061), "The attempt to connect was forcefully rejected");
  EXPECT_STREQ(_vexa_SocketErrorText(10093), "WINSOCK has not been initialized");
  EXPECT_STREQ(_vexa_SocketErrorText(12345), "***Unknown***");
  // Several errno values may share one code: EAGAIN and EINPROGRESS both become 10035. Zero stays
  // zero.
  const struct {
    int error;
    int code;
  } cases[] = {{EAGAIN, 10035},       {EINPROGRESS, 10035},  {ECONNREFUSED, 10061},
               {EADDRINUSE, 10048},   {ENETUNREACH, 10051},  {EINTR, 10004},
               {ENOTSOCK, 10038},     {EPIPE, 10054},        {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(_vexa_SocketErrorFromErrno(c.error), c.code) << c.error;
}

// Owns the descriptors of a test. One obtained elsewhere, such as from accept, must be added to
// open_ to be closed too, and a test must not close a listed one itself.
class SocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : open_) close(fd);
  }
  int socketOf(int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    open_.push_back(fd);
    return fd;
  }
  std::vector<int> open_;
};

TEST_F(SocketTest, BindAcceptAndConnectOnLoopback) {
  int listener = socketOf(SOCK_STREAM);
  uint16_t port = 0;
  // Refused because the caller would have no way to learn which port was chosen. The socket stays
  // unbound, which is why the next bind on it can succeed.
  EXPECT_EQ(_vexaSocket_Bind(listener, htonl(INADDR_LOOPBACK), 0, nullptr), 0)
      << "port 0 without asking for the bound port";
  ASSERT_EQ(_vexaSocket_Bind(listener, htonl(INADDR_LOOPBACK), 0, &port), 1);
  EXPECT_NE(port, 0);
  ASSERT_EQ(listen(listener, 4), 0);

  int client = socketOf(SOCK_STREAM);
  // One thread is enough: the kernel completes the connection into the listen queue before accept
  // is called.
  EXPECT_EQ(_vexa_Connect(client, htonl(INADDR_LOOPBACK), port), 1);
  int accepted = -1;
  uint32_t peer = 0;
  ASSERT_EQ(_vexa_AcceptConnection(listener, &accepted, &peer), 1);
  open_.push_back(accepted);
  EXPECT_EQ(ntohl(peer), 0x7F000001u);
  EXPECT_TRUE(fcntl(accepted, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(_vexa_IsSocket(accepted), 1);
  // A pipe end is a valid descriptor but not a socket, so the check has to look at its kind.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  EXPECT_EQ(_vexa_IsSocket(pipeEnds[0]), 0);
  close(pipeEnds[0]);
  close(pipeEnds[1]);

  // This helper returns 0 on success, whereas bind, connect and accept return 1.
  EXPECT_EQ(_vexaSocket_SetBlockingMode(client, 0), 0);
  EXPECT_TRUE(fcntl(client, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(_vexaSocket_SetBlockingMode(client, 1), 0);
  EXPECT_FALSE(fcntl(client, F_GETFL) & O_NONBLOCK);

  // A second bind of a taken port falls back to any port only when asked.
  int other = socketOf(SOCK_STREAM);
  // The listener still holds this port. Without a place to report another one, the bind fails;
  // with one, it picks a free port.
  EXPECT_EQ(_vexaSocket_Bind(other, htonl(INADDR_LOOPBACK), port, nullptr), 0);
  uint16_t fallback = 0;
  EXPECT_EQ(_vexaSocket_Bind(other, htonl(INADDR_LOOPBACK), port, &fallback), 1);
  EXPECT_NE(fallback, port);
}

TEST_F(SocketTest, KeepAliveHonoursTheDisableVariable) {
  int fd = socketOf(SOCK_STREAM);
  auto keepAlive = [&] {
    // Starts at -1 so that a failed getsockopt can't pass for a disabled option.
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length);
    return value;
  };
  setenv("VEXA_DISABLE_SO_KEEPALIVE", "", 1);
  // The call returns 0 whether or not the variable is set, so only the option read back tells the
  // two apart.
  EXPECT_EQ(_vexaSocket_SetKeepAlive(fd, 1), 0);
  EXPECT_EQ(keepAlive(), 0) << "an empty value still disables";
  unsetenv("VEXA_DISABLE_SO_KEEPALIVE");
  EXPECT_EQ(_vexaSocket_SetKeepAlive(fd, 1), 0);
  EXPECT_EQ(keepAlive(), 1);
}

TEST_F(SocketTest, DatagramReportsItsDestinationAddress) {
  int receiver = socketOf(SOCK_DGRAM);
  int on = 1;
  // Makes the kernel attach the destination address to each datagram; the sender's address alone
  // doesn't reveal it.
  ASSERT_EQ(setsockopt(receiver, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
  uint16_t port = 0;
  ASSERT_EQ(_vexaSocket_Bind(receiver, 0, 0, &port), 1);
  int sender = socketOf(SOCK_DGRAM);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = port;
  to.sin_addr.s_addr = htonl(0x7F000002);  // any loopback address reaches us
  ASSERT_EQ(sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);

  char buffer[16];
  sockaddr_in from{};
  uint32_t destination = 0;
  ASSERT_EQ(_vexaSocket_RecvWithDestAddr(receiver, buffer, sizeof buffer, &from, &destination),
            4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(ntohl(destination), 0x7F000002u);
  EXPECT_EQ(from.sin_family, AF_INET);
  EXPECT_LT(_vexaSocket_RecvWithDestAddr(-1, buffer, sizeof buffer, &from, &destination), 0);
}

TEST_F(SocketTest, BufferSearchIsRememberedForLaterSockets) {
  EXPECT_EQ(_vexaSocket_SetMaxBufferSize(-1), VEXA_INVALID_ARGUMENT);
  ASSERT_EQ(_vexaSocket_SetMaxBufferSize(0), VEXA_SUCCESS);
  int first = socketOf(SOCK_DGRAM);
  ASSERT_EQ(_vexaSocket_MaximizeBuffer(first, 1), 1);
  int found = _vexaSocket_GetMaxBufferSize(first, 1);
  int byDefault = _vexaSocket_GetDefaultBufferSize(first, 1);
  EXPECT_GT(byDefault, 0);
  EXPECT_GE(found, byDefault);

  // A second socket gets the remembered size set directly.
  int second = socketOf(SOCK_DGRAM);
  ASSERT_EQ(_vexaSocket_MaximizeBuffer(second, 1), 1);
  int granted = 0;
  socklen_t length = sizeof granted;
  getsockopt(second, SOL_SOCKET, SO_RCVBUF, &granted, &length);
  // Linux doubles the requested buffer size and reports the doubled value, so half of it is
  // compared: a request of 100000 would read back as 200000.
  EXPECT_EQ(granted / 2, found);
  // Direction 1 is the receive buffer, as the SO_RCVBUF check above shows; 2 is no valid
  // direction, and the last call fails on its descriptor.
  EXPECT_EQ(_vexaSocket_MaximizeBuffer(second, 2), 0);
  EXPECT_EQ(_vexaSocket_MaximizeBuffer(-1, 0), 0);
}

}  // namespace
