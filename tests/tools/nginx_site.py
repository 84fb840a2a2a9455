"""nginx serving a folder on loopback as a release site, for the test peers: its generated listings
(autoindex) go to HTTP/1.1 clients chunked, its files with their length."""
import os
import socket
import subprocess
import time


class NginxSite:
    """nginx serving `root` on 127.0.0.1:`port` (0: a free port, chosen now; see `port`). Its
    configuration, logs and pid live in `work`. Raises OSError when it is not listening within
    `wait` seconds; shutdown() ends it."""

    def __init__(self, root, port, work, wait=20):
        os.makedirs(work, exist_ok=True)
        if port == 0:
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            probe.close()  # nginx takes the port a moment later
        self.port = port
        self.errors = os.path.join(work, "nginx-error.log")
        temp = "".join("%s_temp_path '%s';\n" % (kind, os.path.join(work, kind))
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off; master_process off; pid '%s';\nerror_log '%s';\nevents {}\nhttp {\n"
                    "access_log off;\n%sdefault_type application/octet-stream;\n"
                    "server { listen 127.0.0.1:%d; root '%s'; autoindex on; }\n}\n"
                    % (os.path.join(work, "nginx.pid"), self.errors, temp, port, root))
        self.process = subprocess.Popen(["nginx", "-p", work, "-e", self.errors, "-c", conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + wait
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                return
            except OSError:
                if time.monotonic() >= deadline or self.process.poll() is not None:
                    self.shutdown()
                    raise
                time.sleep(0.05)

    def shutdown(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
