// Inbound broadcast sessions driven with datagrams from a hand-made remote
// sender: ordering, gap requests after the random delay, the monitor's
// back-off, give-up, skips, rejects, reassembly, restarts and hostile
// datagrams.
#include "koal_inbound.h"

#include <gtest/gtest.h>

#include "koal_receive.h"
#include "koal_test_support.h"
#include "support/log_capture.h"

namespace vexa::qvd {
namespace {

using test::KoalFixture;
using test::payloadOf;
using test::RemoteSender;
using test::SentDatagram;

class KoalInbound : public KoalFixture {
 protected:
  void data(uint32_t sequence, uint32_t size = 100) {
    receive(sender_.data(sequence, payloadOf(size, static_cast<unsigned char>(sequence))));
  }
  // The first byte of each delivered message tells its number.
  std::vector<uint32_t> deliveredNumbers() {
    std::vector<uint32_t> numbers;
    for (const test::Delivery& d : capture().delivered())
      if (!d.restart) numbers.push_back(d.bytes.empty() ? 0 : d.bytes[0]);
    return numbers;
  }
  std::vector<SentDatagram> requests() {
    return capture().sentOfType(KoalPacketType::kRetransRequest);
  }
  static std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> numbers;
    for (uint32_t s = from; s <= to; ++s) numbers.push_back(s);
    return numbers;
  }
  static unsigned char tag(uint32_t sequence) { return static_cast<unsigned char>(sequence); }

  RemoteSender sender_;
};

TEST_F(KoalInbound, ANewSenderIsDeliveredFromItsCurrentPacketWithoutAskingForOlderOnes) {
  data(5000);
  data(5001);
  EXPECT_EQ(deliveredNumbers(), (std::vector<uint32_t>{tag(5000), tag(5001)}));
  advance(1);
  EXPECT_TRUE(requests().empty());
  std::vector<test::Delivery> delivered = capture().delivered();
  EXPECT_EQ(delivered[0].sender, sender_.address);
  EXPECT_EQ(delivered[0].group, group_);
  EXPECT_EQ(delivered[0].bytes, payloadOf(100, tag(5000)));
}

// A sender whose session began a moment ago and still holds all of it:
// a first packet among its first ones makes the receiver ask for the
// older ones, which are then delivered before it, in order. A first packet
// further in, or from a sender that no longer holds its first packet,
// starts delivery at once, asking for nothing.
TEST_F(KoalInbound, AFirstPacketEarlyInItsSendersSessionAsksForTheOlderOnes) {
  data(1004);
  EXPECT_TRUE(deliveredNumbers().empty());
  EXPECT_EQ(counter(7), 3u);  // RETRANSMISSION.INBOUND.EXPECTED for 1001 .. 1003
  advance(0.0625);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].requested(), range(1001, 1003));
  for (uint32_t s = 1001; s <= 1003; ++s) data(s);
  EXPECT_EQ(deliveredNumbers(),
            (std::vector<uint32_t>{tag(1001), tag(1002), tag(1003), tag(1004)}));
  advance(5, 0.25);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(counter(3), 0u);
}

TEST_F(KoalInbound, AFirstPacketLaterInItsSendersSessionStartsDeliveryAtOnce) {
  struct Case {
    uint32_t oldest, first;
  };
  const Case cases[] = {
      {1001, 1001 + kKoalMaxRequestNumbers + 1},  // past the sender's first packets
      {1002, 1004},                               // the sender no longer holds 1001
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    stop();
    start(60, true);
    sender_.oldest = c.oldest;
    data(c.first);
    EXPECT_EQ(deliveredNumbers(), std::vector<uint32_t>{tag(c.first)});
    advance(1);
    EXPECT_TRUE(requests().empty());
  }
}

TEST_F(KoalInbound, AGapIsAskedForAfterTheDelayAndFilledInOrder) {
  data(1001);
  data(1002);
  data(1004);
  EXPECT_EQ(deliveredNumbers(), (std::vector<uint32_t>{tag(1001), tag(1002)}));
  EXPECT_EQ(counter(7), 1u);        // RETRANSMISSION.INBOUND.EXPECTED, count 1
  EXPECT_TRUE(requests().empty());  // not before the random delay
  advance(0.0625);
  ASSERT_EQ(requests().size(), 1u);
  SentDatagram request = requests()[0];
  EXPECT_EQ(request.requested(), std::vector<uint32_t>{1003});
  EXPECT_EQ(request.header.window, kKoalRequestWindow);
  EXPECT_EQ(request.header.destinationId, group_);
  EXPECT_EQ(request.header.sourceId, service_->interfaceAddress);
  EXPECT_EQ(request.to, sender_.address);
  EXPECT_EQ(request.toPort, service_->port);
  data(1003);
  EXPECT_EQ(deliveredNumbers(),
            (std::vector<uint32_t>{tag(1001), tag(1002), tag(1003), tag(1004)}));
  advance(5, 0.25);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(counter(3), 0u);
}

TEST_F(KoalInbound, AKeepAliveRevealsATailGap) {
  for (uint32_t s = 1001; s <= 1005; ++s) data(s);
  receive(sender_.keepAlive(1010));
  advance(0.0625);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].requested(), range(1006, 1010));
  EXPECT_EQ(counter(7), 5u);
}

TEST_F(KoalInbound, RequestsCarryAtMost200Numbers) {
  data(1001);
  data(1452);  // 450 missing
  advance(0.0625);
  std::vector<SentDatagram> sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].requested(), range(1002, 1201));
  EXPECT_EQ(sent[1].requested(), range(1202, 1401));
  EXPECT_EQ(sent[2].requested(), range(1402, 1451));
  EXPECT_EQ(sent[0].header.sequence, 800u);
}

TEST_F(KoalInbound, ASenderThatNoLongerHoldsTheDataIsSkippedWithError2) {
  data(1001);
  sender_.oldest = 1500;  // its window now starts at 1500
  data(1600);
  EXPECT_EQ(counter(2), 498u);  // 1002 .. 1499
  advance(0.0625);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].requested(), range(1500, 1599));
}

TEST_F(KoalInbound, WithAnUnknownWindowGapsAbove2000AreSkipped) {
  struct Case {
    uint32_t next;
    bool skipped;
  } cases[] = {{1001 + 2001 + 1, true}, {1001 + 2000 + 1, false}};
  for (const Case& c : cases) {
    stop();
    start(60, true);
    RemoteSender sender;
    auto unknownWindow = [&](uint32_t sequence) {
      std::vector<unsigned char> bytes = sender.data(sequence, payloadOf(10, tag(sequence)));
      storeU16BE(bytes.data() + 18, 0);  // window not known
      receive(bytes);
    };
    unknownWindow(1001);
    unknownWindow(c.next);
    advance(0.0625);
    EXPECT_EQ(requests().empty(), c.skipped) << c.next;
    EXPECT_EQ(deliveredNumbers().size(), c.skipped ? 2u : 1u) << c.next;
    EXPECT_EQ(counter(2), c.skipped ? c.next - 1002 : 0u) << c.next;
  }
}

TEST_F(KoalInbound, AGapOfMoreThan65536IsCutToItsNewestPart) {
  data(1001);
  sender_.oldest = 1001;  // a window of 16 million packets
  receive(sender_.keepAlive(1001 + 0x3FFF * 1024 - 1));
  const uint32_t end = 1001 + 0x3FFF * 1024 - 1;
  EXPECT_EQ(counter(2), end - 65536 - 1001);
  advance(0.0625);
  std::vector<SentDatagram> sent = requests();
  ASSERT_EQ(sent.size(), 65536u / 200 + 1);
  EXPECT_EQ(sent.front().requested().front(), end - 65536 + 1);
  EXPECT_EQ(sent.back().requested().back(), end);
}

TEST_F(KoalInbound, ARejectGivesUpTheHolesUpToItsNumber) {
  sender_.oldest = 1005;  // it holds nothing older
  data(1005);
  data(1009);  // holes 1006 .. 1008
  receive(sender_.reject(1006));
  EXPECT_EQ(counter(3), 1u);
  data(1007);
  EXPECT_EQ(deliveredNumbers(), (std::vector<uint32_t>{tag(1005), tag(1007)}));
  data(1008);
  EXPECT_EQ(deliveredNumbers(),
            (std::vector<uint32_t>{tag(1005), tag(1007), tag(1008), tag(1009)}));
}

TEST_F(KoalInbound, UnansweredRequestsBackOffAndAreGivenUpAfterTheReliability) {
  stop();
  start(30, true);
  data(1001);
  data(1003);
  std::vector<double> at;
  while (vexa::clock::now() - kStart < 40) {
    size_t before = requests().size();
    advance(kStep * 4, kStep * 4);
    if (requests().size() != before) at.push_back(vexa::clock::now() - kStart);
  }
  // The first after the random delay, then 2, 4 and 8 seconds on, each
  // again after the delay; the next would come after 16 more, but the
  // hole is given up at 30 s.
  ASSERT_EQ(at.size(), 4u);
  const double gaps[] = {2, 4, 8};
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], gaps[i - 1]) << i;
    EXPECT_LE(at[i] - at[i - 1], gaps[i - 1] + 0.3) << i;
  }
  EXPECT_EQ(counter(3), 1u);
  EXPECT_EQ(deliveredNumbers(), (std::vector<uint32_t>{tag(1001), tag(1003)}));
  data(1002);  // too late: dropped
  EXPECT_EQ(deliveredNumbers().size(), 2u);
}

TEST_F(KoalInbound, ARetransmissionArrivingDuringTheRoundKeepsTheMonitorWatching) {
  data(1001);
  data(1005);  // 1002 .. 1004 missing
  advance(0.0625);
  ASSERT_EQ(requests().size(), 1u);
  data(1002);
  advance(0.125);
  data(1003);
  EXPECT_EQ(requests().size(), 1u);
  advance(0.5);  // arrivals stopped: a new round for what is left
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1].requested(), std::vector<uint32_t>{1004});
}

TEST_F(KoalInbound, FragmentedMessagesAreReassembledUpToOneMebibyte) {
  for (uint32_t total : {1433u, 65536u, 1048576u}) {
    capture().clear();
    std::vector<unsigned char> message = payloadOf(total, static_cast<unsigned char>(total));
    uint32_t fragments = static_cast<uint32_t>(koalFragmentCount(total));
    static uint32_t next = 1001;
    // Every fragment but the second in order, then the second.
    for (uint32_t k = 1; k <= fragments; ++k) {
      if (k == 2) continue;
      size_t at = size_t{k - 1} * kKoalMaxFragment;
      std::vector<unsigned char> fragment(
          message.begin() + static_cast<long>(at),
          message.begin() + static_cast<long>(std::min<size_t>(total, at + kKoalMaxFragment)));
      receive(sender_.data(next + k - 1, fragment, static_cast<uint16_t>(k), total));
    }
    EXPECT_TRUE(capture().delivered().empty()) << total;
    std::vector<unsigned char> second(
        message.begin() + kKoalMaxFragment,
        message.begin() + static_cast<long>(std::min<size_t>(total, 2 * kKoalMaxFragment)));
    receive(sender_.data(next + 1, second, 2, total));
    ASSERT_EQ(capture().delivered().size(), 1u) << total;
    EXPECT_EQ(capture().delivered()[0].bytes, message) << total;
    next += fragments;
  }
}

TEST_F(KoalInbound, AFragmentedMessageWithALostMiddleIsDiscardedWholeAndTheNextDelivered) {
  std::vector<unsigned char> message = payloadOf(3000, 1);
  data(1000, 10);
  auto fragment = [&](uint32_t k) {
    size_t at = size_t{k - 1} * kKoalMaxFragment;
    return std::vector<unsigned char>(
        message.begin() + static_cast<long>(at),
        message.begin() + static_cast<long>(std::min<size_t>(3000, at + kKoalMaxFragment)));
  };
  receive(sender_.data(1001, fragment(1), 1, 3000));
  receive(sender_.data(1003, fragment(3), 3, 3000));
  data(1004, 10);
  receive(sender_.reject(1002));
  EXPECT_EQ(deliveredNumbers(), (std::vector<uint32_t>{tag(1000), tag(1004)}));
}

TEST_F(KoalInbound, ARestartedSenderGivesOneRestartNoticeAndStartsAfresh) {
  data(1001);
  data(1002);
  sender_.incarnation += 5;
  receive(sender_.keepAlive(3000));  // the restart is seen; no record is made
  data(1001);
  data(1002);
  std::vector<test::Delivery> delivered = capture().delivered();
  size_t notices = 0;
  for (const test::Delivery& d : delivered) {
    if (!d.restart) continue;
    ++notices;
    vexaMsg notice = nullptr;
    ASSERT_EQ(vexaMsg_CreateFromBytes(&notice, d.bytes.data()), VEXA_SUCCESS);
    uint32_t address = 0;
    EXPECT_EQ(vexaMsg_GetIPAddr32Ex(notice, "hostaddr", &address, 0), VEXA_SUCCESS);
    EXPECT_EQ(address, sender_.address);
    vexaMsg_Destroy(notice);
  }
  EXPECT_EQ(notices, 1u);
  EXPECT_EQ(deliveredNumbers(),
            (std::vector<uint32_t>{tag(1001), tag(1002), tag(1001), tag(1002)}));
  advance(1);
  EXPECT_TRUE(requests().empty());
}

// A new incarnation word drops the old record (a real restart, or a
// datagram forged in the sender's name): what it still waited for, a hole
// and the packet held behind it, is reported as lost.
TEST_F(KoalInbound, ARestartReportsWhatTheOldRecordStillWaitedForAsLost) {
  data(1001);
  data(1002);
  data(1004);  // 1003 missing, 1004 held
  EXPECT_EQ(counter(2), 0u);
  sender_.incarnation += 5;
  data(2001);
  EXPECT_EQ(counter(2), 2u);
  EXPECT_EQ(deliveredNumbers(), (std::vector<uint32_t>{tag(1001), tag(1002), tag(2001)}));
}

// Datagrams in the names of 50,000 senders that do not exist (two each,
// the second leaving a hole): the session keeps at most kKoalMaxSources
// records, dropping those heard least recently, and forgets the silent
// ones after the silence period, returning their shells; a sender that
// keeps sending keeps its record.
TEST_F(KoalInbound, RecordsOfForgedSendersAreBoundedAndExpire) {
  const int64_t shellsBefore = koalShellsHeld();
  uint32_t hosts = 0;
  RemoteSender forged = sender_;
  for (uint32_t i = 0; i < 50000; ++i) {
    forged.address = htonl(0x0A4D0000u + 1 + i);  // 10.77.x.y
    receive(forged.data(1001, payloadOf(20, 1)), forged.address);
    receive(forged.data(1003, payloadOf(20, 3)), forged.address);  // 1002 missing
    if (i % 5000 == 4999) {
      koalSourceCounts(&hosts, nullptr);
      ASSERT_LE(hosts, kKoalMaxSources);
    }
  }
  koalSourceCounts(&hosts, nullptr);
  EXPECT_EQ(hosts, kKoalMaxSources);
  // Every record dropped took its hole and held packet with it, as loss.
  EXPECT_EQ(counter(3) + counter(2), 2u * (50000 - kKoalMaxSources));
  // One real sender goes on talking while the forged ones fall silent.
  const double silence = koalSourceSilence();
  for (double waited = 0; waited < silence + 2 * koalSweepInterval(); waited += 30) {
    data(1001 + static_cast<uint32_t>(waited / 30));
    advance(30, 1);
  }
  koalSourceCounts(&hosts, nullptr);
  EXPECT_EQ(hosts, 1u);
  EXPECT_EQ(koalShellsHeld(), shellsBefore);
}

// A sender that has delivered messages in order for the status period is
// known good: a flood of forged senders beyond the cap pushes out only
// records not known good yet, so the real sender's record stays and a loss
// it suffers after the flood is still seen and reported with its count. A
// sender heard for less than that, however much it sent, is not spared.
TEST_F(KoalInbound, AFloodOfForgedSendersDoesNotHideAKnownSendersLoss) {
  RemoteSender young = sender_;
  young.address = inet_addr("10.9.0.3");
  uint32_t youngNext = 2001;
  for (uint32_t n = 1001; n <= 1004; ++n) {  // at 0, 30, 60 and 90 seconds
    data(n);
    for (uint32_t k = 0; n > 1001 && k < 10; ++k)  // at 30, 60 and 90 seconds
      receive(young.data(youngNext++, payloadOf(20, 1)), young.address);
    if (n < 1004) advance(30, 1);
  }
  RemoteSender forged = sender_;
  for (uint32_t i = 0; i < 2 * kKoalMaxSources; ++i) {
    forged.address = htonl(0x0A4D0000u + 1 + i);  // 10.77.x.y
    receive(forged.data(1001, payloadOf(20, 1)), forged.address);
  }
  EXPECT_TRUE(koalKnowsHost(service_->port, group_, sender_.address, 0, true));
  EXPECT_FALSE(koalKnowsHost(service_->port, group_, young.address, 0, true))
      << "60 seconds of messages do not make a sender known good";
  ASSERT_EQ(counter(2) + counter(3), 0u) << "the forged records held nothing";
  data(1010);  // 1005 .. 1009 lost on the way
  EXPECT_EQ(counter(7), 5u);
  advance(61, 0.5);  // not retransmitted within the reliability
  EXPECT_EQ(counter(3), 5u);
  EXPECT_EQ(deliveredNumbers().back(), tag(1010));
}

// Records known good are bounded as well: once a session knows
// kKoalMaxKnownSources of them, a sender that qualifies later stays one the
// flood cap may push out.
TEST_F(KoalInbound, KnownSendersAreBoundedToo) {
  RemoteSender each = sender_;
  const uint32_t senders = kKoalMaxKnownSources + 1;
  // Two messages 90 seconds apart from each sender, the last one alone.
  for (auto [first, last] : {std::pair{0u, senders - 1}, std::pair{senders - 1, senders}}) {
    for (uint32_t n = 1001; n <= 1002; ++n) {
      for (uint32_t i = first; i < last; ++i) {
        each.address = htonl(0x0A4E0000u + 1 + i);  // 10.78.x.y
        receive(each.data(n, payloadOf(20, 1)), each.address);
      }
      if (n == 1001) advance(90, 1);
    }
  }
  RemoteSender forged = sender_;
  for (uint32_t i = 0; i < 2 * kKoalMaxSources; ++i) {
    forged.address = htonl(0x0A4D0000u + 1 + i);  // 10.77.x.y
    receive(forged.data(1001, payloadOf(20, 1)), forged.address);
  }
  uint32_t hosts = 0;
  koalSourceCounts(&hosts, nullptr);
  EXPECT_EQ(hosts, kKoalMaxKnownSources + kKoalMaxSources);
  EXPECT_TRUE(koalKnowsHost(service_->port, group_, htonl(0x0A4E0001u), 0, true));
  EXPECT_FALSE(koalKnowsHost(service_->port, group_, htonl(0x0A4E0000u + senders), 0, true));
}

TEST_F(KoalInbound, KeepAlivesAndRejectsFromUnknownSendersAreIgnored) {
  sender_.oldest = 1011;  // it holds nothing older than its first data
  receive(sender_.keepAlive(1010));
  receive(sender_.reject(1005));
  data(1011);
  advance(1);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(deliveredNumbers(), std::vector<uint32_t>{tag(1011)});
}

TEST_F(KoalInbound, AKeepAliveLowersTheReliabilityOnlyWhenItIsPositiveAndSmaller) {
  data(1001);
  receive(sender_.keepAlive(1001, 5));
  receive(sender_.keepAlive(1001, 90));
  receive(sender_.keepAlive(1001, 0));
  data(1003);
  advance(6, 0.25);
  EXPECT_EQ(counter(3), 1u);  // given up after 5 s instead of 60
}

TEST_F(KoalInbound, AReliabilityChangeOfTheServiceReachesItsSessions) {
  data(1001);
  koalReliabilityChanged(service_->port, 5);
  data(1003);
  advance(6, 0.25);
  EXPECT_EQ(counter(3), 1u);  // given up after 5 s instead of 60
}

// Hostile and damaged datagrams: each is dropped (or counted) and nothing
// is delivered or sent.
TEST_F(KoalInbound, HostileDatagramsAreDroppedWithoutHarm) {
  data(1001);  // a known sender, so that damaged data reaches its record
  capture().clear();
  auto withFragment = [&](uint32_t sequence, uint32_t total, uint16_t length, uint16_t number,
                          uint32_t bytes) {
    std::vector<unsigned char> d = sender_.data(sequence, payloadOf(bytes, 9), number, total);
    storeU16BE(d.data() + 28, length);
    return d;
  };
  struct Case {
    const char* what;
    std::vector<unsigned char> datagram;
  } cases[] = {
      {"empty", {}},
      {"19 bytes", std::vector<unsigned char>(19, 0x88)},
      {"20 bytes, wrong magic", std::vector<unsigned char>(20, 0x11)},
      {"23 bytes, type 3",
       [&] {
         auto d = test::retransRequest(sender_.address, group_, {});
         d.resize(23);
         return d;
       }()},
      {"type 2", sender_.header(KoalPacketType::kNone, 1002, false)},
      {"type 10",
       [&] {
         auto d = sender_.header(KoalPacketType::kNone, 1002, false);
         storeU16BE(d.data() + 16, 10);
         return d;
       }()},
      {"type 0xFFFF",
       [&] {
         auto d = sender_.header(KoalPacketType::kNone, 1002, false);
         storeU16BE(d.data() + 16, 0xFFFF);
         return d;
       }()},
      {"data of 31 bytes",
       [&] {
         auto d = sender_.data(1002, payloadOf(10, 1));
         d.resize(31);
         return d;
       }()},
      {"fragment longer than the datagram", withFragment(1002, 100, 200, 0, 100)},
      {"fragment longer than 1432", withFragment(1002, 1464, 1464, 0, 1432)},
      {"total of 4 GiB", withFragment(1002, 0xFFFFFFFF, 1432, 1, 1432)},
      {"total below one fragment", withFragment(1003, 1000, 1432, 1, 1432)},
      {"a start lost", withFragment(1004, 2000, 568, 2, 568)},
      {"first of two", withFragment(1005, 2000, 1432, 1, 1432)},
      {"second outside the total", withFragment(1006, 2000, 1432, 2, 1432)},
      {"short first fragment", withFragment(1007, 3000, 1000, 1, 1000)},
      {"number beyond any sender", sender_.data(0xFFFFFFFF, payloadOf(10, 1))},
      {"request with a lying length",
       [&] {
         auto d = test::retransRequest(sender_.address, group_, {1001});
         storeU32BE(d.data() + 20, 4000);
         return d;
       }()},
      {"request length not a multiple of 4",
       [&] {
         auto d = test::retransRequest(sender_.address, group_, {1001, 1002});
         storeU32BE(d.data() + 20, 6);
         return d;
       }()},
      {"point-to-point data",
       [&] {
         auto d = sender_.data(1, payloadOf(10, 1));
         storeU16BE(d.data() + 16, 6);
         return d;
       }()},
      {"acknowledgement", sender_.header(KoalPacketType::kAck, 1, false)},
  };
  vexa::test::LogCapture log;
  uint64_t droppedBefore = koalDroppedPackets();
  for (const Case& c : cases) receive(c.datagram);
  EXPECT_GE(koalDroppedPackets() - droppedBefore, 8u);
  EXPECT_TRUE(log.contains("malformed incoming packet from host 10.9.0.2"));
  EXPECT_EQ(counter(0), 1u + 5u);  // the bad magic, and five refused fragments
  EXPECT_TRUE(capture().delivered().empty());
  EXPECT_TRUE(capture().sentOfType(KoalPacketType::kData).empty());
  // The packets after the damaged numbers still flow.
  data(1008);
  EXPECT_EQ(deliveredNumbers(), std::vector<uint32_t>{tag(1008)});
  advance(0.0625);
  EXPECT_TRUE(requests().empty());
}

TEST_F(KoalInbound, TheFilterDropsOwnAndBadSources) {
  std::vector<unsigned char> own = sender_.data(1001, payloadOf(10, 1));
  storeRaw<uint32_t>(own.data() + 4, service_->interfaceAddress);
  uint32_t destination = 1;
  EXPECT_FALSE(koalFilterPacket(own.data(), sender_.address, &destination,
                                static_cast<uint32_t>(own.size()), service_->interfaceAddress));
  vexa::test::LogCapture log;
  for (uint32_t bad : {0u, 0xFFFFFFFFu}) {
    std::vector<unsigned char> d = sender_.data(1001, payloadOf(10, 1));
    storeRaw<uint32_t>(d.data() + 4, bad);
    EXPECT_FALSE(koalFilterPacket(d.data(), sender_.address, &destination,
                                  static_cast<uint32_t>(d.size()), service_->interfaceAddress));
  }
  EXPECT_TRUE(log.contains("bad packet from host 10.9.0.2 with source id 0."));
  EXPECT_TRUE(log.contains("bad packet from host 10.9.0.2 with source id ffffffff."));
  std::vector<unsigned char> good = sender_.data(1001, payloadOf(10, 1));
  EXPECT_TRUE(koalFilterPacket(good.data(), sender_.address, &destination,
                               static_cast<uint32_t>(good.size()), service_->interfaceAddress));
  EXPECT_EQ(destination, group_);
  EXPECT_TRUE(
      koalFilterPacket(good.data(), sender_.address, &destination, 23, service_->interfaceAddress));
  EXPECT_EQ(destination, 0u);
}

}  // namespace
}  // namespace vexa::qvd
