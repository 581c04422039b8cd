"""Shared by the bridge tests."""


# Runs the same steps on a fresh object from make(): what each step answered or raised.
def drive(make, steps):
    gen = make()
    out = []
    for step in steps:
        try:
            out.append(("value", step(gen)))
        except Exception as exc:  # noqa: BLE001 - what each side raises is the point
            out.append((type(exc).__name__, str(exc), type(exc.__cause__).__name__))
    return out
