// The fixed pages of every build: the logo and the picture of the hidden
// page (JPEG images, sent with their exact byte counts), the hidden page
// itself (a bare fragment, not framed), the style sheet and the copyright
// page. Only the copyright page has a pre-check (an information page).
#include <cstring>

#include "http_admin.h"
#include "http_state.h"

namespace vexa::embedded {
// The arrays are declared without a bound, so sizeof cannot be used on them here; each picture
// needs its separate size variable.
extern const unsigned char vexa_logo_jpg[];
extern const unsigned vexa_logo_jpg_size;
extern const unsigned char whoisqv_jpg[];
extern const unsigned whoisqv_jpg_size;
}  // namespace vexa::embedded

namespace vexa::qvd {

// Pages refer to these class names in their markup; the administrator form, for one, uses
// title_background with font_2 for its heading. Renaming a class here silently removes the styling
// there.
const char* const kHttpStyleSheetText =
    ".readonly { background-color: #e0e0e0; }\n"
    "a:link, a:visited { color: #0000ff; }\n"
    "a:active { color: #00ff00; }\n"
    "body { font-family: Helvetica, Arial, sans-serif; font-size: 80%; }\n"
    "span.font_1 { color: #000006; font-size: 80%; }\n"
    "span.font_2 { color: #ffffff; font-size: 80%; }\n"
    "span.font_3 { color: #000006; font-size: 70%; }\n"
    "span.font_4 { color: #000000; font-size: 80%; }\n"
    "span.font_5 { color: #ffffff; font-size: 80%; }\n"
    "span.font_6 { color: #242424; font-size: 80%; }\n"
    "td.title_background { background-color: #000077; }\n"
    "td.gutter_background { background-color: #008080; }\n"
    "td.header_background { background-color: #008080; }\n"
    "td.tab_base { background-color: #008080; empty-cells: show; height: 2px; padding: 0px; }\n"
    "td.table_background { background-color: #e0e0e0; }\n"
    "tr.table_background { background-color: #e0e0e0; }\n";

// The picture is a second request by the browser, to /images/whoisqv. The text has no placeholders
// and goes out unchanged.
const char* const kHttpHiddenPageText =
    "<center><img src=\"/images/whoisqv\" border=\"5\" alt=\"vexa\"><br>\n"
    "<b>vexa: messages find their subscribers by subject</b><br>\n"
    "<font size=\"2\">2020</font></center>\n";

const char* const kHttpCopyrightText =
    "<h3>Copyright Information</h3>\n"
    "<p>Copyright &copy; $_COPYRIGHT_YEARS_$ NOX/Velorin. All rights reserved.</p>\n"
    "<p>vexa, its daemons and its libraries are protected by copyright law and international "
    "treaties. Using, copying or distributing them, or any part of them, is permitted only under "
    "the terms of the licence agreement that came with them. No patent of others is known to "
    "the makers to cover them.</p>\n"
    "<p>For licences, support and further information, see the "
    "<a href=\"https://www.noxvelorin.example/products/\">NOX/Velorin product pages</a>.</p>\n";

void httpLogoPage(vexaEvent, vexaMsg request, void*) {
  // JPEG data may contain zero bytes, so the length comes from the stored size and not from a
  // string function.
  httpSendReply(request, embedded::vexa_logo_jpg, embedded::vexa_logo_jpg_size, "image/jpeg");
}

void httpHiddenPicturePage(vexaEvent, vexaMsg request, void*) {
  httpSendReply(request, embedded::whoisqv_jpg, embedded::whoisqv_jpg_size, "image/jpeg");
}

void httpHiddenPage(vexaEvent, vexaMsg request, void*) {
  // The byte count includes the terminating zero, whereas the style sheet's count stops before it.
  httpSendReply(request, kHttpHiddenPageText,
                static_cast<uint32_t>(std::strlen(kHttpHiddenPageText) + 1), "text/html");
}

void httpStyleSheetPage(vexaEvent, vexaMsg request, void*) {
  httpSendReply(request, kHttpStyleSheetText,
                static_cast<uint32_t>(std::strlen(kHttpStyleSheetText)), "text/css");
}

void httpCopyrightPage(vexaEvent, vexaMsg request, void*) {
  // A nonzero result means the check has already answered the request.
  if (httpCheckSecureAccess(request, "copyright", kInformationPage) != 0) return;
  qvhttpTemplate* page = httpState().copyright;
  if (page == nullptr) return;
  // The template object lives in the shared HTTP state and is reused from one request to the next.
  // Resetting it first makes the placeholder available again after an earlier request replaced it.
  qvhttpTemplate_Reset(page);
  qvhttpTemplate_Replace(page, "$_COPYRIGHT_YEARS_$", "2020");
  // The buffer belongs to the template, so it is handed over for sending and not freed here.
  httpSendFrame(request, "Copyright Information", page->buffer);
}

}  // namespace vexa::qvd
