#!/usr/bin/python3
"""Uses the real Velmora window as a person would, under a private Xvfb session, and saves
screenshots to look at: the empty list, the list after an import with its notice, the
duplicate-course question, and the window at its narrowest width (720 px).

    scripts/gui-smoke.py [output folder]        (default: build/gui-smoke)

Needs the GUI driver (../shared/tools/gui-drive, or GUI_DRIVE=folder) and the Debian packages
xvfb xdotool xclip imagemagick dbus-daemon dbus-bin at-spi2-core python3-pyatspi; builds
build/velmora first. The links point at a closed port of 127.0.0.1, so nothing is fetched
from anywhere. Not part of ./test.sh: CI lacks those packages.
"""
import sys
from pathlib import Path

from gui_setup import PROGRAM, ROOT, TITLE, Session, build_program, run, set_window_width

COURSE = "1234-persian-typography-COURSESITE.EXAMPLE"
BASE = f"http://127.0.0.1:9/courses/{COURSE}"
LINKS = [f"{BASE}/season-1/lesson-{i:02d}.mp4" for i in range(1, 4)] + [
    f"{BASE}/season-1/lesson-01.fa.srt",
    f"{BASE}/season-1/lesson-01.en.srt",
    f"{BASE}/season-2/workbook.pdf",
    f"{BASE}/season-2/lesson-04.mp4",
]
VIDEOS_AND_FILES = 5  # subtitles are not counted


def main() -> int:
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build/gui-smoke").resolve()
    out.mkdir(parents=True, exist_ok=True)
    build_program()
    with Session(artifacts=str(out / "failure")) as s:
        s.launch([str(PROGRAM)])
        s.wait_window(TITLE)
        s.wait_text("لیست دانلود خالی است")
        s.screenshot(out / "empty.png", window=TITLE)

        # Import: the notice counts the videos and files, and every row reads out its text.
        s.set_clipboard("\n".join(LINKS))
        s.click("وارد کردن لینکها")
        notice = f"{VIDEOS_AND_FILES} لینک جدید به لیست اضافه شد"
        s.wait_text(notice)
        s.screenshot(out / "after-import.png", window=TITLE)
        for name in (COURSE, "season-1", "lesson-01.mp4", "season-2"):
            s.wait_until(lambda n=name: s.find_all(n, role=None), 5, what=f"a row reading {name!r}")
        s.wait_until(lambda: not s.find_all(notice), 10, what="the notice to go")

        # The same links again: the course is listed, so the question comes up; no keeps the list.
        s.click("وارد کردن لینکها")
        dialog = s.dialog()
        s.wait_until(lambda: s.find_all("از قبل در لیست یا مسیر دانلود وجود دارد", role=None, within=dialog),
                     5, what="the question's text")
        s.screenshot(out / "dialog-duplicate-course.png", window=TITLE)
        s.click("انصراف", dialog=True)
        s.wait_no_dialog()
        s.wait_text("لینک معتبری در Clipboard پیدا نشد")
        s.screenshot(out / "notice-nothing-new.png", window=TITLE)

        # The narrowest window: nothing may be cut off.
        set_window_width(s, 720, 720)
        for label in ("وارد کردن لینکها", "مسیر دانلود", "شروع", "پاکسازی لیست"):
            s.find(label)
        s.screenshot(out / "window-720.png", window=TITLE)
    print(f"screenshots in {out}")
    return 0


if __name__ == "__main__":
    run(main, "gui-smoke")
