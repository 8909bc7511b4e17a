// The information pages' text helpers: the strict argument readers, the
// subs arguments and the link rule for addresses from applications.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "http_page_text.h"

namespace {

using namespace vexa::qvd;

// Exercises the page text helpers through their public functions, partly with tables of cases and
// partly with single expectations. Refused input counts as much as accepted input: values one past
// a limit, missing parts and trailing text. The tests share no state, so their order does not
// matter.
TEST(HttpPageText, SubsArgumentsAreReadWhole) {
  struct Case {
    const char* text;
    int32_t status;
    uint16_t port;
    uint32_t client;
    const char* group;
  } cases[] = {
      {"7500", 0, 7500, kNoClientId, "0.0.0.0"},
      {"7500:12", 0, 7500, 12, "0.0.0.0"},
      {"7500:0:239.1.2.3", 0, 7500, 0, "239.1.2.3"},
      {"65535:4294967294", 0, 65535, 4294967294u, "0.0.0.0"},
      {"07500", 0, 7500, kNoClientId, "0.0.0.0"},
      {"70000", 3, 0, 0, nullptr},
      {"65536", 3, 0, 0, nullptr},
      {"0", 3, 0, 0, nullptr},
      {"7500x", 3, 0, 0, nullptr},
      {"+7500", 3, 0, 0, nullptr},
      {" 7500", 3, 0, 0, nullptr},
      {"", 3, 0, 0, nullptr},
      {"7500:", 3, 0, 0, nullptr},
      {"7500:4294967295", 3, 0, 0, nullptr},
      {"7500:4294967296", 3, 0, 0, nullptr},
      {"7500:12x", 3, 0, 0, nullptr},
      {"7500:1:255.255.255.255", 3, 0, 0, nullptr},
      {"7500:1:300.1.1.1", 3, 0, 0, nullptr},
      {"7500:1:1.2.3", 3, 0, 0, nullptr},
      {"7500:1:1.2.3.4:5", 3, 0, 0, nullptr},
      {"7500:1:", 3, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    // The outputs start at 1, a value no accepted case expects, so a default that is not written
    // shows up: "7500" must turn the client into 4294967295 and the group into 0.
    uint32_t client = 1, group = 1;
    uint16_t port = 1;
    ASSERT_EQ(httpParseSubsArgs(c.text, &client, &port, &group), c.status) << c.text;
    // Outputs of a refused text are not compared, and the skip also keeps the null group of those
    // rows away from inet_pton.
    if (c.status != 0) continue;
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(client, c.client) << c.text;
    in_addr expected{};
    inet_pton(AF_INET, c.group, &expected);
    EXPECT_EQ(group, expected.s_addr) << c.text;
  }
  uint32_t client = 0, group = 0;
  uint16_t port = 0;
  EXPECT_EQ(httpParseSubsArgs(nullptr, &client, &port, &group), 3);
}

TEST(HttpPageText, PortsClientsAndGroupsHaveNothingLeftOver) {
  EXPECT_EQ(httpParsePort("7500"), 7500);
  EXPECT_FALSE(httpParsePort("70000"));
  EXPECT_FALSE(httpParsePort("7500x"));
  // Cut down to 16 bits this number would pass as port 59391, so the reader has to notice the
  // overflow.
  EXPECT_FALSE(httpParsePort("99999999999"));
  EXPECT_FALSE(httpParsePortAndClient("7500:abc"));
  EXPECT_FALSE(httpParsePortAndClient("7500"));
  EXPECT_EQ(httpParsePortAndClient("7500:42")->id, 42u);
  EXPECT_FALSE(httpParsePortAndGroup("7500"));
  EXPECT_FALSE(httpParsePortAndGroup("7500:300.1.1.1"));
  EXPECT_TRUE(httpParsePortAndGroup("7500:239.1.1.1"));
  // Without a group the id is 0, but a colon with nothing after it is still refused.
  EXPECT_EQ(httpParsePortOptionalGroup("7500")->id, 0u);
  EXPECT_FALSE(httpParsePortOptionalGroup("7500:"));
}

TEST(HttpPageText, OnlyPlainWebAddressesBecomeLinks) {
  // The refused rows either lack an http or https beginning or have one and then hold a character
  // that could break the link's markup.
  struct Case {
    const char* address;
    bool linked;
  } cases[] = {
      {"http://host.example/status", true},
      {"HTTPS://host.example:8443/a?b=c", true},
      {"javascript:alert(1)", false},
      {"JavaScript://%0aalert(1)", false},
      {"data:text/html,<script>", false},
      {"http://host/\" onmouseover=\"x", false},
      {"http://host/ x", false},
      {"http://host/'x", false},
      {"http://host/<x>", false},
      {"http://host/\tx", false},
      {"http://host/`x", false},
      {"//host/x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(httpLinkable(c.address), c.linked) << c.address;
}

TEST(HttpPageText, EscapedTextsHideMarkupAndPlaceholders) {
  // With '$' escaped, client text cannot be taken for a placeholder such as $_BODY_$.
  EXPECT_EQ(httpEscaped("a <b> & \"c\" 'd' $_BODY_$"),
            "a&nbsp;&lt;b&gt;&nbsp;&amp;&nbsp;&quot;c&quot;&nbsp;&#39;d&#39;&nbsp;&#36;_BODY_&#36;");
  EXPECT_EQ(httpEscaped("a b", kEscapeBlanksAsEntity), "a&#32;b");
  EXPECT_EQ(httpEscaped("it's", kEscapeBlanksAsNbsp | kEscapeKeepApostrophes), "it's");
  EXPECT_EQ(httpClientText(""), "<i>none</i>");
  EXPECT_EQ(httpFilled("<$_A_$|$_B_$>", {{"$_A_$", "1"}, {"$_B_$", "2"}}), "<1|2>");
}

}  // namespace
