"""The black-box harness (tests/blackbox/conftest.py and backend.py), lent to the package tests
that run the packaged binary against a real back-end."""
import importlib.util
import pathlib
import sys

BLACKBOX = pathlib.Path(__file__).resolve().parents[1] / "blackbox"
sys.path.insert(0, str(BLACKBOX))

_spec = importlib.util.spec_from_file_location("blackbox_harness", BLACKBOX / "conftest.py")
harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(harness)

certs = harness.certs
