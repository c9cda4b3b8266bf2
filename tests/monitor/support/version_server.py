#!/usr/bin/python3
"""Serves the files of a folder on 127.0.0.1 like `python3 -m http.server`,
and writes the headers of each request to headers.log in that folder, so a
test can see what the monitor's version check sent.

Usage: version_server.py PORT FOLDER"""
import functools
import http.server
import os
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(self.directory, "headers.log"), "a") as log:
            for name in ("User-Agent", "Accept", "Content-Type"):
                log.write("%s: %s\n" % (name, self.headers.get(name, "")))
        super().do_GET()

    def log_message(self, *args):
        pass


port, folder = int(sys.argv[1]), sys.argv[2]
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Handler, directory=folder))
server.serve_forever()
