#!/usr/bin/env python3
"""Reads a stored-files listing of the relay server as a browser's HTML parser does and follows the
"Play" link of each row to the page it opens, with Python's standard library only.

    listing_play_links.py LISTING_URL

Prints one line per file row (rows of the listing table whose second cell links a file, not a folder):
    row NAME PLAY      PLAY is the row's "Play" link (as written in the page, entities decoded), or -
and, for every row with a "Play" link, the page that link opens (resolved against LISTING_URL):
    page NAME STATUS TITLE | SOURCE
where STATUS is the HTTP status, TITLE the page's <title> and SOURCE the address its player script
plays (the second argument of FLVPlayer.play, as the page wrote it). Every request times out after
10 s; the exit status is 1 when a request fails."""
import html.parser
import re
import sys
import urllib.error
import urllib.parse
import urllib.request


class Rows(html.parser.HTMLParser):
    """The cells of each table row: (text, [(href, text) of its links]) per cell."""

    def __init__(self):
        super().__init__()
        self.rows, self.cell, self.link = [], None, None

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th") and self.rows:
            self.cell = ["", []]
            self.rows[-1].append(self.cell)
        elif tag == "a" and self.cell is not None:
            self.link = [dict(attrs).get("href", ""), ""]
            self.cell[1].append(self.link)

    def handle_endtag(self, tag):
        if tag == "a":
            self.link = None
        elif tag in ("td", "th"):
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell[0] += data
        if self.link is not None:
            self.link[1] += data


class Title(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.title, self.inside, self.scripts, self.in_script = "", False, "", False

    def handle_starttag(self, tag, attrs):
        self.inside = tag == "title"
        self.in_script = tag == "script"

    def handle_endtag(self, tag):
        self.inside = self.in_script = False

    def handle_data(self, data):
        if self.inside:
            self.title += data
        if self.in_script:
            self.scripts += data


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status, answer.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode("utf-8", "replace")


def main(listing):
    status, text = fetch(listing)
    if status != 200:
        print("error listing %d" % status)
        return 1
    rows = Rows()
    rows.feed(text)
    plays = []
    for cells in rows.rows:
        if len(cells) < 2 or not cells[1][1] or cells[1][1][0][0].endswith("/"):
            continue  # the heading, the way back and the folders
        name = cells[1][1][0][1]
        play = [href for cell in cells[2:] for href, label in cell[1] if label == "Play"]
        print("row %s %s" % (name, play[0] if play else "-"))
        if play:
            plays.append((name, play[0]))
    for name, href in plays:
        status, text = fetch(urllib.parse.urljoin(listing, href))
        page = Title()
        page.feed(text)
        played = re.search(r'FLVPlayer\.play\("[^"]*", "[^"]*", "[^"]*", "([^"]*)"', page.scripts)
        # The script's string writes its bytes outside [A-Za-z0-9/.:_-] as \xHH.
        source = played.group(1).encode("latin-1").decode("unicode_escape") if played else "-"
        print("page %s %d %s | %s" % (name, status, page.title, source))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1]))
    except (OSError, ValueError) as e:
        print("error %s" % e)
        sys.exit(1)
