// Zelk In for laptop: lets the program read the windows of this session (GNOME Shell 45 and later).
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';
import Shell from 'gi://Shell';
import cairo from 'gi://cairo';
import Gdk from 'gi://Gdk?version=4.0';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

// GLib 2.80 moved the Unix streams to GioUnix; older ones keep them in Gio.
let UnixOutputStream = Gio.UnixOutputStream;
try {
  UnixOutputStream = (await import('gi://GioUnix')).default.OutputStream;
} catch (e) {
}

export default class ZelkinExtension extends Extension {
  enable() {
    this._service = zelkinService({Gio, GLib, Meta, Shell, Gdk, UnixOutputStream, cairo}, global);
    this._service.enable();
  }

  disable() {
    if (this._service) this._service.disable();
    this._service = null;
  }
}

