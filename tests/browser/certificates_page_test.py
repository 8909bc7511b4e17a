"""The certificates page of a qvsd process in a headless Chromium: the page
comes over HTTPS with an administrator's login and renders its four slots
inside the frame, with the style sheet applied and the logo loaded; a
certificate pasted into slot 2's text form becomes a choice, and the
"assemble" form (posted by the browser, Origin header included) moves the
HTTPS use to it, which the use table and the next HTTPS connection show.

    certificates_page_test.py --qvsd PATH --store-writer PATH

Exit code 0 passed, 1 failed, 77 skipped (no browser).
"""

import json
import os
import ssl
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_test  # noqa: E402
from page_test import PATIENCE, check, stop_daemon, unused_port, wait_for_log  # noqa: E402







def made_certificate(directory):
    """A self-signed certificate and its unencrypted key, joined (PEM)."""
    key = os.path.join(directory, "browser.key")
    certificate = os.path.join(directory, "browser.crt")
    subprocess.run([
        "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
        key, "-out", certificate, "-days", "2", "-subj",
        "/CN=browser.localhost"
    ],
                   check=True,
                   stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL,
                   timeout=PATIENCE)
    with open(certificate) as c, open(key) as k:
        return c.read(), k.read()


def common_name(pem):
    shown = subprocess.run(["openssl", "x509", "-noout", "-subject"],
                           input=pem,
                           capture_output=True,
                           text=True,
                           timeout=PATIENCE).stdout
    return shown.strip()


def run(arguments, directory, browser):
    store = os.path.join(directory, "qvsd.store")
    subprocess.run(
        [arguments.store_writer, store, "admins:anne=pw-a/log=0"],
        check=True,
        timeout=PATIENCE)
    log = os.path.join(directory, "qvsd.log")
    qvsd = subprocess.Popen([
        arguments.qvsd, "-listen",
        str(unused_port()), "-no-multicast", "-foreground", "-logfile", log,
        "-store", store, "-http", "127.0.0.1:", "-https", "127.0.0.1:"
    ],
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        port = int(
            wait_for_log(log, r"Https interface - https://[^:]+:(\d+)/",
                         qvsd).group(1))
        base = "https://127.0.0.1:%d/" % port
        certificate, key = made_certificate(directory)

        browser.basic_auth("anne", "pw-a")
        browser.navigate(base + "certificates")
        title = browser.evaluate("document.title")
        check(title.endswith("] Certificates"), "title %r" % title)
        headings = browser.evaluate(
            "[...document.querySelectorAll('h4')].map(h => h.textContent)")
        check(
            headings ==
            ["Certificate #%d" % n for n in range(1, 5)],
            "the four slots: %r" % headings)
        check(
            browser.evaluate(
                "!!document.querySelector('a[href=\"certificates\"]')"),
            "the frame's navigation")
        check(
            browser.evaluate("document.styleSheets.length == 1 && "
                             "document.styleSheets[0].cssRules.length >= 16"),
            "the style sheet is loaded")
        font = browser.evaluate("getComputedStyle(document.body).fontFamily")
        check("Helvetica" in font, "the style sheet applies: %r" % font)
        heading = browser.evaluate(
            "getComputedStyle(document.querySelector('td.title_background'))"
            ".backgroundColor")
        check(heading == "rgb(0, 0, 119)", "title background %r" % heading)
        browser.wait_for("(() => { const logo = document.querySelector("
                         "'img[src=\"/images/vexa_img\"]'); return logo && "
                         "logo.complete && logo.naturalWidth > 0; })()")
        options = "[...document.querySelector('select[name=\"1\"]').options]"
        check(
            browser.evaluate(options + ".map(o => o.value)") == ["0"],
            "only the filled slot is a choice")

        # Slot 2 (index 1) from pasted text.
        browser.evaluate(
            "(() => { const form = document.getElementsByName("
            "'certificate_from_text_form')[1]; form.certificate_text.value = "
            "%s; })()" % json.dumps(certificate + key))
        browser.submit("document.getElementsByName('certificate_from_text_form')"
                       "[1].Add_From_Text_button.click()")
        check(
            browser.evaluate(options + ".map(o => o.value)") == ["0", "1"],
            "slot 2 became a choice")
        shown = browser.evaluate(
            "document.getElementsByName('certificate_text')[1].value")
        check(shown == certificate, "slot 2 shows its certificate alone")

        # The HTTPS use to slot 2.
        before = ssl.get_server_certificate(("127.0.0.1", port))
        check(common_name(before) != common_name(certificate),
              "HTTPS began with the generated certificate")
        browser.evaluate(
            "document.querySelector('select[name=\"1\"]').value = '1'")
        browser.submit(
            "document.forms['assemble_form'].Apply_button.click()")
        check(
            browser.evaluate("document.title").endswith("] Certificates"),
            "the assemble form answers with the page")
        selected = browser.evaluate(
            "(() => { const s = document.querySelector('select[name=\"1\"]');"
            " return [s.value, s.options[s.selectedIndex].text]; })()")
        check(selected == ["1", "Certificate #2"],
              "the use table shows the change: %r" % selected)
        other = browser.evaluate(
            "document.querySelector('select[name=\"3\"]').value")
        check(other == "0", "use 3 stays on slot 1: %r" % other)
        after = ssl.get_server_certificate(("127.0.0.1", port))
        check(common_name(after) == common_name(certificate),
              "new HTTPS connections present slot 2: %s" % common_name(after))
    finally:
        stop_daemon(qvsd)


if __name__ == "__main__":
    sys.exit(page_test.main(['--qvsd', '--store-writer'], run))
