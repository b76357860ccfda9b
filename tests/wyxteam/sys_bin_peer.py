"""Python's ElementTree on the other side of "Sys.bin".

Usage:
  sys_bin_peer.py read FILE            prints {"tag": T, "attrs": [[name, value], ...]}
  sys_bin_peer.py write FILE [--bom]   reads {"tag": T, "attrs": [[name, value], ...]}
                                       from stdin and writes it with ElementTree
"""
import json
import sys
import xml.etree.ElementTree as ET


def main():
    op, path = sys.argv[1], sys.argv[2]
    if op == "read":
        root = ET.parse(path).getroot()
        json.dump({"tag": root.tag, "attrs": [[k, v] for k, v in root.attrib.items()]}, sys.stdout,
                  ensure_ascii=False)
    elif op == "write":
        doc = json.load(sys.stdin)
        root = ET.Element(doc["tag"])
        for name, value in doc["attrs"]:
            root.set(name, value)
        data = ET.tostring(root, encoding="utf-8", xml_declaration=True)
        if "--bom" in sys.argv[3:]:
            data = b"\xef\xbb\xbf" + data
        with open(path, "wb") as f:
            f.write(data)
    else:
        sys.exit("unknown op " + op)


main()
