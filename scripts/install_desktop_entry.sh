#!/usr/bin/env bash
# Registers the built program as the handler of the URL schemes its bundle declares, for the
# current user: writes macos/Runner/quellmark.desktop, its Exec line naming the built program (a
# path with a character the line cannot carry unquoted is refused), to
# $XDG_DATA_HOME/applications (default ~/.local/share/applications), makes it the default
# application of each scheme it lists (xdg-mime, from xdg-utils) and refreshes the desktop
# database when update-desktop-database is there. A link such as quellmark://open?utm_source=mail
# opened on the desktop then launches the program with the link as its argument.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUELLMARK_BUILD_DIR:-$root/build}"
program="$build/macos/Runner/quellmark"
entry="$root/macos/Runner/quellmark.desktop"
if [ ! -x "$program" ]; then
  printf 'no program at %q: build it first (scripts/build.sh quellmark)\n' "$program" >&2
  exit 1
fi
program="$(cd "$(dirname "$program")" && pwd)/quellmark"
# The Exec line names the program without quotes: xdg-open, without a desktop session, takes the
# line's first word as it stands (a quoted path is not found) and splits the rest at blanks. So the
# path may hold only characters that need no quoting there.
case "$program" in
  *[!A-Za-z0-9/._+,:@=-]*)
    printf 'the path %q cannot be written in a desktop entry: only letters, digits and' \
      "$program" >&2
    echo " / . _ + , : @ = - can; build elsewhere (QUELLMARK_BUILD_DIR names the build folder)" >&2
    exit 1
    ;;
esac
if ! command -v xdg-mime >/dev/null; then
  echo "xdg-mime is missing (Debian package xdg-utils)" >&2
  exit 1
fi
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
types=""
while IFS= read -r line; do
  case "$line" in
    Exec=*) printf 'Exec=%s %%u\n' "$program" ;;
    MimeType=*) types="${line#MimeType=}"; printf '%s\n' "$line" ;;
    *) printf '%s\n' "$line" ;;
  esac
done <"$entry" >"$apps/quellmark.desktop"
IFS=';' read -r -a schemes <<<"$types"
for type in "${schemes[@]}"; do
  if [ -n "$type" ]; then xdg-mime default quellmark.desktop "$type"; fi
done
if command -v update-desktop-database >/dev/null; then
  update-desktop-database "$apps"
fi
echo "registered $apps/quellmark.desktop for ${types%;}" >&2
