// The daemon's configuration pages: the daemon parameters with the
// administrator form, the administrator update, the log-out, and the log,
// profiling and pool pages. The administrators are read under the daemon
// lock and changed through the daemon's administrator operations, which
// take that lock themselves; no page holds it while it calls them.
#include "http_config_pages.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "admin_users.h"
#include "daemon.h"
#include "daemon_log.h"
#include "http_form.h"
#include "http_state.h"
#include "profiling.h"

namespace vexa::qvd {
namespace {

// The limits count bytes, since refusal() measures with strlen, and they match the maxlength="16"
// of the form's inputs. The token buffer in addOrUpdateAdministrator() is sized for names and
// passwords of this length, so raising either limit means checking that buffer too.
constexpr size_t kMaxNameLength = 16;
constexpr size_t kMaxPasswordLength = 16;
constexpr size_t kMessageSize = 256;
constexpr size_t kLogSize = 4097;

// Both submit buttons carry the name "type", so the posted value tells which one was pressed. The
// handler compares it with "Delete" alone; another value counts as add or update. $_USERNAME_$
// stands inside a quoted attribute, so the name put there has to be HTML-escaped.
constexpr const char kParametersText[] =
    "<h3>Daemon Parameters Configuration</h3>\n"
    "<form name=\"add_userpass\" action=\"/security-configure\" method=\"post\">\n"
    "<table border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr><td class=\"title_background\" colspan=\"2\"><span class=\"font_2\"><b>Administrator "
    "and Password</b></span></td></tr>\n"
    "<tr><td>User:</td><td><input type=\"text\" name=\"user\" size=\"20\" maxlength=\"16\" "
    "value=\"$_USERNAME_$\"></td></tr>\n"
    "<tr><td>Password:</td><td><input type=\"password\" name=\"pass1\" size=\"20\" "
    "maxlength=\"16\"></td></tr>\n"
    "<tr><td>Confirm Password:</td><td><input type=\"password\" name=\"pass2\" size=\"20\" "
    "maxlength=\"16\"></td></tr>\n"
    "</table>\n"
    "<p><input type=\"submit\" name=\"type\" value=\"Add/Update\"> "
    "<input type=\"submit\" name=\"type\" value=\"Delete\"> "
    "<input type=\"reset\" value=\"Reset\"></p>\n"
    "</form>\n";

constexpr const char kUpdatedText[] =
    "<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"4\">\n"
    "<tr><td bgcolor=\"#CC0000\"><font face=Helvetica,Arial size=3 color=\"#FFFFFF\"><b>Security "
    "Information Updated!</b></font></td></tr>\n"
    "<tr><td bgcolor=\"#E0E0E0\"><font face=Helvetica,Arial size=2>Security information has been "
    "successfully updated.<br><br><a href=\"index.html\">Click here to "
    "return</a></font></td></tr>\n"
    "</table>\n";

// The log lands between the textarea tags, so it must be escaped first: a logged "</textarea>"
// would otherwise end the box early.
constexpr const char kCurrentLogText[] =
    "<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr><td bgcolor=\"#008080\"><font face=Helvetica,Arial size=3 color=\"#FFFFFF\"><b>Current "
    "Log</b></font></td></tr>\n"
    "</table>\n"
    "<form name=\"current_log_form\">\n"
    "<textarea name=\"current_log\" rows=\"36\" cols=\"73\" wrap=\"off\" readonly>"
    "$_CURRENT_LOG_$</textarea>\n"
    "</form>\n";

// Each placeholder becomes either "checked" or nothing. A browser posts a checkbox only while it
// is ticked, which is why httpSetProfilingPage() looks at the presence of a field and not at its
// value.
constexpr const char kProfilingText[] =
    "<h3>Profiling Configuration</h3>\n"
    "<form name=\"profiling\" action=\"/set_profiling\" method=\"post\">\n"
    "<p><input type=\"checkbox\" name=\"funcs\" value=\"1\" $_PROFILE_FUNCS_$> Function "
    "Invocations<br>\n"
    "<input type=\"checkbox\" name=\"mem\" value=\"1\" $_PROFILE_MEM_$> Memory<br>\n"
    "<input type=\"checkbox\" name=\"io\" value=\"1\" $_PROFILE_IO_$> I/O</p>\n"
    "<p><input type=\"submit\" value=\" Submit \"> <input type=\"reset\" value=\" Reset \"></p>\n"
    "</form>\n";

// The administrators as the pages need them: how many, the chief's name,
// and whether the name is one of them.
struct AdministratorView {
  size_t count = 0;
  std::string chief;
  bool named = false;
};

// Takes a snapshot under the daemon lock and gives the lock back on return, so callers can go on
// to the operations that take it themselves. The list may change after that, so the view serves
// for permission checks and those operations still have to report their own failures.
AdministratorView administrators(const char* name) {
  DaemonLock hold;
  AdministratorView view;
  // This is a reference to the daemon's own list, usable only while the lock is held; that is why
  // the chief's name is copied into the view.
  const std::vector<AdminUser>& list = adminUserList();
  view.count = list.size();
  // The chief is whoever stands first in the list. With an empty list the name stays empty and
  // would equal the empty name of "nobody logged in", so callers look at the count as well.
  if (!list.empty()) view.chief = list.front().name;
  for (const AdminUser& user : list) view.named = view.named || user.name == name;
  return view;
}

// The administrator logged in now (empty when nobody is).
std::string currentAdministrator() {
  const HttpAdminState& state = httpState();
  return state.loggedIn ? state.administrator : std::string();
}

void userError(vexaMsg request, const char* sentence) {
  httpSendUserError(request, VEXA_INVALID_ARGUMENT, sentence);
}

// A sentence with one name in it.
void userErrorNamed(vexaMsg request, const char* format, const std::string& name) {
  // The format must hold exactly one %s. snprintf cuts a sentence that does not fit, so a long
  // name shortens the text and cannot overrun the buffer.
  char sentence[kMessageSize + 64];
  std::snprintf(sentence, sizeof sentence, format, name.c_str());
  userError(request, sentence);
}

// The checks of the administrator form, in order; the sentence of the
// first that fails, or none.
const char* refusal(const char* type, const char* user, const char* pass1, const char* pass2) {
  // The order matters to the user, who sees one sentence at a time: presence first, then length,
  // then the characters. The password checks come last because a deletion does not need them.
  if (user[0] == '\0') return "User field can not be empty.";
  if (std::strlen(user) > kMaxNameLength) return "User field can not be longer than 16 characters.";
  if (qvhttp_IsValidUserName(user) == 0)
    return "User field can only contain letters, digits, '.', '-', '_', ':' or spaces.";
  // The credential token is the name, ':' and the password: a name with
  // ':' could never be told apart from its password at the login.
  if (std::strchr(user, ':') != nullptr) return "User field can not contain ':'.";
  // A deletion is settled by the name alone, so whatever was typed into the password fields is
  // ignored.
  if (std::strcmp(type, "Delete") == 0) return nullptr;
  if (std::strlen(pass1) > kMaxPasswordLength)
    return "Password can not be longer than 16 characters.";
  // Comparing before testing for empty gives the more useful sentence: "" and "x" are reported as
  // not matching, while "" and "" match here and are refused by the next check. The length of
  // pass2 needs no check of its own because it must equal pass1.
  if (std::strcmp(pass1, pass2) != 0) return "Passwords do not match";
  if (pass1[0] == '\0') return "Password field can not be empty.";
  return nullptr;
}

// Only the chief may delete. Whether the named user exists is not checked here from the view;
// deleteAdminUser() finds that out and its VEXA_NOT_FOUND message goes to the user.
void deleteAdministrator(vexaMsg request, const char* user) {
  const AdministratorView view = administrators(user);
  if (view.count == 0) {
    userError(request, "No administrator and password is set.");
    return;
  }
  const std::string current = currentAdministrator();
  // With nobody logged in the current name is empty and differs from the chief's, so the request
  // is refused on this path too.
  if (current != view.chief) {
    userErrorNamed(request, "'%s' is not allowed to delete a user.", current);
    return;
  }
  char message[kMessageSize] = {};
  const vexaStatus status = deleteAdminUser(user, message, sizeof message);
  if (status == VEXA_NOT_FOUND) {
    httpSendUserError(request, status, message);
    return;
  }
  // Failures other than an unknown user get the general server error, without the operation's
  // message.
  if (status != VEXA_SUCCESS) {
    httpSendServerError(request);
    return;
  }
  // The list is read again because the view above dates from before the deletion. Once the last
  // administrator is gone there is no account left for the login to belong to, so it is ended.
  if (administrators(user).count == 0) httpLogoutAdministrator();
  httpSendSecurityUpdated(request, "Security Information");
}

// Wipes the bytes of a secret when the scope ends, on every path.
class WipedOnExit {
 public:
  // Keeps a bare pointer and a size, so the guarded bytes must outlive this object and stay where
  // they are. Declaring the guard after its buffer gives that order, as locals are destroyed in
  // reverse.
  WipedOnExit(void* bytes, size_t size) : bytes_(bytes), size_(size) {}
  // explicit_bzero is used because a plain memset on a buffer about to die may be optimised away.
  ~WipedOnExit() { explicit_bzero(bytes_, size_); }
  // A copy would wipe the same bytes a second time, possibly after they had been released.
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  void* bytes_;
  size_t size_;
};

// Builds the credential token, then lets the view decide: a listed name means a password change,
// an unlisted one a new administrator. The permission rules differ between the two, and each is
// tested before its operation is called.
void addOrUpdateAdministrator(vexaMsg request, const char* user, const char* password) {
  const AdministratorView view = administrators(user);
  const std::string current = currentAdministrator();
  // The longest credential is 16 + 1 + 16 = 33 bytes, which Base64 turns into 44 characters; with
  // the terminator that is 45 of the 64 bytes.
  char token[64] = {};
  const WipedOnExit tokenWiped(token, sizeof token);
  std::string credential = std::string(user) + ":" + password;
  // The guard holds the string's address and length as they are now. Appending to the string after
  // this line could move its text and leave the guard pointing at freed memory.
  const WipedOnExit credentialWiped(credential.data(), credential.size());
  if (qvhttp_Base64Encode(credential.c_str(), token, sizeof token) != VEXA_SUCCESS) {
    userError(request, "Password generation failed");
    return;
  }
  char message[kMessageSize] = {};
  vexaStatus status = VEXA_SUCCESS;
  if (view.named) {
    // Administrators may change their own password, and the chief may change anyone's.
    if (current != user && current != view.chief) {
      userErrorNamed(request, "You are not allowed to change password for '%s'.", user);
      return;
    }
    status = changeAdminPassword(user, token, message, sizeof message);
  } else {
    // The chief is required only once the list has an entry. With a count of 0 the first
    // administrator can be entered while nobody is logged in, and as the sole entry then is the
    // chief.
    if (view.count > 0 && current != view.chief) {
      userErrorNamed(request, "'%s' is not allowed to add a user.", current);
      return;
    }
    status = addAdminUser(user, token, message, sizeof message);
  }
  if (status == VEXA_MEMORY_ALLOCATION_FAILED) {
    httpSendServerError(request);
    return;
  }
  if (status != VEXA_SUCCESS) {
    httpSendUserError(request, status, message);
    return;
  }
  httpSendSecurityUpdated(request, "Security Information");
}

void sendCurrentLog(vexaMsg request) {
  char log[kLogSize] = {};
  // A failed copy shows an empty log box instead of an error page, and the terminator drops
  // whatever the failed call may have left in the buffer.
  if (copyRecentLog(log, sizeof log) != VEXA_SUCCESS) log[0] = '\0';
  const std::string shown = httpHtmlEscaped(log, kBlanksAsNbsp);
  const std::string body = httpFillTemplate(kCurrentLogText, {{"$_CURRENT_LOG_$", shown}});
  httpSendFrame(request, "Current Log", body.c_str());
}

void sendProfiling(vexaMsg request) {
  const uint32_t mask = profilingMask();
  auto checked = [mask](uint32_t bit) { return (mask & bit) != 0 ? "checked" : ""; };
  const std::string body =
      httpFillTemplate(kProfilingText, {{"$_PROFILE_FUNCS_$", checked(kProfileFunctions)},
                                        {"$_PROFILE_MEM_$", checked(kProfileMemory)},
                                        {"$_PROFILE_IO_$", checked(kProfileServices)}});
  httpSendFrame(request, "Profiling Configuration", body.c_str());
}

// Runs a page's work; a page that runs out of memory answers "Server
// Error".
template <typename Work>
void answering(vexaMsg request, Work work) {
  // Only std::bad_alloc is turned into an answer; other exceptions pass through. The page work
  // here builds its text first and sends it last, so running out of memory while building leaves
  // the request still unanswered.
  try {
    work();
  } catch (const std::bad_alloc&) {
    httpSendServerError(request);
  }
}

}  // namespace

// A false result means the request already has its answer, so the handler must return without
// sending another. A missing row is answered as not found, since without it the guards to apply
// are unknown.
bool httpPassGuards(vexaMsg request, const void* closure) {
  const auto* row = static_cast<const HttpPageRow*>(closure);
  if (row == nullptr) {
    httpSendNotFound(request);
    return false;
  }
  if (row->preCheck != kNoPreCheck && httpCheckSecureAccess(request, row->name, row->preCheck) != 0)
    return false;
  // The short circuit keeps httpCheckLogin() from running, and from answering, for rows that ask
  // for no login.
  return !row->login || httpCheckLogin(request) == VEXA_SUCCESS;
}

void httpSendSecurityUpdated(vexaMsg request, const char* subtitle) {
  httpSendErrorFrame(request, subtitle, kUpdatedText);
}

void httpDaemonParametersPage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  httpSendDaemonParameters(request);
}

void httpSendDaemonParameters(vexaMsg request) {
  answering(request, [&] {
    const bool none = administrators("").count == 0;
    // While no administrator exists the form suggests "Administrator" as the first name; later it
    // shows whoever is logged in, which may be empty.
    const std::string name = none ? "Administrator" : currentAdministrator();
    std::string body = httpFillTemplate(
        kParametersText, {{"$_USERNAME_$", httpHtmlEscaped(name.c_str(), kBlanksAsCode)}});
    // The build's extra forms are appended after the template has been filled, so placeholder-like
    // text in them is left as it is. A null pointer means the build adds none.
    if (httpState().build.appendParameterForms != nullptr)
      httpState().build.appendParameterForms(body);
    httpSendFrame(request, "Daemon Parameters Configuration", body.c_str());
  });
}

void httpSecurityConfigurePage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  const vexaMsg form = httpPostData(request);
  const char* type = httpFormField(form, "type");
  const char* user = httpFormField(form, "user");
  const char* pass1 = httpFormField(form, "pass1");
  const char* pass2 = httpFormField(form, "pass2");
  // httpFormField() returns null for a missing form as well, so this one test covers both a
  // request without a form and a form lacking a field. Empty fields are not null and go on to
  // refusal().
  if (type == nullptr || user == nullptr || pass1 == nullptr || pass2 == nullptr) {
    httpSendServerError(request);
    return;
  }
  if (const char* sentence = refusal(type, user, pass1, pass2)) {
    userError(request, sentence);
    return;
  }
  answering(request, [&] {
    if (std::strcmp(type, "Delete") == 0)
      deleteAdministrator(request, user);
    else
      addOrUpdateAdministrator(request, user, pass1);
  });
}

void httpLogoutPage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  // The login ends before the index page is prepared, so that page is already made for a
  // logged-out visitor.
  httpLogoutAdministrator();
  // The index page, as its own pre-check shows it (over HTTPS a redirect
  // to the HTTP side).
  if (httpCheckSecureAccess(request, "index.html", kInformationPage) != 0) return;
  for (const HttpPageRow& row : httpFixedPages(httpState().build.kind)) {
    if (std::strcmp(row.name, "index.html") != 0 || row.handler == nullptr) continue;
    // The row is passed as its own closure, as page handlers expect it. The cast is needed only
    // because the closure parameter is a non-const pointer.
    row.handler(0, request, const_cast<HttpPageRow*>(&row));
    return;
  }
  httpSendNotFound(request);
}

void httpCurrentLogPage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  answering(request, [&] { sendCurrentLog(request); });
}

void httpProfilingPage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  // "profiling?r:link:" and the like dump routing state into the log; the
  // builds without routing ignore it.
  const char* arguments = httpSessionArguments(request);
  // Only the two characters "r:" are dropped: "r:link:" reaches the routing dump as "link:".
  if (arguments != nullptr && std::strncmp(arguments, "r:", 2) == 0)
    daemonBuild().routing->rmanDump(arguments + 2);
  answering(request, [&] { sendProfiling(request); });
}

void httpSetProfilingPage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  const vexaMsg form = httpPostData(request);
  // A form with no box ticked is a valid request to switch everything off. A request with no form
  // at all would look the same further down, so it is turned away before the mask is built.
  if (form == nullptr) {
    httpSendServerError(request);
    return;
  }
  // The mask starts from zero and replaces the old one, so a box left unticked switches its
  // profile off: "funcs" and "io" posted without "mem" leaves memory profiling off.
  uint32_t mask = 0;
  if (httpFormField(form, "funcs") != nullptr) mask |= kProfileFunctions;
  if (httpFormField(form, "mem") != nullptr) mask |= kProfileMemory;
  if (httpFormField(form, "io") != nullptr) mask |= kProfileServices;
  // Switching the function profile off marks every entry for reset.
  setProfilingMask(mask);
  answering(request, [&] { sendProfiling(request); });
}

void httpDumpPoolsPage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  _vexaPool_DumpAll();
  // The log page, as its own pre-check shows it.
  if (httpCheckSecureAccess(request, "current_log", kInformationPage) != 0) return;
  answering(request, [&] { sendCurrentLog(request); });
}

}  // namespace vexa::qvd
