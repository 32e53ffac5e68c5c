#!/usr/bin/env python3
"""Runs the FITS files' checks with pytest; skips (status 77) only when astropy is missing."""

import importlib.util
import pathlib
import sys

SKIPPED = 77

if importlib.util.find_spec("astropy") is None:
    print("SKIP: python3-astropy is not installed (tools/install-deps test installs it); "
          "the FITS files are not read back by an independent reader")
    sys.exit(SKIPPED)

import pytest  # noqa: E402  (a missing pytest is a failure, not a skip)

here = pathlib.Path(__file__).resolve().parent
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", str(here), *sys.argv[1:]]))
