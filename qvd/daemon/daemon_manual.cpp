/*
 * Builds the manual page as one roff string, from the title line through fixed text and the
 * generated options section to the closing sections. The pieces are joined as they are, so each
 * must end with a newline: roff takes a request such as .SH only at the start of a line.
 */
#include "daemon_manual.h"

#include "options.h"

namespace vexa::qvd {

std::string daemonManualPage(const char* version) {
  // `version` must not be null, because it is appended as a C string.
  std::string page = std::string(".TH QVD 1 \"\" \"vexa ") + version + "\" \"vexa\"\n";
  // A raw literal, so that the backslashes of the roff escapes reach the page undoubled. It opens
  // with its first request on the same line, since the title line has already ended with a
  // newline.
  page += R"(.SH NAME
qvd \- the vexa daemon
.SH SYNOPSIS
.B qvd
[\fIoption\fR ...]
.SH DESCRIPTION
Applications that use the vexa client library exchange messages addressed by
subject names. Each application talks to a daemon on its host over TCP; the
daemons carry the traffic between hosts over KOAL, a reliable multicast
protocol on UDP. An application that finds no daemon on its host starts
.B qvd
itself, with
.B \-listen
and
.BR \-no\-permanent .
.PP
.B qvd
prints its banner on the standard output and writes its log to the standard
error stream unless
.B \-logfile
names a file. Unless
.B \-foreground
or
.B \-debug
is given, it closes its standard input and changes to the root directory. It
runs until it is asked to stop.
.SH OPTIONS
Options are whole words, tried in the order below. An integer or real option
needs a following word that does not begin with "\-"; a text option takes the
following word whatever it is. Numbers are read as decimal numbers; text after
the digits is ignored. When two options set the same value, the last one
wins. An unknown word, a missing argument or a refused value ends the program
with exit status 1 and a message on the standard error stream.
)";
  // Goes directly under the heading and introduction of .SH OPTIONS that end the literal above.
  page += daemonOptionsManual();
  page += R"(.SH SIGNALS
SIGINT and SIGTERM stop the daemon in order: a managed daemon tells its daemon
manager, then the daemon closes its client links and networks and exits. A
signal that arrives during the start-up takes effect once the start-up is
complete.
.SH EXIT STATUS
0 after an orderly stop (on a signal, or with
.B \-no\-permanent
60 seconds after the last client); 1 when the options are refused or the
start-up fails ("startup aborted: ..." in the log).
.SH SEE ALSO
.BR vexasend (1),
.BR vexalisten (1)
)";
  return page;
}

}  // namespace vexa::qvd
