// The secure daemon's pages of users, their passwords and their
// certificates. A user's certificates page is addressed with the user
// name URL-encoded after "?", by its links and by every redirect to it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "http_config_pages.h"
#include "http_form.h"
#include "http_state.h"
#include "sd_pages.h"
#include "sd_store.h"

namespace vexa::qvd::sdpages {
namespace {

// Serves the pages on which an administrator lists, adds and removes users, sets their passwords
// and manages their certificates. A handler at the end of the namespace passes the guards, gets
// the posted form and hands it to a function that chooses the work by which submit button's name
// the form holds. That function calls the store and answers with a failure, a filled template or a
// redirect, then returns. No state is kept here between requests: the user's name travels in the
// hidden_name field or in the page address. Names and certificate texts are HTML-escaped before
// they enter a template, while option lists go in as finished markup.
constexpr const char kSelectUser[] = "You must select a username first.";
constexpr const char kSelectCertificate[] = "You must select a certificate first.";
constexpr const char kCertificatesPage[] = "sd_edit_user_certificates";

// The three buttons of the second form post to one action, and editUsers tells them apart by name,
// so a button renamed here must be renamed there too. The list allows several selections: removal
// takes them all, while the other two buttons use the first one.
constexpr const char kUsersText[] =
    "<h3>Users Configuration</h3>\n"
    "<form name=\"add_user\" action=\"sd_add_user\" method=\"post\">\n"
    "<p><b>Add a New User</b></p>\n"
    "<p>Username: <input type=\"text\" name=\"username\" size=\"40\"> "
    "<input type=\"submit\" name=\"Add_button\" value=\" Add User \"></p>\n"
    "</form>\n"
    "<form name=\"edit_users\" action=\"sd_edit_users\" method=\"post\">\n"
    "<p><select name=\"users\" size=\"12\" multiple>\n$_SD_OPTION_LIST_$</select></p>\n"
    "<p><input type=\"submit\" name=\"Remove_button\" value=\"Remove Selected Users\"> "
    "<input type=\"submit\" name=\"Password_button\" value=\"Password\"> "
    "<input type=\"submit\" name=\"Certificates_button\" value=\"Certificates\"></p>\n"
    "</form>\n";
// The placeholder stands both in the value and in the label, and sendUsers supplies it once,
// relying on the fill to replace each occurrence.
constexpr const char kUserOptionText[] =
    "<option value=\"$_SD_OPTION_PLACEHOLDER_$\">$_SD_OPTION_PLACEHOLDER_$</option>\n";

// The form has no visible field for the user, so hidden_name is what tells setUserPasswordPage
// whose password to set.
constexpr const char kPasswordText[] =
    "<h3>Set a New Password for User: $_SD_USERNAME_$</h3>\n"
    "<p>Setting a new password overrides any existing password of this user.</p>\n"
    "<form name=\"set_user_password\" action=\"sd_set_user_password\" method=\"post\">\n"
    "<input type=\"hidden\" name=\"hidden_name\" value=\"$_SD_HIDDEN_NAME_$\">\n"
    "<table border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr><td>New Password:</td><td><input type=\"password\" name=\"password\" "
    "size=\"30\"></td></tr>\n"
    "<tr><td>Confirm New Password:</td><td><input type=\"password\" name=\"confirmed_password\" "
    "size=\"30\"></td></tr>\n"
    "</table>\n"
    "<p><input type=\"submit\" name=\"Set_button\" value=\"Set\"></p>\n"
    "</form>\n";

// Each of the two forms carries its own hidden_name, because a browser submits only the fields of
// the form whose button was pressed. This list has no "multiple", so a browser posts at most one
// certificate from it.
constexpr const char kCertificatesText[] =
    "<h3>Certificates for User: $_SD_USERNAME_$</h3>\n"
    "<form name=\"add_user_certificate\" action=\"sd_add_user_certificate\" method=\"post\">\n"
    "<input type=\"hidden\" name=\"hidden_name\" value=\"$_SD_HIDDEN_NAME_$\">\n"
    "<p><input type=\"submit\" name=\"Add_button\" value=\" Add Certificate \"></p>\n"
    "</form>\n"
    "<form name=\"edit_user_certificates\" action=\"sd_edit_user_certificates\" "
    "method=\"post\">\n"
    "<input type=\"hidden\" name=\"hidden_name\" value=\"$_SD_HIDDEN_NAME_$\">\n"
    "<p><select name=\"certificates\" size=\"12\">\n$_SD_OPTION_LIST_$</select></p>\n"
    "<p><input type=\"submit\" name=\"Remove_button\" value=\"Remove Selected Certificates\"> "
    "<input type=\"submit\" name=\"View_button\" value=\"View\"> "
    "<input type=\"submit\" name=\"Move_Up_button\" value=\"Move Up\"></p>\n"
    "</form>\n";

// Both ways of adding share one form, so a post can bring the pathname, the password and the
// pasted text together, and only the button's name says which to use. The file button comes first,
// which makes it the form's default button: pressing Enter in the pathname field adds from the
// file.
constexpr const char kAddCertificateText[] =
    "<h3>Add a New Certificate For User: $_SD_USERNAME_$</h3>\n"
    "<p>Give the pathname of a certificate file, or paste the text of a certificate. A locked "
    "file (a PKCS#12 file) needs its password.</p>\n"
    "<p>$_SD_DAEMON_NAME_$ reads the file only once, when the certificate is added, and keeps "
    "the certificate in its store from then on.</p>\n"
    "<form name=\"add_user_certificate\" action=\"sd_add_user_certificate\" method=\"post\">\n"
    "<input type=\"hidden\" name=\"hidden_name\" value=\"$_SD_HIDDEN_NAME_$\">\n"
    "<table border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr><td>Pathname:</td><td><input type=\"text\" name=\"certificate_pathname\" "
    "size=\"50\"></td></tr>\n"
    "<tr><td>Password:</td><td><input type=\"password\" name=\"certificate_passphrase\" "
    "size=\"30\"></td></tr>\n"
    "</table>\n"
    "<p><input type=\"submit\" name=\"Add_From_File_button\" value=\"Add from File\"></p>\n"
    "<p><textarea name=\"certificate_text\" rows=\"12\" cols=\"66\" wrap=\"off\"></textarea></p>\n"
    "<p><input type=\"submit\" name=\"Add_From_Text_button\" value=\"Add from Text\"></p>\n"
    "</form>\n";

constexpr const char kCertificateText[] =
    "<h3>Certificate for User: $_SD_USERNAME_$</h3>\n"
    "<table border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr><td colspan=\"2\"><b>Status</b></td></tr>\n"
    "<tr><td>Certificate Index:</td><td>$_SD_CERTIFICATE_INDEX_$</td></tr>\n"
    "<tr><td>$_SD_DAEMON_NAME_$ ID:</td><td>$_SD_CERTIFICATE_ID_$</td></tr>\n"
    "<tr><td>Assignment Date:</td><td>$_SD_ASSIGNMENT_DATE_$</td></tr>\n"
    "<tr><td>Original File:</td><td>$_SD_ORIGINAL_FILE_$</td></tr>\n"
    "<tr><td colspan=\"2\"><b>Data</b></td></tr>\n"
    "<tr><td>Version:</td><td>$_SD_VERSION_$</td></tr>\n"
    "<tr><td>Serial Number:</td><td>$_SD_SERIAL_NUMBER_$</td></tr>\n"
    "<tr><td>Issuer:</td><td>$_SD_ISSUER_$</td></tr>\n"
    "<tr><td>Valid Not Before:</td><td>$_SD_VALID_NOT_BEFORE_$</td></tr>\n"
    "<tr><td>Valid Not After:</td><td>$_SD_VALID_NOT_AFTER_$</td></tr>\n"
    "<tr><td>Public Key Engine:</td><td>$_SD_PUBLIC_KEY_ENGINE_$</td></tr>\n"
    "<tr><td>Subject:</td><td>$_SD_SUBJECT_$</td></tr>\n"
    "</table>\n"
    "<p><a href=\"$_SD_BACK_LINK_$\">Back</a></p>\n";

// The program's own name, which the certificate pages show.
const char* daemonName() { return httpProgramName(httpState().build.kind); }

// ---- Answers ----------------------------------------------------------------

void sendUsers(vexaMsg request) {
  // Escaping keeps a name with a quote or "<" from ending the attribute or opening a tag. The
  // browser undoes it when it reads the page, so the post brings back the plain name that the
  // store knows.
  std::string options;
  for (const std::string& name : sdUserNames())
    options += httpFillTemplate(kUserOptionText,
                                {{"$_SD_OPTION_PLACEHOLDER_$", httpHtmlEscaped(name.c_str())}});
  const std::string body = httpFillTemplate(kUsersText, {{"$_SD_OPTION_LIST_$", options}});
  httpSendFrame(request, "Users", body.c_str());
}

// One escaped copy of the name fills both the heading and the hidden field. The browser posts the
// hidden one back in plain form, so setUserPasswordPage needs no decoding.
void sendPassword(vexaMsg request, const char* user) {
  const std::string name = httpHtmlEscaped(user);
  const std::string body =
      httpFillTemplate(kPasswordText, {{"$_SD_USERNAME_$", name}, {"$_SD_HIDDEN_NAME_$", name}});
  httpSendFrame(request, "User Password", body.c_str());
}

void sendCertificates(vexaMsg request, const char* user) {
  std::vector<sdUserView::Certificate> list;
  char sentence[kSentenceSize] = {};
  // The list is fetched before any markup is built, so a failure is answered on its own, never
  // after half a page. The zeroed buffer keeps the sentence a valid, empty string if the store
  // writes none.
  if (vexaStatus status = sdGetUserCertificates(&list, user, sentence, sizeof sentence);
      status != VEXA_SUCCESS) {
    sendFailure(request, status, sentence);
    return;
  }
  std::string options;
  int number = 0;
  for (const sdUserView::Certificate& certificate : list) {
    // The label counts from 1 in the store's order, but the posted value is the id: ids 17 and 5
    // show as "1. ID=17" and "2. ID=5" and post 17 or 5. A selection therefore still means the
    // same certificate if the order changes before the post. The buffer is ample: 32 fixed
    // characters, two ids of at most 20 and a number of at most 11 make 83, plus the terminator.
    char option[128];
    const auto id = static_cast<long long>(certificate.id);
    std::snprintf(option, sizeof option, "<option value=\"%lld\">%d. ID=%lld</option>\n", id,
                  ++number, id);
    options += option;
  }
  const std::string name = httpHtmlEscaped(user);
  const std::string body = httpFillTemplate(
      kCertificatesText,
      {{"$_SD_USERNAME_$", name}, {"$_SD_HIDDEN_NAME_$", name}, {"$_SD_OPTION_LIST_$", options}});
  httpSendFrame(request, "Certificates", body.c_str());
}

void sendAddCertificate(vexaMsg request, const char* user) {
  const std::string name = httpHtmlEscaped(user);
  const std::string body =
      httpFillTemplate(kAddCertificateText, {{"$_SD_USERNAME_$", name},
                                             {"$_SD_HIDDEN_NAME_$", name},
                                             {"$_SD_DAEMON_NAME_$", daemonName()}});
  httpSendFrame(request, "Certificate", body.c_str());
}

// The page address of a user's certificates.
std::string certificatesTarget(const char* user) {
  // Encoding keeps a "&", "#" or blank in the name from being read as part of the address's own
  // syntax. showUserCertificates undoes it, so the two must change together.
  return std::string(kCertificatesPage) + "?" + httpUrlEncoded(user);
}

// The library's text of a date and time.
std::string dateText(const vexaMsgDateTime& date) {
  // The library converts between message fields, so the date is wrapped in a field of its own and
  // the result read from a second one. A failed conversion yields "?", which keeps the rest of the
  // certificate's page usable.
  vexaMsgField field{};
  field.type = VEXAMSG_DATETIME;
  field.data.date = date;
  vexaMsgField text{};
  if (_vexaMsg_ConvertDateTime(&field, VEXAMSG_STRING, &text) != VEXA_SUCCESS ||
      text.data.str == nullptr)
    return "?";
  // The converted text belongs to this function and is released with free; the cast is needed only
  // because the field declares it const. The returned string is copied out before the owner
  // releases the text.
  std::unique_ptr<char, decltype(&std::free)> owned(const_cast<char*>(text.data.str), std::free);
  return std::string(owned.get());
}

void sendCertificate(vexaMsg request, const char* user, const sdCertificateInfo& info) {
  const std::string index = std::to_string(info.position);
  const std::string id = std::to_string(static_cast<long long>(info.id));
  const std::string version = std::to_string(static_cast<long long>(info.version));
  // Two encodings in this order: the URL encoding protects the name inside the address, then the
  // HTML escaping protects the whole address inside the href attribute.
  const std::string back = httpHtmlEscaped(certificatesTarget(user).c_str());
  const std::string source =
      info.source.empty() ? std::string("Text Input") : httpHtmlEscaped(info.source.c_str());
  // Issuer, subject and the other texts of the certificate may hold characters such as "&" or "<",
  // so each is escaped. The index, id and version are decimal numbers made above and need no
  // escaping.
  const std::string body = httpFillTemplate(
      kCertificateText, {{"$_SD_USERNAME_$", httpHtmlEscaped(user)},
                         {"$_SD_CERTIFICATE_INDEX_$", index},
                         {"$_SD_DAEMON_NAME_$", daemonName()},
                         {"$_SD_CERTIFICATE_ID_$", id},
                         {"$_SD_ASSIGNMENT_DATE_$", httpHtmlEscaped(dateText(info.added).c_str())},
                         {"$_SD_ORIGINAL_FILE_$", source},
                         {"$_SD_VERSION_$", version},
                         {"$_SD_SERIAL_NUMBER_$", httpHtmlEscaped(info.serialHex.c_str())},
                         {"$_SD_ISSUER_$", httpHtmlEscaped(info.issuer.c_str())},
                         {"$_SD_VALID_NOT_BEFORE_$", httpHtmlEscaped(info.notBefore.c_str())},
                         {"$_SD_VALID_NOT_AFTER_$", httpHtmlEscaped(info.notAfter.c_str())},
                         {"$_SD_PUBLIC_KEY_ENGINE_$", httpHtmlEscaped(info.keyType.c_str())},
                         {"$_SD_SUBJECT_$", httpHtmlEscaped(info.subject.c_str())},
                         {"$_SD_BACK_LINK_$", back}});
  httpSendFrame(request, "Certificate", body.c_str());
}

void redirect(vexaMsg request, const std::string& target) {
  // The host is read from the request itself, so the browser is sent back to the name it used to
  // reach the daemon. Answering a change with a redirect makes the browser load the page anew, and
  // a later reload does not post the change again.
  httpSendRedirect(request, httpFormField(request, "host"), target.c_str());
}

// ---- Forms ----------------------------------------------------------------

// A certificate id of the form: its decimal digits, or 0 (which names no
// certificate) for any other text.
uint64_t certificateId(const char* text) {
  // strtoull would accept leading blanks and a sign, and would turn "-1" into
  // 18446744073709551615, so the first character must be a digit. This also turns away an empty
  // text.
  if (text == nullptr || text[0] < '0' || text[0] > '9') return 0;
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would otherwise make a good id look bad.
  errno = 0;
  char* end = nullptr;
  const unsigned long long id = std::strtoull(text, &end, 10);
  // "42" gives 42; "42x" gives 0 because the parse stops at the "x"; 18446744073709551616, one
  // above the largest 64-bit value, gives 0 through errno.
  if (errno != 0 || end == nullptr || *end != '\0') return 0;
  return id;
}

void removeUsers(vexaMsg request, vexaMsg form) {
  const std::vector<const char*> users = httpFormFields(form, "users");
  if (users.empty()) {
    sendFailure(request, VEXA_INVALID_ARGUMENT, kSelectUser);
    return;
  }
  // Users are removed one at a time and the first failure ends the loop. With a, b and c selected
  // and b failing, a stays removed, c is not tried, and the answer is b's failure instead of the
  // list.
  for (const char* user : users) {
    char sentence[kSentenceSize] = {};
    if (vexaStatus status = sdRemoveUser(user, sentence, sizeof sentence); status != VEXA_SUCCESS) {
      sendFailure(request, status, sentence);
      return;
    }
  }
  redirect(request, "sd_edit_users");
}

void editUsers(vexaMsg request, vexaMsg form) {
  // The first selected user, or null when none is selected. Password and Certificates check it
  // below, while removeUsers reads the whole selection again and does its own check.
  const char* first = httpFormField(form, "users");
  if (httpFormField(form, "Remove_button") != nullptr) {
    removeUsers(request, form);
  } else if (httpFormField(form, "Password_button") != nullptr) {
    if (first == nullptr)
      sendFailure(request, VEXA_INVALID_ARGUMENT, kSelectUser);
    else
      sendPassword(request, first);
  } else if (httpFormField(form, "Certificates_button") != nullptr) {
    if (first == nullptr)
      sendFailure(request, VEXA_INVALID_ARGUMENT, kSelectUser);
    else
      sendCertificates(request, first);
  } else {
    // A form that names none of the three buttons did not come from a button of the users page.
    httpSendServerError(request);
  }
}

// The certificates are named to the store by id alone; the user serves only to choose the page
// shown afterwards. As with users, the first failure stops the loop and earlier removals stand.
void removeCertificates(vexaMsg request, vexaMsg form, const char* user) {
  const std::vector<const char*> selected = httpFormFields(form, "certificates");
  if (selected.empty()) {
    sendFailure(request, VEXA_INVALID_ARGUMENT, kSelectCertificate);
    return;
  }
  for (const char* id : selected) {
    char sentence[kSentenceSize] = {};
    if (vexaStatus status = sdRemoveCertificate(certificateId(id), sentence, sizeof sentence);
        status != VEXA_SUCCESS) {
      sendFailure(request, status, sentence);
      return;
    }
  }
  redirect(request, certificatesTarget(user));
}

// Viewing changes nothing in the store, so the page is sent directly as the answer to the post,
// without a redirect.
void viewCertificate(vexaMsg request, const char* selected, const char* user) {
  sdCertificateInfo info;
  char sentence[kSentenceSize] = {};
  if (vexaStatus status =
          sdGetCertificateInfo(&info, certificateId(selected), sentence, sizeof sentence);
      status != VEXA_SUCCESS) {
    sendFailure(request, status, sentence);
    return;
  }
  sendCertificate(request, user, info);
}

// The redirect makes the browser fetch the list again, so the new order shown is the one the store
// now holds.
void moveCertificateUp(vexaMsg request, const char* selected, const char* user) {
  char sentence[kSentenceSize] = {};
  if (vexaStatus status = sdMoveCertificateUp(certificateId(selected), sentence, sizeof sentence);
      status != VEXA_SUCCESS) {
    sendFailure(request, status, sentence);
    return;
  }
  redirect(request, certificatesTarget(user));
}

void editCertificates(vexaMsg request, vexaMsg form) {
  const char* user = httpFormField(form, "hidden_name");
  if (user == nullptr) {
    httpSendServerError(request);
    return;
  }
  const char* selected = httpFormField(form, "certificates");
  const bool view = httpFormField(form, "View_button") != nullptr;
  const bool moveUp = httpFormField(form, "Move_Up_button") != nullptr;
  // Removal is tested first because it checks its own selection. The next branch then turns away a
  // missing selection for both other buttons, so viewCertificate and moveCertificateUp are not
  // called with a null one.
  if (httpFormField(form, "Remove_button") != nullptr) {
    removeCertificates(request, form, user);
  } else if ((view || moveUp) && selected == nullptr) {
    sendFailure(request, VEXA_INVALID_ARGUMENT, kSelectCertificate);
  } else if (view) {
    viewCertificate(request, selected, user);
  } else if (moveUp) {
    moveCertificateUp(request, selected, user);
  } else {
    httpSendServerError(request);
  }
}

void showUserCertificates(vexaMsg request) {
  const char* argument = httpSessionArguments(request);
  if (argument == nullptr) {
    httpSendServerError(request);
    return;
  }
  // The decoder returns an allocated copy, which the owner frees on each way out, including an
  // exception thrown while the page is being built.
  std::unique_ptr<char, decltype(&std::free)> user(qvhttp_UrlDecode(argument), std::free);
  if (user == nullptr) throw std::bad_alloc();
  sendCertificates(request, user.get());
}

void addCertificate(vexaMsg request, vexaMsg form) {
  const char* user = httpFormField(form, "hidden_name");
  if (user == nullptr) {
    httpSendServerError(request);
    return;
  }
  // This action serves two steps. Add_button comes from the certificates page and only opens the
  // empty form; the two buttons of that form come back here to do the adding.
  if (httpFormField(form, "Add_button") != nullptr) {
    sendAddCertificate(request, user);
    return;
  }
  // Text is used only when its button is named and the file button is not. A form naming both, or
  // neither, is treated as adding from a file, and without a pathname gets the pathname message.
  const bool fromText = httpFormField(form, "Add_From_Text_button") != nullptr &&
                        httpFormField(form, "Add_From_File_button") == nullptr;
  char sentence[kSentenceSize] = {};
  vexaStatus status = VEXA_SUCCESS;
  if (fromText) {
    const char* text = httpFormField(form, "certificate_text");
    if (text == nullptr) {
      sendFailure(request, VEXA_INVALID_ARGUMENT,
                  "You must provide the text of a valid certificate.");
      return;
    }
    status = sdAddCertificateFromText(user, "", text, nullptr, 0, sentence, sizeof sentence);
  } else {
    const char* path = httpFormField(form, "certificate_pathname");
    if (path == nullptr) {
      sendFailure(request, VEXA_INVALID_ARGUMENT, "You must provide a valid pathname.");
      return;
    }
    // The password is optional, since only a locked file needs one; a missing field is passed on
    // as an empty string rather than null.
    const char* passphrase = httpFormField(form, "certificate_passphrase");
    status = sdAddCertificateFromFile(user, path, passphrase != nullptr ? passphrase : "", sentence,
                                      sizeof sentence);
  }
  // Both ways of adding meet here, so they share the failure answer and the return to the user's
  // list.
  if (status != VEXA_SUCCESS) {
    sendFailure(request, status, sentence);
    return;
  }
  redirect(request, certificatesTarget(user));
}

// A POST's form, or "Server Error" (none) when it has none.
vexaMsg formOf(vexaMsg request) {
  // A null result means the request has already been answered, so a caller must simply return and
  // send nothing more.
  const vexaMsg form = httpPostData(request);
  if (form == nullptr) httpSendServerError(request);
  return form;
}

}  // namespace

void editUsersPage(vexaEvent, vexaMsg request, void* closure) {
  // The guards come first in each handler here, before the form is read or the store is touched;
  // when they do not pass, the handler does nothing further.
  if (!httpPassGuards(request, closure)) return;
  answering(request, [&] {
    // One address does both jobs: a GET draws the list and a POST acts on it. The redirects after
    // adding or removing a user and after setting a password lead back to the GET side.
    if (!httpIsPost(request)) {
      sendUsers(request);
    } else if (const vexaMsg form = formOf(request)) {
      editUsers(request, form);
    }
  });
}

void addUserPage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  // There is no page to show for this address, so a request without a form ends here with the
  // answer that formOf has sent.
  const vexaMsg form = formOf(request);
  if (form == nullptr) return;
  answering(request, [&] {
    const char* user = httpFormField(form, "username");
    if (user == nullptr) {
      sendFailure(request, VEXA_INVALID_ARGUMENT, "You must provide a valid username.");
      return;
    }
    char sentence[kSentenceSize] = {};
    if (vexaStatus status = sdAddUser(user, sentence, sizeof sentence); status != VEXA_SUCCESS) {
      sendFailure(request, status, sentence);
      return;
    }
    redirect(request, "sd_edit_users");
  });
}

void setUserPasswordPage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  const vexaMsg form = formOf(request);
  if (form == nullptr) return;
  const char* user = httpFormField(form, "hidden_name");
  const char* password = httpFormField(form, "password");
  const char* confirmed = httpFormField(form, "confirmed_password");
  // All three fields must be present before the comparison below, as strcmp must not be given a
  // null pointer.
  if (user == nullptr || password == nullptr || confirmed == nullptr) {
    httpSendServerError(request);
    return;
  }
  // The comparison is exact, so "Secret" and "secret" do not match. It runs before the store is
  // called, so a mistyped confirmation leaves the existing password in place.
  if (std::strcmp(password, confirmed) != 0) {
    sendFailure(request, VEXA_INVALID_ARGUMENT, "Password and confirmed password do not match.");
    return;
  }
  answering(request, [&] {
    char sentence[kSentenceSize] = {};
    if (vexaStatus status = sdSetUserPassword(user, password, sentence, sizeof sentence);
        status != VEXA_SUCCESS) {
      sendFailure(request, status, sentence);
      return;
    }
    redirect(request, "sd_edit_users");
  });
}

void editUserCertificatesPage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  answering(request, [&] {
    // The two sides find the user differently: a GET takes the name from the page address, a POST
    // from the form's hidden_name.
    if (!httpIsPost(request)) {
      showUserCertificates(request);
    } else if (const vexaMsg form = formOf(request)) {
      editCertificates(request, form);
    }
  });
}

void addUserCertificatePage(vexaEvent, vexaMsg request, void* closure) {
  if (!httpPassGuards(request, closure)) return;
  const vexaMsg form = formOf(request);
  if (form == nullptr) return;
  // Opening the empty form and adding the certificate both arrive here as posts; addCertificate
  // tells them apart by the button.
  answering(request, [&] { addCertificate(request, form); });
}

}  // namespace vexa::qvd::sdpages
