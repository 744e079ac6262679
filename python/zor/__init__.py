"""zor: the event bus and mesh library for Python.

Everything public lives in the native extension ``zor._zor`` and is
re-exported here, in the extension's own ``__all__`` order.
"""

from . import _zor
from ._zor import *  # noqa: F401,F403

__all__ = list(_zor.__all__)
