#!/usr/bin/env bash
# CI stage: the documentation site as a reader meets it.  `./dev docs
# --serve` serves it on loopback, its search finds the how-to pages in
# headless Chromium, and the API reference shows public names only
# (tests/test_docs_site.py, which the test command skips where MkDocs is not
# installed yet).  Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

VELNOR_WERROR=${VELNOR_WERROR:-ON} ./dev docs  # installs the docs tools into .venv, as the docs stage did
(cd tests && CI=true VELNOR_DOCS_SITE=required ../.venv/bin/python -m pytest -q -p no:cacheprovider \
    test_docs_site.py "$@")
