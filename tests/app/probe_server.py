"""Serves the package's `app` with a few probe routes, as an application would.

Prints the root URL once the server is up, serves until its standard input
closes, then stops the server. Settings come from the environment.
"""

import sys

from fastapi import Depends, Response

import vonta_shared._api  # the REST routes, as the application that serves the web application has them
from vonta_shared import app, app_api
from vonta_shared._app._auth_static_files import verify_username

CONTENT_TYPES = {
    "json": "application/json",
    "json-charset": "application/json; charset=utf-8",
    "json-capitals": "APPLICATION/JSON",
    "text": "text/plain",
}


@app_api.get("/probe/content-type/{case}", tags=["probe"])
def content_type_case(case: str) -> Response:
    if case == "none":
        return Response(content=b'{"case": "none"}')
    return Response(content=b'{"case": "%s"}' % case.encode(), headers={"content-type": CONTENT_TYPES[case]})


@app_api.get("/probe/dict", tags=["probe", "second"])
def plain_result() -> dict:
    return {"answer": 42}


@app_api.get("/probe/me", tags=["probe"])
async def who_am_i(username: str = Depends(verify_username)) -> dict:
    return {"username": username}


app.start()
print(app.root_url(), flush=True)
sys.stdin.read()
app.stop()
