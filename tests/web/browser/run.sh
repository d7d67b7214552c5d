#!/usr/bin/env bash
# The browser test of `reports serve`, or a skip (77) when node, its
# packages (scripts/install-node-web) or Debian's chromium are missing.
#
#   run.sh NODE_MODULES TESSADON WEB_FILL_STORE SCREENSHOT_DIR
set -uo pipefail
modules=$1
if ! command -v node >/dev/null; then
  echo "SKIP: node is not installed" >&2
  exit 77
fi
if [ ! -f "$modules/playwright-core/package.json" ]; then
  echo "SKIP: playwright-core is not in $modules; run scripts/install-deps --node $(dirname "$(dirname "$modules")")/interop-node" >&2
  exit 77
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "SKIP: /usr/bin/chromium is not installed (apt-get install chromium)" >&2
  exit 77
fi
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 NODE_PATH=$modules \
  exec node "$(dirname "$0")/browser_test.js" "$2" "$3" "$4"
