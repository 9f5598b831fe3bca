// For the GNOME tests only: what a user does with the keyboard and mouse, done from inside the
// shell (a headless shell has no input devices of its own), and turning off the screen casts as
// the shell's screen-sharing indicator does.
'use strict';

const {Clutter, Gio, GLib, Meta} = imports.gi;
const Main = imports.ui.main;

const INTERFACE = `<node><interface name="com.vantorel.zelkin.TestDriver">
  <method name="Activate"><arg type="s" direction="in" name="title"/><arg type="b" direction="out" name="found"/></method>
  <method name="Type"/>
  <method name="Raise"><arg type="s" direction="in" name="title"/><arg type="b" direction="out" name="found"/></method>
  <method name="StopCasts"><arg type="u" direction="out" name="stopped"/></method>
</interface></node>`;

function windowTitled(title) {
  const actor = global.get_window_actors().find(a => a.get_meta_window().get_title() === title);
  return actor ? actor.get_meta_window() : null;
}

function init() {
  let exported = null, keyboard = null, controller = null, watch = 0, handles = [];
  const driver = {
    Activate(title) {
      const window = windowTitled(title);
      // As a click on the window would: the overview (shown at start) closes too.
      if (window) Main.activateWindow(window);
      return Boolean(window);
    },
    Raise(title) {
      const window = windowTitled(title);
      if (window) window.raise();
      return Boolean(window);
    },
    StopCasts() {
      const open = handles.slice();
      open.forEach(handle => handle.stop());
      return open.length;
    },
    Type() {
      if (!keyboard) {
        const seat = Clutter.get_default_backend().get_default_seat();
        keyboard = seat.create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
      }
      const now = GLib.get_monotonic_time();
      keyboard.notify_keyval(now, Clutter.KEY_Shift_L, Clutter.KeyState.PRESSED);
      keyboard.notify_keyval(now + 1000, Clutter.KEY_Shift_L, Clutter.KeyState.RELEASED);
    },
  };
  return {
    enable() {
      exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE, driver);
      exported.export(Gio.DBus.session, '/com/vantorel/zelkin/TestDriver');
      controller = (global.backend || Meta.get_backend()).get_remote_access_controller();
      watch = controller.connect('new-handle', (source, handle) => {
        handles.push(handle);
        handle.connect('stopped', () => {
          handles = handles.filter(h => h !== handle);
        });
      });
    },
    disable() {
      if (exported) exported.unexport();
      exported = null;
      keyboard = null;
      if (watch) controller.disconnect(watch);
      watch = 0;
      handles = [];
    },
  };
}
