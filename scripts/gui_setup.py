"""What the scripts that drive the real Velmora window under Xvfb share: where the GUI driver and
the built program are, the window's title, the build of the program, a small HTTP server of the
script's own on 127.0.0.1, and the window's width set by hand.

The driver is ../shared/tools/gui-drive beside the checkout (or one folder higher, for a worktree),
or the folder named by GUI_DRIVE.
"""
import os
import subprocess
import sys
import threading
from http.server import ThreadingHTTPServer
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "build" / "velmora"
TITLE = "ولمورا"


def _driver_folder() -> str:
    if "GUI_DRIVE" in os.environ:
        return os.environ["GUI_DRIVE"]
    candidates = (ROOT.parent / "shared/tools/gui-drive", ROOT.parent.parent / "shared/tools/gui-drive")
    return str(next((p for p in candidates if (p / "drive.py").exists()), candidates[0]))


sys.path.insert(0, _driver_folder())
from drive import DriveError, Session  # noqa: E402,F401


def build_program() -> None:
    """Builds build/velmora (a no-op when it is up to date)."""
    subprocess.run(["cmake", "--build", str(ROOT / "build"), "--target", "velmora"], check=True,
                   stdout=subprocess.DEVNULL)


def serve(handler) -> tuple[ThreadingHTTPServer, str]:
    """Serves `handler` on a free port of 127.0.0.1 from a thread; returns the server and the
    base of its links ("http://127.0.0.1:PORT/courses")."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/courses"


def set_window_width(s: Session, width: int, height: int) -> int:
    """Resizes the program's window and waits until it has the width; returns its X id."""
    wid = next(w["id"] for w in s.x_windows() if TITLE in w["title"])
    s.x("xdotool", "windowsize", str(wid), str(width), str(height))
    s.wait_until(lambda: next(w for w in s.x_windows() if w["id"] == wid)["w"] == width, 5,
                 what=f"the window to be {width} px wide")
    return wid


def run(main, name: str) -> None:
    """Runs `main` and exits with its status; a failure of the driver is told as "NAME: why"."""
    try:
        sys.exit(main())
    except DriveError as e:
        print(f"{name}: {e}", file=sys.stderr)
        sys.exit(1)
