#!/bin/sh
# Removes the per-user install of Zelk In for laptop: every version, the launcher, the menu entry,
# the icons and the start-with-the-computer entry. The page's data (the link, counts, snapshots in
# ${XDG_DATA_HOME:-~/.local/share}/com.vantorel.zelkin.laptop) stays. Quit the program first.
set -eu
[ -n "${HOME:-}" ] || { echo "error: HOME is not set" >&2; exit 1; }
root="$HOME/.local/lib/zelkin-laptop"
data="${XDG_DATA_HOME:-$HOME/.local/share}"
config="${XDG_CONFIG_HOME:-$HOME/.config}"
id=com.vantorel.zelkin.laptop

launcher="$HOME/.local/bin/zelkin-laptop"
if [ -L "$launcher" ]; then
  case "$(readlink "$launcher")" in "$root"/*) rm -f "$launcher" ;; esac
fi
rm -f "$data/applications/$id.desktop"
rm -f "$data"/icons/hicolor/*/apps/$id.png
rm -f "$config/autostart/$id.desktop"
# The first-run marker goes too, so a later install starts with the computer again.
rm -f "$config/$id/autostart-chosen"
rmdir "$config/$id" 2>/dev/null || true
rm -rf "$root"
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data/applications" || true
echo "Zelk In for laptop is uninstalled; its data stays in $data/$id"
