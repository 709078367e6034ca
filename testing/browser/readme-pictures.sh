#!/bin/bash
# readme-pictures.sh [BUILD_DIR]: copies the pictures the README shows from the last browser test run
# (BUILD_DIR/testing/browser/journeys, default build/normal) into docs/images. Run the browser tests
# first: ctest --test-dir build/normal -L browser.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-build/normal}/testing/browser/journeys
# source picture (under runs) -> name in docs/images
pictures=(
  "journeys/page-card-section.png page-card.png"
  "journeys/page-transfer-done-section.png page-transfer.png"
  "journeys/page-inquiry-keypad-section.png page-inquiry-keypad.png"
  "journeys/page-pin-wrong-section.png page-error-at-step.png"
  "journeys/page-transfer-window-waiting-section.png page-window-waiting.png"
  "journeys/dialog-transfer.png agent-transfer-dialog.png"
  "journeys/dialog-transfer-reinsert-back.png agent-reinsert-dialog.png"
  "permission_denied/page-denied-connect-section.png page-permission-denied.png"
  "firefox/page-firefox-card.png page-firefox-card.png"
)
missing=0
for entry in "${pictures[@]}"; do
  read -r from to <<<"$entry"
  if [ -f "$runs/$from" ]; then
    cp "$runs/$from" "docs/images/$to"
    echo "docs/images/$to"
  else
    echo "missing: $runs/$from" >&2
    missing=1
  fi
done
exit $missing
