"""Sources of the odd objects that tests build inside a worker.

Each constant is Python source, run in the worker's namespace with
``w.exec``; the objects then exist only there, where the module or the model
meets them.

``MAPPINGS``
    ``PlainMap(d)``, a ``collections.abc.Mapping`` that is not a dict;
    ``LogMap(d)``, the same recording in ``.log`` every key read through
    ``__getitem__`` and ``get``; ``DictSub``, ``StrSub``, a dict and a str
    subclass; ``EqAll``, a str subclass equal to everything.
``STR_SUBCLASSES``
    ``LoudStr`` (its ``translate`` appends "!", its ``lower`` is marked),
    ``PlainSub`` and ``BadTable`` (its ``translate`` raises TypeError).
"""

MAPPINGS = r'''
import collections.abc as _abc

class PlainMap(_abc.Mapping):
    def __init__(self, d):
        self._d = dict(d)
    def __getitem__(self, k):
        return self._d[k]
    def __iter__(self):
        return iter(self._d)
    def __len__(self):
        return len(self._d)

class LogMap(PlainMap):
    def __init__(self, d):
        super().__init__(d)
        self.log = []
    def __getitem__(self, k):
        self.log.append(k)
        return self._d[k]
    def get(self, k, default=None):
        self.log.append(("get", k))
        return self._d.get(k, default)

class DictSub(dict):
    pass

class StrSub(str):
    pass

class EqAll(str):
    def __eq__(self, other):
        return True
    __hash__ = str.__hash__
'''

STR_SUBCLASSES = r'''
class LoudStr(str):
    def translate(self, table):
        return LoudStr(str.translate(self, table) + "!")
    def lower(self):
        return "LOWER:" + str.lower(self)

class PlainSub(str):
    pass

class BadTable(str):
    def translate(self, table):
        raise TypeError("no tables here")
'''
