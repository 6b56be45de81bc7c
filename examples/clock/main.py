"""A sample plugin: one read-only tool, "now", that answers with the time on
the connector's machine, the machine's name and the user the plugin runs as
(the connector gives every connection a user of its own).

The connector speaks JSON-RPC 2.0 with its plugins, one JSON object per line
on the plugin's standard input and output. This plugin needs nothing beyond
the Python standard library.
"""
import datetime
import json
import os
import pwd
import socket
import sys

TOOLS = [{
    "name": "now",
    "description": "The connector's time, its host and the plugin's own user",
    "inputSchema": {"type": "object", "properties": {}},
    "annotations": {"readOnlyHint": True},
}]


class RpcError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return "uid %d" % uid


def now(_arguments):
    local = datetime.datetime.now().astimezone()
    return {
        "time": local.isoformat(timespec="seconds"),
        "utc": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "host": socket.gethostname(),
        "uid": os.getuid(),
        "user": user_name(os.getuid()),
    }


def handle(method, params):
    if method == "initialize":
        return {"protocolVersion": "2026-01-01", "hostApi": 2,
                "serverInfo": {"name": "clock", "version": "1.0.0"}, "capabilities": {}}
    if method == "tools/list":
        return {"tools": TOOLS}
    if method == "tools/call":
        if params.get("name") != "now":
            raise RpcError(-32602, "no tool %r" % params.get("name"))
        return now(params.get("arguments") or {})
    raise RpcError(-32601, "method not found: " + method)


def main():
    for line in sys.stdin:
        message = json.loads(line)
        if "method" not in message or message.get("id") is None:
            continue  # answers to our (no) calls, and notifications
        try:
            reply = {"result": handle(message["method"], message.get("params") or {})}
        except RpcError as e:
            reply = {"error": {"code": e.code, "message": str(e)}}
        reply.update(jsonrpc="2.0", id=message["id"])
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
