#!/bin/sh
# Removes the per-user install of Zelk In for laptop: every version, the launcher, the menu entry,
# the icons and the start-with-the-computer entry. The page's data (the link, counts, snapshots in
# ${XDG_DATA_HOME:-~/.local/share}/com.vantorel.zelkin.laptop) stays. Quit the program first.
set -eu
[ -n "${HOME:-}" ] || { echo "error: HOME is not set" >&2; exit 1; }
# Relative XDG folders are invalid and ignored, as the program and desktops do.
xdg_folder() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s' "$2" ;; esac; }
data=$(xdg_folder "${XDG_DATA_HOME:-}" "$HOME/.local/share")
config=$(xdg_folder "${XDG_CONFIG_HOME:-}" "$HOME/.config")
root="$HOME/.local/lib/zelkin-laptop"
id=com.vantorel.zelkin.laptop

# A copy still running could write its start-with-the-computer entry again once it is removed.
real_root=""
if [ -d "$root" ]; then
  real_root=$(cd "$root" && pwd -P)
  for exe in /proc/[0-9]*/exe; do
    program=$(readlink "$exe" 2>/dev/null) || continue
    case "$program" in
      "$real_root"/*)
        pid=${exe#/proc/}
        echo "error: Zelk In for laptop is running (process ${pid%/exe}); quit it (tray icon, \"Quit\") and run this again" >&2
        exit 1 ;;
    esac
  done
fi

launcher="$HOME/.local/bin/zelkin-laptop"
if [ -L "$launcher" ]; then
  target=$(readlink "$launcher")
  case "$target" in "$root"/*) rm -f "$launcher" ;; esac
  if [ -n "$real_root" ]; then case "$target" in "$real_root"/*) rm -f "$launcher" ;; esac; fi
fi
rm -f "$data/applications/$id.desktop" "$data/applications/$id.probe.desktop"
rm -f "$data"/icons/hicolor/*/apps/$id.png
rm -f "$config/autostart/$id.desktop"
# The first-run marker goes too, so a later install starts with the computer again.
rm -f "$config/$id/autostart-chosen"
rmdir "$config/$id" 2>/dev/null || true
rm -rf "$root"
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data/applications" || true
echo "Zelk In for laptop is uninstalled; its data stays in $data/$id"
