// The XML configuration view and its import. The view shows the export
// HTML-escaped with blanks as "&#32;", so a browser posts back exactly the
// exported text; an unchanged post changes nothing (the export writes
// passwords empty, and the import takes an empty password for "no
// change").
#include "xml_config_pages.h"

#include <cstring>
#include <memory>
#include <string>

#include "http_config_pages.h"
#include "http_form.h"
#include "sd_pages.h"
#include "xml_config.h"
#include "xml_document.h"

namespace vexa::qvd {
namespace {

// The import's message buffer.
constexpr size_t kImportMessageSize = 512;

constexpr const char kXmlConfigText[] =
    "<h3>Velorin Daemon XML Configuration</h3>\n"
    "<p>You may configure Velorin daemon by modifying existing XML content or copying and "
    "pasting XML text into the text field .</p>\n"
    "<form name=\"xml_config_form\" action=\"/xml_config_set\" method=\"post\">\n"
    "<textarea name=\"xml_config\" rows=\"34\" cols=\"72\" wrap=\"off\">$_XML_CONFIG_$"
    "</textarea>\n"
    "<p><input type=\"submit\" name=\"setconfig\" value=\" XML Configure \"> "
    "<input type=\"reset\" value=\" Reset \"></p>\n"
    "</form>\n";

struct ExportFree {
  void operator()(char* text) const { xmlConfigFree(text); }
};
using ExportedText = std::unique_ptr<char, ExportFree>;

// The xml_config page with a fresh export, or "User Error" with the
// export's status and message.
void sendXmlConfig(vexaMsg request) {
  char* text = nullptr;
  int32_t length = 0;
  char message[kImportMessageSize] = {};
  const vexaStatus status = xmlConfigExport(&text, &length, message, sizeof message);
  const ExportedText exported(text);
  if (status != VEXA_SUCCESS) {
    httpSendUserError(request, status, message);
    return;
  }
  const std::string body = httpFillTemplate(
      kXmlConfigText, {{"$_XML_CONFIG_$", httpHtmlEscaped(exported.get(), kBlanksAsCode)}});
  httpSendFrame(request, "XML Configuration", body.c_str());
}

void xmlConfigPage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  sdpages::answering(request, [&] { sendXmlConfig(request); });
}

void xmlConfigSetPage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  const char* text = httpFormField(httpPostData(request), "xml_config");
  if (text == nullptr) {
    httpSendServerError(request);
    return;
  }
  char message[kImportMessageSize] = {};
  const vexaStatus status =
      xmlConfigImport(text, static_cast<int32_t>(std::strlen(text)), message, sizeof message);
  if (status == VEXA_SUCCESS) {
    sdpages::answering(request, [&] { sendXmlConfig(request); });
  } else if (status == kXmlConfigAdministratorsChanged) {
    httpSendSecurityUpdated(request, "XML Configuration");
  } else {
    httpSendUserError(request, status, message);
  }
}

struct XmlConfigPage {
  const char* name;
  HttpPageHandler handler;
};
constexpr XmlConfigPage kXmlConfigPages[] = {
    {"xml_config", xmlConfigPage},
    {"xml_config_set", xmlConfigSetPage},
};

}  // namespace

HttpPageHandler xmlConfigPageHandler(const char* page) {
  if (page == nullptr) return nullptr;
  for (const XmlConfigPage& one : kXmlConfigPages)
    if (std::strcmp(one.name, page) == 0) return one.handler;
  return nullptr;
}

}  // namespace vexa::qvd
