"""Serves the package's full API (settings from the environment) until stdin
closes; prints "ready" once the server is listening."""
import sys

import vonta_shared
import vonta_shared._api  # noqa: F401  (registers the routes)

vonta_shared.app.start()
print("ready", flush=True)
try:
    sys.stdin.read()
finally:
    vonta_shared.app.stop()
