#!/bin/sh
# Installs this unpacked copy of Zelk In for laptop for the current user, without root:
#   ~/.local/lib/zelkin-laptop/<version>/   the program (updates add new version folders here)
#   ~/.local/lib/zelkin-laptop/current      a link to the version that runs
#   ~/.local/bin/zelkin-laptop              the launcher
#   the desktop's menu entry and icons under ${XDG_DATA_HOME:-~/.local/share}
# Usage: share/zelkin-laptop/install-per-user.sh   (from the unpacked archive)
set -eu

# The real path: run from an installed copy (…/current/share/…), this is that version's folder.
here=$(cd "$(dirname "$0")/../.." && pwd -P)
[ -x "$here/bin/zelkin-laptop" ] || { echo "error: $here/bin/zelkin-laptop is missing; unpack the whole archive first" >&2; exit 1; }
[ -n "${HOME:-}" ] || { echo "error: HOME is not set" >&2; exit 1; }
version=$(cat "$here/share/zelkin-laptop/version")
case "$version" in *[!0-9A-Za-z.+-]*|"") echo "error: bad version '$version'" >&2; exit 1;; esac

# A relative XDG_DATA_HOME is invalid and ignored, as desktops do.
data="${XDG_DATA_HOME:-}"
case "$data" in /*) ;; *) data="$HOME/.local/share" ;; esac
bin_dir="$HOME/.local/bin"
id=com.vantorel.zelkin.laptop

mkdir -p "$HOME/.local/lib/zelkin-laptop" "$bin_dir" "$data/applications" "$data/icons/hicolor"
root=$(cd "$HOME/.local/lib/zelkin-laptop" && pwd -P)
dest="$root/$version"
if [ "$here" != "$dest" ]; then
  # Copied beside, then moved in: a folder of that version already there is moved aside first and
  # put back if anything fails, so a failed install leaves the installed copy as it was.
  incoming="" aside=""
  finish() {
    status=$?
    [ -z "$incoming" ] || rm -rf "$incoming"
    if [ -n "$aside" ]; then
      if [ "$status" -ne 0 ] && [ ! -e "$dest" ]; then mv "$aside/old" "$dest"; fi
      rm -rf "$aside"
    fi
    exit "$status"
  }
  trap finish EXIT
  trap 'exit 1' HUP INT TERM
  incoming=$(mktemp -d "$root/.incoming-XXXXXX")
  chmod 755 "$incoming"
  cp -R "$here/." "$incoming/"
  : > "$incoming/per-user-install"
  if [ -e "$dest" ] || [ -L "$dest" ]; then
    aside=$(mktemp -d "$root/.stale-XXXXXX")
    mv "$dest" "$aside/old"
  fi
  mv "$incoming" "$dest"
  incoming=""
fi
: > "$dest/per-user-install"

# The link switches in one step (rename), so `current` is never missing.
ln -sfn "$version" "$root/.current-new"
mv -T "$root/.current-new" "$root/current"
ln -sfn "$root/current/bin/zelkin-laptop" "$bin_dir/zelkin-laptop"

# The menu entry starts the launcher by its full path, quoted as desktop entries require. GLib
# looks the first word up before it turns "%%" into "%", so a path holding '%' goes through env,
# which in turn would take a path holding '=' as a variable. KDE Plasma lets a program take screen
# pictures only when an entry's Exec names its executable: the diagnostic tool gets a hidden entry.
entry_exec() {
  quoted=$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
  case "$1" in
    *%*=*|*=*%*) return 1 ;;
    *%*) printf 'env "%s"' "$quoted" ;;
    *) printf '"%s"' "$quoted" ;;
  esac
}
menu_entry=yes
write_entry() {  # write_entry NAME PROGRAM
  if exec_line=$(entry_exec "$2"); then
    sed "s|^Exec=.*|Exec=$(printf '%s' "$exec_line" | sed 's/[|&\\]/\\&/g')|" \
      "$dest/share/applications/$1.desktop" > "$data/applications/$1.desktop"
  else
    rm -f "$data/applications/$1.desktop"
    menu_entry=no
  fi
}
write_entry "$id" "$bin_dir/zelkin-laptop"
write_entry "$id.probe" "$root/current/bin/zelkin-probe"
for icon in "$dest"/share/icons/hicolor/*/apps/$id.png; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  mkdir -p "$data/icons/hicolor/$size/apps"
  cp "$icon" "$data/icons/hicolor/$size/apps/$id.png"
done
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data/applications" || true
# A changed folder time tells the desktop to look for new icons (no user-level icon cache is made).
touch "$data/icons/hicolor"

echo "Installed Zelk In for laptop $version in $root"
[ "$menu_entry" = yes ] || echo "note: no menu entry: a desktop cannot start a program whose path holds both % and ="
case ":$PATH:" in *":$bin_dir:"*) ;; *) echo "note: $bin_dir is not on your PATH; the desktop's menu entry works anyway" ;; esac
echo "Start it from the desktop's menu, or run: $bin_dir/zelkin-laptop"
