"""The displays the programs play on, each private to one run: an Xvfb, or
a headless sway as an unprivileged user where the benchmark runs as root;
and the run itself, under damage_watch, which records every screen update
from outside (X DAMAGE), or on Wayland every commit the program makes (the
preloaded libwl_commits.so), with the program's, its probe's and the
server's processor time and memory."""
import os
import pwd
import shutil
import subprocess
import tempfile
import time
from pathlib import Path


class Xvfb:
    """An Xvfb of one run's own, 1280 x 1024, with the SECURITY extension
    unless EXTRA says otherwise."""

    def __init__(self, extra=()):
        self.extra = list(extra)

    def __enter__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp"] + self.extra, pass_fds=(w,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        _, _, usage = os.wait4(self.proc.pid, 0)
        self.proc.returncode = 0
        self.cpu_ms = (usage.ru_utime + usage.ru_stime) * 1000.0


# What a program's environment must not carry into a display of the run's
# own: the session the benchmark was started from.
SESSION_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "SWAYSOCK", "I3SOCK",
                     "GDK_BACKEND", "DBUS_SESSION_BUS_ADDRESS")
# One output on a solid colour; every window floats, centred at the size its
# client asks, without border or title; no bar, no Xwayland, no swaynag.
SWAY_CONFIG = """output * resolution {w}x{h} position 0 0 bg #204060 solid_color
default_border none
default_floating_border none
for_window [tiling] floating enable
xwayland disable
swaynag_command -
"""


def session_free(env):
    return {k: v for k, v in env.items() if k not in SESSION_VARIABLES}


class Sway:
    """A headless sway (WLR_BACKENDS=headless, WLR_RENDERER=pixman), as the
    tests run it: as nobody where the benchmark runs as root (sway refuses
    root), with a runtime folder and a home of its own. Its output is larger
    than Xvfb's screen, so that a 1000 x 1000 picture's window fits with
    whatever decoration the client draws."""
    WIDTH, HEIGHT = 1920, 1200

    def __enter__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="flickview-sway-"))
        os.chmod(self.dir, 0o755)
        root = os.geteuid() == 0
        user = pwd.getpwnam("nobody") if root else None
        uid, gid = (user.pw_uid, user.pw_gid) if user else (os.geteuid(), os.getegid())
        self.as_user = (["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--"]
                        if root else [])
        run, home = self.dir / "run", self.dir / "home"
        for folder in (run, home):
            folder.mkdir(mode=0o700)
            os.chown(folder, uid, gid)
        config = self.dir / "sway.conf"
        config.write_text(SWAY_CONFIG.format(w=self.WIDTH, h=self.HEIGHT))
        config.chmod(0o644)
        self.env = {"XDG_RUNTIME_DIR": str(run), "HOME": str(home)}
        self.log = open(self.dir / "sway.log", "w+")
        self.proc = subprocess.Popen(
            self.as_user + ["sway", "-c", str(config)],
            env=dict(session_free(os.environ), WLR_BACKENDS="headless", WLR_RENDERER="pixman",
                     WLR_LIBINPUT_NO_DEVICES="1", **self.env),
            stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.proc.poll() is None:
            names = [f.name for f in run.iterdir()]
            display = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
            ipc = [str(run / n) for n in names if n.startswith("sway-ipc.")]
            if display and ipc and self.output_up(ipc[0]):
                self.env.update(WAYLAND_DISPLAY=display[0])
                self.ipc = ipc[0]
                return self
            time.sleep(0.05)
        self.__exit__()
        self.log.seek(0)
        raise RuntimeError("sway did not start: " + self.log.read()[-2000:])

    def output_up(self, ipc):
        out = subprocess.run(["swaymsg", "-s", ipc, "-r", "-t", "get_outputs"],
                             capture_output=True, text=True)
        return out.returncode == 0 and '"active": true' in out.stdout

    def __exit__(self, *exc):
        self.proc.terminate()
        _, _, usage = os.wait4(self.proc.pid, 0)
        self.proc.returncode = 0
        self.cpu_ms = (usage.ru_utime + usage.ru_stime) * 1000.0
        self.log.close()
        shutil.rmtree(self.dir)


def watch(build, seconds, program, env_extra=None, picture=None, give_up=None, key_on=None,
          calls=False, server=(), wayland=False):
    """Runs program under damage_watch on a fresh server, started with the
    SERVER arguments (an Xvfb; with WAYLAND, a headless sway, the program
    run as its user, its commits timed by the preloaded libwl_commits.so);
    returns the records, the server's CPU time among them. PICTURE (W, H)
    has the first picture found, and the watch last SECONDS from it; KEY_ON
    (mark, ms) presses a key (X only); CALLS times the view's libmng calls
    from outside (mng_calls), whose maxima come back as records too."""
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as out, \
            tempfile.NamedTemporaryFile("r", suffix=".calls") as counts:
        marks_r, marks_w = os.pipe()
        commits_r, commits_w = os.pipe()
        options = ["--marks", str(marks_r)]
        if picture:
            options += ["--picture", str(picture[0]), str(picture[1])]
        if give_up:
            options += ["--give-up", str(give_up)]
        if key_on:
            options += ["--key-on", key_on[0], str(key_on[1])]
        extra = dict(env_extra or {})
        preload = []
        if calls:
            os.chmod(counts.name, 0o666)  # the Wayland client's user writes it
            preload.append(str(build / "bench" / "libmng_calls.so"))
            extra.update(FLICKVIEW_BENCH_CALLS=counts.name, FLICKVIEW_BENCH_MARKS=str(marks_w))
        if wayland:
            preload.append(str(build / "bench" / "libwl_commits.so"))
            options += ["--commits", str(commits_r)]
            extra.update(FLICKVIEW_BENCH_COMMITS=str(commits_w))
            if picture:
                extra.update(FLICKVIEW_BENCH_PICTURE=f"{picture[0]} {picture[1]}")
        if preload:
            extra.update(LD_PRELOAD=" ".join(preload))
        try:
            with (Sway() if wayland else Xvfb(server)) as x:
                place = x.env if wayland else {"DISPLAY": x.display}
                env = {**session_free(os.environ), **extra, **place}
                subprocess.run([str(build / "bench" / "damage_watch"), str(seconds),
                                str(x.proc.pid), out.name] + options + ["--"]
                               + (x.as_user if wayland else []) + program, env=env,
                               check=True, pass_fds=(marks_r, marks_w, commits_r, commits_w),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                records = [line.split() for line in out.read().splitlines()]
        finally:
            for fd in (marks_r, marks_w, commits_r, commits_w):
                os.close(fd)
        for line in counts.read().splitlines():
            name, *fields = line.split()
            records.append(["calls", name] + fields)
        return records + [["server", str(x.cpu_ms)]]
