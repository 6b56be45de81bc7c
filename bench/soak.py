#!/usr/bin/env python3
"""A long run of the connector under steady load and repeated faults.

The connector (the release build) runs against nats-server and the
development middleware with two plugin instances: the sample clock plugin,
whose tool "now" the middleware calls every 10 ms, and a webhook plugin that
receives a callback every 100 ms. nats-server is restarted every 5 minutes
and the clock plugin's processes are killed every 3 minutes. Every 10 s the
connector's anonymous resident memory, open descriptors and threads are
sampled; at the end the calls answered and failed and those samples after
warm-up are reported, and the connector's log is kept (--log). A
connection takes 120 calls a minute: the calls beyond that are refused at
once and counted apart.

    bash scripts/deps.sh
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONNECTOR_TESTS=OFF
    cmake --build build/release --target connector connector-devmiddleware connector-publish
    sudo python3 bench/soak.py [--minutes 30]

Run as root: plugins run under users of their own.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "release")
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "plugins")
CLOCK_ID, HOOKS_ID, SECRET = "01JC0CKDEMA00001", "01JC0CKDEMA00002", "soak-s3cret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, limit=10):
    end = time.time() + limit
    while time.time() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    sys.exit("soak: nothing listens on port %d" % port)


def run(*args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kw)


class Counter:
    """Answers, refusals by the connection's rate limit, and other failures."""

    def __init__(self):
        self.ok = self.limited = self.failed = 0
        self.reasons = {}
        self.lock = threading.Lock()

    def add(self, ok, reason=""):
        with self.lock:
            if ok:
                self.ok += 1
            elif "times a minute" in reason:
                self.limited += 1
            else:
                self.failed += 1
                self.reasons[reason] = self.reasons.get(reason, 0) + 1


def every(period, stop, action):
    """Runs action() at a steady period until stop is set."""
    next_at = time.monotonic()
    while not stop.is_set():
        action()
        next_at += period
        delay = next_at - time.monotonic()
        if delay > 0:
            stop.wait(delay)
        else:
            next_at = time.monotonic()


def publish_plugins(work, publish):
    """Signs the clock and webhook plugins into an offline catalogue kit."""
    run(publish, "keygen", "--out", work + "/keys")
    with open(work + "/keys/publisher.pub") as f:
        key = f.read().strip()
    env = dict(os.environ, VORN_TRUSTED_KEYS=key)
    hooks = work + "/hooks-src"
    os.makedirs(hooks)
    for name in ("manifest.yaml", "main.py"):
        shutil.copy(os.path.join(FIXTURES, "watcher", name), hooks)
    shutil.copy(os.path.join(FIXTURES, "rpclib.py"), hooks)
    for name, src in (("clock", os.path.join(ROOT, "examples", "clock")), ("watcher", hooks)):
        bundle = "%s/%s-1.0.0.tar.gz" % (work, name)
        run(publish, "pack", src, "--out", bundle)
        run(publish, "sign", bundle, "--key", work + "/keys/publisher.key")
        run(publish, "add", bundle, "--catalog", work + "/publish/catalog.json", "--category", "soak",
            env=env)
    run(publish, "publish", work + "/publish/catalog.json", "--key", work + "/keys/publisher.key",
        "--kit", work + "/kit")
    return key


class NatsServer:
    def __init__(self, work):
        self.work, self.port, self.ws_port = work, free_port(), free_port()
        with open(work + "/nats.conf", "w") as f:
            f.write('listen: 127.0.0.1:%d\nwebsocket {\n  listen: "127.0.0.1:%d"\n  no_tls: true\n}\n'
                    "include nats-auth.conf\n" % (self.port, self.ws_port))
        self.proc = None
        self.start()

    def start(self):
        program = shutil.which("nats-server") or "/usr/sbin/nats-server"
        self.proc = subprocess.Popen([program, "-c", self.work + "/nats.conf"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)
        wait_for_port(self.ws_port)

    def restart(self):
        self.proc.terminate()
        self.proc.wait()
        self.start()


def sample(pid):
    """RssAnon (KiB), open descriptors and threads of a process."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("RssAnon:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir("/proc/%d/fd" % pid)), threads


def error_text(answer):
    """The "error" of a JSON answer, cut short enough to count alike failures together."""
    try:
        return str(json.load(answer).get("error", ""))[:60]
    except (ValueError, AttributeError, OSError):
        return ""


def kill_user_processes(uid):
    killed = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.stat("/proc/" + entry).st_uid == uid:
                    os.kill(int(entry), signal.SIGKILL)
                    killed += 1
            except (FileNotFoundError, ProcessLookupError):
                pass
    return killed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--warm-up", type=float, default=2, help="minutes not counted in the trends")
    parser.add_argument("--log", default="soak-connector.log", help="where the connector's log is kept")
    args = parser.parse_args()
    connector = os.path.join(BIN, "connector")
    work = tempfile.mkdtemp(prefix="connector-soak-")
    os.chmod(work, 0o755)  # plugin users reach their bundles
    children = []
    try:
        env = dict(os.environ, PATH="/usr/local/bin:/usr/bin:/bin",
                   VORN_TRUSTED_KEYS=publish_plugins(work, os.path.join(BIN, "connector-publish")),
                   VORN_CATALOG_URL="file://%s/kit" % work)
        run(os.path.join(BIN, "connector-devmiddleware"), "--write-auth", work)
        nats = NatsServer(work)
        control = free_port()
        middleware = subprocess.Popen(
            [os.path.join(BIN, "connector-devmiddleware"), "--nats", "nats://127.0.0.1:%d" % nats.port,
             "--auth", work, "--listen", str(control)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        children += [nats, middleware]
        code = ""
        while not code:
            line = middleware.stdout.readline()
            if not line:
                sys.exit("soak: the development middleware did not start")
            if line.startswith("pairing code: "):
                code = line.split("pairing code: ")[1].strip()
        threading.Thread(target=middleware.stdout.read, daemon=True).start()
        hook_port = free_port()
        config = work + "/connector.yaml"
        with open(config, "w") as f:
            f.write("middleware_url: ws://127.0.0.1:%d\nstate_dir: %s/state\nproviders: []\n"
                    "webhooks:\n    listen: 127.0.0.1:%d\nplugins:\n"
                    "    - id: %s\n      plugin: clock\n      version: 1.0.0\n      slug: clock\n"
                    "    - id: %s\n      plugin: watcher\n      version: 1.0.0\n      slug: hooks\n"
                    "      webhook: true\n      webhook_secret: %s\n"
                    % (nats.ws_port, work, hook_port, CLOCK_ID, HOOKS_ID, SECRET))
        for plugin in ("clock", "watcher"):
            run(connector, "install", plugin, "--config", config, env=env)
        run(connector, "pair", "--config", config, "--code", code, "--label", "soak", env=env)
        log = open(work + "/connector.log", "w")
        proc = subprocess.Popen([connector, "run", "--config", config], env=env, stderr=log)
        children.append(proc)
        cid = json.load(open(work + "/state/state.json"))["connector_id"]

        def call_tool():
            body = json.dumps({"cid": cid, "method": "mcp/call",
                               "params": {"slug": "clock", "tool": "now", "arguments": {}}}).encode()
            request = urllib.request.Request("http://127.0.0.1:%d/call" % control, data=body)
            try:
                with urllib.request.urlopen(request, timeout=40) as answer:
                    reply = json.load(answer)
                calls.add(reply.get("ok") is True, reply.get("error", ""))
            except urllib.error.HTTPError as e:
                calls.add(False, "HTTP %d %s" % (e.code, error_text(e)))
            except (urllib.error.URLError, OSError, ValueError) as e:
                calls.add(False, type(e).__name__)

        def send_webhook():
            request = urllib.request.Request(
                "http://127.0.0.1:%d/plugin/%s/%s" % (hook_port, HOOKS_ID, SECRET), data=b"{}")
            try:
                with urllib.request.urlopen(request, timeout=10) as answer:
                    hooks.add(200 <= answer.status < 300)
            except urllib.error.HTTPError as e:
                hooks.add(False, "HTTP %d" % e.code)
            except (urllib.error.URLError, OSError) as e:
                hooks.add(False, type(e).__name__)

        calls, hooks = Counter(), Counter()
        time.sleep(3)  # the plugins start
        stop = threading.Event()
        start = time.monotonic()
        samples, faults = [], []

        def chaos():
            minute = (time.monotonic() - start) / 60
            if minute >= 5 * (1 + sum(1 for f in faults if f[1] == "nats")):
                nats.restart()
                faults.append((minute, "nats"))
            if minute >= 3 * (1 + sum(1 for f in faults if f[1] == "plugin")):
                uids = json.load(open(work + "/state/instances/uids.json"))
                faults.append((minute, "plugin", kill_user_processes(uids[CLOCK_ID])))

        def watch():
            minute = (time.monotonic() - start) / 60
            samples.append((minute,) + sample(proc.pid))
            print("soak: %5.1f min  calls %d ok %d limited %d failed  webhooks %d ok %d failed  "
                  "RssAnon %d KiB  fds %d  threads %d"
                  % ((minute, calls.ok, calls.limited, calls.failed, hooks.ok, hooks.failed)
                     + samples[-1][1:]), flush=True)

        threads = [threading.Thread(target=every, args=(p, stop, a), daemon=True)
                   for p, a in ((0.01, call_tool), (0.1, send_webhook), (1, chaos), (10, watch))]
        for t in threads:
            t.start()
        stop.wait(args.minutes * 60)
        stop.set()
        for t in threads:
            t.join()
        if proc.poll() is not None:
            sys.exit("soak: the connector ended early (exit %s)" % proc.returncode)
        warm = [s for s in samples if s[0] >= args.warm_up]
        print("soak: %.0f minutes, %d nats-server restarts, %d plugin kills"
              % (args.minutes, sum(f[1] == "nats" for f in faults), sum(f[1] == "plugin" for f in faults)))
        print("soak: tool calls  %d answered, %d refused by the rate limit, %d failed %s"
              % (calls.ok, calls.limited, calls.failed, calls.reasons))
        print("soak: webhooks    %d answered, %d failed %s" % (hooks.ok, hooks.failed, hooks.reasons))
        for i, name in ((1, "RssAnon KiB"), (2, "open fds"), (3, "threads")):
            values = [s[i] for s in warm]
            if values:
                print("soak: %-12s after warm-up: first %d, last %d, min %d, max %d"
                      % (name, values[0], values[-1], min(values), max(values)))
    finally:
        for child in reversed(children):
            (child.proc if isinstance(child, NatsServer) else child).terminate()
        if os.path.exists(work + "/connector.log"):
            shutil.copy(work + "/connector.log", args.log)
            print("soak: the connector's log is in %s" % args.log)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
