#!/usr/bin/env python3
"""Reads the relay server's history files by their text format and prints one JSON object per line.

Usage: history_reader.py events|locations FILE
Events lines:    "YYYY/MM/DD hh:mm:ss" + ' name="value"'... + CR LF
Locations lines: "YYYY/MM/DD hh:mm:ss qvx:DeviceID=... qvx:Latitude=... qvx:Longitude=..." + CR LF
Exits 1 when a line does not follow the format.
"""
import html
import json
import re
import sys

TIME = re.compile(r"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})")
ATTRIBUTE = re.compile(r' ([A-Za-z_:][-A-Za-z0-9_:.]*)="([^"]*)"')
LOCATION = re.compile(
    r"^ qvx:DeviceID=(-?\d+) qvx:Latitude=(-?\d+\.\d{6}) qvx:Longitude=(-?\d+\.\d{6})"
    r"(?: qvx:Height=(\S+))?(?: qvx:GlobalDate=(\d{8}))?(?: qvx:GlobalTime=(\d{6}))?$")


def lines_of(path):
    data = open(path, "rb").read()
    if data and not data.endswith(b"\r\n"):
        raise ValueError("last line has no CR LF")
    for raw in data.split(b"\r\n")[:-1]:
        yield raw.decode("utf-8")


def main():
    kind, path = sys.argv[1], sys.argv[2]
    for line in lines_of(path):
        match = TIME.match(line)
        if not match or len(line) < 20:
            raise ValueError("bad time: %r" % line)
        record = {"time": line[:19]}
        rest = line[19:]
        if kind == "events":
            pos = 0
            attributes = {}
            if not rest.startswith(" "):
                raise ValueError("no blank after the time: %r" % line)
            rest = rest[1:]
            while pos < len(rest):
                attribute = ATTRIBUTE.match(rest, pos)
                if not attribute:
                    raise ValueError("bad attribute text: %r" % line)
                attributes[attribute.group(1)] = html.unescape(attribute.group(2))
                pos = attribute.end()
            record["attributes"] = attributes
        else:
            location = LOCATION.match(rest)
            if not location:
                raise ValueError("bad location: %r" % line)
            record.update(device=int(location.group(1)), latitude=location.group(2),
                          longitude=location.group(3), height=location.group(4),
                          date=location.group(5), globaltime=location.group(6))
        print(json.dumps(record, sort_keys=True))


if __name__ == "__main__":
    try:
        main()
    except (ValueError, UnicodeDecodeError) as error:
        print(error, file=sys.stderr)
        sys.exit(1)
