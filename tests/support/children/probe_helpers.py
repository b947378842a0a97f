"""The worker side of support/probes.py: run in a worker's namespace (after
``support.objects.MAPPINGS``) by ``install``, where ``m`` is the module under
test or the model; the objects the tests build there use these names."""


def snap(x):
    t = type(x)
    if t is float:
        return ("float", x.hex())
    if t in (int, str, bool) or x is None:
        return (t.__name__, x)
    if isinstance(x, dict):
        return ("dict", t.__name__, [(snap(k), snap(v)) for k, v in x.items()])
    if isinstance(x, (list, tuple)):
        return (t.__name__, [snap(v) for v in x])
    if isinstance(x, str):
        return (t.__name__, str(x))
    return (t.__name__, repr(x))

def probe(thunk, *logged):
    try:
        answer = ("ok", snap(thunk()))
    except Exception as exc:
        answer = ("err", type(exc).__name__, str(exc))
    return answer, [list(x.log) for x in logged]

def batch(sources):
    return [eval(src, globals()) for src in sources]

_MISSING = object()

def _put_globals(values):
    for k, v in values.items():
        if v is _MISSING:
            m.__dict__.pop(k, None)
        else:
            setattr(m, k, v)

def with_globals(values, thunk, *logged):
    saved = {k: m.__dict__.get(k, _MISSING) for k in values}
    try:
        _put_globals(values)
        return probe(thunk, *logged)
    finally:
        _put_globals(saved)
