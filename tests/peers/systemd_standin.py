"""A private D-Bus daemon with a stand-in for systemd's manager object.

Starts Debian's dbus-daemon on a socket in the peer's directory and serves
org.freedesktop.systemd1.Manager's ListUnits and ListUnitFiles on
/org/freedesktop/systemd1 from a JSON file:
{"units": [[name, description, load, active, sub], ...],
 "unitFiles": [[path, state], ...]}

--mode name-only: the name is owned but the methods never answer.
--mode no-name:   nothing owns org.freedesktop.systemd1.

Ready info: {"address": "unix:path=..."}.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

from gi.repository import Gio, GLib

import peerlib

BUS_NAME = "org.freedesktop.systemd1"
OBJECT_PATH = "/org/freedesktop/systemd1"
INTERFACE = """
<node>
  <interface name="org.freedesktop.systemd1.Manager">
    <method name="ListUnits">
      <arg type="a(ssssssouso)" direction="out"/>
    </method>
    <method name="ListUnitFiles">
      <arg type="a(ss)" direction="out"/>
    </method>
  </interface>
</node>
"""

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def add_arguments(parser):
    parser.add_argument("--units", required=True)
    parser.add_argument("--mode", default="serve", choices=["serve", "name-only", "no-name"])


def start_daemon(work):
    socket_path = os.path.join(work, "bus")
    config = os.path.join(work, "bus.conf")
    with open(config, "w") as f:
        f.write(BUS_CONFIG.format(socket=socket_path))
    log = open(os.path.join(work, "dbus-daemon.log"), "ab")
    daemon = subprocess.Popen(["/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config],
                              stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    log.close()
    deadline = time.monotonic() + 10
    while not os.path.exists(socket_path):
        if daemon.poll() is not None or time.monotonic() > deadline:
            sys.exit("dbus-daemon did not start")
        time.sleep(0.02)
    return daemon, "unix:path=" + socket_path


def main():
    args = peerlib.parse_args(add_arguments)
    with open(args.units) as f:
        data = json.load(f)
    work = tempfile.mkdtemp(prefix="kestrune-dbus-", dir=os.path.dirname(args.ready_file))
    daemon, address = start_daemon(work)
    def stop_daemon():
        daemon.kill()
        daemon.wait(timeout=5)

    peerlib.watch(args, on_stop=stop_daemon)

    connection = Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)

    def on_call(conn, sender, path, interface, method, params, invocation):
        if args.mode == "name-only":
            return  # never answered: the caller's time limit must end the call
        if method == "ListUnits":
            units = [(u[0], u[1], u[2], u[3], u[4], "", "/org/freedesktop/systemd1/unit/x", 0, "", "/")
                     for u in data.get("units", [])]
            invocation.return_value(GLib.Variant("(a(ssssssouso))", (units,)))
        elif method == "ListUnitFiles":
            files = [(p, s) for p, s in data.get("unitFiles", [])]
            invocation.return_value(GLib.Variant("(a(ss))", (files,)))

    if args.mode != "no-name":
        node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
        connection.register_object(OBJECT_PATH, node.interfaces[0], on_call, None, None)
        reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "RequestName", GLib.Variant("(su)", (BUS_NAME, 4)),
                                     GLib.VariantType.new("(u)"), Gio.DBusCallFlags.NONE, -1, None)
        if reply.unpack()[0] != 1:
            sys.exit("could not own " + BUS_NAME)

    peerlib.ready(args, address=address)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
