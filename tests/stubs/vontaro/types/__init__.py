"""Test-only stand-ins for the sibling package's record types.

They carry exactly what record summaries read of them; their `Log` answers
from the package's own database log and counts its queries.
"""
import attr

from vonta_shared.types import Log as _PackageLog
from vonta_shared.types import VontaType


@attr.s
class Dataset(VontaType):
    frame = attr.ib(default=None)
    predictions = attr.ib(default=None)
    framework_type = attr.ib(default="pandas")


@attr.s
class Model(VontaType):
    title = attr.ib(default=None)
    model_type = attr.ib(default="classifier")


@attr.s
class Features(VontaType):
    names = attr.ib(factory=list)

    def training(self):
        return self.names


@attr.s
class Hyperparameters(VontaType):
    values = attr.ib(factory=dict)

    def short_summary(self):
        return ", ".join(f"{k}={v}" for k, v in self.values.items())


@attr.s
class Disparity(VontaType):
    measure = attr.ib(default=None)


class Log:
    queries = 0

    @staticmethod
    def get(vonta_id=None, max_records=None, for_display=None):
        Log.queries += 1
        return _PackageLog.get(vonta_id=vonta_id, max_records=max_records, for_display=for_display)
