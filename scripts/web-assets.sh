#!/usr/bin/env bash
# Fills the resource folder with the third-party browser files that are not
# kept in git: the API documentation's Swagger UI files (always refreshed, so
# they follow the lockfile) and the five local copies of web assets (written
# only where missing: the maintenance script vonta_shared.resources.__update
# owns them once they exist).
# npm reads the pinned lockfile; install scripts are not run, so nothing is
# fetched beyond the packages themselves.
# Usage: scripts/web-assets.sh
set -euo pipefail
cd "$(dirname "$0")/.."
web=web
res=resources
modules=$web/node_modules

stamp=$modules/.vonta-lock
if [ ! -f "$stamp" ] || ! cmp -s "$web/package-lock.json" "$stamp"; then
  command -v npm >/dev/null 2>&1 || { echo "web-assets: npm is needed to fetch the pinned web assets" >&2; exit 1; }
  (cd "$web" && SCARF_ANALYTICS=false npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$web/package-lock.json" "$stamp"
fi

dist=$modules/swagger-ui-dist
mkdir -p "$res/_apidocs"
for f in swagger-ui-bundle.js swagger-ui.css favicon-16x16.png favicon-32x32.png; do
  cp "$dist/$f" "$res/_apidocs/$f"
done
cp "$dist/LICENSE" "$res/_apidocs/swagger-ui-LICENSE.txt"
cp "$dist/NOTICE" "$res/_apidocs/swagger-ui-NOTICE.txt"

copy_missing() {  # source target
  [ -e "$res/$2" ] || cp "$modules/$1" "$res/$2"
}
copy_missing material-icons/iconfont/filled.css material.icons.css
copy_missing materialize-css/dist/css/materialize.min.css materialize.min.css
copy_missing materialize-css/dist/js/materialize.min.js materialize.min.js
copy_missing @babel/polyfill/dist/polyfill.min.js polyfill.min.js
copy_missing mathjax/es5/tex-mml-chtml.js tex-mml-chtml.js
