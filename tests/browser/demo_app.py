"""An app folder with a generated photo collection catalogued by `Lumora scan`, and LumServer
running on it: shared by the browser test and the screenshot script."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import time
import zlib


def png(path, width, height):
    """A colour gradient as an RGB PNG file."""
    rows = b"".join(b"\0" + bytes(v for x in range(width)
                                   for v in (x * 255 // width, y * 255 // height, 128))
                    for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# A folder with a long name, holding a panorama and a photo, as a phone shows them badly.
LONG_FOLDER = "2019/Lavender fields at dusk in the long evening light"
PANORAMA = LONG_FOLDER + "/DSCF1000.png"
LONG_PHOTO = LONG_FOLDER + "/DSCF1001.png"


def make_app(build, source, app, count=40, seed=1):
    """Fills the folder app: photos, lumora.cfg, mimes.dat, www/ and the catalogue."""
    os.makedirs(os.path.join(app, "thumbs"), exist_ok=True)
    photos = os.path.join(app, "photos")
    subprocess.run([os.path.join(build, "tests", "make_demo_collection"), photos, str(count),
                    str(seed)], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(os.path.join(photos, LONG_FOLDER), exist_ok=True)
    png(os.path.join(photos, PANORAMA), 480, 120)
    png(os.path.join(photos, LONG_PHOTO), 64, 48)
    with open(os.path.join(app, "lumora.cfg"), "w") as cfg:
        cfg.write("imagefolder   %s/\n" % photos)
        cfg.write("thumbfolder   %s/\n" % os.path.join(app, "thumbs"))
        cfg.write("thumbsize     200\nthreads       2\n")
        cfg.write("extensions    jpg, jpeg, png, tif, tiff\nrawfiles      nef, cr2, dng\n")
        cfg.write("owner         Demo Owner\n")
    shutil.copy(os.path.join(source, "scripts", "app", "mimes.dat"), app)
    www = os.path.join(app, "www")
    if not os.path.exists(www):
        shutil.copytree(os.path.join(source, "www"), www)
    subprocess.run([os.path.join(build, "cataloguer", "Lumora"), "scan"], cwd=app, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return photos


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PageServer:
    """LumServer running from the app folder (as installed: the program beside www/) on a free
    port of 127.0.0.1; stopped with SIGTERM, killed with its process group if it hangs."""

    def __init__(self, build, app, config=""):
        program = os.path.join(app, "LumServer")
        if not os.path.exists(program):
            shutil.copy(os.path.join(build, "lumserver", "LumServer"), program)
        port = free_port()
        with open(os.path.join(app, "lumora.cfg"), "a") as cfg:
            cfg.write("serverhost    127.0.0.1\nserverport    %d\nautorun       off\n" % port)
            cfg.write(config)
        self.process = subprocess.Popen([program], cwd=app, start_new_session=True,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.url = "http://127.0.0.1:%d" % port
        deadline = time.monotonic() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("LumServer did not start; see %s/logs" % app)
                time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.stop()
