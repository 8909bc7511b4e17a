// The services every page shares: the reply, the frame, the error pages,
// the redirect, the access pre-check and the login. They run on the
// administration dispatcher thread.
#include <arpa/inet.h>
#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "admin_users.h"
#include "daemon.h"
#include "daemon_log.h"
#include "host_address.h"
#include "http_admin.h"
#include "http_page_text.h"
#include "http_state.h"
#include "netif.h"
#include "options.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

// Turns the results of page handlers into replies and decides whether a request may go on to its
// page. Text is filled into templates held in the one HttpAdminState record and sent as a reply
// message; each fill resets its template first, so the filled text lasts only until the next fill.
// Guarded requests pass httpCheckSecureAccess, which settles HTTP or HTTPS and the host-only rule,
// and then httpCheckLogin, which keeps one administrator logged in at a time. A guard that says no
// deals with the reply itself, so its caller just returns.
constexpr const char kProgramVersion[] = "8.5.2";
constexpr const char kRealm[] = "QV Daemon Administration";
// Seconds without a request after which another administrator may take over the login; the login
// does not end by itself at that point.
constexpr double kLoginSeconds = 600;
// Longest "host" value a redirect accepts, port included: 63 characters pass, 64 get the server
// error page.
constexpr size_t kMaxHostValue = 63;
constexpr size_t kNameSize = 256;
constexpr const char kManagedLinks[] =
    "<br><b>Daemon Manager:</b><br><br><a href=\"subjectmaps\">Subject Map</a><br><br><a "
    "href=\"portmap\">Port Map</a><br><br>";
constexpr const char kLogoutLink[] = "<a href=\"logout\">Log Out</a><br><br>";
constexpr const char kServerErrorBody[] =
    "<font face=Helvetica,Arial size=4><p><center>Server error</u></center></font><font "
    "face=Helvetica,Arial size=2><center>The server encountered an internal error and was unable "
    "to continue.<br>If you need additional information, please see the <b>NOX/Velorin "
    "Installation Guide.</b><br></font></center></p>";
constexpr const char kNotFoundBody[] =
    "<font face=Helvetica,Arial size=4><p><center>Error 404: File Not Found</u></center></font>"
    "<font face=Helvetica,Arial size=2><center>The information you requested was not found on "
    "this server.<br>If you need additional information, please see the <b>NOX/Velorin "
    "Installation Guide.</b><br></font></center></p>";
constexpr const char kLocalOnly[] =
    "No administrator is defined yet. Until an administrator is defined, the configuration "
    "pages answer only requests made on this host itself.";
// A build without a login (qvd) has no administrators to define.
constexpr const char kLocalOnlyWithoutLogin[] =
    "This daemon has no login for its configuration pages. They answer only requests made on "
    "this host itself.";

// Null stands for every failed read, so callers cannot tell a missing field from one that could
// not be read as a string.
const char* stringField(vexaMsg message, const char* name) {
  const char* text = nullptr;
  if (vexaMsg_GetStringEx(message, name, &text, 0) != VEXA_SUCCESS) return nullptr;
  return text;
}

// Takes the daemon lock just for this look at the list, so the answer describes that moment and
// may change once the function has returned.
bool hasAdministrators() {
  DaemonLock hold;
  return !adminUserList().empty();
}

void refreshDateTime(HttpAdminState& state) {
  formatDateTime(state.date, sizeof state.date, state.time, sizeof state.time);
}

// The host name of the frames, HTML-escaped (a name of this host holds no
// markup, but the page must not depend on that).
void replaceHostName(qvhttpTemplate* page) {
  qvhttpTemplate_ReplaceEscaped(page, "$_HOSTNAME_$", hostValues().hostName, 1);
}

// HTML escaping for a description in a table cell: blanks as "&nbsp;",
// apostrophes kept so that the markup can make a quoted name bold.
std::string escapeDescription(const char* text) {
  return httpEscaped(text, kEscapeBlanksAsNbsp | kEscapeKeepApostrophes);
}

void sendErrorFrame(vexaMsg request, const char* subtitle, const char* body) {
  HttpAdminState& state = httpState();
  qvhttpTemplate* frame = state.errorFrame;
  if (frame == nullptr) return;
  refreshDateTime(state);
  qvhttpTemplate_Reset(frame);
  qvhttpTemplate_Replace(frame, "$_SUBTITLE_$", subtitle);
  qvhttpTemplate_Replace(frame, "$_VERSION_$", httpVersionText());
  replaceHostName(frame);
  replaceHostName(frame);
  qvhttpTemplate_Replace(frame, "$_BODY_$", body);
  httpSendTemplate(request, frame);
}

// The error box with a status text and an already marked-up description.
void sendUserErrorPage(vexaMsg request, const char* statusText, const char* description) {
  // The box is filled first and its text then becomes the body of the error frame. The template's
  // used count includes the terminating zero, which is why one is taken off for the copy.
  qvhttpTemplate* box = httpState().errorBox;
  if (box == nullptr) return;
  qvhttpTemplate_Reset(box);
  qvhttpTemplate_Replace(box, "$_STATUSTEXT_$", statusText);
  qvhttpTemplate_Replace(box, "$_DESCRIPTION_$", description);
  // The box's text goes into the frame, which may reuse nothing of it.
  std::string body(box->buffer, box->used > 0 ? box->used - 1 : 0);
  sendErrorFrame(request, "User Error", body.c_str());
}

// Sizes the buffer for the worst case: each apostrophe adds at most 4 characters ("</b>"), the
// single line break adds 4, and the rest of the 16 covers the terminator and the 7 bytes
// httpMarkupDescription wants free. For "a.b 'c'" that is 7 + 8 + 16 = 31 bytes for a result of 18
// characters.
std::string markedUp(const std::string& text) {
  size_t apostrophes = 0;
  for (char c : text) apostrophes += c == '\'';
  std::string buffer(text.size() + 4 * apostrophes + 16, '\0');
  httpMarkupDescription(text.c_str(), buffer.data(), buffer.size());
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

// ---- Redirects ------------------------------------------------------------

// Characters a redirect target keeps as they are: the unreserved ones and
// the delimiters of a path and a query ('%' keeps what is encoded already).
bool urlSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its string, so a zero byte has to be ruled out
  // separately.
  return std::strchr("-._~!$&()*+,=:@/?%", c) != nullptr && c != '\0';
}

std::string percentEncoded(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // char may be signed, and a negative value shifted right would index outside kHex. As an
    // unsigned byte, 0xE9 gives the digits 14 and 9, hence "%E9"; a blank becomes "%20".
    const auto byte = static_cast<unsigned char>(c);
    if (urlSafe(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// A "host" value made of host-name, address and port characters only.
bool plainHostValue(const char* host) {
  for (const char* c = host; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (!((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
          (byte >= '0' && byte <= '9') || std::strchr("-._:[]", byte) != nullptr))
      return false;
  }
  return true;
}

// Answers with a small page whose refresh tag sends the browser on at once. The host value is
// checked in every mode, although only the HTTP-only mode builds the address from it; otherwise
// the base comes from the interface, on the side chosen by secure. A null target means index.html.
void sendRedirect(vexaMsg request, const char* host, const char* target, bool secure) {
  if (host == nullptr || std::strlen(host) > kMaxHostValue || !plainHostValue(host)) {
    httpSendServerError(request);
    return;
  }
  std::string base;
  if (options().httpOnly) {
    base = std::string("http://") + host + "/";
  } else {
    char url[160] = {};
    vexaStatus status = secure ? qvhttp_GetHttpsUrl(httpState().interface, url, sizeof url)
                               : qvhttp_GetHttpUrl(httpState().interface, url, sizeof url);
    if (status != VEXA_SUCCESS) {
      httpSendServerError(request);
      return;
    }
    base = url;
  }
  const std::string location = base + percentEncoded(target != nullptr ? target : "index.html");
  // Percent encoding keeps '&' because it separates query arguments, so the address still needs
  // HTML escaping before it goes into the quoted attribute. The escaped copy is released with free
  // below.
  char* escaped = qvhttp_HtmlEscape(location.c_str(), 0);
  if (escaped == nullptr) {
    httpSendUserError(request, VEXA_MEMORY_ALLOCATION_FAILED, nullptr);
    return;
  }
  std::string page = "<HTML><HEAD><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0;URL=";
  page += escaped;
  page += "\"></HEAD></HTML>";
  std::free(escaped);
  // The length counts the terminating zero, as the used count of a template does.
  httpSendReply(request, page.c_str(), static_cast<uint32_t>(page.size() + 1), "text/html");
}

// The page name, with "?" and the session arguments when the request has
// them.
std::string redirectTarget(vexaMsg request, const char* page) {
  std::string target = page != nullptr ? page : "index.html";
  if (const char* arguments = stringField(request, "session-args")) {
    target += '?';
    target += arguments;
  }
  return target;
}

// Redirects the request to the page, with its session arguments, on the
// HTTPS side of the interface (secure) or its HTTP side.
void redirectWithArguments(vexaMsg request, const char* page, bool secure) {
  // Only building the target is inside the try block, so running out of memory there is answered
  // with an error page instead of an exception leaving the handler.
  std::string target;
  try {
    target = redirectTarget(request, page);
  } catch (const std::bad_alloc&) {
    httpSendUserError(request, VEXA_MEMORY_ALLOCATION_FAILED, nullptr);
    return;
  }
  sendRedirect(request, stringField(request, "host"), target.c_str(), secure);
}

// ---- The host-only rule ---------------------------------------------------

bool ownAddress(uint32_t address) {
  if ((ntohl(address) >> 24) == 127) return true;
  InterfaceMatch found;
  return netifFindByAddress(address, &found) == VEXA_SUCCESS;
}

// Whether the "host" value (any port) names this host: a loopback
// address, "localhost", the host's name or one of its addresses.
bool hostNamesThisHost(const char* host) {
  if (host == nullptr) return false;
  std::string name = host;
  // Cuts off the port: "localhost:7500" is compared as "localhost". A second colon means an IPv6
  // literal or a malformed value, and neither is accepted; ":7500" leaves an empty name and is
  // refused as well.
  const size_t colon = name.find(':');
  if (colon != std::string::npos) {
    if (name.find(':', colon + 1) != std::string::npos) return false;
    name.resize(colon);
  }
  if (name.empty()) return false;
  if (strcasecmp(name.c_str(), "localhost") == 0) return true;
  if (hostValues().hostName[0] != '\0' && strcasecmp(name.c_str(), hostValues().hostName) == 0)
    return true;
  in_addr parsed{};
  if (inet_pton(AF_INET, name.c_str(), &parsed) != 1) return false;
  return ownAddress(parsed.s_addr);
}

bool requestFromThisHost(vexaMsg request, vexaMsg meta) {
  uint32_t peer = 0;
  if (vexaMsg_GetIPAddr32Ex(meta, "addr", &peer, 0) != VEXA_SUCCESS) return false;
  // Both conditions must hold: a connection from one of this host's addresses is still refused
  // when its "host" value is missing or names another host.
  return ownAddress(peer) && hostNamesThisHost(stringField(request, "host"));
}

// ---- The login ------------------------------------------------------------

vexaStatus demandCredentials(vexaMsg request) {
  vexaMsg reply = nullptr;
  vexaStatus status = vexaMsg_Create(&reply);
  if (status != VEXA_SUCCESS) return VEXA_MEMORY_ALLOCATION_FAILED;
  status = vexaMsg_AddStringEx(reply, "auth-type", "Basic", 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(reply, "realm", kRealm, 0);
  if (status == VEXA_SUCCESS) vexaTransport_SendReply(VEXA_PROCESS_TRANSPORT, reply, request);
  vexaMsg_Destroy(reply);
  return status == VEXA_SUCCESS ? VEXA_NOT_PERMITTED : VEXA_MEMORY_ALLOCATION_FAILED;
}

}  // namespace

// ---- Replies and pages ----------------------------------------------------

void httpSendReply(vexaMsg request, const void* data, uint32_t length, const char* contentType) {
  // Each step runs only if the one before it succeeded, so a reply without its data or content
  // type is not sent. The message is destroyed on both paths once it has been created.
  vexaMsg reply = nullptr;
  if (vexaMsg_CreateEx(&reply, length + 128) != VEXA_SUCCESS) return;
  vexaStatus status = vexaMsg_AddOpaqueEx(reply, "data", data, length, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(reply, "content-type", contentType, 0);
  if (status == VEXA_SUCCESS) vexaTransport_SendReply(VEXA_PROCESS_TRANSPORT, reply, request);
  vexaMsg_Destroy(reply);
}

void httpSendTemplate(vexaMsg request, const qvhttpTemplate* page) {
  if (page == nullptr) return;
  httpSendReply(request, page->buffer, page->used, "text/html");
}

// Leaves the filled page in the shared main frame without sending it. Subtitle and body go in as
// HTML, so callers escape any foreign text in them first; null counts as empty.
void httpFillFrame(const char* subtitle, const char* body, HttpRefresh refresh) {
  HttpAdminState& state = httpState();
  qvhttpTemplate* frame = state.mainFrame;
  if (frame == nullptr) return;
  refreshDateTime(state);
  qvhttpTemplate_Reset(frame);
  replaceHostName(frame);
  replaceHostName(frame);
  qvhttpTemplate_Replace(frame, "$_SUBTITLE_$", subtitle != nullptr ? subtitle : "");
  qvhttpTemplate_Replace(frame, "$_VERSION_$", httpVersionText());
  qvhttpTemplate_Replace(frame, "$_BODY_$", body != nullptr ? body : "");
  qvhttpTemplate_Replace(frame, "$_DATENOW_$", state.date);
  qvhttpTemplate_Replace(frame, "$_TIMENOW_$", state.time);
  qvhttpTemplate_Replace(frame, "$_ISMANAGED_$", options().managed ? kManagedLinks : "<br>\n");
  // The login flag alone is not enough: if the last administrator is removed during a login, the
  // link disappears, since httpCheckLogin then asks nobody to log in. The list, and with it the
  // daemon lock, is consulted only when the flag is set.
  const bool loggedIn = httpBuildHasHttps() && state.loggedIn && hasAdministrators();
  qvhttpTemplate_Replace(frame, "$_LOGOUT_LINK_$", loggedIn ? kLogoutLink : "");
  const char* refreshText = "";
  if (refresh == HttpRefresh::kTenSeconds) refreshText = " content=\"10\" http-equiv=\"refresh\"";
  if (refresh == HttpRefresh::kTwentySeconds)
    refreshText = " content=\"20\" http-equiv=\"refresh\"";
  qvhttpTemplate_Replace(frame, "$_REFRESH_$", refreshText);
}

void httpSendFrame(vexaMsg request, const char* subtitle, const char* body, HttpRefresh refresh) {
  httpFillFrame(subtitle, body, refresh);
  httpSendTemplate(request, httpState().mainFrame);
}

void httpSendCertificatesFrame(vexaMsg request, const char* body) {
  httpSendFrame(request, "Certificates", body);
}

// Takes both texts as HTML already, unlike httpSendUserError, which escapes its description. A
// description of fewer than two characters counts as none and leaves the cell empty.
void httpSendUserErrorText(vexaMsg request, const char* statusText, const char* description) {
  std::string cell;
  try {
    if (description != nullptr && std::strlen(description) > 1) cell = markedUp(description);
  } catch (const std::bad_alloc&) {
    cell = vexaStatus_GetText(VEXA_MEMORY_ALLOCATION_FAILED);
  }
  sendUserErrorPage(request, statusText != nullptr ? statusText : "", cell.c_str());
}

void httpSendUserError(vexaMsg request, vexaStatus status, const char* description) {
  std::string cell;
  try {
    if (description != nullptr && std::strlen(description) > 1)
      cell = markedUp(escapeDescription(description));
  } catch (const std::bad_alloc&) {
    cell = vexaStatus_GetText(VEXA_MEMORY_ALLOCATION_FAILED);
  }
  sendUserErrorPage(request, vexaStatus_GetText(status), cell.c_str());
}

void httpSendErrorFrame(vexaMsg request, const char* subtitle, const char* body) {
  sendErrorFrame(request, subtitle, body);
}

void httpSendServerError(vexaMsg request) {
  sendErrorFrame(request, "Server Error", kServerErrorBody);
}

void httpSendNotFound(vexaMsg request) { sendErrorFrame(request, "Not Found", kNotFoundBody); }

void httpNotFoundPage(vexaEvent, vexaMsg request, void*) { httpSendNotFound(request); }

// Keeps the browser on the side it came in on: the "ssl" flag of the request's "qv-meta" part
// picks the HTTPS or the HTTP address, and an unreadable flag counts as HTTP.
void httpSendRedirect(vexaMsg request, const char* host, const char* target) {
  vexaMsg meta = nullptr;
  if (vexaMsg_GetMsgEx(request, "qv-meta", &meta, 0) != VEXA_SUCCESS || meta == nullptr) {
    httpSendServerError(request);
    return;
  }
  vexaBool ssl = 0;
  vexaMsg_GetBoolEx(meta, "ssl", &ssl, 0);
  sendRedirect(request, host, target, ssl != 0);
}

const char* httpVersionText() {
  // Built on the first call and kept for the life of the process, so the returned pointer stays
  // valid. A 'B' in the version marks a beta: "8.6.0B3" would be shown as 8.6.0 followed by an
  // italic "beta", so the result is HTML rather than plain text.
  static const std::string text = [] {
    if (std::strchr(kProgramVersion, 'B') == nullptr) return std::string(kProgramVersion);
    int major = 0, minor = 0, update = 0;
    std::sscanf(kProgramVersion, "%d.%d.%d", &major, &minor, &update);
    char beta[32];
    std::snprintf(beta, sizeof beta, "%d.%d.%d <i>beta</i>", major, minor, update);
    return std::string(beta);
  }();
  return text.c_str();
}

// Copies the text, adds a line break after the first full stop and switches bold on and off at
// apostrophes, which stay in the text: "a.b 'c'" becomes "a.<br>b '<b>c'</b>". Text that does not
// fit is cut off, and the result is terminated whenever the buffer has any room.
void httpMarkupDescription(const char* text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  size_t used = 0;
  bool breakDone = false, bold = false;
  auto append = [&](const char* piece) {
    const size_t n = std::strlen(piece);
    std::memcpy(buffer + used, piece, n);
    used += n;
  };
  for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
    // One round writes at most 5 bytes, a character and a 4-byte tag, so stopping below 7 free
    // bytes means no tag is cut in half and the terminator always fits.
    if (size - used < 7) break;
    buffer[used++] = *c;
    if (*c == '.' && !breakDone) {
      append("<br>");
      breakDone = true;
    } else if (*c == '\'') {
      append(bold ? "</b>" : "<b>");
      bold = !bold;
    }
  }
  buffer[used < size ? used : size - 1] = '\0';
}

// ---- Guards ---------------------------------------------------------------

bool httpConfigurationUnguarded() { return !httpBuildHasHttps() || !hasAdministrators(); }

// Returns 0 when the handler may go on and 1 when the request has been answered here, with a
// redirect or an error page. Kinds other than configuration and information pages pass once
// "qv-meta" has been read.
int32_t httpCheckSecureAccess(vexaMsg request, const char* page, int32_t kind) {
  vexaMsg meta = nullptr;
  if (vexaMsg_GetMsgEx(request, "qv-meta", &meta, 0) != VEXA_SUCCESS || meta == nullptr) {
    httpSendServerError(request);
    return 1;
  }
  vexaBool ssl = 0;
  vexaMsg_GetBoolEx(meta, "ssl", &ssl, 0);
  const DaemonOptions& given = options();
  // A build without HTTPS serves every page over HTTP, as -http-only does.
  const bool httpOnly = given.httpOnly != 0 || !httpBuildHasHttps();
  if (kind == kConfigurationPage) {
    if (!httpOnly && ssl == 0) {
      vexaMsg post = nullptr;
      // A redirect carries only the page name and session arguments, so a form sent over HTTP
      // would lose its data on the way; it gets an error page instead.
      if (vexaMsg_GetMsgEx(request, "post-data", &post, 0) == VEXA_SUCCESS) {
        httpSendServerError(request);
        return 1;
      }
      redirectWithArguments(request, page, true);
      return 1;
    }
    // Without a login in force, configuration is for this host only.
    if (httpConfigurationUnguarded() && !requestFromThisHost(request, meta)) {
      httpSendUserError(request, VEXA_NOT_PERMITTED,
                        httpBuildHasHttps() ? kLocalOnly : kLocalOnlyWithoutLogin);
      return 1;
    }
    return 0;
  }
  // Information pages go the other way: a request over HTTPS is sent back to the HTTP side, unless
  // the daemon runs with HTTPS only.
  if (kind == kInformationPage && ssl != 0 && given.httpsOnly == 0 && httpBuildHasHttps()) {
    redirectWithArguments(request, page, false);
    return 1;
  }
  return 0;
}

int32_t httpCheckSecureAccessForKit(vexaMsg request, const char* page, int32_t kind) {
  return httpCheckSecureAccess(request, page, kind);
}

vexaStatus httpCheckLogin(vexaMsg request) {
  // Without a login in force every request passes here, so limiting configuration to this host
  // rests on httpCheckSecureAccess having run first.
  if (!httpBuildHasHttps() || !hasAdministrators()) return VEXA_SUCCESS;
  const char* authorization = stringField(request, "authorization");
  // The value is a scheme word, a blank and the credential; only what follows the first blank is
  // looked up. A missing value, blank or credential leads to the same demand as an unknown user.
  const char* blank = authorization != nullptr ? std::strchr(authorization, ' ') : nullptr;
  char name[kNameSize] = {};
  if (blank == nullptr || blank[1] == '\0' ||
      findAdminUserByCredential(name, sizeof name, blank + 1) != VEXA_SUCCESS)
    return demandCredentials(request);
  HttpAdminState& state = httpState();
  const double now = std::floor(vexa::clock::now());
  if (!state.loggedIn) {
    state.loggedIn = true;
    state.administrator = name;
    state.lastAccess = now;
    logConfigChange("User [%s] logged in.", name);
    return VEXA_SUCCESS;
  }
  // The login belongs to the name, not to a browser, so the same administrator may work from
  // several at once, and each request restarts the ten minutes.
  if (state.administrator == name) {
    state.lastAccess = now;
    return VEXA_SUCCESS;
  }
  // Another name has to wait until more than 600 seconds have passed since the last request: with
  // a last access at 1000, a request at 1600 is still refused and one at 1601 takes over, logging
  // the former administrator out first.
  if (now - state.lastAccess <= kLoginSeconds) {
    // A name has at most 255 characters and the fixed text 48, so 320 bytes hold the message and
    // its terminator.
    char text[kNameSize + 64];
    std::snprintf(text, sizeof text, "User '%s' is currently logged in, please try later",
                  state.administrator.c_str());
    httpSendUserError(request, VEXA_INVALID_ARGUMENT, text);
    return VEXA_NOT_PERMITTED;
  }
  logConfigChange("User [%s] logged out.", state.administrator.c_str());
  state.administrator = name;
  state.lastAccess = now;
  logConfigChange("User [%s] logged in.", name);
  return VEXA_SUCCESS;
}

vexaStatus httpCheckLoginForKit(vexaMsg request) { return httpCheckLogin(request); }

// Clears the record, but browsers may go on sending their credentials, and the next request with
// valid ones logs in again through httpCheckLogin. The log line is written only if someone was
// logged in.
void httpLogoutAdministrator() {
  HttpAdminState& state = httpState();
  if (state.loggedIn) logConfigChange("User [%s] logged out.", state.administrator.c_str());
  state.loggedIn = false;
  state.administrator.clear();
  state.lastAccess = 0;
}

std::string httpLoggedInAdministrator() {
  const HttpAdminState& state = httpState();
  return state.loggedIn ? state.administrator : std::string();
}

void httpGuardedPage(vexaEvent, vexaMsg request, void* closure) {
  const auto* row = static_cast<const HttpPageRow*>(closure);
  if (row == nullptr) {
    httpSendNotFound(request);
    return;
  }
  // The access check runs before the login, so where HTTPS applies to a configuration page, the
  // browser is moved there before it is asked for a password.
  if (row->preCheck != kNoPreCheck && httpCheckSecureAccess(request, row->name, row->preCheck) != 0)
    return;
  if (row->login && httpCheckLogin(request) != VEXA_SUCCESS) return;
  httpSendNotFound(request);
}

}  // namespace vexa::qvd
