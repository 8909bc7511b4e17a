// The secure daemon's pages of network/service pairs, subject patterns
// and the default pair, and the table of every secure-daemon page.
#include "sd_pages.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "http_config_pages.h"
#include "http_form.h"
#include "network_spec.h"
#include "sd_store.h"

namespace vexa::qvd {
namespace sdpages {

// Builds the secure daemon's pages for network/service pairs, authorized subjects and the default
// pair, and carries out the changes their forms ask for. A page name is looked up in one table,
// whose handler passes the guards, fetches the posted form where one is needed and runs the page's
// work inside answering. The work that changes something checks its fields, calls the store and
// then sends either a failure page or a freshly read page, so the user sees the stored result. No
// state is kept here between requests. Statuses below 1000 and the others take different routes to
// the error page.
void sendFailure(vexaMsg request, vexaStatus status, const char* sentence) {
  if (status < 1000) {
    httpSendUserError(request, status, sentence);
    return;
  }
  std::string shown;
  try {
    shown = httpHtmlEscaped(sentence);
  } catch (const std::bad_alloc&) {
    shown.clear();
  }
  httpSendUserErrorText(request, sdStatusText(status), shown.c_str());
}

}  // namespace sdpages

namespace {

using sdpages::answering;
using sdpages::kSentenceSize;
using sdpages::sendFailure;

// The bound applies to both texts together plus two more characters, not to each text alone.
constexpr size_t kMaxPairLength = 1026;

// The list placeholder sits directly inside the table, so whatever replaces it must be complete
// table rows. The field names "network" and "service" are the ones addPair reads.
constexpr const char kPairsText[] =
    "<h3>Authorize Network &amp; Service Pairs</h3>\n"
    "<form name=\"remove_networks_services\" action=\"sd_remove_networks_services\" "
    "method=\"post\">\n"
    "<table border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr><td class=\"title_background\"><span class=\"font_2\"><b>Select</b></span></td>"
    "<td class=\"title_background\"><span class=\"font_2\"><b>Network &amp; Service "
    "Pairs</b></span></td></tr>\n"
    "$_SD_AUTHORIZED_NETWORKS_SERVICES_LIST_$"
    "</table>\n"
    "<p><input type=\"submit\" name=\"Remove_button\" value=\"Remove Selected Network &amp; "
    "Service Pairs\"> <input type=\"reset\" value=\"Reset\"></p>\n"
    "</form>\n"
    "<form name=\"add_network_service\" action=\"sd_add_network_service\" method=\"post\">\n"
    "<table border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr><td>Network</td><td><input type=\"text\" name=\"network\" size=\"40\"></td></tr>\n"
    "<tr><td>Service</td><td><input type=\"text\" name=\"service\" size=\"40\"></td></tr>\n"
    "</table>\n"
    "<p><input type=\"submit\" name=\"type\" value=\"Add\"></p>\n"
    "</form>\n";

// The checkbox carries the whole stored pair as its value, while the cell shows the two parts
// separately. Removal therefore works on the stored text and not on what is displayed.
constexpr const char kPairRowText[] =
    "<tr><td><input type=\"checkbox\" name=\"$_SD_LISTTYPE_$\" value=\"$_SD_REMOVEKEY_$\"></td>"
    "<td>$_SD_NETWORK_$:$_SD_SERVICE_$</td></tr>\n";
constexpr const char kNoPairRow[] =
    "<tr><td colspan=\"2\">No authorized network and service</td></tr>\n";

// Both lists share one removal form, so a checkbox's field name is what tells them apart. In the
// second form the three submit buttons differ by name, and subjectLists picks the target lists
// from those names.
constexpr const char kSubjectsText[] =
    "<h3>Authorized Subjects</h3>\n"
    "<form name=\"remove_subjects\" action=\"sd_remove_subjects\" method=\"post\">\n"
    "<table border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr><td class=\"title_background\" colspan=\"2\"><span class=\"font_2\"><b>Authorized to "
    "Send</b></span></td></tr>\n"
    "$_SD_PUBLISHABLE_LIST_$"
    "<tr><td class=\"title_background\" colspan=\"2\"><span class=\"font_2\"><b>Authorized to "
    "Listen</b></span></td></tr>\n"
    "$_SD_SUBSCRIBABLE_LIST_$"
    "</table>\n"
    "<p><input type=\"submit\" name=\"Remove_button\" value=\"Remove Selected Subjects\"></p>\n"
    "</form>\n"
    "<form name=\"add_subject\" action=\"sd_add_subject\" method=\"post\">\n"
    "<p>Subject <input type=\"text\" name=\"subject\" size=\"50\"></p>\n"
    "<p><input type=\"submit\" name=\"subscribable\" value=\"Authorize to Listen\"> "
    "<input type=\"submit\" name=\"publishable\" value=\"Authorize to Send\"> "
    "<input type=\"submit\" name=\"both\" value=\"Authorize to Listen and Send\"></p>\n"
    "</form>\n";

// The subject is filled in twice, as an attribute value and as cell text, so the one escaped text
// has to suit both places.
constexpr const char kSubjectRowText[] =
    "<tr><td><input type=\"checkbox\" name=\"$_SD_LISTTYPE_$\" value=\"$_SD_SUBJECT_$\"></td>"
    "<td>$_SD_SUBJECT_$</td></tr>\n";
constexpr const char kNoSubjectRow[] = "<tr><td colspan=\"2\">No authorized subject</td></tr>\n";

// The action starts with "/", unlike those of the other forms here, so it resolves from the server
// root whatever page the form is appended to.
constexpr const char kDefaultPairText[] =
    "<form name=\"default_network_service\" action=\"/sd_set_default\" method=\"post\">\n"
    "<table border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr><td class=\"title_background\" colspan=\"2\"><span class=\"font_2\"><b>Default Network "
    "&amp; Service</b></span></td></tr>\n"
    "<tr><td>Network:</td><td><input type=\"text\" name=\"network\" size=\"40\" "
    "value=\"$_SD_NETWORK_$\"></td></tr>\n"
    "<tr><td>Service:</td><td><input type=\"text\" name=\"service\" size=\"40\" "
    "value=\"$_SD_SERVICE_$\"></td></tr>\n"
    "</table>\n"
    "<p><input type=\"submit\" value=\"Set\"> <input type=\"reset\" value=\"Reset\"></p>\n"
    "</form>\n";

// A text of the form, a missing field counting as empty.
const char* fieldOrEmpty(vexaMsg form, const char* name) {
  // Turning null into an empty text lets callers index the result and pass it to strchr and strlen
  // without a null check.
  const char* text = httpFormField(form, name);
  return text != nullptr ? text : "";
}

// A part of a pair as the list shows it.
std::string shownPart(const std::string& part) {
  // The marker is for display only. A pair "/7500" is shown as "(DEFAULT):7500", while its
  // checkbox still carries "/7500".
  return part.empty() ? std::string("(DEFAULT)") : httpHtmlEscaped(part.c_str());
}

void sendPairs(vexaMsg request) {
  std::string rows;
  for (const std::string& pair : sdNetworkServicePairs()) {
    const size_t slash = pair.find('/');
    const std::string network = pair.substr(0, slash);
    // The test for npos is needed because npos + 1 wraps to 0, and the service would then repeat
    // the whole text. With "a/b" the parts are "a" and "b"; without a slash the whole text is the
    // network and the service is empty.
    const std::string service = slash == std::string::npos ? "" : pair.substr(slash + 1);
    rows += httpFillTemplate(kPairRowText, {{"$_SD_LISTTYPE_$", "remove_list"},
                                            {"$_SD_REMOVEKEY_$", httpHtmlEscaped(pair.c_str())},
                                            {"$_SD_NETWORK_$", shownPart(network)},
                                            {"$_SD_SERVICE_$", shownPart(service)}});
  }
  if (rows.empty()) rows = kNoPairRow;
  const std::string body =
      httpFillTemplate(kPairsText, {{"$_SD_AUTHORIZED_NETWORKS_SERVICES_LIST_$", rows}});
  httpSendFrame(request, "Secure Daemon Networks And Services Configuration", body.c_str());
}

// The listType given here becomes the checkbox name, so it must stay one of the names
// removeSubjects compares against, or ticked rows would be skipped.
std::string subjectRows(int32_t list, const char* listType) {
  std::string rows;
  for (const std::string& subject : sdAuthorizedSubjects(list)) {
    const std::string shown = httpHtmlEscaped(subject.c_str());
    rows += httpFillTemplate(kSubjectRowText,
                             {{"$_SD_LISTTYPE_$", listType}, {"$_SD_SUBJECT_$", shown}});
  }
  return rows.empty() ? std::string(kNoSubjectRow) : rows;
}

void sendSubjects(vexaMsg request) {
  const std::string body = httpFillTemplate(
      kSubjectsText, {{"$_SD_PUBLISHABLE_LIST_$", subjectRows(kSdPublishable, "publishable")},
                      {"$_SD_SUBSCRIBABLE_LIST_$", subjectRows(kSdSubscribable, "subscribable")}});
  httpSendFrame(request, "Secure Daemon Authorized Subjects Configuration", body.c_str());
}

// The checks a pair's texts pass before the store sees them: no "/", a
// bounded length, and texts the daemon's specification parser takes.
bool pairRefused(vexaMsg request, const char* network, const char* service) {
  // The slash separates the parts of a stored pair, and sendPairs splits at the first one. A
  // network "a/b" with service "7" would read back as network "a" and service "b/7".
  if (std::strchr(network, '/') != nullptr || std::strchr(service, '/') != nullptr) {
    sendFailure(request, VEXA_INVALID_ARGUMENT,
                "'/' is not allowed as part of a network or service specification.");
    // True also means the failure page has been sent, so the caller must return without answering
    // again.
    return true;
  }
  // Texts of 1024 characters together give 1026 and pass; 1025 give 1027 and are refused.
  if (std::strlen(network) + std::strlen(service) + 2 > kMaxPairLength) {
    sendFailure(request, VEXA_INVALID_ARGUMENT, "Your network/service pair is too long.");
    return true;
  }
  // Only the parser's status matters here; the parsed result is dropped. Note that the parser
  // takes the service before the network.
  NetworkSpec spec;
  if (vexaStatus status = parseNetworkSpec(service, network, &spec); status != VEXA_SUCCESS) {
    sendFailure(request, status, "The network/service pair is invalid.");
    return true;
  }
  return false;
}

// Pairs are removed one at a time and the first failure ends the work, so those removed before it
// stay removed. With nothing ticked the loop does not run and the list is simply shown again.
void removePairs(vexaMsg request, vexaMsg form) {
  for (const char* pair : httpFormFields(form, "remove_list")) {
    // A zeroed buffer for each round keeps the sentence a valid empty string if nothing is written
    // to it, and keeps text from an earlier round out.
    char sentence[kSentenceSize] = {};
    if (vexaStatus status = sdRemoveNetworkServicePair(pair, 1, sentence, sizeof sentence);
        status != VEXA_SUCCESS) {
      sendFailure(request, status, sentence);
      return;
    }
  }
  sendPairs(request);
}

void addPair(vexaMsg request, vexaMsg form) {
  const char* network = fieldOrEmpty(form, "network");
  const char* service = fieldOrEmpty(form, "service");
  // Only a pair with both parts empty is turned down here. An empty network with service "7500"
  // goes on to the checks in pairRefused.
  if (network[0] == '\0' && service[0] == '\0') {
    sendFailure(request, VEXA_INVALID_ARGUMENT,
                "Default network and service are authorized by default.");
    return;
  }
  if (pairRefused(request, network, service)) return;
  char sentence[kSentenceSize] = {};
  if (vexaStatus status = sdAddNetworkServicePair(network, service, 1, sentence, sizeof sentence);
      status != VEXA_SUCCESS) {
    sendFailure(request, status, sentence);
    return;
  }
  sendPairs(request);
}

// The lists a subject goes to, by the button that sent the form: "both"
// or none adds to both, "publishable" to the publishable list (and the
// subscribable one when that field came too), "subscribable" alone to the
// subscribable list.
std::vector<int32_t> subjectLists(vexaMsg form) {
  // Only the presence of a button's field counts; its value, the button's caption, is ignored.
  const bool both = httpFormField(form, "both") != nullptr;
  const bool publishable = httpFormField(form, "publishable") != nullptr;
  const bool subscribable = httpFormField(form, "subscribable") != nullptr;
  if (both || (!publishable && !subscribable)) return {kSdPublishable, kSdSubscribable};
  if (publishable && subscribable) return {kSdPublishable, kSdSubscribable};
  if (publishable) return {kSdPublishable};
  return {kSdSubscribable};
}

void addSubject(vexaMsg request, vexaMsg form) {
  const char* subject = httpFormField(form, "subject");
  if (subject == nullptr || subject[0] == '\0') {
    sendFailure(request, VEXA_INVALID_ARGUMENT, "Subject is empty, please check your parameters.");
    return;
  }
  // When both lists are chosen the publishable one comes first. If the second addition fails, the
  // first stays in place and the user gets the failure page instead of the lists.
  for (int32_t list : subjectLists(form)) {
    char sentence[kSentenceSize] = {};
    if (vexaStatus status = sdAddAuthorizedSubject(list, subject, 1, sentence, sizeof sentence);
        status != VEXA_SUCCESS) {
      sendFailure(request, status, sentence);
      return;
    }
  }
  sendSubjects(request);
}

void removeSubjects(vexaMsg request, vexaMsg form) {
  for (const HttpFormItem& item : httpFormItems(form)) {
    // Zero marks a field that belongs to neither list, so neither list constant may be 0. Fields
    // such as the submit button's "Remove_button" are passed over this way.
    int32_t list = 0;
    if (std::strcmp(item.first, "publishable") == 0) list = kSdPublishable;
    if (std::strcmp(item.first, "subscribable") == 0) list = kSdSubscribable;
    if (list == 0) continue;
    char sentence[kSentenceSize] = {};
    if (vexaStatus status =
            sdRemoveAuthorizedSubject(list, item.second, 1, sentence, sizeof sentence);
        status != VEXA_SUCCESS) {
      sendFailure(request, status, sentence);
      return;
    }
  }
  sendSubjects(request);
}

// Unlike addPair, this has no refusal of its own for two empty texts; they go straight to
// pairRefused. Success is answered with the daemon parameters page rather than a list.
void setDefaultPair(vexaMsg request, vexaMsg form) {
  const char* network = fieldOrEmpty(form, "network");
  const char* service = fieldOrEmpty(form, "service");
  if (pairRefused(request, network, service)) return;
  char sentence[kSentenceSize] = {};
  if (vexaStatus status = sdSetDefaultNetworkService(network, service, sentence, sizeof sentence);
      status != VEXA_SUCCESS) {
    sendFailure(request, status, sentence);
    return;
  }
  httpSendDaemonParameters(request);
}

// The pages whose work takes the form; a POST without one is a server
// error.
using FormWork = void (*)(vexaMsg request, vexaMsg form);

// The work is a template argument, so each page gets its own plain function with the handler
// signature the table needs. The guards come first, so a request they reject never has its form
// fetched or its work run.
template <FormWork work>
void formPage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  const vexaMsg form = httpPostData(request);
  if (form == nullptr) {
    httpSendServerError(request);
    return;
  }
  // The lambda captures request and form by reference, so it must run before this handler returns.
  answering(request, [&] { work(request, form); });
}

template <void (*show)(vexaMsg request)>
void listPage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  answering(request, [&] { show(request); });
}

struct SdPage {
  const char* name;
  HttpPageHandler handler;
};

// The names must match the form actions in the templates above, since those are what a browser
// asks for. The lookup takes the first match, so a repeated name would leave the later entry
// unreachable.
constexpr SdPage kSdPages[] = {
    {"sd_networks_services", listPage<sendPairs>},
    {"sd_remove_networks_services", formPage<removePairs>},
    {"sd_add_network_service", formPage<addPair>},
    {"sd_subjects", listPage<sendSubjects>},
    {"sd_add_subject", formPage<addSubject>},
    {"sd_remove_subjects", formPage<removeSubjects>},
    {"sd_set_default", formPage<setDefaultPair>},
    {"sd_edit_users", sdpages::editUsersPage},
    {"sd_add_user", sdpages::addUserPage},
    {"sd_set_user_password", sdpages::setUserPasswordPage},
    {"sd_edit_user_certificates", sdpages::editUserCertificatesPage},
    {"sd_add_user_certificate", sdpages::addUserCertificatePage},
};

}  // namespace

// The comparison is exact and case-sensitive. Null comes back both for a null name and for one not
// in the table, so callers must test the result before calling it.
HttpPageHandler sdPageHandler(const char* page) {
  if (page == nullptr) return nullptr;
  for (const SdPage& one : kSdPages)
    if (std::strcmp(one.name, page) == 0) return one.handler;
  return nullptr;
}

// The form is added after whatever the body already holds. Both values are escaped because they
// land inside quoted attributes, where a raw quote would end the value early.
void sdAppendDefaultPairForm(std::string& body) {
  std::string network, service;
  sdDefaultNetworkService(&network, &service);
  body += httpFillTemplate(kDefaultPairText,
                           {{"$_SD_NETWORK_$", httpHtmlEscaped(network.c_str(), kBlanksAsCode)},
                            {"$_SD_SERVICE_$", httpHtmlEscaped(service.c_str(), kBlanksAsCode)}});
}

}  // namespace vexa::qvd
