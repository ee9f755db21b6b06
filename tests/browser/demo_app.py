"""An app folder with a generated photo collection catalogued by `Lumora scan`, and the
page server running on it: shared by the browser test and the screenshot script."""
import os
import shutil
import subprocess


def make_app(build, source, app, count=40, seed=1):
    """Fills the folder app: photos, lumora.cfg, mimes.dat, www/ and the catalogue."""
    os.makedirs(os.path.join(app, "thumbs"), exist_ok=True)
    photos = os.path.join(app, "photos")
    subprocess.run([os.path.join(build, "tests", "make_demo_collection"), photos, str(count),
                    str(seed)], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(app, "lumora.cfg"), "w") as cfg:
        cfg.write("imagefolder   %s/\n" % photos)
        cfg.write("thumbfolder   %s/\n" % os.path.join(app, "thumbs"))
        cfg.write("thumbsize     200\nthreads       2\n")
        cfg.write("extensions    jpg, jpeg, png, tif, tiff\nrawfiles      nef, cr2, dng\n")
        cfg.write("owner         Demo Owner\nserverhost    localhost\n")
    shutil.copy(os.path.join(source, "scripts", "app", "mimes.dat"), app)
    www = os.path.join(app, "www")
    if not os.path.exists(www):
        shutil.copytree(os.path.join(source, "www"), www)
    subprocess.run([os.path.join(build, "cataloguer", "Lumora"), "scan"], cwd=app, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return photos


class PageServer:
    """The page server on app; stops when its input closes (also when this process dies)."""

    def __init__(self, build, app):
        self.process = subprocess.Popen(
            [os.path.join(build, "tests", "catalogue_server"), app],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if not line.isdigit():
            self.stop()
            raise RuntimeError("the page server did not start")
        self.url = "http://127.0.0.1:%s" % line

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.stop()
