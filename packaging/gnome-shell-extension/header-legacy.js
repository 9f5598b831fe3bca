// Zelk In for laptop: lets the program read the windows of this session (GNOME Shell 43 and 44).
'use strict';

const {Gio, GLib, Meta, Shell} = imports.gi;

function zelkinGdk() {
  // GNOME Shell 43 and 44 run with GTK 3 loaded: its GDK, never a second toolkit in the process.
  if (!imports.gi.versions.Gdk) imports.gi.versions.Gdk = '3.0';
  return imports.gi.Gdk;
}

function init() {
  let service = null;
  return {
    enable() {
      service = zelkinService({Gio, GLib, Meta, Shell, Gdk: zelkinGdk(), UnixOutputStream: Gio.UnixOutputStream,
                               cairo: imports.gi.cairo}, global);
      service.enable();
    },
    disable() {
      if (service) service.disable();
      service = null;
    },
  };
}

