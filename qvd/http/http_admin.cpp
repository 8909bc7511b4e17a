// Starting and stopping the administration interface: the HTTP and HTTPS
// specifications from the options, the interface, the published
// addresses, the administration queue with its dispatcher, the templates
// and the page listeners.
#include "http_admin.h"

#include <mutex>
#include <optional>
#include <string>

#include "admin_addresses.h"
#include "admin_users.h"
#include "http_config_pages.h"
#include "http_state.h"
#include "options.h"
#include "profiling.h"

namespace vexa::qvd {
namespace {

constexpr const char kHttpsLabel[] = "HTTPS (between daemon and Web browser)";
// Used when no HTTP specification is given; only then does httpAdminStart also set the retry flag
// of qvhttp_Create.
constexpr const char kDefaultHttp[] = "7580";
constexpr uint32_t kHostSize = 64;
constexpr uint32_t kUrlSize = 160;

// Start and stop come from the main thread, the timer queue and IO
// threads (the client listener's retries); one at a time.
std::mutex& startLock() {
  // Made on the first call, so a caller running during another unit's static initialization still
  // finds a constructed mutex. It is not recursive: code that holds it must call stopLocked, not
  // httpAdminStop.
  static std::mutex made;
  return made;
}

class HttpAdministration final : public AdministrationServices {
 public:
  // The qualified name selects the free function; an unqualified call would find this member and
  // recurse without end.
  vexaStatus httpAdminStart() override { return vexa::qvd::httpAdminStart(); }
  void httpAdminStop() override { vexa::qvd::httpAdminStop(); }
};

HttpAdministration administration;

// The published values of the interface; 19 when a URL cannot be copied.
vexaStatus publish(vexaObjectId id) {
  AdminAddresses published;
  char host[kHostSize] = {};
  char url[kUrlSize] = {};
  // A failing port query skips the whole block and leaves the HTTP fields at their defaults.
  // Inside it, a missing host name is tolerated but a missing URL is not.
  if (qvhttp_GetHttpPort(id, &published.httpPort) == VEXA_SUCCESS) {
    qvhttp_GetHttpAddress(id, &published.httpAddress);
    if (qvhttp_GetHttpHostName(id, host, sizeof host) == VEXA_SUCCESS) published.httpHost = host;
    if (qvhttp_GetHttpUrl(id, url, sizeof url) != VEXA_SUCCESS)
      return VEXA_MEMORY_ALLOCATION_FAILED;
    published.httpUrl = url;
  }
  if (qvhttp_GetHttpsPort(id, &published.httpsPort) == VEXA_SUCCESS) {
    qvhttp_GetHttpsAddress(id, &published.httpsAddress);
    // Both blocks share this buffer, so the HTTP host name is cleared before the HTTPS query.
    host[0] = '\0';
    if (qvhttp_GetHttpsHostName(id, host, sizeof host) == VEXA_SUCCESS) published.httpsHost = host;
    if (qvhttp_GetHttpsUrl(id, url, sizeof url) != VEXA_SUCCESS)
      return VEXA_MEMORY_ALLOCATION_FAILED;
    published.httpsUrl = url;
  }
  // Both halves are published in one call, after the last early return, so a failed start never
  // publishes half a set.
  publishAdminAddresses(published);
  return VEXA_SUCCESS;
}

// Takes the status of the step before and hands a failure on without creating anything, so a chain
// of calls ends with the first error. A failed creation leaves a null pointer, which
// destroyTemplate skips.
vexaStatus makeTemplate(qvhttpTemplate** page, const char* text, vexaStatus status) {
  if (status != VEXA_SUCCESS) return status;
  status = qvhttpTemplate_Create(page, text);
  if (status != VEXA_SUCCESS) *page = nullptr;
  return status;
}

// Templates made before a failure stay in the state; stopLocked, called by httpAdminStart,
// destroys them.
vexaStatus makeTemplates(HttpAdminState& state) {
  const HttpBuildKind kind = state.build.kind;
  vexaStatus status = makeTemplate(&state.mainFrame, httpMainFrameText(kind), VEXA_SUCCESS);
  status = makeTemplate(&state.errorFrame, httpErrorFrameText(kind), status);
  status = makeTemplate(&state.errorBox, kHttpErrorBoxText, status);
  status = makeTemplate(&state.noInformation, kHttpNoInformationText, status);
  status = makeTemplate(&state.detail, kHttpDetailText, status);
  status = makeTemplate(&state.copyright, kHttpCopyrightText, status);
  return status;
}

// The pointer is taken by reference and reset, so a repeated stop destroys nothing twice.
void destroyTemplate(qvhttpTemplate*& page) {
  if (page != nullptr) qvhttpTemplate_Destroy(page);
  page = nullptr;
}

void listen(HttpAdminState& state, std::span<const HttpPageRow> rows) {
  for (const HttpPageRow& row : rows) {
    // The handler is the row's own, else the one the build's familyPage gives for the name, else
    // httpGuardedPage.
    vexaEvent listener = 0;
    HttpPageHandler handler = row.handler;
    if (handler == nullptr && state.build.familyPage != nullptr)
      handler = state.build.familyPage(row.name);
    if (handler == nullptr) handler = httpGuardedPage;
    // The closure is the address of the row itself, so the page tables must outlive the listeners.
    // A page whose listener cannot be created is left out and the start goes on.
    if (qvhttp_CreatePageListener(state.interface, &listener, state.queue, handler, row.name,
                                  &row) == VEXA_SUCCESS)
      state.listeners.push_back(listener);
  }
}

vexaStatus startPages(HttpAdminState& state) {
  // The queue comes first because the dispatcher and the page listeners are bound to it. A failure
  // at any step returns at once and leaves the cleanup to the caller.
  vexaStatus status = vexaQueue_Create(&state.queue);
  if (status != VEXA_SUCCESS) {
    // Zero tells stopLocked that there is nothing to destroy, whatever the failed call stored.
    state.queue = 0;
    return status;
  }
  vexaQueue_SetName(state.queue, "HTTP administration");
  status = vexaDispatcher_CreateEx(&state.dispatcher, state.queue, -1);
  if (status != VEXA_SUCCESS) {
    state.dispatcher = 0;
    return status;
  }
  status = makeTemplates(state);
  if (status != VEXA_SUCCESS) return status;
  // The profiling page's switch is never profiled itself.
  setProfilePageHandler(reinterpret_cast<const void*>(&httpSetProfilingPage));
  // Growing the listener list can throw; as a status the failure reaches httpAdminStart, which
  // then undoes the start.
  try {
    listen(state, httpFixedPages(state.build.kind));
    listen(state, httpPageTable(state.build.kind));
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (state.build.registerPages != nullptr) {
    status = state.build.registerPages(state.interface, state.queue);
    if (status != VEXA_SUCCESS) return status;
  }
  // Started last, when the queue, templates, listeners and the build's own pages are in place.
  return qvhttp_Start(state.interface);
}

// The caller holds startLock. Each handle is checked and then zeroed, so this also undoes a start
// that failed halfway, and a second stop is harmless.
void stopLocked() {
  HttpAdminState& state = httpState();
  // Called even when registerPages never ran, so a build's hook has to cope with having nothing to
  // free.
  if (state.build.freePages != nullptr) state.build.freePages();
  if (state.interface != 0) qvhttp_Destroy(state.interface);
  state.interface = 0;
  // No handler runs once the dispatcher has ended.
  if (state.dispatcher != 0) vexaDispatcher_Destroy(state.dispatcher);
  state.dispatcher = 0;
  for (vexaEvent listener : state.listeners) vexaEvent_DestroyEx(listener, nullptr);
  state.listeners.clear();
  if (state.queue != 0) vexaQueue_DestroyEx(state.queue, nullptr, nullptr);
  state.queue = 0;
  destroyTemplate(state.mainFrame);
  destroyTemplate(state.errorFrame);
  destroyTemplate(state.errorBox);
  destroyTemplate(state.noInformation);
  destroyTemplate(state.detail);
  destroyTemplate(state.copyright);
  // A login does not outlive the interface: the next start begins with nobody logged in.
  state.loggedIn = false;
  state.administrator.clear();
  state.lastAccess = 0;
  clearAdminAddresses();
}

// The start runs under the client listener's lock, which the daemon lock
// comes before: the administrators are counted without it.
void warnAboutAccess() {
  const DaemonOptions& given = options();
  if (!httpBuildHasHttps()) {
    _vexa_derror(
        "Warning: the configuration pages have no login; they answer only requests from this "
        "host.");
    return;
  }
  if (!adminUsersDefined())
    _vexa_derror(
        "Warning: no administrator is defined; until one is, the configuration pages answer "
        "only requests from this host.");
  // Independent of the warning before it; a build with HTTPS can log both.
  if (given.httpOnly)
    _vexa_derror(
        "Warning: with -http-only the administrators' passwords and pages travel unencrypted.");
}

}  // namespace

HttpAdminState& httpState() {
  static HttpAdminState made;
  return made;
}

// Derived from the build's hook, so it is false until httpAdministration has stored a build that
// has one.
bool httpBuildHasHttps() { return httpState().build.registerHttpsUse != nullptr; }

AdministrationServices* httpAdministration(const HttpBuild& build) {
  std::lock_guard hold(startLock());
  // Must happen before httpAdminStart, which picks the page tables and hooks from this copy. The
  // returned object is static and not the caller's to delete.
  httpState().build = build;
  return &administration;
}

vexaStatus httpAdminStart() {
  std::lock_guard hold(startLock());
  HttpAdminState& state = httpState();
  // A nonzero interface marks a running administration, so a second start succeeds and changes
  // nothing.
  if (state.interface != 0) return VEXA_SUCCESS;
  const DaemonOptions& given = options();
  // Checked before anything is created, so this return needs no cleanup.
  if (given.httpOnly && given.httpsOnly) {
    _vexa_derror("Conflict: -http-only and -https-only are mutually exclusive.");
    return VEXA_INITIALIZATION_FAILED;
  }
  std::optional<std::string> httpSpec, httpsSpec;
  bool retry = false;
  if (!given.httpsOnly) {
    retry = !given.httpSpec.has_value();
    httpSpec = given.httpSpec.value_or(kDefaultHttp);
  }
  // In a build without HTTPS, -https-only leaves both specifications unset, and qvhttp_Create
  // receives two null pointers.
  if (httpBuildHasHttps() && !given.httpOnly) httpsSpec = given.httpsSpec.value_or("");
  if (state.build.registerHttpsUse != nullptr)
    state.build.registerHttpsUse(kHttpsLabel, httpsSpec.has_value());
  vexaObjectId id = 0;
  vexaStatus status = qvhttp_Create(&id, httpSpec ? httpSpec->c_str() : nullptr,
                                    httpsSpec ? httpsSpec->c_str() : nullptr, retry ? 1 : 0);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("Unable to create http/https admin interface: %d (%s)", status,
                 vexaStatus_GetText(status));
    return status;
  }
  // Stored before the next steps, so that stopLocked can destroy the interface if one of them
  // fails.
  state.interface = id;
  status = publish(id);
  if (status == VEXA_SUCCESS) status = startPages(state);
  if (status != VEXA_SUCCESS) {
    stopLocked();
    return status;
  }
  const AdminAddresses published = publishedAdminAddresses();
  if (!given.httpsOnly) _vexa_derror("Http interface - %s", published.httpUrl.c_str());
  if (httpsSpec) _vexa_derror("Https interface - %s", published.httpsUrl.c_str());
  warnAboutAccess();
  return VEXA_SUCCESS;
}

void httpAdminStop() {
  std::lock_guard hold(startLock());
  stopLocked();
}

vexaObjectId httpInterface() { return httpState().interface; }

vexaQueue httpAdminQueue() { return httpState().queue; }

qvhttpTemplate* httpMainFrame() { return httpState().mainFrame; }

qvhttpTemplate* httpNoInformationRow() { return httpState().noInformation; }

qvhttpTemplate* httpDetailWrapper() { return httpState().detail; }

}  // namespace vexa::qvd
