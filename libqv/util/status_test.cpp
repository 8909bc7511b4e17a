// Every status code's text, and the gaps between them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vexa.h"

namespace {

// Both tests read this table: one takes its entries as the expected texts, the other takes its
// keys as the codes to skip when it looks for gaps. A code below 1000 that gains a text in the
// library therefore needs an entry here, or the gap test fails on it.
const std::map<vexaStatus, std::string> kTexts = {
    {0, "Success"},
    {1, "Initialization failed"},
    {2, "Invalid transport"},
    {3, "Invalid argument"},
    {4, "Not Initialized"},
    {5, "Arguments conflict"},
    {16, "Could not resolve service specification"},
    {17, "Could not resolve network specification"},
    {18, "Could not resolve daemon specification"},
    {19, "Memory allocation failed"},
    {20, "Invalid subject"},
    {21, "Not connected to daemon"},
    {22, "Wrong version"},
    {23, "Subject collision detected"},
    {24, "Virtual circuit not connected"},
    {27, "Not permitted"},
    {30, "Invalid name"},
    {31, "Invalid type"},
    {32, "Invalid size"},
    {33, "Invalid field count"},
    {35, "Item not found"},
    {36, "Field id already in use"},
    {37, "Field id conflicts with existing field id"},
    {38, "Conversion failed"},
    {39, "Handlers 0-127 are reserved"},
    {40, "Encoder failed"},
    {41, "Decoder failed"},
    {42, "Invalid message"},
    {43, "Invalid field argument"},
    {44, "Invalid instance argument"},
    {45, "The contents of the message are corrupt"},
    {46, "Message text encodings do not match"},
    {50, "Operation timed out"},
    {51, "Operation interrupted"},
    {52, "Invalid dispatchable or not type queue or queue group"},
    {53, "Invalid dispatcher"},
    {60, "Invalid event"},
    {61, "Invalid callback"},
    {62, "Invalid queue"},
    {63, "Invalid queue group"},
    {64, "Invalid time interval"},
    {65, "Invalid IO source"},
    {66, "Invalid IO condition"},
    {67, "Socket limit reached"},
    {68, "OS error"},
    {70, "Insufficient buffer"},
    {71, "End of file reached"},
    {72, "Invalid file"},
    {73, "File not found"},
    {74, "IO operation failed"},
    {80, "Not file owner"},
    {90, "Too many neighbors"},
    {91, "Already exists"},
    {100, "Requested port already in-use"},
    {101, "Unable to compele data delivery"},
    {102, "Queue size limit reached"},
    {110, "Invalid content desc"},
    {111, "Invalid serialized buffer"},
    {115, "Descriptor not found"},
    {116, "The contents of the serialized buffer are corrupt"},
    {117, "Supported by in-process module library only"},
};

TEST(Status, EveryCodeHasItsFixedText) {
  // The map keeps one entry per key, so a code listed twice would shrink it silently. The fixed
  // count exposes that, as well as an entry added or dropped by accident.
  EXPECT_EQ(kTexts.size(), 61u);
  // The expected side is a std::string, so this compares characters, not pointers.
  for (const auto& [code, text] : kTexts) EXPECT_EQ(vexaStatus_GetText(code), text) << code;
}

TEST(Status, GapsAndLargeValuesAreUnrecognized) {
  // The range takes in the gaps inside the table, such as 6 to 15 or 25 and 26, and the codes from
  // 118 on: 1000 values less 61 known ones leaves 939 to check.
  for (vexaStatus code = 0; code < 1000; ++code) {
    if (kTexts.count(code) != 0) continue;
    EXPECT_STREQ(vexaStatus_GetText(code), "unrecognized status") << code;
  }
  // The largest 32-bit value lies far beyond the loop, where a lookup that used the code as an
  // unchecked index would go wrong.
  EXPECT_STREQ(vexaStatus_GetText(4294967295u), "unrecognized status");
}

}  // namespace
