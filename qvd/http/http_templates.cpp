// The texts of the frame, the error frame and the shared page pieces, by
// build: the build tag in the title, the daemon kind in the bar and the
// navigation column.
#include <string>

#include "http_state.h"

namespace vexa::qvd {
namespace {

// Builds the HTML skeletons of the web interface for each daemon build, leaving $_NAME_$ marks in
// the text for later filling. The two frame getters go through cached, which assembles a frame on
// the first request for a build and then hands out the same string. Both frames share headerRow,
// buildTag and daemonKind, while only the main frame carries the navigation column, made from the
// link tables. The remaining pieces are fixed texts that do not depend on the build.
struct Link {
  const char* text;
  const char* page;
};

constexpr Link kRoutingState[] = {{"General Information", "index.html"},
                                  {"Clients", "clients"},
                                  {"Local Networks", "local_networks_state"},
                                  {"Connected Neighbors", "neighbors_state"},
                                  {"Services", "services"}};
constexpr Link kDaemonState[] = {
    {"General Information", "index.html"}, {"Clients", "clients"}, {"Services", "services"}};
// Differs from the plain routing table by Users, Networks and Services, and Subjects; a page
// common to several builds has to be edited in each table.
constexpr Link kSecureRoutingConfiguration[] = {{"Daemon Parameters", "daemon_parameters"},
                                                {"Routers", "routers"},
                                                {"XML Configuration", "xml_config"},
                                                {"Users", "sd_edit_users"},
                                                {"Networks and Services", "sd_networks_services"},
                                                {"Subjects", "sd_subjects"},
                                                {"Certificates", "certificates"}};
constexpr Link kRoutingConfiguration[] = {{"Daemon Parameters", "daemon_parameters"},
                                          {"Routers", "routers"},
                                          {"XML Configuration", "xml_config"},
                                          {"Certificates", "certificates"}};
constexpr Link kSecureConfiguration[] = {{"Daemon Parameters", "daemon_parameters"},
                                         {"XML Configuration", "xml_config"},
                                         {"Users", "sd_edit_users"},
                                         {"Networks and Services", "sd_networks_services"},
                                         {"Subjects", "sd_subjects"},
                                         {"Certificates", "certificates"}};

// Both routing kinds share one tag, so the title alone does not tell a secure build from a plain
// one; daemonKind does.
const char* buildTag(HttpBuildKind kind) {
  return kind == HttpBuildKind::kQvsrd || kind == HttpBuildKind::kQvrd ? "qvrd" : "qvd";
}

const char* daemonKind(HttpBuildKind kind) {
  switch (kind) {
    case HttpBuildKind::kQvsrd:
      return "Secure Routing Daemon";
    case HttpBuildKind::kQvrd:
      return "Routing Daemon";
    case HttpBuildKind::kQvsd:
      return "Secure Daemon";
    // Leaves the switch for the return below, which also catches a value outside the enumerators,
    // so the function never runs off its end.
    case HttpBuildKind::kQvd:
      break;
  }
  return "Communications Daemon";
}

// N is deduced from the array, so tables of different lengths need no count or end marker; a bare
// pointer would not compile. Texts and pages are appended unescaped and must already be valid
// HTML.
template <size_t N>
void appendLinks(std::string& text, const char* heading, const Link (&links)[N]) {
  text += "<b>";
  text += heading;
  text += "</b><br>\n";
  for (const Link& link : links) {
    text += "<a href=\"";
    text += link.page;
    text += "\">";
    text += link.text;
    text += "</a><br>\n";
  }
}

std::string navigation(HttpBuildKind kind) {
  const bool routing = kind == HttpBuildKind::kQvsrd || kind == HttpBuildKind::kQvrd;
  std::string text;
  if (routing)
    appendLinks(text, "State:", kRoutingState);
  else
    appendLinks(text, "State:", kDaemonState);
  // Stays in the cached text as a mark, since the frame is built once and a value put in here
  // would be frozen for later pages.
  text += "$_ISMANAGED_$";
  switch (kind) {
    case HttpBuildKind::kQvsrd:
      appendLinks(text, "Configuration:", kSecureRoutingConfiguration);
      break;
    case HttpBuildKind::kQvrd:
      appendLinks(text, "Configuration:", kRoutingConfiguration);
      break;
    case HttpBuildKind::kQvsd:
      appendLinks(text, "Configuration:", kSecureConfiguration);
      break;
    case HttpBuildKind::kQvd:
      break;
  }
  // Holds for the same three kinds that get a Configuration block; the kQvd text has no logout
  // mark at all.
  if (kind != HttpBuildKind::kQvd) text += "<br>\n$_LOGOUT_LINK_$";
  text +=
      "<b>Miscellaneous:</b><br>\n"
      "<a href=\"current_log\">Current Log</a><br>\n"
      "<a href=\"copyright\">Copyright</a><br>\n"
      "<a href=\"https://www.noxvelorin.example/products/\">NOX/Velorin Products</a><br>\n";
  return text;
}

// The header row shared by both frames.
std::string headerRow() {
  // The span of 3 matches the main frame's columns: navigation, divider and body.
  return "<tr><td colspan=\"3\"><img src=\"/images/vexa_img\" alt=\"NOX/QV\" border=\"0\">"
         "&nbsp;<font size=\"4\"><b>[$_HOSTNAME_$]</b></font></td></tr>\n";
}

// $_REFRESH_$ directly follows the tag name, so a non-empty value must start with its own space;
// an empty one leaves a bare meta tag.
std::string makeMainFrame(HttpBuildKind kind) {
  std::string text =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
      "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
      "<html>\n<head>\n"
      "<meta http-equiv=\"Pragma\" content=\"no-cache\">\n"
      "<meta$_REFRESH_$>\n"
      "<link rel=\"stylesheet\" type=\"text/css\" href=\"/stylesheet.css\">\n"
      "<title>NOX/QV [";
  text += buildTag(kind);
  text +=
      "-$_HOSTNAME_$] $_SUBTITLE_$</title>\n</head>\n<body>\n"
      "<table width=\"645\" align=\"center\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">\n";
  text += headerRow();
  text += "<tr><td colspan=\"3\" bgcolor=\"#000066\"><font color=\"#FFFFFF\"><b>&nbsp;";
  text += daemonKind(kind);
  text +=
      " - $_VERSION_$</b></font></td></tr>\n"
      "<tr><td colspan=\"3\" align=\"right\"><font size=\"2\">$_DATENOW_$ $_TIMENOW_$</font>"
      "</td></tr>\n"
      "<tr>\n<td width=\"109\" valign=\"top\"><font size=\"2\">\n";
  text += navigation(kind);
  // The column widths add up to the table's: 109 + 1 + 535 = 645. Changing one means adjusting
  // another or the total.
  text +=
      "</font></td>\n"
      "<td width=\"1\" bgcolor=\"#008080\"></td>\n"
      "<td width=\"535\" valign=\"top\">\n$_BODY_$\n</td>\n</tr>\n</table>\n</body>\n</html>\n";
  return text;
}

// Has no navigation, refresh, date or time marks, so it can be filled with fewer values than the
// main frame.
std::string makeErrorFrame(HttpBuildKind kind) {
  std::string text = "<html>\n<head>\n<title>NOX/QV [";
  text += buildTag(kind);
  text +=
      "-$_HOSTNAME_$]\n$_SUBTITLE_$</title>\n</head>\n<body>\n"
      "<table width=\"645\" align=\"center\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">\n";
  text += headerRow();
  text += "<tr><td colspan=\"3\" bgcolor=\"#000066\"><font color=\"#FFFFFF\"><b>&nbsp; ";
  text += daemonKind(kind);
  text +=
      " - $_VERSION_$</b></font></td></tr>\n"
      "<tr><td colspan=\"3\">\n$_BODY_$\n</td></tr>\n</table>\n</body>\n</html>\n";
  return text;
}

// Must exceed the highest HttpBuildKind value, because cached indexes with the enumerator
// unchecked.
constexpr int kBuilds = 4;

const std::string& cached(HttpBuildKind kind, bool main) {
  static const std::string* texts[2][kBuilds] = {};
  const int index = static_cast<int>(kind);
  // A reference to the table's pointer, so the assignment below fills the table itself; a plain
  // copy would rebuild and leak the text on every call.
  const std::string*& slot = texts[main ? 1 : 0][index];
  // Made on the start path (one thread at a time) and never freed.
  if (slot == nullptr) slot = new std::string(main ? makeMainFrame(kind) : makeErrorFrame(kind));
  return *slot;
}

}  // namespace

// The pointer stays valid for the life of the process, as a filled slot is never replaced; callers
// must not free it.
const char* httpMainFrameText(HttpBuildKind kind) { return cached(kind, true).c_str(); }

const char* httpErrorFrameText(HttpBuildKind kind) { return cached(kind, false).c_str(); }

const char* const kHttpErrorBoxText =
    "<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"4\">\n"
    "<tr><td bgcolor=\"#C00000\"><font color=\"#FFFFFF\"><b>Configuration Error: "
    "$_STATUSTEXT_$</b></font></td></tr>\n"
    "<tr><td bgcolor=\"#E0E0E0\">$_DESCRIPTION_$</td></tr>\n"
    "</table>\n";

// Only a row, unlike the complete tables around it: it belongs inside an open table, with
// $_COLSPAN_$ set to that table's column count.
const char* const kHttpNoInformationText =
    "<tr><td colspan=\"$_COLSPAN_$\" align=\"center\">No information available</td></tr>\n";

const char* const kHttpDetailText =
    "<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr><td bgcolor=\"#008080\"><font color=\"#FFFFFF\"><b>$_TOPIC_$</b></font></td></tr>\n"
    "<tr><td>$_DETAIL_$</td></tr>\n"
    "</table>\n";

}  // namespace vexa::qvd
