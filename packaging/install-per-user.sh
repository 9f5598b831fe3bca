#!/bin/sh
# Installs this unpacked copy of Zelk In for laptop for the current user, without root:
#   ~/.local/lib/zelkin-laptop/<version>/   the program (updates add new version folders here)
#   ~/.local/lib/zelkin-laptop/current      a link to the version that runs
#   ~/.local/bin/zelkin-laptop              the launcher
#   the desktop's menu entry and icons under ${XDG_DATA_HOME:-~/.local/share}
# Usage: share/zelkin-laptop/install-per-user.sh   (from the unpacked archive)
set -eu

here=$(cd "$(dirname "$0")/../.." && pwd)
[ -x "$here/bin/zelkin-laptop" ] || { echo "error: $here/bin/zelkin-laptop is missing; unpack the whole archive first" >&2; exit 1; }
[ -n "${HOME:-}" ] || { echo "error: HOME is not set" >&2; exit 1; }
version=$(cat "$here/share/zelkin-laptop/version")
case "$version" in *[!0-9A-Za-z.+-]*|"") echo "error: bad version '$version'" >&2; exit 1;; esac

root="$HOME/.local/lib/zelkin-laptop"
bin_dir="$HOME/.local/bin"
data="${XDG_DATA_HOME:-$HOME/.local/share}"
id=com.vantorel.zelkin.laptop

mkdir -p "$root" "$bin_dir" "$data/applications" "$data/icons/hicolor"
dest="$root/$version"
if [ "$here" != "$dest" ]; then
  incoming=$(mktemp -d "$root/.incoming-XXXXXX")
  chmod 755 "$incoming"
  cp -R "$here/." "$incoming/"
  rm -rf "$dest"
  mv "$incoming" "$dest"
fi
: > "$dest/per-user-install"

# The link switches in one step (rename), so `current` is never missing.
ln -sfn "$version" "$root/.current-new"
mv -T "$root/.current-new" "$root/current"
ln -sfn "$root/current/bin/zelkin-laptop" "$bin_dir/zelkin-laptop"

# The menu entry starts the launcher by its full path, quoted as desktop entries require.
quoted=$(printf '%s' "$bin_dir/zelkin-laptop" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
sed "s|^Exec=.*|Exec=\"$(printf '%s' "$quoted" | sed 's/[|&\\]/\\&/g')\"|" \
  "$dest/share/applications/$id.desktop" > "$data/applications/$id.desktop"
for icon in "$dest"/share/icons/hicolor/*/apps/$id.png; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  mkdir -p "$data/icons/hicolor/$size/apps"
  cp "$icon" "$data/icons/hicolor/$size/apps/$id.png"
done
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data/applications" || true
# A changed folder time tells the desktop to look for new icons (no user-level icon cache is made).
touch "$data/icons/hicolor"

echo "Installed Zelk In for laptop $version in $root"
case ":$PATH:" in *":$bin_dir:"*) ;; *) echo "note: $bin_dir is not on your PATH; the desktop's menu entry works anyway" ;; esac
echo "Start it from the desktop's menu, or run: $bin_dir/zelkin-laptop"
