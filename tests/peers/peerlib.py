"""Common plumbing for the test peers.

Every peer is started by a test (tests/testing/peer.h) with --ready-file and
--stop-file. It writes a JSON object describing where it listens to the ready
file once it serves, and exits when the stop file appears, when its parent
process goes away (a test that crashed), or on SIGTERM.
"""

import argparse
import json
import os
import signal
import threading
import time


def parse_args(add_arguments=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--stop-file", required=True)
    if add_arguments:
        add_arguments(parser)
    return parser.parse_args()


def ready(args, **info):
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.replace(tmp, args.ready_file)


def watch(args, on_stop=None):
    """Ends the process when asked to, or when the test that started it is gone."""
    parent = os.getppid()

    def stop():
        if on_stop:
            try:
                on_stop()
            except Exception:
                pass
        os._exit(0)

    signal.signal(signal.SIGTERM, lambda *_: stop())

    def poll():
        while True:
            if os.path.exists(args.stop_file) or os.getppid() != parent:
                stop()
            time.sleep(0.05)

    threading.Thread(target=poll, daemon=True).start()
