"""A module body run a second time (importlib.reload) replaces the objects
that the module's C++ code keeps for later calls and releases the ones it
had before; the reloaded module works as the first one did."""
import json
import subprocess
import sys

from app_helpers import child_env

PROBE = r'''
import base64, gc, importlib, json, sys, weakref
from pathlib import Path
from fastapi import Depends, FastAPI
from starlette.testclient import TestClient
import vonta_shared
from vonta_shared._app import _auth_static_files as auth

first_security = weakref.ref(auth.security)
first_verify = auth.verify_username
importlib.reload(auth)
gc.collect()

folder = Path(sys.argv[1])
(folder / "index.html").write_text("<p>private</p>")
api = FastAPI()

@api.get("/me")
async def me(username: str = Depends(auth.verify_username)):
    return {"username": username}

api.mount("/private", auth.AuthStaticFiles(directory=folder, html=True), name="private")
client = TestClient(api)
right = {"Authorization": "Basic " + base64.b64encode(b"alice:secret").decode()}
print(json.dumps({
    "first_security_released": first_security() is None,
    "verify_replaced": auth.verify_username is not first_verify,
    "me": [client.get("/me").status_code, client.get("/me", headers=right).json()],
    "private": [client.get("/private/").status_code, client.get("/private/", headers=right).text],
}))
'''


def test_a_reloaded_module_replaces_and_releases_what_its_code_keeps(tmp_path):
    env = child_env(APP_AUTH_USERNAME="alice", APP_AUTH_PASSWORD="secret")
    done = subprocess.run([sys.executable, "-c", PROBE, str(tmp_path)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report == {
        "first_security_released": True,
        "verify_replaced": True,
        "me": [401, {"username": "alice"}],
        "private": [401, "<p>private</p>"],
    }
