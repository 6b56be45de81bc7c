#!/usr/bin/env python3
"""End-to-end checks of connector.exe under wine64, against a Linux
nats-server and the development middleware on loopback.

Usage: e2e.py <windows build dir> <linux build dir with connector-devmiddleware>

What it covers: `version`; `pair` over ws and over wss (the server's
certificate trusted through SSL_CERT_FILE); the catalogue commands and the
publishing tool on an offline kit with Windows paths; `run` sending reports
and polling jobs, with every plugin instance reported `no-isolation` and the
Windows reason, its admin page, and Ctrl-C ending it with "connector stopped";
`setup` serving the admin page behind its token; `run` as a Windows service
started and stopped by the service control manager.
"""

import http.cookiejar
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
REASON = ("plugins are not supported on Windows yet: isolating them needs a dedicated "
          "local service account, which the installer does not create")
INSTANCE_ID = "01JC0CKDEMA00001"
TOKEN = "an-admin-token-for-the-windows-checks-0123"

WIN_BUILD = LINUX_BUILD = ""
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def windows_path(path):
    """The path as a Windows program sees it: wine maps / to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("nothing listens on port %d" % port)


def wine_env(extra=None):
    env = dict(os.environ, WINEDEBUG="-all")
    env.update(extra or {})
    return env


def wine(args, extra_env=None, timeout=120, builtin=False):
    """Runs a Windows program of the build (or one of wine's own) to its end."""
    exe = args[0] if builtin else os.path.join(WIN_BUILD, args[0])
    # Output goes through files, not pipes: wine's own background processes,
    # started by whichever program comes first, would hold a pipe open.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        ran = subprocess.run([WINE, exe] + args[1:], env=wine_env(extra_env), stdout=out,
                             stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(ran.args, ran.returncode,
                                           out.read().decode("utf-8", "replace"),
                                           err.read().decode("utf-8", "replace"))


def http_get(url, opener=None, timeout=10):
    opener = opener or urllib.request.build_opener()
    try:
        with opener.open(url, timeout=timeout) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def interrupt(proc):
    """Ctrl-C, as wine delivers SIGINT to a console program, and its end."""
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise


class Service:
    """nats-server with a WebSocket listener (plain or TLS) and the development
    middleware, which answers the server's auth callout and pairs with `code`."""

    def __init__(self, work, name, code, tls):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.procs = []
        self.nats_port, self.ws_port, self.control_port = free_port(), free_port(), free_port()
        middleware = os.path.join(LINUX_BUILD, "connector-devmiddleware")
        subprocess.run([middleware, "--write-auth", self.dir], check=True)
        websocket = 'listen: "127.0.0.1:%d"\n' % self.ws_port
        if tls:
            self.cert = os.path.join(self.dir, "cert.pem")
            key = os.path.join(self.dir, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", self.cert,
                            "-days", "1", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                           check=True, capture_output=True)
            websocket += 'tls { cert_file: "%s"\n key_file: "%s" }\n' % (self.cert, key)
            self.url = "wss://localhost:%d" % self.ws_port
        else:
            websocket += "no_tls: true\n"
            self.url = "ws://127.0.0.1:%d" % self.ws_port
        with open(os.path.join(self.dir, "nats.conf"), "w") as f:
            f.write("listen: 127.0.0.1:%d\nwebsocket {\n%s}\ninclude nats-auth.conf\n"
                    % (self.nats_port, websocket))
        nats = shutil.which("nats-server") or "/usr/sbin/nats-server"
        self.start([nats, "-c", os.path.join(self.dir, "nats.conf")], "nats.log")
        wait_for_port(self.nats_port)
        wait_for_port(self.ws_port)
        self.start([middleware, "--nats", "nats://127.0.0.1:%d" % self.nats_port, "--auth",
                    self.dir, "--code", code, "--listen", str(self.control_port)], "middleware.log")
        wait_for_port(self.control_port)

    def start(self, argv, log):
        with open(os.path.join(self.dir, log), "w") as out:
            self.procs.append(subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT))

    def get(self, path):
        status, body = http_get("http://127.0.0.1:%d%s" % (self.control_port, path))
        assert status == 200, (path, status, body)
        return json.loads(body)

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


class WindowsEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="connector-windows-e2e.")
        cls.services = []

    @classmethod
    def tearDownClass(cls):
        for s in cls.services:
            s.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def service(self, name, code, tls):
        s = Service(self.work, name, code, tls)
        self.services.append(s)
        return s

    def config(self, name, url, plugins=""):
        """A configuration file with a Windows state folder; returns both paths."""
        state = windows_path(os.path.join(self.work, name, "state"))
        path = os.path.join(self.work, name + ".yaml")
        with open(path, "w") as f:
            f.write("middleware_url: %s\nstate_dir: '%s'\nproviders: []\n%s" % (url, state, plugins))
        return windows_path(path)

    def assertRan(self, result, what):
        self.assertEqual(result.returncode, 0, "%s: %s%s" % (what, result.stdout, result.stderr))

    def test_1_version_matches_the_linux_build(self):
        ran = wine(["connector.exe", "version"])
        self.assertRan(ran, "version")
        linux = subprocess.run([os.path.join(LINUX_BUILD, "connector"), "version"],
                               capture_output=True, text=True, check=True)
        self.assertEqual(ran.stdout.replace("\r\n", "\n"), linux.stdout)

    def test_2_pair_over_ws_and_wss(self):
        for name, tls in (("ws", False), ("wss", True)):
            with self.subTest(name):
                service = self.service("pair-" + name, "K-" + name, tls)
                config = self.config("pair-" + name, service.url)
                env = {"SSL_CERT_FILE": windows_path(service.cert)} if tls else {}
                ran = wine(["connector.exe", "pair", "--config", config, "--code", "K-" + name,
                            "--label", "windows-host"], env)
                self.assertRan(ran, "pair over " + name)
                self.assertIn("paired", ran.stdout)
                claims = [r for r in service.get("/received") if r["op"] == "connector_claim"]
                self.assertEqual(len(claims), 1)
                state = os.path.join(self.work, "pair-" + name, "state")
                self.assertTrue(os.path.isfile(os.path.join(state, "state.json")), os.listdir(state))

        # A server whose certificate is not trusted is refused, and nothing is
        # claimed: the code stays unspent.
        service = self.service("pair-untrusted", "K-untrusted", True)
        config = self.config("pair-untrusted", service.url)
        ran = wine(["connector.exe", "pair", "--config", config, "--code", "K-untrusted"])
        self.assertNotEqual(ran.returncode, 0)
        self.assertIn("certificate", ran.stderr)
        self.assertEqual([r for r in service.get("/received") if r["op"] == "connector_claim"], [])

    def publish_clock(self):
        """The sample plugin packed, signed and published as an offline kit by
        the Windows publishing tool; returns the environment that trusts it."""
        pub = os.path.join(self.work, "publish")
        os.makedirs(pub)
        keys, package = windows_path(os.path.join(pub, "keys")), windows_path(os.path.join(pub, "clock.tar.gz"))
        catalog, kit = windows_path(os.path.join(pub, "catalog.json")), windows_path(os.path.join(pub, "kit"))
        for step in (["keygen", "--out", keys],
                     ["pack", windows_path(os.path.join(REPO, "examples", "clock")), "--out", package],
                     ["sign", package, "--key", keys + "\\publisher.key"]):
            self.assertRan(wine(["connector-publish.exe"] + step), "connector-publish " + step[0])
        with open(os.path.join(pub, "keys", "publisher.pub")) as f:
            trusted = f.read().strip()
        # The catalogue takes only bundles signed by a key the tool trusts.
        for step in (["add", package, "--catalog", catalog, "--category", "examples"],
                     ["publish", catalog, "--key", keys + "\\publisher.key", "--kit", kit]):
            self.assertRan(wine(["connector-publish.exe"] + step, {"VORN_TRUSTED_KEYS": trusted}),
                           "connector-publish " + step[0])
        return {"VORN_TRUSTED_KEYS": trusted,
                "VORN_CATALOG_URL": "file://" + kit}

    def test_3_run_reports_polls_and_refuses_plugins(self):
        env = self.publish_clock()
        service = self.service("run", "K-run", True)
        env["SSL_CERT_FILE"] = windows_path(service.cert)
        plugins = ("plugins:\n    - id: %s\n      plugin: clock\n      version: 1.0.0\n"
                   "      slug: clock\n" % INSTANCE_ID)
        config = self.config("run", service.url, plugins)
        listed = wine(["connector.exe", "catalog", "--config", config], env)
        self.assertRan(listed, "catalog")
        self.assertIn("clock", listed.stdout)
        self.assertRan(wine(["connector.exe", "install", "clock", "--config", config], env), "install")
        self.assertRan(wine(["connector.exe", "pair", "--config", config, "--code", "K-run"], env), "pair")

        admin_port = free_port()
        env["VORN_ADMIN_TOKEN"] = TOKEN
        log_path = os.path.join(self.work, "run.log")
        with open(log_path, "w") as log:
            run = subprocess.Popen([WINE, os.path.join(WIN_BUILD, "connector.exe"), "run", "--config",
                                    config, "--admin", "127.0.0.1:%d" % admin_port],
                                   env=wine_env(env), stdout=log, stderr=subprocess.STDOUT)
        try:
            report = self.wait_for_report(service, run, log_path)
            instances = report.get("instances", [])
            self.assertEqual(len(instances), 1, report)
            self.assertEqual(instances[0]["id"], INSTANCE_ID)
            self.assertEqual(instances[0]["status"], "no-isolation", instances[0])
            self.assertIn(REASON, instances[0].get("last_error", ""))
            self.assertIn("plugins will NOT run: " + REASON, self.read(log_path))
            ops = {r["op"] for r in service.get("/received")}
            self.assertIn("connector_jobs", ops)

            # The admin page of the run, behind its token.
            jar = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
            base = "http://127.0.0.1:%d" % admin_port
            self.assertEqual(http_get(base + "/")[0], 401)
            status, page = http_get(base + "/?t=" + TOKEN, jar)
            self.assertEqual(status, 200)
            self.assertIn("<title>", page)
        finally:
            interrupt(run)
        self.assertEqual(run.returncode, 0, self.read(log_path))
        self.assertIn("connector stopped", self.read(log_path))

    def wait_for_report(self, service, run, log_path):
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            self.assertIsNone(run.poll(), "the connector stopped:\n" + self.read(log_path))
            report = service.get("/last-report")
            if report and report.get("instances") and "connector_jobs" in {
                    r["op"] for r in service.get("/received")}:
                return report
            time.sleep(0.5)
        self.fail("no report with instances and no job poll:\n" + self.read(log_path))

    def test_4_setup_serves_the_admin_page(self):
        port = free_port()
        config = windows_path(os.path.join(self.work, "setup.yaml"))
        log_path = os.path.join(self.work, "setup.log")
        with open(log_path, "w") as log:
            setup = subprocess.Popen([WINE, os.path.join(WIN_BUILD, "connector.exe"), "setup",
                                      "--config", config, "--addr", "127.0.0.1:%d" % port],
                                     env=wine_env(), stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_for_port(port, 60)
            url = re.search(r"open (http://\S+) in your browser", self.read(log_path))
            self.assertIsNotNone(url, self.read(log_path))
            jar = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
            status, page = http_get(url.group(1), jar)
            self.assertEqual(status, 200)
            self.assertIn("<title>Vorn Connector — настройка</title>", page)
            self.assertEqual(http_get("http://127.0.0.1:%d/" % port)[0], 401)
        finally:
            interrupt(setup)
        self.assertEqual(setup.returncode, 0, self.read(log_path))

    def test_5_runs_as_a_service(self):
        """`sc.exe create` as the README has it: the service control manager
        starts `connector.exe run`, which reports; a stop ends it cleanly."""
        service = self.service("service", "K-service", False)
        config = self.config("service", service.url)
        self.assertRan(wine(["connector.exe", "pair", "--config", config, "--code", "K-service"]), "pair")
        # Wine ends its services once no other program runs: a server of its
        # own that stays up.
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=wine_env())
        subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=wine_env())
        subprocess.run(["/usr/lib/wine/wineserver", "-p"], env=wine_env(), check=True)
        exe = windows_path(os.path.join(WIN_BUILD, "connector.exe"))
        name = "connector-e2e"
        sc = lambda *args: wine(["sc.exe"] + list(args), builtin=True)
        sc("delete", name)  # left by an interrupted run
        created = sc("create", name, "binPath=", '"%s" run --config "%s"' % (exe, config),
                     "start=", "demand")
        self.assertRan(created, "sc create")
        try:
            self.assertRan(sc("start", name), "sc start")
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not service.get("/last-report"):
                time.sleep(0.5)
            self.assertTrue(service.get("/last-report"), sc("query", name).stdout)
            self.assertIn("RUNNING", sc("query", name).stdout)
            sc("stop", name)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and "STOPPED" not in sc("query", name).stdout:
                time.sleep(0.5)
            state = sc("query", name).stdout
            self.assertIn("STOPPED", state)
            self.assertRegex(state, r"WIN32_EXIT_CODE\s*:\s*0\b")
        finally:
            sc("delete", name)
            subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=wine_env())

    @staticmethod
    def read(path):
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()


if __name__ == "__main__":
    WIN_BUILD, LINUX_BUILD = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
