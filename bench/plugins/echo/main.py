"""The least a Python plugin does to answer tool calls: one request at a
time, read from standard input and answered on standard output. Its one
tool, "echo", answers {"echo": arguments}."""
import json
import sys

TOOLS = [{"name": "echo", "description": "Echoes its arguments", "inputSchema": {"type": "object"},
          "annotations": {"readOnlyHint": True}}]


def answer(method, params):
    if method == "initialize":
        return {"protocolVersion": "2026-01-01", "serverInfo": {"name": "echo", "version": "1.0.0"},
                "capabilities": {}, "hostApi": 2}
    if method == "tools/list":
        return {"tools": TOOLS}
    if method == "tools/call" and params.get("name") == "echo":
        return {"echo": params.get("arguments")}
    return None


def main():
    out = sys.stdout.buffer
    for line in sys.stdin.buffer:
        message = json.loads(line)
        if "method" not in message or "id" not in message:
            continue
        result = answer(message["method"], message.get("params") or {})
        reply = {"jsonrpc": "2.0", "id": message["id"]}
        if result is None:
            reply["error"] = {"code": -32601, "message": "method not found: " + message["method"]}
        else:
            reply["result"] = result
        out.write(json.dumps(reply).encode() + b"\n")
        out.flush()


main()
