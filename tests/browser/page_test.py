"""What the browser tests of the administration pages share: the failure
of a check, a free port, waiting for a daemon's log line, stopping a
daemon, and the command-line entry that starts the browser, runs the test
in a temporary directory and turns the outcome into the exit code (0
passed, 1 failed, driver.SKIP when the browser cannot start).
"""

import argparse
import re
import signal
import socket
import subprocess
import tempfile
import time

import driver

PATIENCE = 60.0


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def unused_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_log(path, pattern, process):
    """The first match of the pattern in the daemon's log; fails with the
    log when the daemon ends or patience runs out first."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        try:
            with open(path, errors="replace") as log:
                found = re.search(pattern, log.read())
            if found:
                return found
        except OSError:
            pass
        if process.poll() is not None:
            break
        time.sleep(0.02)
    with open(path, errors="replace") as log:
        raise Failed("the daemon did not log %r:\n%s" % (pattern, log.read()))


def stop_daemon(process):
    """SIGTERM, then a kill if it does not end within patience."""
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main(options, run):
    """Parses the required options (e.g. "--qvsd"), then runs
    run(arguments, directory, browser)."""
    parser = argparse.ArgumentParser()
    for option in options:
        parser.add_argument(option, required=True)
    arguments = parser.parse_args()
    try:
        browser = driver.Browser(timeout=PATIENCE)
    except driver.BrowserUnavailable as missing:
        print("SKIPPED: the browser cannot start: %s" % missing)
        return driver.SKIP
    with browser, tempfile.TemporaryDirectory(prefix="vexa-pages-") as directory:
        try:
            run(arguments, directory, browser)
        except (Failed, driver.PageError, TimeoutError,
                subprocess.SubprocessError) as failure:
            print("FAILED: %s" % failure)
            return 1
    print("PASSED")
    return 0
