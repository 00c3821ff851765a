#!/usr/bin/python3
"""Remakes docs/home-course.png and docs/home-720.png from the real Velmora window under a private
Xvfb session: a course with a file in every state (downloading, waiting, paused, completed, found
on disk, failed), at the start size (1100 x 720) and at the narrowest width (720 px).

    scripts/home-screenshots.py [output folder]        (default: docs)

The files come from a small HTTP server of this script on 127.0.0.1; nothing is fetched from
anywhere else. Two runs of the program make the states as a user would: the first imports the
course from the clipboard, downloads three units at once and is ended with SIGTERM (its transfers
are kept as paused); the second lowers the limit to 2 and resumes, so that two files download,
one stays paused and the last one waits.

Needs the GUI driver (../shared/tools/gui-drive, or GUI_DRIVE=folder) and the Debian packages
xvfb xdotool xclip imagemagick dbus-daemon dbus-bin at-spi2-core python3-pyatspi; builds
build/velmora first.
"""
import shutil
import sys
import tempfile
import time
from http.server import BaseHTTPRequestHandler
from pathlib import Path

from gui_setup import PROGRAM, ROOT, TITLE, Session, build_program, run, serve, set_window_width

COURSE = "1234-react-hooks-COURSESITE.EXAMPLE"
LINKS = [
    f"{COURSE}/01-welcome.mp4",
    f"{COURSE}/01-welcome.fa.srt",
    f"{COURSE}/01-welcome.en.vtt",          # missing on the server: a failed subtitle
    f"{COURSE}/02-overview.mp4",            # missing on the server: "failed"
    f"{COURSE}/03-setup.mp4",               # slow: downloading
    f"{COURSE}/slides.pdf",                 # already on disk: "found on disk"
    f"{COURSE}/02-hooks/04-state.mp4",      # slow: downloading
    f"{COURSE}/02-hooks/05-effects.mp4",    # slow: paused by the first run's end
    f"{COURSE}/02-hooks/06-context.mp4",    # never started: waiting
]
ON_DISK = f"{COURSE}/slides.pdf"
MISSING = ("01-welcome.en.vtt", "02-overview.mp4")
SLOW_SIZES = {"03-setup.mp4": 16 << 20, "04-state.mp4": 24 << 20, "05-effects.mp4": 20 << 20,
              "06-context.mp4": 32 << 20}
CHUNK, TICK = 32 * 1024, 0.08                  # about 400 KB/s a file


class Files(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        name = self.path.rsplit("/", 1)[-1]
        if name in MISSING:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        total = SLOW_SIZES.get(name, 48 * 1024)
        start = 0
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes=") and ranged[6:].split("-")[0].isdigit():
            start = int(ranged[6:].split("-")[0])
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", f"bytes {start}-{total - 1}/{total}")
        self.send_header("Content-Length", str(total - start))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        sent, slow = start, name in SLOW_SIZES
        try:
            while sent < total:
                n = min(CHUNK, total - sent)
                self.wfile.write(b"\0" * n)
                self.wfile.flush()
                sent += n
                if slow:
                    time.sleep(TICK)
        except (BrokenPipeError, ConnectionResetError):
            pass


def click_times(s, label, times):
    for _ in range(times):
        s.click(label)
        time.sleep(0.2)


def main() -> int:
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "docs").resolve()
    out.mkdir(parents=True, exist_ok=True)
    build_program()
    server, base = serve(Files)
    program = [str(PROGRAM)]

    # A short home folder, so that the download folder's button shows a plain path.
    home = Path(tempfile.mkdtemp(prefix="user-"))
    on_disk = home / "Downloads" / ON_DISK
    on_disk.parent.mkdir(parents=True)
    on_disk.write_bytes(b"%PDF-1.7\n" + b"\0" * 20000)
    env = {"HOME": str(home)}

    with Session(size="1280x800x24", artifacts=str(out / "home-screenshots-failure")) as s:
        # First run: three units at once; the files running when it ends are kept as paused.
        app = s.launch(program, env=env)
        s.wait_window(TITLE)
        s.click("افزایش")
        s.set_clipboard("\n".join(f"{base}/{p}" for p in LINKS))
        s.click("وارد کردن لینک‌ها")
        s.wait_until(lambda: s.find_all("لینک جدید", role=None), 15, what="the import's notice")
        s.click("شروع")
        time.sleep(4)
        app.proc.terminate()
        app.proc.wait(20)

        # Second run: the limit back to 2 and resume: the failed files fail again at once, two
        # files download, one stays paused and the last one waits.
        s.launch(program, env=env)
        s.wait_window(TITLE)
        s.find("ادامه")
        s.click("کاهش")
        s.click("ادامه")
        s.find("توقف")
        time.sleep(6)   # speeds settle
        s.screenshot(out / "home-course.png", window=TITLE)

        set_window_width(s, 720, 720)
        time.sleep(1.5)
        for label in ("وارد کردن لینک‌ها", "مسیر دانلود", "توقف", "پاکسازی لیست"):
            s.find(label)
        s.screenshot(out / "home-720.png", window=TITLE)
    shutil.rmtree(home, ignore_errors=True)
    server.shutdown()
    print(f"screenshots in {out}")
    return 0


if __name__ == "__main__":
    run(main, "home-screenshots")
