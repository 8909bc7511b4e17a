// The certificate kit's administration pages: "certificates" shows the
// certificate uses and the four slots, "certificate_from_file" and
// "certificate_from_text" load one slot, "assemble" assigns slots to uses.
// Every page answers through the services the program hands over (its
// guards, frame and error page), so each program shows the pages in its
// own frame.
//
// Threads: the handlers run on the one dispatcher thread of the pages'
// queue, so the templates need no lock while a page uses them.
// vantikFreePages may run on another thread (the daemon's stop): it ends
// the listeners, then waits until no page runs before it frees the
// templates. The pages' lock guards only that hand-over and is never held
// while a page runs, so it comes after every other lock of the program.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "qvhttp.h"
#include "ssl_binding.h"
#include "tls_roles.h"
#include "vantik.h"

namespace vexa::qvd {
namespace {

using ssl::sslSlots;

constexpr int32_t kConfigurationKind = 1;
// Room for the sentence the kit writes when it refuses a certificate or an assignment; the pages
// pass it on as the description of the error.
constexpr size_t kMessageSize = 256;
constexpr const char kGuardPage[] = "certificates";

// This sentence and the next answer a form with a missing or empty field. A complete form whose
// certificate is refused gets the kit's own message instead.
constexpr const char kCheckPathname[] = "Please check your pathname and passphrase.";
constexpr const char kCheckText[] = "Please check your text and passphrase.";
constexpr const char kInvalidRequest[] = "Invalid request.";

constexpr const char kCertificateBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr const char kCertificateEnd[] = "-----END CERTIFICATE-----";

constexpr const char kPageText[] =
    "<h3>Certificate Uses</h3>\n"
    "<form name=\"assemble_form\" action=\"assemble\" method=\"post\">\n"
    "<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr><td class=\"title_background\"><span class=\"font_2\"><b>For</b></span></td>"
    "<td class=\"title_background\"><span class=\"font_2\"><b>Use</b></span></td></tr>\n"
    "$_VANTIK_USES_LIST_$"
    "</table>\n"
    "<p><input type=\"submit\" name=\"Apply_button\" value=\"Apply\"> "
    "<input type=\"reset\" name=\"Reset_button\" value=\"Reset\"></p>\n"
    "</form>\n"
    "<h3>Certificate List</h3>\n"
    "$_VANTIK_CERTIFICATE_LIST_$";

// The slot index stands here three times: in the heading, counted from 1, and in the hidden field
// of each form, counted from 0. appendCertificate fills the places in this order, so adding or
// moving one needs the matching change there.
constexpr const char kCertificateText[] =
    "<h4>Certificate #$_VANTIK_CERTIFICATE_INDEX_$</h4>\n"
    "<p>Either give the location of a certificate file, or paste the text of a certificate.</p>\n"
    "<form name=\"certificate_from_file_form\" action=\"certificate_from_file\" method=\"post\">\n"
    "<input type=\"hidden\" name=\"certificate_index\" value=\"$_VANTIK_CERTIFICATE_INDEX_$\">\n"
    "<table border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr><td>Pathname:</td><td><input type=\"text\" name=\"certificate_pathname\" size=\"50\" "
    "value=\"$_VANTIK_CERTIFICATE_ORIGINAL_PATHNAME_$\"></td></tr>\n"
    "<tr><td>Password:</td><td><input type=\"password\" name=\"certificate_passphrase\" "
    "size=\"30\" value=\"\"></td></tr>\n"
    "</table>\n"
    "<p><input type=\"submit\" name=\"Add_From_File_button\" value=\"Add from File\"> "
    "<input type=\"reset\" name=\"Reset_button\" value=\"Reset\"></p>\n"
    "<p>The daemon reads the file only once, when the certificate is added, and keeps the "
    "certificate in its store file from then on.</p>\n"
    "</form>\n"
    "<form name=\"certificate_from_text_form\" action=\"certificate_from_text\" method=\"post\">\n"
    "<input type=\"hidden\" name=\"certificate_index\" value=\"$_VANTIK_CERTIFICATE_INDEX_$\">\n"
    "<table border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr><td valign=\"top\">Text:</td><td><textarea name=\"certificate_text\" rows=\"12\" "
    "cols=\"66\" wrap=\"off\">$_VANTIK_CERTIFICATE_TEXT_$</textarea></td></tr>\n"
    "<tr><td>Password:</td><td><input type=\"password\" name=\"certificate_passphrase\" "
    "size=\"30\" value=\"\"></td></tr>\n"
    "</table>\n"
    "<p><input type=\"submit\" name=\"Add_From_Text_button\" value=\"Add from Text\"> "
    "<input type=\"reset\" name=\"Reset_button\" value=\"Reset\"></p>\n"
    "</form>\n";

// The selection field is named by the number of the use, and assemble looks the field up under
// that same number, so the two must stay in step.
constexpr const char kUseText[] =
    "<tr><td>$_VANTIK_USE_LABEL_$</td>"
    "<td><select name=\"$_VANTIK_CERTIFICATE_FOR_CASE_$\">$_VANTIK_USES_CERTIFICATE_LIST_$"
    "</select></td></tr>\n";

// No space stands between the first placeholder and "value", so the replacement "selected " has to
// bring its own.
constexpr const char kOptionText[] =
    "<option $_VANTIK_SELECTED_ATTRIBUTE_$value=\"$_VANTIK_CERTIFICATE_INDEX_$\">"
    "Certificate #$_VANTIK_CERTIFICATE_INDEX_$</option>";

// One set of templates serves every request. The certificate, use and option templates are
// patterns that are reset for each row, the two lists gather the finished rows, and page takes
// both lists. The listeners are kept so that they can be ended before the templates go.
struct Pages {
  vantikPageServices services;
  qvhttpTemplate* page = nullptr;
  qvhttpTemplate* certificate = nullptr;
  qvhttpTemplate* certificateList = nullptr;
  qvhttpTemplate* use = nullptr;
  qvhttpTemplate* useList = nullptr;
  qvhttpTemplate* option = nullptr;
  std::vector<vexaEvent> listeners;
};

std::mutex pagesLock;
// Signalled when running falls to 0; vantikFreePages waits on it.
std::condition_variable pagesIdle;
Pages* pages = nullptr;  // under pagesLock
int running = 0;         // pages that run; under pagesLock

// Copes with a partly made set, because members that were not created are null and are passed
// over. Setting each member to null afterwards makes a second call do nothing.
void destroyTemplates(Pages& made) {
  for (qvhttpTemplate** page : {&made.page, &made.certificate, &made.certificateList, &made.use,
                                &made.useList, &made.option}) {
    if (*page != nullptr) qvhttpTemplate_Destroy(*page);
    *page = nullptr;
  }
}

// HTML escaping for text inside an attribute value or a text area; '$'
// too, so that no stored text can look like a placeholder of the page.
std::string escaped(std::string_view text) {
  // The escape function takes a C string and a view need not end in a NUL, hence the copy. Text
  // after a first NUL is dropped. The result is on the C heap and is released with free once it
  // has been copied.
  const std::string copy(text.substr(0, text.find('\0')));
  char* made = qvhttp_HtmlEscapeEx(copy.c_str(), 0, QVHTTP_ESCAPE_DOLLAR);
  if (made == nullptr) throw std::bad_alloc();
  std::string out = made;
  std::free(made);
  return out;
}

// The certificate of a slot whose data loads, in PEM; false otherwise.
bool loadedCertificatePem(const vantikSlot& slot, std::string* pem) {
  X509* certificate = nullptr;
  if (tls::tlsLoadCertificateAndKey(nullptr, slot.data.data(),
                                    static_cast<uint32_t>(slot.data.size()),
                                    slot.passphrase.c_str(), &certificate, nullptr) != 0 ||
      certificate == nullptr)
    return false;
  // The outcome is held here rather than returned at once, so that the BIO and the certificate are
  // released whether or not the writing worked.
  bool done = false;
  if (BIO* bio = sslSlots.BIO_new(sslSlots.BIO_s_mem())) {
    if (sslSlots.PEM_write_bio_X509(bio, certificate) == 1) {
      char* bytes = nullptr;
      // This hands out a pointer into the BIO's own memory, so the bytes must be copied before
      // BIO_free.
      const long length = sslSlots.BIO_ctrl(bio, BIO_CTRL_INFO, 0, &bytes);
      if (length > 0 && bytes != nullptr) {
        pem->assign(bytes, static_cast<size_t>(length));
        done = true;
      }
    }
    sslSlots.BIO_free(bio);
  }
  sslSlots.X509_free(certificate);
  tls::tlsDrainErrors();
  return done;
}

// Whether the data is text: printable bytes, tabs and line ends, with at
// most a terminating NUL.
bool isText(std::string_view data) {
  if (!data.empty() && data.back() == '\0') data.remove_suffix(1);
  for (char c : data) {
    // Where char is signed, a byte from 0x80 on would be negative and would count as a control
    // byte below. As unsigned it passes, so UTF-8 text is still text.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
    if (byte == 0x7f) return false;
  }
  return true;
}

// The certificate blocks of a stored text, each with a line end; nothing
// else of the text (no key in any form, wherever it stands).
std::string certificateBlocks(std::string_view data) {
  std::string blocks;
  if (!isText(data)) return blocks;
  size_t from = 0;
  while (true) {
    const size_t begin = data.find(kCertificateBegin, from);
    if (begin == std::string_view::npos) break;
    const size_t end = data.find(kCertificateEnd, begin + std::strlen(kCertificateBegin));
    if (end == std::string_view::npos) break;
    // A second begin marker before the end: the first block is broken.
    const size_t next = data.find(kCertificateBegin, begin + std::strlen(kCertificateBegin));
    // For "BEGIN a BEGIN b END" the search restarts at the second marker and only "BEGIN b END" is
    // copied. The restart point lies beyond the current begin, so the loop always moves forward.
    if (next != std::string_view::npos && next < end) {
      from = next;
      continue;
    }
    const size_t stop = end + std::strlen(kCertificateEnd);
    blocks.append(data.substr(begin, stop - begin));
    blocks += '\n';
    from = stop;
  }
  return blocks;
}

// Null and empty both fail, so a field that is absent from the form is treated like a malformed
// number.
bool digitsOnly(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  for (const char* c = text; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// A slot index of a form: decimal digits naming 0 to 3; -1 otherwise.
int32_t slotIndexOf(const char* text) {
  // The digit check comes first because strlen must not see null. "3" gives 3, "7" passes both
  // checks here but fails the range below, and "03", "3x" and "-1" all give -1.
  if (!digitsOnly(text) || std::strlen(text) > 1) return -1;
  const int32_t index = text[0] - '0';
  return index < kVantikSlotCount ? index : -1;
}

// Null means that the field is missing, while a field sent empty comes back as "". loadSlot
// depends on the difference for the passphrase.
const char* formField(vexaMsg form, const char* name) {
  const char* text = nullptr;
  if (form == nullptr || vexaMsg_GetStringEx(form, name, &text, 0) != VEXA_SUCCESS) return nullptr;
  return text;
}

// Null when the request carries no form, as with a plain GET. loadSlot then shows the page, while
// assemble answers with an error.
vexaMsg postData(vexaMsg request) {
  vexaMsg form = nullptr;
  if (vexaMsg_GetMsgEx(request, "post-data", &form, 0) != VEXA_SUCCESS) return nullptr;
  return form;
}

// The common guard of the four pages: the configuration-page check under
// the name "certificates" over HTTPS, then the login.
bool guarded(const Pages& made, vexaMsg request) {
  // The two services report differently: the access check passes with 0, the login with
  // VEXA_SUCCESS. The login is asked for only once the access check has passed.
  if (made.services.checkSecureAccess(request, kGuardPage, kConfigurationKind) != 0) return false;
  return made.services.checkLogin(request) == VEXA_SUCCESS;
}

// The description may be null, as it is when memory runs out; the status text is then all that
// these pages supply.
void userError(const Pages& made, vexaMsg request, vexaStatus status, const char* description) {
  made.services.sendUserErrorText(request, vexaStatus_GetText(status), description);
}

// Adds the block of one slot to the list. Empty slots get a block as well, since its forms are the
// way to fill them.
void appendCertificate(Pages& made, int32_t index) {
  qvhttpTemplate* block = made.certificate;
  qvhttpTemplate_Reset(block);
  // Each call fills one occurrence of the placeholder, the first that is left. For slot 0 the
  // heading becomes "Certificate #1" and both hidden fields become "0", the number that
  // slotIndexOf reads back.
  qvhttpTemplate_ReplaceUInt(block, "$_VANTIK_CERTIFICATE_INDEX_$", index + 1);
  qvhttpTemplate_ReplaceUInt(block, "$_VANTIK_CERTIFICATE_INDEX_$", index);
  qvhttpTemplate_ReplaceUInt(block, "$_VANTIK_CERTIFICATE_INDEX_$", index);
  std::string path, text;
  // An empty slot leaves both texts empty, so its path field is blank. "N/A" marks a slot that is
  // filled but has no original path.
  if (const vantikSlot* slot = vantikGetSlot(index)) {
    path = escaped(slot->originalPath.empty() ? "N/A" : slot->originalPath);
    text = escaped(vantikCertificateDisplayText(*slot));
  }
  qvhttpTemplate_Replace(block, "$_VANTIK_CERTIFICATE_ORIGINAL_PATHNAME_$", path.c_str());
  qvhttpTemplate_Replace(block, "$_VANTIK_CERTIFICATE_TEXT_$", text.c_str());
  qvhttpTemplate_Append(made.certificateList, block->buffer);
}

// Adds one table row for a use, with its choices built from the slots that are filled at this
// moment.
void appendUse(Pages& made, const vantikUseEntry& entry) {
  qvhttpTemplate* row = made.use;
  qvhttpTemplate_Reset(row);
  qvhttpTemplate_Replace(row, "$_VANTIK_USE_LABEL_$", escaped(entry.label).c_str());
  qvhttpTemplate_ReplaceUInt(row, "$_VANTIK_CERTIFICATE_FOR_CASE_$",
                             static_cast<uint32_t>(entry.use));
  std::string options;
  for (int32_t index = 0; index < kVantikSlotCount; ++index) {
    // An empty slot is not offered as a choice.
    if (vantikGetSlot(index) == nullptr) continue;
    qvhttpTemplate_Reset(made.option);
    qvhttpTemplate_Replace(made.option, "$_VANTIK_SELECTED_ATTRIBUTE_$",
                           index == entry.slot ? "selected " : "");
    // The value comes first in the option's text and counts from 0, the label second and counts
    // from 1: slot 2 gives value="2" and "Certificate #3".
    qvhttpTemplate_ReplaceUInt(made.option, "$_VANTIK_CERTIFICATE_INDEX_$", index);
    qvhttpTemplate_ReplaceUInt(made.option, "$_VANTIK_CERTIFICATE_INDEX_$", index + 1);
    options += made.option->buffer;
  }
  qvhttpTemplate_Replace(row, "$_VANTIK_USES_CERTIFICATE_LIST_$", options.c_str());
  qvhttpTemplate_Append(made.useList, row->buffer);
}

// Builds the whole page from the kit's current state. The forms end here too, so the answer to a
// successful change already shows its result.
void showPage(Pages& made, vexaMsg request) {
  try {
    // The templates still hold the previous request's page, or part of one if memory ran out, so
    // they are cleared before anything is added.
    qvhttpTemplate_Reset(made.page);
    qvhttpTemplate_Reset(made.certificateList);
    qvhttpTemplate_Reset(made.useList);
    for (int32_t index = 0; index < kVantikSlotCount; ++index) appendCertificate(made, index);
    qvhttpTemplate_Replace(made.page, "$_VANTIK_CERTIFICATE_LIST_$", made.certificateList->buffer);
    // The callback captures nothing and gets the page set through its closure pointer.
    struct Visit {
      Pages* made;
    } visit{&made};
    vantikForEachUseEntry(
        [](const vantikUseEntry& entry, void* closure) {
          appendUse(*static_cast<Visit*>(closure)->made, entry);
        },
        &visit);
    qvhttpTemplate_Replace(made.page, "$_VANTIK_USES_LIST_$", made.useList->buffer);
  } catch (const std::bad_alloc&) {
    userError(made, request, VEXA_MEMORY_ALLOCATION_FAILED, nullptr);
    return;
  }
  // Sent only after both lists are in place; if memory runs out before that, the error page is the
  // only answer.
  made.services.sendCertificatesFrame(request, made.page->buffer);
}

// A slot loaded from a file or from text: the form's checks, then the
// kit's.
void loadSlot(Pages& made, vexaMsg request, const char* sourceField, const char* missing,
              bool fromFile) {
  vexaMsg form = postData(request);
  if (form == nullptr) {
    showPage(made, request);
    return;
  }
  const char* index = formField(form, "certificate_index");
  const char* source = formField(form, sourceField);
  const char* passphrase = formField(form, "certificate_passphrase");
  // An empty passphrase is accepted, because a certificate may need none, but the field itself
  // must be there. Index and source must not be empty.
  if (index == nullptr || index[0] == '\0' || source == nullptr || source[0] == '\0' ||
      passphrase == nullptr) {
    userError(made, request, VEXA_INVALID_ARGUMENT, missing);
    return;
  }
  const int32_t slot = slotIndexOf(index);
  // An index that is present but names no slot, such as "7" or "3x", gets the unchanged page and
  // no error.
  if (slot < 0) {
    showPage(made, request);
    return;
  }
  char message[kMessageSize] = {};
  const vexaStatus status =
      fromFile ? vantikSetCertificateFromFile(slot, source, passphrase, message, sizeof message)
               : vantikSetCertificateFromText(slot, source, passphrase, message, sizeof message);
  if (status != VEXA_SUCCESS) {
    userError(made, request, status, message);
    return;
  }
  showPage(made, request);
}

void assemble(Pages& made, vexaMsg request) {
  vexaMsg form = postData(request);
  if (form == nullptr) {
    userError(made, request, VEXA_INVALID_ARGUMENT, kInvalidRequest);
    return;
  }
  std::vector<vantikUseEntry> uses;
  try {
    // The entries are copied out first, so that vantikAssignUse is called after the kit's walk has
    // ended and not from inside it.
    vantikForEachUseEntry(
        [](const vantikUseEntry& entry, void* closure) {
          static_cast<std::vector<vantikUseEntry>*>(closure)->push_back(entry);
        },
        &uses);
  } catch (const std::bad_alloc&) {
    userError(made, request, VEXA_MEMORY_ALLOCATION_FAILED, nullptr);
    return;
  }
  // Uses are applied one at a time, and those already applied stay when a later one fails. With
  // uses 1 and 3, a form holding only 1=2 moves use 1 to slot 2 and then answers "Invalid
  // request." for the missing field 3.
  for (const vantikUseEntry& entry : uses) {
    const std::string name = std::to_string(entry.use);
    const int32_t slot = slotIndexOf(formField(form, name.c_str()));
    if (slot < 0) {
      userError(made, request, VEXA_INVALID_ARGUMENT, kInvalidRequest);
      return;
    }
    // A use that keeps its slot is not passed to the kit, so applying an unchanged form leaves the
    // store file as it was.
    if (slot == entry.slot) continue;
    char message[kMessageSize] = {};
    if (vexaStatus status = vantikAssignUse(entry.use, slot, message, sizeof message);
        status != VEXA_SUCCESS) {
      userError(made, request, status, message);
      return;
    }
  }
  showPage(made, request);
}

enum class PageKind { kCertificates, kFromFile, kFromText, kAssemble };

struct PageName {
  const char* name;
  PageKind kind;
};

// The entries are also the closures of the listeners. They have static storage, so a handler that
// is called late can still read its entry.
constexpr PageName kPageNames[] = {
    {"certificates", PageKind::kCertificates},
    {"certificate_from_file", PageKind::kFromFile},
    {"certificate_from_text", PageKind::kFromText},
    {"assemble", PageKind::kAssemble},
};

void runPage(Pages& made, const PageName* name, vexaMsg request) {
  // The guard comes before the form is read, so a refused request changes nothing. Nothing is sent
  // from here in that case.
  if (!guarded(made, request)) return;
  switch (name->kind) {
    case PageKind::kCertificates:
      showPage(made, request);
      break;
    case PageKind::kFromFile:
      loadSlot(made, request, "certificate_pathname", kCheckPathname, true);
      break;
    case PageKind::kFromText:
      loadSlot(made, request, "certificate_text", kCheckText, false);
      break;
    case PageKind::kAssemble:
      assemble(made, request);
      break;
  }
}

void onPage(vexaEvent, vexaMsg request, void* closure) {
  const auto* name = static_cast<const PageName*>(closure);
  Pages* made = nullptr;
  {
    std::lock_guard hold(pagesLock);
    // Null before the pages are published and once vantikFreePages has taken them; the page then
    // does not run.
    if (pages == nullptr || name == nullptr) return;
    made = pages;
    // Counted under the same hold of the lock that read the pointer. With a gap between the two,
    // vantikFreePages could see 0 and free the templates this page is about to use.
    ++running;
  }
  // The lock is released by now, so the services and the kit may take their own locks.
  runPage(*made, name, request);
  std::lock_guard hold(pagesLock);
  if (--running == 0) pagesIdle.notify_all();
}

vexaStatus makeTemplates(Pages& made) {
  struct Made {
    qvhttpTemplate** page;
    const char* text;
  };
  // The two lists start without text, because they are only appended to.
  const Made all[] = {{&made.page, kPageText},          {&made.certificate, kCertificateText},
                      {&made.certificateList, nullptr}, {&made.use, kUseText},
                      {&made.useList, nullptr},         {&made.option, kOptionText}};
  for (const Made& one : all) {
    // On a failure the templates made so far stay in the set, and the caller frees them with
    // destroyTemplates.
    if (qvhttpTemplate_Create(one.page, one.text) != VEXA_SUCCESS) {
      *one.page = nullptr;
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
  }
  return VEXA_SUCCESS;
}

}  // namespace

// A slot that loads shows its certificate written anew as PEM, which also serves PKCS#12 data and
// leaves out the chain. If it does not load, the certificate blocks of its text are shown, and
// binary data gives an empty string.
std::string vantikCertificateDisplayText(const vantikSlot& slot) {
  std::string pem;
  if (loadedCertificatePem(slot, &pem)) return pem;
  return certificateBlocks(slot.data);
}

// Either all four pages are registered or, on an error, the listeners on record and the templates
// are removed again. The queue must be served by one thread, since the pages share their
// templates.
vexaStatus vantikRegisterPages(vexaObjectId interface, vexaQueue queue,
                               const vantikPageServices& services) {
  if (services.checkSecureAccess == nullptr || services.checkLogin == nullptr ||
      services.sendCertificatesFrame == nullptr || services.sendUserErrorText == nullptr)
    return VEXA_INVALID_ARGUMENT;
  {
    std::lock_guard hold(pagesLock);
    // A repeated registration succeeds without any effect: the first interface, queue and services
    // stay in use until vantikFreePages.
    if (pages != nullptr) return VEXA_SUCCESS;
  }
  auto* made = new (std::nothrow) Pages;
  if (made == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  made->services = services;
  vexaStatus status = makeTemplates(*made);
  try {
    for (const PageName& name : kPageNames) {
      // Also catches a failure of makeTemplates, in which case no listener is created.
      if (status != VEXA_SUCCESS) break;
      vexaEvent listener = 0;
      status = qvhttp_CreatePageListener(interface, &listener, queue, onPage, name.name, &name);
      if (status == VEXA_SUCCESS) made->listeners.push_back(listener);
    }
  } catch (const std::bad_alloc&) {
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (status != VEXA_SUCCESS) {
    for (vexaEvent listener : made->listeners) vexaEvent_DestroyEx(listener, nullptr);
    destroyTemplates(*made);
    delete made;
    return status;
  }
  std::lock_guard hold(pagesLock);
  // Published last, when the templates and listeners are complete.
  pages = made;
  return VEXA_SUCCESS;
}

// Must not be called from within a page: that page would itself be counted in running, and the
// wait below would never end. A second call finds null and returns, and the pages can be
// registered again afterwards.
void vantikFreePages() {
  Pages* made = nullptr;
  {
    std::lock_guard hold(pagesLock);
    made = pages;
    pages = nullptr;  // no page starts from now on
  }
  if (made == nullptr) return;
  // Done without the lock, which a page that is just finishing needs in order to count itself out.
  for (vexaEvent listener : made->listeners) vexaEvent_DestroyEx(listener, nullptr);
  {
    std::unique_lock hold(pagesLock);
    // No new page can raise the count, since pages is already null, so once it is 0 nothing uses
    // the templates any more.
    pagesIdle.wait(hold, [] { return running == 0; });
  }
  destroyTemplates(*made);
  delete made;
}

}  // namespace vexa::qvd
