"""Every form of a Range request for a stored file, against the running program, from three kinds of
client: curl, Python's http.client and urllib, and ffprobe seeking in an FLV file over HTTP.

A suffix range ("bytes=-500") is the last 500 bytes (206); a range whose last position lies before its
first ("bytes=20-10"), a range unit other than bytes and an If-Range (the replies carry no validator,
so none can match) are ignored: the whole file with 200. Several ranges get the whole file (200) or
a multipart/byteranges 206, never the first range alone. "bytes=-0" is not satisfiable (416). Field
names are read in any letter case.

Usage: stored_file_ranges.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import http.client
import os
import re
import subprocess
import sys
import urllib.request

from programtest import check, main, program_env, run, stop, tcp_listening, wait_until, write_random_file

DESCRIPTION = ('<?xml version="1.0"?><qvx:MediaFileDescription xmlns:qvx="urn:qvx">'
               '<qvx:DeviceID>0</qvx:DeviceID></qvx:MediaFileDescription>')
BASE = "http://127.0.0.1:12654"
FOLDER = "Recordings/2024/05 May/06"
RANDOM = "/Recordings/2024/05%20May/06/09_05_07_0000_1.flv"
MOVIE = "/Recordings/2024/05%20May/06/09_06_00_0000_1.flv"


def curl_reply(path, *arguments):
    """(status code, header fields with lower-case names, body) of a curl GET (or HEAD with -I)."""
    result = subprocess.run(["curl", "-s", "-m", "20", "-D", "-", "-o", "-"] + list(arguments) + [BASE + path],
                            capture_output=True, timeout=30)
    return split(result.stdout)


def split(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    status = int(lines[0].split(" ")[1]) if lines[0].startswith("HTTP/") else 0
    return status, fields, body


def check_whole(what, status, fields, body, payload):
    check(status == 200 and body == payload and "content-range" not in fields,
          "%s: %d %r, %d bytes, expected the whole file" % (what, status, fields, len(body)))


def check_part(what, status, fields, body, payload, first, last):
    expected = "bytes %d-%d/%d" % (first, last, len(payload))
    check(status == 206 and fields.get("content-range") == expected and body == payload[first:last + 1],
          "%s: %d %r (%d bytes), expected %s" % (what, status, fields.get("content-range"), len(body), expected))


def check_several(what, status, fields, body, payload):
    """Several ranges: the whole file, or each range as a part of multipart/byteranges."""
    if status == 200:
        check_whole(what, status, fields, body, payload)
        return
    check(status == 206 and fields.get("content-type", "").startswith("multipart/byteranges"),
          "%s: %d %r: a single-range answer to several ranges" % (what, status, fields))


def check_curl(payload):
    size = len(payload)
    check_part("bytes=-500", *curl_reply(RANDOM, "-r", "-500"), payload, size - 500, size - 1)
    check_part("bytes=100-199", *curl_reply(RANDOM, "-r", "100-199"), payload, 100, 199)
    check_part("bytes=1000-", *curl_reply(RANDOM, "-r", "1000-"), payload, 1000, size - 1)
    check_part("range: (lower case)", *curl_reply(RANDOM, "-H", "range: bytes=5-9"), payload, 5, 9)
    check_part("bytes=10-20000000 (last past the end)", *curl_reply(RANDOM, "-r", "10-20000000"),
               payload, 10, size - 1)
    for what, arguments in (("bytes=20-10", ["-H", "Range: bytes=20-10"]),
                            ("bytes=-%d (longer than the file)" % (size + 1), ["-r", "-%d" % (size + 1)]),
                            ("items=0-9", ["-H", "Range: items=0-9"]),
                            ("bytes=abc", ["-H", "Range: bytes=abc"]),
                            ("bytes=5", ["-H", "Range: bytes=5"]),
                            ("If-Range with an entity tag", ["-r", "100-199", "-H", 'If-Range: "an-etag"']),
                            ("If-Range with a date", ["-r", "100-199", "-H",
                                                      "If-Range: Wed, 21 Oct 2015 07:28:00 GMT"])):
        check_whole(what, *curl_reply(RANDOM, *arguments), payload)
    check_several("bytes=0-9,20-29", *curl_reply(RANDOM, "-r", "0-9,20-29"), payload)
    check_several("bytes=-5,0-0", *curl_reply(RANDOM, "-H", "Range: bytes=-5,0-0"), payload)
    status, fields, body = curl_reply(RANDOM, "-H", "Range: bytes=-0")
    check(status == 416 and fields.get("content-range") == "bytes */%d" % size, "bytes=-0: %d %r" % (status, fields))
    head = subprocess.run(["curl", "-s", "-m", "20", "-I", "-r", "-500", BASE + RANDOM], capture_output=True,
                          timeout=30).stdout
    status, fields, body = split(head)
    check(status == 206 and fields.get("content-range") == "bytes %d-%d/%d" % (size - 500, size - 1, size)
          and fields.get("content-length") == "500" and body == b"", "HEAD bytes=-500: %d %r" % (status, fields))


def check_python(payload):
    size = len(payload)
    connection = http.client.HTTPConnection("127.0.0.1", 12654, timeout=20)
    try:
        # One kept conversation for every request, as a library client keeps it.
        for headers, expected in (({"Range": "bytes=-500"}, (size - 500, size - 1)),
                                  ({"Range": "bytes=20-10"}, None),
                                  ({"Range": "bytes=0-1,5-6"}, "several"),
                                  ({"Range": "bytes=300-301"}, (300, 301))):
            connection.request("GET", RANDOM, headers=headers)
            reply = connection.getresponse()
            body = reply.read()
            fields = {name.lower(): value for name, value in reply.getheaders()}
            what = "http.client %r" % headers
            if expected is None:
                check_whole(what, reply.status, fields, body, payload)
            elif expected == "several":
                check_several(what, reply.status, fields, body, payload)
            else:
                check_part(what, reply.status, fields, body, payload, *expected)
    finally:
        connection.close()
    # urllib sends its field names as str.capitalize() makes them: "If-range".
    request = urllib.request.Request(BASE + RANDOM, headers={"Range": "bytes=0-99", "If-Range": '"old"'})
    with urllib.request.urlopen(request, timeout=20) as reply:
        fields = {name.lower(): value for name, value in reply.getheaders()}
        check_whole("urllib If-Range", reply.status, fields, reply.read(), payload)
    request = urllib.request.Request(BASE + RANDOM, headers={"Range": "bytes=-10"})
    with urllib.request.urlopen(request, timeout=20) as reply:
        fields = {name.lower(): value for name, value in reply.getheaders()}
        check_part("urllib bytes=-10", reply.status, fields, reply.read(), payload, size - 10, size - 1)


def frame_times(source):
    """The presentation times of the video frames ffprobe reads from 2 s on for half a second."""
    result = run(["ffprobe", "-v", "error", "-read_intervals", "2%+0.5", "-select_streams", "v",
                  "-show_entries", "frame=pts_time", "-of", "csv=p=0", source], timeout=30)
    check(result.returncode == 0, "ffprobe %s: %s" % (source, result.stderr))
    return [line.strip().rstrip(",") for line in result.stdout.splitlines() if line.strip()]


def check_ffprobe(movie):
    # ffprobe seeks through the keyframe index of the file's metadata: a ranged request from the
    # keyframe's position. Over HTTP it must read the same frames as from the disk.
    local = frame_times(movie)
    check(local and float(local[0]) >= 1.9, "the local seek read %r" % local)
    remote = frame_times(BASE + MOVIE)
    check(remote == local, "ffprobe over HTTP read %r, from the disk %r" % (remote, local))
    whole = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                 "stream=nb_read_frames", "-of", "csv=p=0", BASE + MOVIE], timeout=30)
    check(whole.stdout.strip().rstrip(",") == "40", "ffprobe counted %r frames over HTTP" % whole.stdout)


def body():
    program, work = sys.argv[1], sys.argv[2]
    data = os.path.join(work, "data")
    folder = os.path.join(data, FOLDER)
    os.makedirs(folder, exist_ok=True)
    random_path = os.path.join(folder, "09_05_07_0000_1.flv")
    write_random_file(random_path, (1 << 20) + 123, 47)
    with open(random_path, "rb") as f:
        payload = f.read()
    movie = os.path.join(folder, "09_06_00_0000_1.flv")
    made = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=4:size=160x120:rate=10",
                "-c:v", "flv", "-g", "10", "-flvflags", "add_keyframe_index", "-f", "flv", movie], timeout=60)
    check(made.returncode == 0, "ffmpeg: %s" % made.stderr)
    for name in ("09_05_07_0000_1.mfd", "09_06_00_0000_1.mfd"):
        with open(os.path.join(folder, name), "w") as f:
            f.write(DESCRIPTION)
    process = subprocess.Popen([program, "--view", "headless", "--data-root", data], stdout=subprocess.DEVNULL,
                               stderr=sys.stderr, env=program_env())
    try:
        wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
        check_curl(payload)
        check_python(payload)
        check_ffprobe(movie)
        check(stop(process) == 0, "SIGTERM did not end the program with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


main(body)
