// The pages of each daemon build as data: the fixed pages, registered
// first in their order, and the page table after them, each row with its
// guards. Rows served by a page family of the build's own (the
// secure-daemon pages, HttpBuild::familyPage) or not written yet carry
// none: without a family handler the framework runs their guards and
// answers "Not Found".
#include <iterator>

#include "http_admin.h"
#include "http_config_pages.h"
#include "http_info_pages.h"
#include "http_state.h"

namespace vexa::qvd {
namespace {

// Holds the page rows as constant tables and picks, for a build kind, which of them apply. Each
// row pairs a page name with a handler and its pre-check, and a null handler marks a page that has
// none here. There is one full fixed list and one full page table; smaller builds get a leading
// part of them or a table copied from their rows by index. Row positions therefore matter: moving
// a row changes which builds serve it. The accessors return spans over static arrays, so callers
// own nothing and may keep them.
constexpr int32_t kInfo = kInformationPage;
constexpr int32_t kConfig = kConfigurationPage;
constexpr int32_t kNone = kNoPreCheck;

// The fixed pages of every build, then those of the routing builds.
constexpr HttpPageRow kFixedRouting[] = {
    {"images.vexa_img", httpLogoPage, kNone, false},
    {"images.whoisqv", httpHiddenPicturePage, kNone, false},
    {"whoisqv", httpHiddenPage, kNone, false},
    {"index.html", httpIndexPage, kInfo, false},
    {"stylesheet.css", httpStyleSheetPage, kNone, false},
    {"services", httpServicesPage, kInfo, false},
    {"service_detail", httpServiceDetailPage, kInfo, false},
    {"group_detail", httpGroupDetailPage, kInfo, false},
    {"clients", httpClientsPage, kInfo, false},
    {"client_detail", httpClientDetailPage, kInfo, false},
    {"hosts", httpHostsPage, kInfo, false},
    {"subs", httpSubsPage, kInfo, false},
    {"copyright", httpCopyrightPage, kInfo, false},
    {"_error.404", httpNotFoundPage, kNone, false},
    {"subjectmaps", httpSubjectMapsPage, kInfo, false},
    {"portmap", httpPortMapPage, kInfo, false},
    {"subjectmap_detail", httpSubjectMapDetailPage, kInfo, false},
    // The routing builds only.
    {"set_logging", nullptr, kConfig, true},
    {"routers", nullptr, kConfig, true},
    {"add_router", nullptr, kConfig, true},
    {"remove_routers", nullptr, kConfig, true},
    {"local_networks", nullptr, kConfig, true},
    {"add_local_network", nullptr, kConfig, true},
    {"neighbors", nullptr, kConfig, true},
    {"add_neighbor", nullptr, kConfig, true},
    {"config_any_neighbor", nullptr, kConfig, true},
    {"config_mem_limit", nullptr, kConfig, true},
    {"remove_neighbors", nullptr, kConfig, true},
    {"remove_local_networks", nullptr, kConfig, true},
    {"subjects_exchange", nullptr, kConfig, true},
    {"add_subject", nullptr, kConfig, true},
    {"remove_subjects", nullptr, kConfig, true},
    {"neighbors_state", nullptr, kInfo, false},
    {"local_networks_state", nullptr, kInfo, false},
};
// Rows 0 to 16 are common to every build and the 17 after them belong to routing builds. A new
// common row must go before the boundary and raise this number. The assert checks only the total,
// not on which side of the boundary a row stands.
constexpr size_t kFixedCommon = 17;
static_assert(std::size(kFixedRouting) == kFixedCommon + 17);

// The secure routing daemon's table; the others are parts of it.
constexpr HttpPageRow kSecureRoutingTable[] = {
    {"daemon_parameters", httpDaemonParametersPage, kConfig, true},
    {"security-configure", httpSecurityConfigurePage, kConfig, true},
    {"xml_config", nullptr, kConfig, true},
    {"xml_config_set", nullptr, kConfig, true},
    {"logout", httpLogoutPage, kConfig, true},
    {"current_log", httpCurrentLogPage, kInfo, false},
    {"profiling", httpProfilingPage, kConfig, true},
    {"set_profiling", httpSetProfilingPage, kConfig, true},
    {"dump_pools", httpDumpPoolsPage, kConfig, true},
    {"router_connection_state", nullptr, kInfo, true},
    {"reset_router_connection_state", nullptr, kInfo, true},
    {"local_subs", nullptr, kInfo, false},
    {"border_config", nullptr, kConfig, true},
    {"sd_set_default", nullptr, kConfig, true},
    {"sd_networks_services", nullptr, kConfig, true},
    {"sd_add_network_service", nullptr, kConfig, true},
    {"sd_remove_networks_services", nullptr, kConfig, true},
    {"sd_subjects", nullptr, kConfig, true},
    {"sd_add_subject", nullptr, kConfig, true},
    {"sd_remove_subjects", nullptr, kConfig, true},
    {"sd_edit_users", nullptr, kConfig, true},
    {"sd_add_user", nullptr, kConfig, true},
    {"sd_set_user_password", nullptr, kConfig, true},
    {"sd_edit_user_certificates", nullptr, kConfig, true},
    {"sd_add_user_certificate", nullptr, kConfig, true},
};
static_assert(std::size(kSecureRoutingTable) == 25);
// These cut kSecureRoutingTable by position: rows 0 to 8 are the general daemon pages, 9 to 12 the
// routing pages, and 13 to 24 the secure-daemon pages. kRoutingRows and kSecureFrom are both 13
// because the routing build's part ends where the secure rows begin. Inserting a row means
// adjusting these and the indices in the two tables below.
constexpr size_t kRoutingRows = 13, kDaemonRows = 9, kSecureFrom = 13;

// qvsd: the first nine rows and the twelve secure-daemon rows.
constexpr HttpPageRow kSecureTable[] = {
    kSecureRoutingTable[0],  kSecureRoutingTable[1],  kSecureRoutingTable[2],
    kSecureRoutingTable[3],  kSecureRoutingTable[4],  kSecureRoutingTable[5],
    kSecureRoutingTable[6],  kSecureRoutingTable[7],  kSecureRoutingTable[8],
    kSecureRoutingTable[13], kSecureRoutingTable[14], kSecureRoutingTable[15],
    kSecureRoutingTable[16], kSecureRoutingTable[17], kSecureRoutingTable[18],
    kSecureRoutingTable[19], kSecureRoutingTable[20], kSecureRoutingTable[21],
    kSecureRoutingTable[22], kSecureRoutingTable[23], kSecureRoutingTable[24],
};
// Works out as 9 + 25 - 13 = 21 rows. It catches a row added to the full table but not copied
// here, though not a wrong index.
static_assert(std::size(kSecureTable) ==
              kDaemonRows + std::size(kSecureRoutingTable) - kSecureFrom);

// qvd: the log, profiling and pool pages.
constexpr HttpPageRow kPlainTable[] = {
    kSecureRoutingTable[5],
    kSecureRoutingTable[6],
    kSecureRoutingTable[7],
    kSecureRoutingTable[8],
};

}  // namespace

// Works only because the common rows come first: a build without routing gets the first 17 of the
// same array, a routing build all 34.
std::span<const HttpPageRow> httpFixedPages(HttpBuildKind kind) {
  const bool routing = kind == HttpBuildKind::kQvsrd || kind == HttpBuildKind::kQvrd;
  return std::span<const HttpPageRow>(kFixedRouting,
                                      routing ? std::size(kFixedRouting) : kFixedCommon);
}

// The routing build can use a leading part of the full table, rows 0 to 12. The secure build needs
// rows from both ends, and a span cannot skip the middle, hence its separate array.
std::span<const HttpPageRow> httpPageTable(HttpBuildKind kind) {
  switch (kind) {
    case HttpBuildKind::kQvsrd:
      return kSecureRoutingTable;
    case HttpBuildKind::kQvrd:
      return std::span<const HttpPageRow>(kSecureRoutingTable, kRoutingRows);
    case HttpBuildKind::kQvsd:
      return kSecureTable;
    case HttpBuildKind::kQvd:
      break;
  }
  // Reached by kQvd and by a value outside the enumeration, so an unknown kind gets the smallest
  // table.
  return kPlainTable;
}

// Returns string literals, which the caller must not free. As with the page table, an unlisted
// kind falls back to the plain daemon.
const char* httpProgramName(HttpBuildKind kind) {
  switch (kind) {
    case HttpBuildKind::kQvsrd:
      return "qvsrd";
    case HttpBuildKind::kQvrd:
      return "qvrd";
    case HttpBuildKind::kQvsd:
      return "qvsd";
    case HttpBuildKind::kQvd:
      break;
  }
  return "qvd";
}

}  // namespace vexa::qvd
