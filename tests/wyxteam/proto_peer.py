"""Protobuf on the other side of our codec's tests.

Usage: proto_peer.py GENERATED_DIR < requests.json > answers.json

GENERATED_DIR holds team_test_pb2.py, made by protoc from team_test.proto. Each request
is {"op": "encode", "type": T, "value": V} (answer {"hex": H}) or
{"op": "parse", "type": T, "hex": H} (answer {"value": V} or {"error": E}). Values are
JSON objects with the schema's field names; bytes fields are hexadecimal text.
"""
import json
import sys

sys.path.insert(0, sys.argv[1])
import team_test_pb2  # noqa: E402
from google.protobuf import descriptor  # noqa: E402

FD = descriptor.FieldDescriptor


def is_message(field):
    return field.type in (FD.TYPE_MESSAGE, FD.TYPE_GROUP)


def fill(msg, value):
    for name, v in value.items():
        field = msg.DESCRIPTOR.fields_by_name[name]
        if field.label == FD.LABEL_REPEATED:
            target = getattr(msg, name)
            for item in v:
                if is_message(field):
                    fill(target.add(), item)
                else:
                    target.append(item)
        elif is_message(field):
            sub = getattr(msg, name)
            sub.SetInParent()
            fill(sub, v)
        elif field.type == FD.TYPE_BYTES:
            setattr(msg, name, bytes.fromhex(v))
        else:
            setattr(msg, name, v)


def dump(msg):
    out = {}
    for field, v in msg.ListFields():
        if field.label == FD.LABEL_REPEATED:
            out[field.name] = [dump(i) if is_message(field) else i for i in v]
        elif is_message(field):
            out[field.name] = dump(v)
        elif field.type == FD.TYPE_BYTES:
            out[field.name] = v.hex()
        else:
            out[field.name] = v
    return out


def answer(req):
    cls = getattr(team_test_pb2, req["type"])
    if req["op"] == "encode":
        msg = cls()
        fill(msg, req["value"])
        return {"hex": msg.SerializeToString().hex()}
    msg = cls()
    try:
        msg.ParseFromString(bytes.fromhex(req["hex"]))
    except Exception as e:  # the caller compares only whether both sides failed
        return {"error": str(e)}
    return {"value": dump(msg)}


json.dump([answer(r) for r in json.load(sys.stdin)], sys.stdout, ensure_ascii=False)
