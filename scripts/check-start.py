#!/usr/bin/python3
"""Starts the built program under a private Xvfb session as a user would and checks the shell:
the window at its first size, and a second start that brings back a window started with
"--minimized" and exits at once with status 0. Screenshots go to the folder given (default
/tmp/velmora-start). Needs the packages listed in ../shared/tools/gui-drive/README.md;
not part of ./test.sh."""
import sys, time
from pathlib import Path

from gui_setup import PROGRAM, TITLE as title, Session

program = str(PROGRAM)
out = Path(sys.argv[1] if len(sys.argv) > 1 else "/tmp/velmora-start")
out.mkdir(parents=True, exist_ok=True)

with Session(artifacts=str(out / "failure")) as s:
    s.launch([program], env={"HOME": "/home/sara"})
    win = s.wait_window(title)
    assert (win["w"], win["h"]) == (1100, 720), win
    time.sleep(0.5)
    s.screenshot(out / "start.png", window=title)

    s.reset()
    first = s.launch([program, "--minimized"])
    time.sleep(2)
    assert first.alive()
    second = s.launch([program])
    started = time.monotonic()
    while second.alive() and time.monotonic() - started < 10:
        time.sleep(0.05)
    assert second.proc.returncode == 0, second.output()
    print(f"second start exited with 0 after {time.monotonic() - started:.2f} s")
    s.wait_window(title)
    s.wait_text("لیست دانلود خالی است", role="label")
    s.screenshot(out / "shown-by-second-start.png", window=title)
    print("screenshots in", out)
