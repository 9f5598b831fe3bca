// The shared body of the extension, for both of GNOME Shell's extension formats: the header each
// format puts before it hands it the libraries (gi) and the shell's `global`.
//
// It exports one object on the shell's own session-bus connection (so callers reach it at
// org.gnome.Shell) that lists the windows and pictures a screen or one window. Only callers of the
// shell's own user are answered: any program of another user on the same bus is refused.

const ZELKIN_OBJECT_PATH = '/com/vantorel/zelkin/Shell';
const ZELKIN_INTERFACE = `<node>
  <interface name="com.vantorel.zelkin.Shell">
    <method name="GetWindows">
      <arg type="s" direction="out" name="windows"/>
    </method>
    <method name="GetMonitors">
      <arg type="s" direction="out" name="monitors"/>
    </method>
    <method name="CaptureMonitor">
      <arg type="u" direction="in" name="monitor"/>
      <arg type="h" direction="in" name="target"/>
      <arg type="s" direction="out" name="picture"/>
    </method>
    <method name="CaptureWindow">
      <arg type="s" direction="in" name="id"/>
      <arg type="h" direction="in" name="target"/>
      <arg type="s" direction="out" name="picture"/>
    </method>
    <property name="Version" type="u" access="read"/>
  </interface>
</node>`;
// Raised whenever what a reply holds changes, so a program can tell an older extension.
const ZELKIN_VERSION = 1;

function zelkinService(gi, global) {
  const {Gio, GLib, Meta, Shell, Gdk, UnixOutputStream} = gi;
  const ownUser = new Gio.Credentials().get_unix_user();
  const tracker = Shell.WindowTracker.get_default();
  const listedTypes = [Meta.WindowType.NORMAL, Meta.WindowType.DIALOG, Meta.WindowType.MODAL_DIALOG];

  const rectOf = r => ({x: r.x, y: r.y, width: r.width, height: r.height});

  // Frames the shell drew per monitor: a monitor whose count has not moved since its last picture
  // shows the same as then (the shell draws a monitor only when something on it changed).
  const frames = [];
  function countFrame(stage, view) {
    // A view whose place is not known counts as a frame on every monitor: never "unchanged" wrongly.
    let layout = null;
    try {
      layout = new gi.cairo.RectangleInt();
      view.get_layout(layout);
    } catch (e) {
      layout = null;
    }
    const known = layout && layout.width > 0 && layout.height > 0;
    for (let i = 0; i < global.display.get_n_monitors(); ++i) {
      const m = global.display.get_monitor_geometry(i);
      if (!known || (m.x < layout.x + layout.width && layout.x < m.x + m.width && m.y < layout.y + layout.height &&
                     layout.y < m.y + m.height))
        frames[i] = (frames[i] || 0) + 1;
    }
  }
  const framesOf = monitor => frames[monitor] || 0;

  // Windows a user works in, front-most first.
  function windows() {
    const workspace = global.workspace_manager.get_active_workspace();
    const all = global.get_window_actors().map(a => a.get_meta_window())
      .filter(w => w && listedTypes.includes(w.get_window_type()) && !w.is_skip_taskbar());
    const stacked = global.display.sort_windows_by_stacking(all).reverse();
    return stacked.map(w => {
      const app = tracker.get_window_app(w);
      return {
        id: String(w.get_id()),
        title: w.get_title() || '',
        wm_class: w.get_wm_class() || '',
        app_id: (app && app.get_id()) || '',
        gtk_app_id: w.get_gtk_application_id() || '',
        pid: w.get_pid(),
        focus: w.has_focus(),
        minimized: w.minimized,
        shown: w.is_on_all_workspaces() || w.located_on_workspace(workspace),
        frame: rectOf(w.get_frame_rect()),
        buffer: rectOf(w.get_buffer_rect()),
      };
    });
  }

  function targetStream(invocation, index) {
    const list = invocation.get_message().get_unix_fd_list();
    if (!list || index < 0 || index >= list.get_length()) throw new Error('no file descriptor');
    return new UnixOutputStream({fd: list.get(index), close_fd: true});
  }

  // The window's own pixels (also where others cover it) without the margin that client-side
  // decorations draw their shadow in: the frame rectangle within the buffer rectangle.
  function captureWindow(id, invocation, index) {
    const actor = global.get_window_actors().find(a => String(a.get_meta_window().get_id()) === id);
    if (!actor) throw new Error('no such window');
    const window = actor.get_meta_window();
    const frame = window.get_frame_rect(), buffer = window.get_buffer_rect();
    const clip = new gi.cairo.RectangleInt({x: frame.x - buffer.x, y: frame.y - buffer.y, width: frame.width, height: frame.height});
    const surface = actor.get_image(clip);
    if (!surface) throw new Error('the window has no picture');
    const width = surface.getWidth(), height = surface.getHeight();
    const pixbuf = Gdk.pixbuf_get_from_surface(surface, 0, 0, width, height);
    if (!pixbuf) throw new Error('the picture cannot be read');
    const stream = targetStream(invocation, index);
    try {
      stream.write_bytes(pixbuf.read_pixel_bytes(), null);
    } finally {
      stream.close(null);
    }
    return {width, height, stride: pixbuf.get_rowstride(), channels: pixbuf.get_n_channels(), format: 'rgba'};
  }

  // A monitor as the shell draws it. Only as PNG: the stage's raw read-backs write into buffers
  // that GJS copies, so their pixels never reach the script.
  function captureMonitor(monitor, invocation, index, done) {
    if (monitor >= global.display.get_n_monitors()) throw new Error('no such monitor');
    const area = global.display.get_monitor_geometry(monitor);
    const stream = targetStream(invocation, index);
    const screenshot = new Shell.Screenshot();
    screenshot.screenshot_area(area.x, area.y, area.width, area.height, stream, (source, result) => {
      let reply = null, error = null;
      try {
        screenshot.screenshot_area_finish(result);
        reply = {width: area.width, height: area.height, x: area.x, y: area.y, format: 'png', frames: framesOf(monitor)};
      } catch (e) {
        error = e;
      }
      try {
        stream.close(null);
      } catch (e) {
      }
      done(reply, error);
    });
  }

  function callerAllowed(invocation, then) {
    const sender = invocation.get_sender();
    invocation.get_connection().call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
      'GetConnectionUnixUser', new GLib.Variant('(s)', [sender]), new GLib.VariantType('(u)'),
      Gio.DBusCallFlags.NONE, 2000, null, (connection, result) => {
        let uid = -1;
        try {
          uid = connection.call_finish(result).deepUnpack()[0];
        } catch (e) {
        }
        if (uid !== ownUser) {
          invocation.return_dbus_error('org.freedesktop.DBus.Error.AccessDenied', 'only the session\'s own user is answered');
          return;
        }
        then();
      });
  }

  function answer(invocation, body) {
    try {
      body();
    } catch (e) {
      invocation.return_dbus_error('com.vantorel.zelkin.Shell.Error.Failed', String(e && e.message || e));
    }
  }

  const service = {
    get Version() {
      return ZELKIN_VERSION;
    },
    GetWindowsAsync(params, invocation) {
      callerAllowed(invocation, () => answer(invocation, () =>
        invocation.return_value(new GLib.Variant('(s)', [JSON.stringify(windows())]))));
    },
    GetMonitorsAsync(params, invocation) {
      callerAllowed(invocation, () => answer(invocation, () => {
        const monitors = [];
        for (let i = 0; i < global.display.get_n_monitors(); ++i)
          monitors.push(Object.assign(rectOf(global.display.get_monitor_geometry(i)), {frames: framesOf(i)}));
        invocation.return_value(new GLib.Variant('(s)', [JSON.stringify(monitors)]));
      }));
    },
    CaptureWindowAsync([id, index], invocation) {
      callerAllowed(invocation, () => answer(invocation, () =>
        invocation.return_value(new GLib.Variant('(s)', [JSON.stringify(captureWindow(id, invocation, index))]))));
    },
    CaptureMonitorAsync([monitor, index], invocation) {
      callerAllowed(invocation, () => answer(invocation, () =>
        captureMonitor(monitor, invocation, index, (reply, error) => {
          if (error) invocation.return_dbus_error('com.vantorel.zelkin.Shell.Error.Failed', String(error.message || error));
          else invocation.return_value(new GLib.Variant('(s)', [JSON.stringify(reply)]));
        })));
    },
  };

  let exported = null, painted = 0;
  return {
    enable() {
      painted = global.stage.connect('after-paint', countFrame);
      exported = Gio.DBusExportedObject.wrapJSObject(ZELKIN_INTERFACE, service);
      exported.export(Gio.DBus.session, ZELKIN_OBJECT_PATH);
    },
    disable() {
      if (exported) exported.unexport();
      exported = null;
      if (painted) global.stage.disconnect(painted);
      painted = 0;
    },
  };
}
