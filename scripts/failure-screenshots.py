#!/usr/bin/python3
"""Remakes docs/failed-rows.png, docs/failed-row-menu.png and docs/header-mixed-path.png from the
real Velmora window under a private Xvfb session: a course whose files fail in different ways
(not found, a server error, a connection cut mid-file, a server that refuses connections and is
retried, a course folder that cannot be written), downloaded into a folder with Persian and
Latin names.

    scripts/failure-screenshots.py [output folder]        (default: docs)

The files come from a small HTTP server of this script on 127.0.0.1; nothing is fetched from
anywhere else. Needs the GUI driver (../shared/tools/gui-drive, or GUI_DRIVE=folder) and the
Debian packages xvfb xdotool xclip imagemagick dbus-daemon dbus-bin at-spi2-core
python3-pyatspi; builds build/velmora first.
"""
import shutil
import socket
import sys
import tempfile
import time
from http.server import BaseHTTPRequestHandler
from pathlib import Path

from gui_setup import PROGRAM, ROOT, TITLE, Session, build_program, run, serve

COURSE = "1234-react-hooks-COURSESITE.EXAMPLE"
LOCKED = "5678-css-grid-COURSESITE.EXAMPLE"     # its folder's place holds a file
LINKS = [
    f"{COURSE}/01-welcome.mp4",
    f"{COURSE}/02-overview.mp4",          # 404
    f"{COURSE}/03-setup.mp4",             # 500
    f"{COURSE}/04-state.mp4",             # cut after a few blocks: retried
    f"{COURSE}/05-effects.mp4",
    f"{LOCKED}/01-intro.mp4",
    f"{LOCKED}/02-areas.mp4",
]
REFUSED = [f"{COURSE}/extras/06-context.mp4", f"{COURSE}/extras/07-reducers.mp4"]
STATUS = {"02-overview.mp4": 404, "03-setup.mp4": 500}
CUT = {"04-state.mp4"}


class Files(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        name = self.path.rsplit("/", 1)[-1]
        if name in STATUS:
            self.send_response(STATUS[name])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        total = 256 * 1024
        self.send_response(200)
        self.send_header("Content-Length", str(total))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        if name in CUT:
            self.wfile.write(b"\0" * 40000)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(b"\0" * total)


def closed_port() -> int:
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def main() -> int:
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "docs").resolve()
    out.mkdir(parents=True, exist_ok=True)
    build_program()
    server, base = serve(Files)
    refused = f"http://127.0.0.1:{closed_port()}/courses"
    program = [str(PROGRAM)]

    # The downloads folder of a Persian desktop: Persian and Latin folder names in one path.
    home = Path(tempfile.mkdtemp(prefix="user-"))
    downloads = home / "دانلودها" / "دوره‌های من"
    downloads.mkdir(parents=True)
    (home / ".config").mkdir()
    (home / ".config" / "user-dirs.dirs").write_text(f'XDG_DOWNLOAD_DIR="{downloads}"\n', encoding="utf-8")
    (downloads / LOCKED).write_bytes(b"not a folder")
    env = {"HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config")}

    with Session(size="1280x800x24", artifacts=str(out / "failure-screenshots-failure")) as s:
        s.launch(program, env=env)
        s.wait_window(TITLE)
        links = [f"{base}/{p}" for p in LINKS] + [f"{refused}/{p}" for p in REFUSED]
        s.set_clipboard("\n".join(links))
        s.click("وارد کردن لینک‌ها")
        s.wait_until(lambda: s.find_all("لینک جدید", role=None), 15, what="the import's notice")
        time.sleep(2.5)   # the import's notice goes
        s.click("شروع")
        s.wait_until(lambda: s.find_all("نمی‌توان نوشت", role=None), 15, what="the folder's notice")
        s.wait_until(lambda: s.find_all("تلاش دوباره تا", role=None), 20, what="a retry's countdown")
        time.sleep(1.0)
        s.screenshot(out / "failed-rows.png", window=TITLE)

        win = next(w for w in s.x_windows() if TITLE in w["title"])
        s.x("import", "-silent", "-window", "root", "-crop", f"{win['w']}x140+{win['x']}+{win['y']}", "+repage",
            str(out / "header-mixed-path.png"), timeout=30)

        # The row menu of a failed file, opened with the right button; it is found through
        # the accessibility tree like any window.
        time.sleep(6)    # the folder notice goes
        row = s.find("02-overview.mp4", role=None)
        x, y, w, h = row.extents
        s.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2))
        s.x("xdotool", "click", "3")
        s.find("تلاش دوباره", role=None)
        time.sleep(0.5)
        s.screenshot(out / "failed-row-menu.png")
        s.x("convert", str(out / "failed-row-menu.png"), "-crop",
            f"{win['w']}x{win['h']}+{win['x']}+{win['y']}", "+repage", str(out / "failed-row-menu.png"))
        s.key("Escape")
    shutil.rmtree(home, ignore_errors=True)
    server.shutdown()
    print(f"screenshots in {out}")
    return 0


if __name__ == "__main__":
    run(main, "failure-screenshots")
