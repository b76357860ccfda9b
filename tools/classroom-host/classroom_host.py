#!/usr/bin/python3
"""A small classroom host for the group client's link, scriptable over stdin/stdout.

Usage: classroom_host.py --pb2 DIR [--port N] [--answer-login] [--answer-heartbeat]

DIR holds team_test_pb2.py (protoc --python_out of the group protocol's schema). The host
listens on 127.0.0.1 (port 0: an ephemeral one), serves one client connection at a time
and speaks the group protocol's framing: every integer 32-bit big-endian; a request is
command, sequence, body length B, file length F, body, file data; a response is command,
sequence, status, B, F, body, file data.

Events, one JSON object a line on stdout:
  {"event": "listening", "port": P}
  {"event": "connected", "conn": N}
  {"event": "frame", "conn": N, "cmd": C, "seq": S, "b": B, "f": F, "body": HEX,
   "msg": {...}, "status": T}        a frame from the client, its body decoded by command;
                                     "status" only in a response
  {"event": "closed", "conn": N}     the client closed or the host dropped it
  {"event": "done", "id": I, "began": T0}
                                     the command with that id has been carried out;
                                     it began at T0
Every event carries "t", the host's monotonic clock in seconds when it was sent (the
clock of std::chrono::steady_clock), so a test can time what the host saw however late
a loaded machine lets the test read it.

Commands, one JSON object a line on stdin (an optional "id" is echoed by "done"):
  {"op": "reply", "seq": S, "cmd": C, "status": T, "type": TYPE, "value": {...},
   "file_len": F}                    a response (cmd defaults to 701002; type and value
                                     name the body's message, none: an empty body)
  {"op": "push", "cmd": C, "seq": S, "type": TYPE, "value": {...}, "file_len": F,
   "repeat": N, "cmd_step": D}       a request of the host (702001, 703001, ...); with
                                     "repeat", N such frames in one write, the command
                                     of each D more than the one before (no file data)
  {"op": "raw", "hex": H}            bytes as they are
  {"op": "close"}                    closes the client's connection
  {"op": "set", "answer_login": bool, "answer_heartbeat": bool, "read": bool,
   "close_on_accept": N}             automatic answers; "read": false stops reading;
                                     the next N connections are reset as accepted
  {"op": "quit"}
File data is F bytes counting 0, 1, 2, ... modulo 251, written in pieces.
"""
import argparse
import json
import socket
import struct
import sys
import threading
import time

LOGIN = 701001
HEARTBEAT = 100000
BODY_TYPES = {701001: "TeamLoginReq", 703002: None}
# Even commands the client sends as requests (four integers); its other even frames are
# responses (five).
CLIENT_REQUESTS = {HEARTBEAT, 703002}

out_lock = threading.Lock()


def emit(event):
    event["t"] = time.monotonic()
    with out_lock:
        sys.stdout.write(json.dumps(event, ensure_ascii=False) + "\n")
        sys.stdout.flush()


def fill(pb2, msg, value):
    from google.protobuf import descriptor
    fd = descriptor.FieldDescriptor
    for name, v in value.items():
        field = msg.DESCRIPTOR.fields_by_name[name]
        is_msg = field.type in (fd.TYPE_MESSAGE, fd.TYPE_GROUP)
        if field.label == fd.LABEL_REPEATED:
            target = getattr(msg, name)
            for item in v:
                if is_msg:
                    fill(pb2, target.add(), item)
                else:
                    target.append(item)
        elif is_msg:
            sub = getattr(msg, name)
            sub.SetInParent()
            fill(pb2, sub, v)
        else:
            setattr(msg, name, v)


def dump(msg):
    from google.protobuf import descriptor
    fd = descriptor.FieldDescriptor
    result = {}
    for field, v in msg.ListFields():
        is_msg = field.type in (fd.TYPE_MESSAGE, fd.TYPE_GROUP)
        if field.label == fd.LABEL_REPEATED:
            result[field.name] = [dump(i) if is_msg else i for i in v]
        elif is_msg:
            result[field.name] = dump(v)
        else:
            result[field.name] = v
    return result


def file_data(count):
    pattern = bytes(i % 251 for i in range(251 * 256))
    while count > 0:
        piece = pattern[:count]
        yield piece
        count -= len(piece)


class Host:
    def __init__(self, args):
        sys.path.insert(0, args.pb2)
        import team_test_pb2
        self.pb2 = team_test_pb2
        self.answer_login = args.answer_login
        self.answer_heartbeat = args.answer_heartbeat
        self.reading = threading.Event()
        self.reading.set()
        self.lock = threading.Lock()  # one frame written at a time
        self.conn = None
        self.conn_no = 0
        self.close_on_accept = 0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", args.port))
        self.listener.listen(5)

    def body(self, type_name, value):
        if not type_name:
            return b""
        msg = getattr(self.pb2, type_name)()
        fill(self.pb2, msg, value or {})
        return msg.SerializeToString()

    def send(self, head, body, file_len):
        conn = self.conn
        if conn is None:
            return
        data = b"".join(struct.pack(">i", v) for v in head) + body
        with self.lock:
            try:
                conn.sendall(data)
                for piece in file_data(file_len):
                    conn.sendall(piece)
            except OSError:
                pass

    def recv_exact(self, conn, n):
        buf = bytearray()
        while len(buf) < n:
            self.reading.wait()
            chunk = conn.recv(min(n - len(buf), 1 << 20))
            if not chunk:
                raise EOFError
            buf += chunk
        return bytes(buf)

    def serve(self, conn, no):
        try:
            while True:
                cmd, seq, b, f = struct.unpack(">iiii", self.recv_exact(conn, 16))
                status = None
                if cmd % 2 == 0 and cmd not in CLIENT_REQUESTS:
                    # A response: status, B and F.
                    status, b = b, f
                    f = struct.unpack(">i", self.recv_exact(conn, 4))[0]
                body = self.recv_exact(conn, b) if b > 0 else b""
                if f > 0:
                    self.recv_exact(conn, f)
                event = {"event": "frame", "conn": no, "cmd": cmd, "seq": seq, "b": b, "f": f, "body": body.hex()}
                if status is not None:
                    event["status"] = status
                type_name = BODY_TYPES.get(cmd)
                if type_name:
                    msg = getattr(self.pb2, type_name)()
                    msg.ParseFromString(body)
                    event["msg"] = dump(msg)
                emit(event)
                if cmd == LOGIN and self.answer_login:
                    res = self.body("TeamLoginRes", {"Num": event.get("msg", {}).get("Num", 0)})
                    self.send([cmd + 1, seq, 0, len(res), 0], res, 0)
                elif cmd == HEARTBEAT and self.answer_heartbeat:
                    self.send([HEARTBEAT, seq, 0, 0, 0], b"", 0)
        except (EOFError, OSError, struct.error):
            pass
        with self.lock:
            if self.conn is conn:
                self.conn = None
        try:
            conn.close()
        except OSError:
            pass
        emit({"event": "closed", "conn": no})

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.conn_no += 1
            if self.close_on_accept > 0:
                self.close_on_accept -= 1
                emit({"event": "connected", "conn": self.conn_no})
                # A reset rather than a close: the client's next write fails.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                emit({"event": "closed", "conn": self.conn_no})
                continue
            with self.lock:
                self.conn = conn
            emit({"event": "connected", "conn": self.conn_no})
            # One client at a time: the next accept waits until this one has ended.
            self.serve(conn, self.conn_no)

    def command(self, c):
        op = c["op"]
        if op == "reply":
            body = self.body(c.get("type"), c.get("value"))
            f = c.get("file_len", 0)
            self.send([c.get("cmd", LOGIN + 1), c["seq"], c.get("status", 0), c.get("b", len(body)), c.get("f", f)],
                      body, f)
        elif op == "push":
            body = self.body(c.get("type"), c.get("value"))
            f = c.get("file_len", 0)
            head = [c["cmd"], c.get("seq", 0), c.get("b", len(body)), c.get("f", f)]
            repeat, step = c.get("repeat", 1), c.get("cmd_step", 0)
            if repeat == 1:
                self.send(head, body, f)
            else:
                frames = b"".join(struct.pack(">iiii", head[0] + i * step, *head[1:]) + body for i in range(repeat))
                self.send([], frames, 0)
        elif op == "raw":
            self.send([], bytes.fromhex(c["hex"]), 0)
        elif op == "close":
            with self.lock:
                conn, self.conn = self.conn, None
            if conn is not None:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        elif op == "set":
            self.answer_login = c.get("answer_login", self.answer_login)
            self.answer_heartbeat = c.get("answer_heartbeat", self.answer_heartbeat)
            self.close_on_accept = c.get("close_on_accept", self.close_on_accept)
            if c.get("read", True):
                self.reading.set()
            else:
                self.reading.clear()
        elif op == "quit":
            return False
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pb2", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--answer-login", action="store_true")
    parser.add_argument("--answer-heartbeat", action="store_true")
    args = parser.parse_args()
    host = Host(args)
    emit({"event": "listening", "port": host.listener.getsockname()[1]})
    threading.Thread(target=host.accept_loop, daemon=True).start()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        c = json.loads(line)
        began = time.monotonic()
        go_on = host.command(c)
        if "id" in c:
            emit({"event": "done", "id": c["id"], "began": began})
        if not go_on:
            break


main()
