"""Bridge handlers, dependencies and middleware served by FastAPI, Starlette and uvicorn."""
import contextlib
import threading
import time

from fastapi import Depends, FastAPI, HTTPException
from fastapi.responses import JSONResponse
from fastapi.testclient import TestClient
from helpers import free_port


@contextlib.contextmanager
def serving(app):
    # Entered after the routes and handlers are in place: the app builds its
    # middleware stack on the first request.
    with TestClient(app) as client:
        yield client


def test_fastapi_serves_a_native_sync_handler(testmod):
    app = FastAPI()
    app.get("/items/{item_id}")(testmod.read_item)
    with serving(app) as client:
        check_items_route(client)


def check_items_route(client):
    assert client.get("/items/5", params={"q": "x"}).json() == {"item_id": 5, "q": "x"}
    assert client.get("/items/6").json() == {"item_id": 6, "q": None}
    assert client.get("/items/six").status_code == 422
    operation = client.get("/openapi.json").json()["paths"]["/items/{item_id}"]["get"]
    assert operation["operationId"] == "read_item_items__item_id__get"
    assert [p["name"] for p in operation["parameters"]] == ["item_id", "q"]


def test_native_async_middleware_and_handler(testmod):
    app = FastAPI()
    app.middleware("http")(testmod.mark_response)
    app.get("/items/{item_id}")(testmod.read_item)
    app.get("/async/{item_id}")(testmod.async_read_item)
    with serving(app) as client:
        response = client.get("/async/3")
        assert (response.json(), response.headers["x-native"]) == ({"item_id": 3, "async": True}, "/async/3")
        response = client.get("/items/4")
        assert (response.json()["item_id"], response.headers["x-native"]) == (4, "/items/4")
        assert client.get("/async/x").status_code == 422


def test_uvicorn_serves_through_native_overrides_and_handlers(testmod):
    import requests
    import uvicorn

    app = FastAPI()
    app.middleware("http")(testmod.mark_response)
    app.get("/async/{item_id}")(testmod.async_read_item)
    port = free_port()
    server = testmod.make_quiet_server_class()(
        uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning", lifespan="off"))
    thread = threading.Thread(target=server.run)
    thread.start()
    try:
        deadline = time.monotonic() + 20
        while not server.started and thread.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert server.started and server.signal_handlers_skipped is True
        response = requests.get(f"http://127.0.0.1:{port}/async/7", timeout=10)
        assert (response.json(), response.headers["x-native"]) == ({"item_id": 7, "async": True}, "/async/7")
    finally:
        server.should_exit = True
        thread.join(20)
    assert not thread.is_alive()


def test_fastapi_yield_dependency_cleans_up_after_each_request(testmod):
    app = FastAPI()
    events = []
    get_session = testmod.make_session_dependency(events)

    @app.exception_handler(ValueError)
    async def value_error(request, exc):
        return JSONResponse(status_code=400, content={"message": exc.args[0]})

    @app.get("/ok")
    def ok(session: dict = Depends(get_session)):
        return session

    @app.get("/teapot")
    def teapot(session: dict = Depends(get_session)):
        raise HTTPException(status_code=418, detail="short and stout")

    @app.get("/bad")
    def bad(session: dict = Depends(get_session)):
        raise ValueError("bad value")

    with serving(app) as client:
        check_session_routes(client, events)


def check_session_routes(client, events):
    assert client.get("/ok").json() == {"id": 1}
    assert events == ["open", "close"]
    response = client.get("/teapot")
    assert (response.status_code, response.json()) == (418, {"detail": "short and stout"})
    assert events[2:] == ["open", "error HTTPException", "close"]
    response = client.get("/bad")
    assert (response.status_code, response.json()) == (400, {"message": "bad value"})
    assert events[5:] == ["open", "error ValueError", "close"]
    assert client.get("/ok").json() == {"id": 9}
    assert events[8:] == ["open", "close"]
