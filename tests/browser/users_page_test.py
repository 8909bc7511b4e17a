"""The users pages of a qvsd process in a headless Chromium, logged in with
an administrator's Basic credentials over HTTPS: a user added through the
sd_edit_users page's "Add a New User" form, then selected there and given
a password through the password page. The store file holds the user with
the password as a hash afterwards (read with the store reader), and the
password never appears in the clear in the store or the log.

    users_page_test.py --qvsd PATH --store-writer PATH --store-reader PATH

Exit code 0 passed, 1 failed, 77 skipped (no browser).
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_test  # noqa: E402
from page_test import PATIENCE, check, stop_daemon, unused_port, wait_for_log  # noqa: E402

USER_RECORD = 2001
NEW_USER = "web user <1>"
PASSWORD = "s3cret-pw"

def users_listed(browser):
    return browser.evaluate(
        "(() => { const list = document.forms['edit_users']; return list ? "
        "[...list.users.options].map(o => o.value) : null; })()")


def wait_for_users_page(browser):
    """The users page, after the meta-refresh redirect of a form."""
    browser.wait_for("!!document.forms['edit_users']")
    return users_listed(browser)


def store_users(arguments, directory, store):
    lines = subprocess.run(
        [arguments.store_reader, store,
         os.path.join(directory, "copy.store"),
         str(USER_RECORD)],
        check=True,
        capture_output=True,
        text=True,
        timeout=PATIENCE).stdout
    return [json.loads(line) for line in lines.splitlines() if line]


def run(arguments, directory, browser):
    store = os.path.join(directory, "qvsd.store")
    subprocess.run(
        [arguments.store_writer, store, "admins:anne=pw-a/log=0"],
        check=True,
        timeout=PATIENCE)
    log = os.path.join(directory, "qvsd.log")
    qvsd = subprocess.Popen([
        arguments.qvsd, "-listen",
        str(unused_port()), "-no-multicast", "-foreground",
        "-logfile", log, "-store", store, "-http", "127.0.0.1:", "-https",
        "127.0.0.1:"
    ],
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        port = int(
            wait_for_log(log, r"Https interface - https://[^:]+:(\d+)/",
                               qvsd).group(1))
        base = "https://127.0.0.1:%d/" % port

        browser.basic_auth("anne", "pw-a")
        browser.navigate(base + "sd_edit_users")
        title = browser.evaluate("document.title")
        check(title.endswith("] Users"), "title %r" % title)
        check(users_listed(browser) == [], "no users at first")

        # A new user through the add form.
        browser.evaluate(
            "document.forms['add_user'].username.value = %s" %
            json.dumps(NEW_USER))
        browser.submit("document.forms['add_user'].Add_button.click()")
        listed = wait_for_users_page(browser)
        check(listed == [NEW_USER], "the user is listed: %r" % listed)
        added = store_users(arguments, directory, store)
        check([record.get("un") for record in added] == [[NEW_USER]],
              "the store holds the user: %r" % added)

        # Its password through the password page.
        browser.evaluate(
            "document.forms['edit_users'].users.options[0].selected = true")
        browser.submit(
            "document.forms['edit_users'].Password_button.click()")
        title = browser.evaluate("document.title")
        check(title.endswith("] User Password"), "title %r" % title)
        heading = browser.evaluate("document.querySelector('h3').textContent")
        check(heading == "Set a New Password for User: " + NEW_USER,
              "the password page names the user: %r" % heading)
        browser.evaluate(
            "(() => { const form = document.forms['set_user_password']; "
            "form.password.value = %s; form.confirmed_password.value = %s; "
            "})()" % (json.dumps(PASSWORD), json.dumps(PASSWORD)))
        browser.submit(
            "document.forms['set_user_password'].Set_button.click()")
        listed = wait_for_users_page(browser)
        check(listed == [NEW_USER], "back on the users page: %r" % listed)

        records = store_users(arguments, directory, store)
        check(len(records) == 1, "one user record: %r" % records)
        record = records[0]
        check(record.get("un") == [NEW_USER], "the user: %r" % record)
        hashes = record.get("pw", [])
        check(
            len(hashes) == 1 and hashes[0].startswith("$1$"),
            "the password is kept as a hash: %r" % record)
        with open(store, "rb") as kept, open(log, "rb") as logged:
            check(PASSWORD.encode() not in kept.read(),
                  "no clear password in the store")
            check(PASSWORD.encode() not in logged.read(),
                  "no clear password in the log")
    finally:
        stop_daemon(qvsd)


if __name__ == "__main__":
    sys.exit(page_test.main(['--qvsd', '--store-writer', '--store-reader'], run))
