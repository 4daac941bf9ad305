"""The package's shared logger; every module of velnor logs through it."""

import logging

logger = logging.getLogger("velnor")
