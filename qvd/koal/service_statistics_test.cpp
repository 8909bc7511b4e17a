// Service statistics and KOAL error reports: the first report of an error
// for a host and port is published at once, later ones are summed by the
// one-second flush; alert records name the errors of each interval.
#include "service_statistics.h"

#include <gtest/gtest.h>

#include <utility>

#include "koal_session.h"
#include "koal_test_support.h"
#include "message_distribution.h"
#include "msg_internal.h"

namespace vexa::qvd {
namespace {

using test::AdvisoryReport;
using test::KoalFixture;

class ServiceStatisticsTest : public KoalFixture {
 protected:
  void report(uint32_t code, uint32_t host, uint16_t port, uint32_t count) {
    serviceLock(service_);
    reportKoalError(receive_, code, host, port, count);
    serviceUnlock(service_);
  }
  std::vector<AdvisoryReport> advisories() { return capture().advisories(); }
  const uint32_t hostA = inet_addr("10.9.0.2");
  const uint32_t hostB = inet_addr("10.9.0.3");
};

TEST_F(ServiceStatisticsTest, TheFirstReportIsPublishedAtOnceAndLaterOnesSummedByTheFlush) {
  report(3, hostA, 100, 4);
  ASSERT_EQ(advisories().size(), 1u);
  EXPECT_EQ(advisories()[0].code, 3u);
  EXPECT_EQ(advisories()[0].host, hostA);
  EXPECT_EQ(advisories()[0].count, 4u);
  EXPECT_TRUE(advisories()[0].hasLost);
  report(3, hostA, 100, 2);
  report(3, hostA, 100, 5);
  report(3, hostB, 100, 1);  // another host: at once
  ASSERT_EQ(advisories().size(), 2u);
  EXPECT_EQ(advisories()[1].host, hostB);
  advance(1.0, 0.25);
  ASSERT_EQ(advisories().size(), 3u);
  EXPECT_EQ(advisories()[2].host, hostA);
  EXPECT_EQ(advisories()[2].count, 7u);
  advance(3.0, 0.25);  // nothing more to publish: the flush stops
  EXPECT_EQ(advisories().size(), 3u);
  serviceLock(service_);
  EXPECT_EQ(service_->statistics.flushTimer, 0u);
  EXPECT_TRUE(service_->statistics.errors[3].empty());
  serviceUnlock(service_);
  EXPECT_EQ(counter(3), 12u);
  report(3, hostA, 100, 1);  // forgotten by the flush: at once again
  EXPECT_EQ(advisories().size(), 4u);
}

TEST_F(ServiceStatisticsTest, ACountOfZeroGivesAnAdvisoryWithoutLost) {
  report(8, hostA, 100, 0);
  ASSERT_EQ(advisories().size(), 1u);
  EXPECT_FALSE(advisories()[0].hasLost);
}

TEST_F(ServiceStatisticsTest, AlertRecordsNameTheHostsOfEachIntervalAndExpireAfterADay) {
  serviceLock(service_);
  runServiceAlerts(service_, kStart + 10);
  EXPECT_TRUE(service_->statistics.alerts.empty());
  serviceUnlock(service_);
  report(2, hostA, 100, 3);
  report(2, hostB, 100, 1);
  serviceLock(service_);
  countStatistic(service_, 0, static_cast<uint32_t>(StatisticIndex::kPacketsReceived), 50);
  runServiceAlerts(service_, kStart + 20);
  ASSERT_EQ(service_->statistics.alerts.size(), 1u);
  const ServiceAlert& alert = service_->statistics.alerts.front();
  EXPECT_EQ(alert.time, static_cast<int64_t>(kStart + 10));
  EXPECT_EQ(alert.code, 2u);
  EXPECT_EQ(alert.hosts, (std::vector<uint32_t>{hostA, hostB}));
  EXPECT_DOUBLE_EQ(service_->statistics.rates[0], 5.0);  // 50 packets in 10 s
  runServiceAlerts(service_, kStart + 30);
  EXPECT_EQ(service_->statistics.alerts.size(), 1u);  // no growth, no record
  runServiceAlerts(service_, kStart + 10 + 86400);
  EXPECT_TRUE(service_->statistics.alerts.empty());
  serviceUnlock(service_);
}

TEST_F(ServiceStatisticsTest, AKoalErrorAdvisoryIsCountedAsReceived) {
  report(3, hostA, 100, 4);
  ASSERT_EQ(advisories().size(), 1u);
  EXPECT_EQ(counter(19), 1u) << "the advisory, distributed to the local sessions";
  EXPECT_GT(counter(21), 0u);
  EXPECT_EQ(counter(20), 0u) << "it never went to the wire";
}

// Only the service's own groups have records: counts against any other
// group (a datagram header's destination id, an inbox group a session
// publishes to) reach the service's totals and make no record, nor a
// per-address one in managed mode, where every point-to-point
// destination shares the record of the service's own address.
TEST_F(ServiceStatisticsTest, OnlyTheServicesOwnGroupsGetRecords) {
  const auto packets = static_cast<uint32_t>(StatisticIndex::kPacketsReceived);
  options().managed = true;
  serviceLock(service_);
  countStatistic(service_, group_, packets, 2);
  for (uint32_t i = 0; i < 1000; ++i)
    countStatistic(service_, htonl(ntohl(inet_addr("224.0.0.1")) + i), packets, 1);
  countStatistic(service_, hostA, packets, 5);
  countStatistic(service_, hostB, packets, 6);
  GroupStatistics record;
  EXPECT_TRUE(copyGroupStatistics(service_, group_, &record));
  EXPECT_EQ(record.counters[packets], 2u);
  EXPECT_FALSE(copyGroupStatistics(service_, inet_addr("224.0.0.1"), &record));
  EXPECT_FALSE(copyGroupStatistics(service_, inet_addr("239.8.8.8"), &record));
  EXPECT_EQ(service_->statistics.groups.size(), 1u);
  const auto& byAddress = service_->statistics.byAddress;
  EXPECT_EQ(byAddress.size(), 2u);
  ASSERT_EQ(byAddress.count(group_), 1u);
  EXPECT_EQ(byAddress.at(group_)[packets], 2u);
  ASSERT_EQ(byAddress.count(service_->interfaceAddress), 1u);
  EXPECT_EQ(byAddress.at(service_->interfaceAddress)[packets], 11u);
  serviceUnlock(service_);
  EXPECT_EQ(counter(packets), 1013u) << "the service's totals count them all";
}

// Messages handed to the wire are counted as sent by the service, data on
// the send network and inbox traffic on the inbox network.
TEST_F(ServiceStatisticsTest, MessagesHandedToTheWireAreCountedAsSent) {
  struct Case {
    const char* name;
    Traffic traffic;
    int32_t messages;
  };
  const Case cases[] = {{"broadcast data", Traffic::kBroadcast, 3},
                        {"inbox traffic", Traffic::kInbox, 2}};
  uint64_t messages = 0, bytes = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    vexaDpa* vector = _vexaDpa_Create(4);
    ASSERT_NE(vector, nullptr);
    for (int32_t i = 0; i < each.messages; ++i) {
      vexaMsg message = nullptr;
      ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
      ASSERT_EQ(vexaMsg_AddI32Ex(message, "n", i, 0), VEXA_SUCCESS);
      routingOf(message).servicePort = service_->port;
      routingOf(message).sourceAddress = service_->interfaceAddress;
      routingOf(message).destinationAddress = each.traffic == Traffic::kInbox ? hostA : group_;
      routingOf(message).destinationPort = service_->port;
      bytes += vexa::msg::viewLength(message);
      ASSERT_TRUE(_vexaDpa_Add(vector, message));
    }
    messages += static_cast<uint64_t>(each.messages);
    Distribution how;
    how.traffic = each.traffic;
    how.toClients = false;
    serviceLock(service_);
    distributeMessages(each.traffic == Traffic::kInbox ? inbox_ : send_, false, vector, how);
    serviceUnlock(service_);
    EXPECT_EQ(vector->count, 0) << "handed over and released";
    _vexaDpa_Destroy(vector);
    EXPECT_EQ(counter(20), messages);
    EXPECT_EQ(counter(22), bytes);
  }
  EXPECT_EQ(counter(19), 0u) << "nothing counted as received";
  EXPECT_FALSE(capture().sentOfType(KoalPacketType::kData).empty());
  bool toHost = false;
  for (const test::SentDatagram& sent : capture().sent()) toHost = toHost || sent.to == hostA;
  EXPECT_TRUE(toHost) << "the inbox traffic went point to point";
}

TEST_F(ServiceStatisticsTest, SessionErrorsReachTheServiceOnlyAfterTheSessionLockIsReleased) {
  test::RemoteSender sender;
  receive(sender.data(1001, test::payloadOf(10, 1)));
  receive(sender.data(1004, test::payloadOf(10, 4)));
  EXPECT_EQ(counter(7), 2u);
  ASSERT_EQ(advisories().size(), 1u);
  EXPECT_EQ(advisories()[0].code, 7u);
  EXPECT_EQ(advisories()[0].count, 2u);
}

// The inbound session of the fixture's receive network, locked.
KoalSession* lockInbound(DaemonService* service, uint32_t group) {
  KoalSession* session = nullptr;
  DaemonLock hold;
  KoalPortEntry* entry = nullptr;
  if (koalSessionTable(service->port, group, 1, &entry) != VEXA_SUCCESS) return nullptr;
  session = entry->session;
  return session != nullptr && koalSessionLockIfAlive(session) ? session : nullptr;
}

TEST_F(ServiceStatisticsTest, QueuedErrorsOfOneCodeAndHostMergeKeepingTheFirstPort) {
  KoalSession* session = lockInbound(service_, group_);
  ASSERT_NE(session, nullptr);
  koalCountError(session, 3u, hostA, 100, 2);
  koalCountError(session, 3u, hostA, 200, 5);
  koalCountError(session, 3u, hostB, 300, 1);
  koalSessionRelease(session);
  ASSERT_EQ(advisories().size(), 2u);
  EXPECT_EQ(advisories()[0].host, hostA);
  EXPECT_EQ(advisories()[0].port, 100);
  EXPECT_EQ(advisories()[0].count, 7u);
  EXPECT_EQ(advisories()[1].host, hostB);
  EXPECT_EQ(counter(3), 8u);
}

TEST_F(ServiceStatisticsTest, ASessionShutDownWhileItHoldsErrorsDropsThem) {
  // The entry lets go of the session, as its removal does.
  KoalSession* session = nullptr;
  {
    DaemonLock hold;
    KoalPortEntry* entry = nullptr;
    ASSERT_EQ(koalSessionTable(service_->port, group_, 1, &entry), VEXA_SUCCESS);
    session = std::exchange(entry->session, nullptr);
  }
  ASSERT_TRUE(koalSessionLockIfAlive(session));
  koalCountError(session, 3u, hostA, 100, 2);
  koalSessionShutdown(session);  // while this use holds it
  koalSessionRelease(session);   // the last reference
  EXPECT_TRUE(advisories().empty());
  EXPECT_EQ(counter(3), 0u);
}

}  // namespace
}  // namespace vexa::qvd
