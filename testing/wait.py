"""The Python tests' one way to wait for something: poll a condition with a generous bound, so a
loaded machine only makes a test slower, never wrong. Never sleep a fixed time and then assert.

    from wait import wait_for, wait_until
    line = wait_for(lambda: find_line(log), what="the start-up line")   # fails the test
    if not wait_until(lambda: probe() == "ok", timeout=10): ...        # the caller decides
"""

import time


def wait_until(predicate, timeout=20, interval=0.05):
    """Polls predicate() until it is truthy or timeout seconds have passed; returns its last
    value (falsy after a time-out)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def wait_for(predicate, timeout=20, what="condition", interval=0.05):
    """wait_until whose time-out fails the test, naming what was awaited; returns the value."""
    value = wait_until(predicate, timeout, interval)
    assert value, f"timed out waiting for {what}"
    return value
