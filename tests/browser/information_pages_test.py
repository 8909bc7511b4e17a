"""The information pages of a qvd process in a headless Chromium: index.html
and services render in the frame, the browser follows the links from the
services page to a service's statistics and on to its subscription list,
and the "Next" button of that list (a form the browser posts, Origin header
included) shows the entries from 38 on; "First" starts again at 1. Two
client applications (the subscriber helper) hold 45 subscriptions.

    information_pages_test.py --qvd PATH --subscriber PATH

Exit code 0 passed, 1 failed, 77 skipped (no browser).
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_test  # noqa: E402
from page_test import PATIENCE, check, stop_daemon, unused_port, wait_for_log  # noqa: E402

NUMBERS = ("[...document.getElementById('subs').textContent.matchAll("
           "/(\\d+)\\.\\s/g)].map(m => Number(m[1]))")






def start_subscriber(program, daemon, count, prefix, description):
    subscriber = subprocess.Popen(
        [program, daemon, "7500", str(count), prefix, description],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True)
    line = subscriber.stdout.readline()
    check(line.strip() == "ready", "the subscriber %s: %r" % (prefix, line))
    return subscriber


def stop(process):
    if process.stdin:
        process.stdin.close()
    try:
        process.wait(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def subscription_count(browser, base):
    browser.navigate(base + "service_detail?7500")
    return browser.evaluate(
        "(() => { const link = [...document.querySelectorAll('a')].find("
        "a => a.textContent == 'subscriptions:'); return link ? Number("
        "link.closest('tr').cells[1].textContent) : -1; })()")


def run(arguments, directory, browser):
    log = os.path.join(directory, "qvd.log")
    listen = unused_port()
    qvd = subprocess.Popen([
        arguments.qvd, "-listen",
        str(listen), "-no-multicast", "-foreground", "-logfile", log, "-http",
        "127.0.0.1:"
    ],
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    subscribers = []
    try:
        port = int(
            wait_for_log(log, r"Http interface - http://[^:]+:(\d+)/",
                         qvd).group(1))
        base = "http://127.0.0.1:%d/" % port
        daemon = "tcp:%d" % listen
        subscribers.append(
            start_subscriber(arguments.subscriber, daemon, 40, "browser.many",
                             "many <subs>"))
        subscribers.append(
            start_subscriber(arguments.subscriber, daemon, 3, "browser.few",
                             "few"))
        # 43 subjects and the two inboxes.
        deadline = time.monotonic() + PATIENCE
        while subscription_count(browser, base) < 45:
            check(time.monotonic() < deadline, "the daemon never had them all")
            time.sleep(0.1)

        browser.navigate(base + "index.html")
        title = browser.evaluate("document.title")
        check(title.endswith("] General Information"), "title %r" % title)
        component = browser.evaluate(
            "[...document.querySelectorAll('td')].find(td => td.textContent "
            "== 'component:').nextElementSibling.textContent")
        check(component == "qvd", "component %r" % component)

        browser.submit("document.querySelector('a[href=\"services\"]').click()")
        check(
            browser.evaluate("document.title").endswith("] Services"),
            "the services page")
        browser.submit("document.querySelector("
                       "'a[href=\"/service_detail?7500\"]').click()")
        check("Service Information [7500]" in browser.evaluate("document.title"),
              "the service's page")
        check(
            browser.evaluate("document.querySelector('meta[http-equiv="
                             "\"refresh\"]').content") == "10",
            "the 10-second refresh")
        browser.submit(
            "document.querySelector('a[href=\"/subs?7500\"]').click()")
        check("Subscription List [service 7500]" in browser.evaluate(
            "document.title"), "the subscription list")
        first = browser.evaluate(NUMBERS)
        check(first == list(range(1, 38)), "the first page: %r" % first)

        browser.submit("document.querySelector('input[value=\"Next\"]').click()")
        following = browser.evaluate(NUMBERS)
        check(following == list(range(38, 46)), "after Next: %r" % following)
        shown = browser.evaluate(
            "document.getElementById('subs').textContent")
        check("browser." in shown, "the subjects show: %r" % shown[:200])

        browser.submit(
            "document.querySelector('input[value=\"First\"]').click()")
        again = browser.evaluate(NUMBERS)
        check(again == list(range(1, 38)), "after First: %r" % again)

        browser.navigate(base + "clients")
        described = browser.evaluate(
            "document.body.textContent.replace(/\u00a0/g, ' ')")
        check("many <subs>" in described, "the escaped description shows")
        check(
            browser.evaluate("!document.querySelector('subs')"),
            "the description made no element")
    finally:
        for subscriber in subscribers:
            stop(subscriber)
        stop_daemon(qvd)


if __name__ == "__main__":
    sys.exit(page_test.main(['--qvd', '--subscriber'], run))
