#!/usr/bin/env bash
# Installs the desktop entry, the GRIB file type and the icon for the current user, so GRIB files
# open in the viewer from the file manager: into $XDG_DATA_HOME (default ~/.local/share), then
# refreshes the MIME and desktop databases (Debian packages shared-mime-info, desktop-file-utils).
#   ./scripts/install-desktop.sh [program folder]   default: build/bin (where the viewer is built)
# The entry runs "nimbrel": a link to the viewer is made in ~/.local/bin unless one is on PATH.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
SRC="$(cd "$HERE/.." && pwd)"
PROGRAM_DIR="$(cd "${1:-$SRC/build/bin}" && pwd)"
DATA_HOME="${XDG_DATA_HOME:-$HOME/.local/share}"

[[ -x "$PROGRAM_DIR/nimbrel" ]] || { echo "No viewer in $PROGRAM_DIR (build it first)" >&2; exit 1; }

install -d "$DATA_HOME/applications" "$DATA_HOME/mime/packages" "$DATA_HOME/icons/hicolor/256x256/apps"
install -m 644 "$SRC/data/desktop/nimbrel.desktop" "$DATA_HOME/applications/nimbrel.desktop"
install -m 644 "$SRC/data/desktop/nimbrel-grib.xml" "$DATA_HOME/mime/packages/nimbrel-grib.xml"
if [[ -f "$PROGRAM_DIR/nimbrel.png" ]]; then
  install -m 644 "$PROGRAM_DIR/nimbrel.png" "$DATA_HOME/icons/hicolor/256x256/apps/nimbrel.png"
fi

if ! command -v nimbrel >/dev/null; then
  install -d "$HOME/.local/bin"
  ln -sfn "$PROGRAM_DIR/nimbrel" "$HOME/.local/bin/nimbrel"
  echo "Linked $HOME/.local/bin/nimbrel -> $PROGRAM_DIR/nimbrel"
fi

update-mime-database "$DATA_HOME/mime"
update-desktop-database "$DATA_HOME/applications"
echo "Installed the desktop entry and the GRIB file type into $DATA_HOME"
