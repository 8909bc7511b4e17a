// The daemon's administration web interface: its start and stop, the page
// templates and page listeners of each daemon build, and the services every
// page family shares (the access pre-check that sends configuration pages
// to HTTPS and information pages to HTTP, the login of configuration pages,
// the page frame, the error pages, the redirect and the reply).
//
// Threads: httpAdminStart and httpAdminStop run on the main thread, the
// timer queue or the listener's IO thread (one at a time, under a lock of
// this unit). Every page handler and every page service below runs on the
// one dispatcher thread of the administration queue, so the login state
// and the templates take no lock; the services take the daemon lock
// briefly while they read daemon state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "build_services.h"
#include "qvhttp.h"
#include "vexa_internal.h"

namespace vexa::qvd {

using HttpPageHandler = void (*)(vexaEvent event, vexaMsg request, void* closure);

// The four daemon builds; each has its page table, navigation, build tag
// and daemon kind.
enum class HttpBuildKind { kQvsrd, kQvrd, kQvsd, kQvd };

// What a build adds to the framework. With registerHttpsUse the build
// has HTTPS, a certificate kit and the login; without it (qvd) the
// interface serves HTTP only, configuration pages need no HTTPS and no
// login, and nothing redirects.
struct HttpBuild {
  HttpBuildKind kind = HttpBuildKind::kQvd;
  // Registers certificate use 1 with its label, with the HTTPS
  // certificate callback when `withCallback`.
  void (*registerHttpsUse)(const char* label, bool withCallback) = nullptr;
  // Creates the certificate pages on the interface and queue, and ends
  // them again (a start that fails after them, and the stop).
  vexaStatus (*registerPages)(vexaObjectId interface, vexaQueue queue) = nullptr;
  void (*freePages)() = nullptr;
  // The handler of a page-table row that the build's own page families
  // serve, or none (the row's handler, else its guards and "Not Found").
  HttpPageHandler (*familyPage)(const char* page) = nullptr;
  // Appends the build's forms to the daemon parameters page.
  void (*appendParameterForms)(std::string& body) = nullptr;
};

// The administration services of a build, for its DaemonBuild.
AdministrationServices* httpAdministration(const HttpBuild& build);

vexaStatus httpAdminStart();
void httpAdminStop();

// Pre-check kinds.
inline constexpr int32_t kInformationPage = 0;
inline constexpr int32_t kConfigurationPage = 1;
// A row's pre-check when the page has none.
inline constexpr int32_t kNoPreCheck = -1;

// One page of a build: its name, its guards and its handler. A row without
// a handler belongs to a page family that is not served yet: its guards
// run and the request is answered with the "Not Found" page, as the
// server's "_error.404" page answers a name nobody serves.
struct HttpPageRow {
  const char* name;
  HttpPageHandler handler;
  int32_t preCheck;  // kInformationPage, kConfigurationPage or kNoPreCheck
  bool login;
};

// The fixed pages of the build (registered first, in this order) and its
// page table.
std::span<const HttpPageRow> httpFixedPages(HttpBuildKind kind);
std::span<const HttpPageRow> httpPageTable(HttpBuildKind kind);
// The program of the build by name: "qvsrd", "qvrd", "qvsd" or "qvd".
const char* httpProgramName(HttpBuildKind kind);

// 0 when the handler may go on; 1 when a redirect or an error page has
// been sent.
int32_t httpCheckSecureAccess(vexaMsg request, const char* page, int32_t kind);
int32_t httpCheckSecureAccessForKit(vexaMsg request, const char* page, int32_t kind);
// 0 when the handler may go on; 27 when the 401 head or the "User Error"
// page was sent; 19 when the 401 reply could not be made (nothing sent).
vexaStatus httpCheckLogin(vexaMsg request);
vexaStatus httpCheckLoginForKit(vexaMsg request);
// The logout page's step: nobody is logged in afterwards.
void httpLogoutAdministrator();
// The administrator logged in now, empty when nobody is (the configuration
// export and import ask it on the administration thread).
std::string httpLoggedInAdministrator();

// How the main frame's page refreshes itself.
enum class HttpRefresh { kNone, kTenSeconds, kTwentySeconds };
// Fills the main frame; the caller sends httpMainFrame()'s working text
// (httpSendFrame does both).
void httpFillFrame(const char* subtitle, const char* body,
                   HttpRefresh refresh = HttpRefresh::kNone);
qvhttpTemplate* httpMainFrame();
void httpSendFrame(vexaMsg request, const char* subtitle, const char* body,
                   HttpRefresh refresh = HttpRefresh::kNone);
void httpSendCertificatesFrame(vexaMsg request, const char* body);

// The reply of a page: "data" (length bytes) and "content-type"; nothing
// is sent when the message cannot be made.
void httpSendReply(vexaMsg request, const void* data, uint32_t length, const char* contentType);
// A template's working text with its terminator, as "text/html".
void httpSendTemplate(vexaMsg request, const qvhttpTemplate* page);
void httpSendUserError(vexaMsg request, vexaStatus status, const char* description);
void httpSendUserErrorText(vexaMsg request, const char* statusText, const char* description);
void httpSendServerError(vexaMsg request);
void httpSendNotFound(vexaMsg request);
// The handler of "_error.404".
void httpNotFoundPage(vexaEvent event, vexaMsg request, void* closure);
// The meta-refresh page to the base URL and the target ("index.html" when
// none).
void httpSendRedirect(vexaMsg request, const char* host, const char* target);

// The version text of the pages.
const char* httpVersionText();
// Copies the text with "<br>" after its first '.' and "<b>" and "</b>"
// after alternate apostrophes; stops when fewer than 7 bytes of the buffer
// remain.
void httpMarkupDescription(const char* text, char* buffer, size_t size);

// Shared page pieces: the "No information available" row ("$_COLSPAN_$")
// and the detail wrapper ("$_TOPIC_$", "$_DETAIL_$").
qvhttpTemplate* httpNoInformationRow();
qvhttpTemplate* httpDetailWrapper();

// The interface (0 when not started) and the administration queue.
vexaObjectId httpInterface();
vexaQueue httpAdminQueue();

}  // namespace vexa::qvd
