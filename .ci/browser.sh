#!/usr/bin/env bash
# CI stage: Debian's headless Chromium, its driver, node and tsc, installed when
# missing, then the page's tests in that browser and the decoder's in node.
# It runs before the test command, which runs these tests again with the
# whole suite: with CI=true they fail instead of skipping when a browser is
# missing.  Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

want=()
command -v chromium >/dev/null 2>&1 || want+=(chromium)
command -v chromedriver >/dev/null 2>&1 || want+=(chromium-driver)
command -v node >/dev/null 2>&1 || want+=(nodejs)
command -v tsc >/dev/null 2>&1 || want+=(node-typescript)  # decoder.d.ts is checked by tsc --strict
if [ ${#want[@]} -gt 0 ]; then
    # Only refresh the package lists when the install cannot do without.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${want[@]}" >/dev/null 2>&1 || {
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${want[@]}" >/dev/null
    }
fi
chromium --version
chromedriver --version
echo "node $(node --version), tsc $(tsc --version)"

VELNOR_WERROR=${VELNOR_WERROR:-ON} ./dev build  # as the test command builds, so it builds once
(cd tests && CI=true ../.venv/bin/python -m pytest -q -p no:cacheprovider \
    test_web_browser.py test_web_corpus.py test_decoder_types.py "$@")
