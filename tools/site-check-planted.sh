#!/usr/bin/env bash
# Proves that tools/site-check.py refuses what it is meant to refuse: runs it
# on a copy of the built site with one fault of each kind planted, and fails
# unless it fails, naming every one of them.
set -euo pipefail
site=${1:-site}
planted=$(mktemp -d)
trap 'rm -rf "$planted"' EXIT
cp -r "$site" "$planted/site"
cd "$planted/site"

sed -i 's|</main>|<a href="reference/Nowhere.html">gone</a></main>|' index.html
sed -i 's|</main>|<a href="kelvor.html#no-such-section">gone</a></main>|' articles/index.html
sed -i 's|</main>|<script>kelvorNoSuchFunction();</script></main>|' reference/Neighbour.html
sed -i 's|</main>|<img src="https://example.invalid/logo.png" alt=""></main>|' authors.html
rm articles/kelvor_files/figure-html/*.png
printf '<!DOCTYPE html><html><body></body></html>\n' > reference/AddPoints.html

cd - > /dev/null
if out=$(/usr/bin/python3 "$(dirname "$0")/site-check.py" "$planted/site" "$planted/shots" 2>&1); then
  echo "site-check passed a site with planted faults:"; echo "$out"; exit 1
fi
missed=0
for fault in "index.html: broken link to reference/Nowhere.html" \
             "articles/index.html: link to articles/kelvor.html#no-such-section, which has no such anchor" \
             "reference/Neighbour.html: script error: ReferenceError: kelvorNoSuchFunction is not defined" \
             "authors.html: loads from another host: https://example.invalid/logo.png" \
             "articles/kelvor.html: image not shown" \
             "reference/AddPoints.html: does not render"; do
  if ! grep -qF -- "$fault" <<< "$out"; then echo "site-check missed: $fault"; missed=1; fi
done
if [ "$missed" -ne 0 ] || [ -n "${SITE_CHECK_VERBOSE:-}" ]; then echo "$out"; fi
[ "$missed" -eq 0 ] || exit 1
echo "site-check refuses each planted fault: $(grep -c '^  ' <<< "$out") reports"
