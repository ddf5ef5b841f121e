#!/usr/bin/python3
"""Loopback model server for the tests.

Serves a directory tree the way the model servers do, on 127.0.0.1 only:

  HTTP  GET and HEAD, byte ranges ("bytes=a-b", "bytes=a-") answered with 206 and
        Content-Range, directory index pages in the forms the viewer parses:
          nomads   Apache <pre> index with a "Parent Directory" link (run directories)
          mirror   Apache table index, one <tr> per line with folder/unknown icons
          runhour  the same table form: first line, seven header lines, then rows
  FTP   (with --ftp, Debian's python3-pyftpdlib) anonymous read-only, passive,
        NLST, RETR with REST.

Fault modes are set per path prefix (longest prefix wins):
  HTTP: 404 | status code=N | norange | truncate [keep=N] | stall [after=N] [seconds=S]
        | trickle [chunk=N] [delay=MS] | endless [max=BYTES] | cut [keep=N] | html200
        | redirect to=URL [code=N] | ctype
        (endless: the answer's status and Content-Range as usual, no Content-Length, then
        bytes until the client stops reading or max bytes, default 256 MiB, were sent;
        cut: the same without Content-Length, the first keep bytes (default half) of the real
        answer, then the connection closes; html200: an HTML error page with status 200;
        redirect: status code (default 302) with Location URL; ctype: status 200 with an XML
        WMS service exception, as a map server sends for a request it cannot draw)
  FTP:  stall  (the data of a RETR is sent, then the server never answers again on that
        control connection: no 226/426 after the transfer, no answer to ABOR)
  Every fault takes times=N to affect only the next N matching requests.

Cloud bucket mode (command "bucket <path-prefix> [page=N]"): the folder at path-prefix is an
object store bucket addressed by path: GET <prefix>?list-type=2&prefix=P&delimiter=/ answers a
ListObjectsV2 XML listing of the keys below it that start with P (keys sorted; with the
delimiter, keys with a "/" after P are rolled up into <CommonPrefixes>), at most page entries
(default 1000, or the request's max-keys when smaller) per answer, with <IsTruncated> and a
<NextContinuationToken> that the next request passes as continuation-token. Objects are served
as files; a Range header with more than one range is refused (416), as the buckets do.

Rate-limited mode (command "ratelimit <path-prefix> limit=K window=S [retry=N] [code=C]"):
once K requests below the prefix arrived within the last S seconds, further requests are
answered with status C (default 429) and "Retry-After: N" (default 1) until the window has
room again. Refused requests do not count.

Latency (command "latency <path-prefix> ms=N"): every request below the prefix is answered N
ms late (as a distant server would).

Start-up (stdout, one line each): "HTTP_PORT <n>", then "FTP_PORT <n>" with --ftp, then
"READY". Commands (stdin, one per line, each answered "OK" or "ERR <text>" on stdout):
  fault <path-prefix> <mode> [key=value...]     HTTP fault
  ftpfault <path-prefix> <mode> [key=value...]  FTP fault
  clearfaults
  style <path-prefix> nomads|mirror|runhour
  tiles <path-prefix> <dir>                      tile mode: a request below the prefix is
        answered from <root>/<dir>/<key> as image/jpeg, where key is the path, "?" and the
        query with every character other than A-Z a-z 0-9 . - _ replaced by "_" (so WMS
        queries map to plain file names; a key longer than 180 characters becomes its first
        120 characters, "_" and the decimal 32-bit FNV-1a hash of the whole key); faults
        apply as usual
  bucket <path-prefix> [page=N]                  cloud bucket mode
  ratelimit <path-prefix> limit=K window=S [retry=N] [code=C]
  latency <path-prefix> ms=N
  clearlog
  quit                                           (end of stdin quits as well)

Request log (--log FILE): one line per request, tab-separated:
  method, path, Range header (HTTP) or REST offset (FTP), status code, then for HTTP the
  query string and the User-Agent header (tabs and line breaks in them become blanks).
FTP lines use the methods "FTP-RETR", "FTP-NLST", "FTP-LIST", "FTP-ABOR".
"""

import argparse
import email.utils
import os
import posixpath
import re
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self, root, log_path):
        self.root = os.path.realpath(root)
        self.log_path = log_path
        self.lock = threading.Lock()
        self.faults = {"http": [], "ftp": []}
        self.styles = []
        self.tiles = []  # (path prefix, folder below root)
        self.stop = threading.Event()
        self.modes = BucketModes()

    # ---- request log
    def log(self, method, path, rng, status, query=None, agent=None):
        if not self.log_path:
            return
        line = "%s\t%s\t%s\t%d" % (method, path, rng or "", status)
        if query is not None or agent is not None:
            clean = lambda t: re.sub(r"[\t\r\n]", " ", t or "")
            line += "\t%s\t%s" % (clean(query), clean(agent))
        line += "\n"
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(line)

    def clear_log(self):
        if self.log_path:
            with self.lock:
                open(self.log_path, "w").close()

    # ---- faults and styles
    def add_fault(self, proto, prefix, mode, params):
        with self.lock:
            self.faults[proto] = [f for f in self.faults[proto] if f["prefix"] != prefix]
            self.faults[proto].append({"prefix": prefix, "mode": mode, "params": params,
                                       "times": int(params.get("times", "-1"))})

    def take_fault(self, proto, path):
        """The fault for path (consuming one use of a limited fault), or None."""
        with self.lock:
            best = None
            for f in self.faults[proto]:
                if path.startswith(f["prefix"]) and f["times"] != 0:
                    if best is None or len(f["prefix"]) > len(best["prefix"]):
                        best = f
            if best is None:
                return None
            if best["times"] > 0:
                best["times"] -= 1
            return dict(best)

    def style_for(self, path):
        with self.lock:
            best, style = -1, "nomads"
            for prefix, s in self.styles:
                if path.startswith(prefix) and len(prefix) > best:
                    best, style = len(prefix), s
            return style

    def tile_file(self, urlpath, query):
        """The file of a tile request, or None when no tile prefix matches."""
        with self.lock:
            best = None
            for prefix, folder in self.tiles:
                if urlpath.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
                    best = (prefix, folder)
        if best is None:
            return None
        key = re.sub(r"[^A-Za-z0-9._-]", "_", urlpath + "?" + (query or ""))
        if len(key) > 180:
            h = 2166136261
            for b in key.encode("utf-8"):
                h = ((h ^ b) * 16777619) & 0xFFFFFFFF
            key = "%s_%d" % (key[:120], h)
        return os.path.join(self.root, best[1], key)

    def local_path(self, urlpath):
        """The file below root for a URL path, or None when it would leave root."""
        clean = posixpath.normpath("/" + urlpath.lstrip("/"))
        if ".." in clean.split("/"):
            return None
        full = os.path.realpath(os.path.join(self.root, clean.lstrip("/")))
        if full != self.root and not full.startswith(self.root + os.sep):
            return None
        return full


def parse_range(header, size):
    """(start, end) inclusive for a single "bytes=" range, "invalid" or None when absent."""
    if not header:
        return None
    m = re.fullmatch(r"\s*bytes=(\d*)-(\d*)\s*", header)
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return "invalid"
    if m.group(1) == "":  # suffix range: the last n bytes
        n = int(m.group(2))
        if n == 0:
            return "invalid"
        return (max(0, size - n), size - 1)
    start = int(m.group(1))
    end = int(m.group(2)) if m.group(2) else size - 1
    end = min(end, size - 1)
    if start > end or start >= size:
        return "invalid"
    return (start, end)


def index_entries(folder):
    names = sorted(os.listdir(folder))
    out = []
    for n in names:
        p = os.path.join(folder, n)
        st = os.stat(p)
        out.append((n, os.path.isdir(p), st.st_size, st.st_mtime))
    return out


def fmt_time(t, table):
    if table:
        return time.strftime("%Y-%m-%d %H:%M", time.gmtime(t))
    return time.strftime("%d-%b-%Y %H:%M", time.gmtime(t))


def index_page(urlpath, folder, style):
    title = urlpath.rstrip("/") or "/"
    parent = posixpath.dirname(urlpath.rstrip("/"))
    parent = parent.rstrip("/") + "/"
    entries = index_entries(folder)
    # The first line and the six lines after it are the same in both forms.
    head = [
        '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 3.2 Final//EN">',
        "<html>",
        " <head>",
        "  <title>Index of %s</title>" % title,
        " </head>",
        " <body>",
        "<h1>Index of %s</h1>" % title,
    ]
    if style in ("mirror", "runhour"):
        lines = head + [
            "  <table>",
            '   <tr><th valign="top"><img src="/icons/blank.gif" alt="[ICO]"></th>'
            '<th><a href="?C=N;O=D">Name</a></th><th><a href="?C=M;O=A">Last modified</a></th>'
            '<th><a href="?C=S;O=A">Size</a></th><th><a href="?C=D;O=A">Description</a></th></tr>',
            '   <tr><th colspan="5"><hr></th></tr>',
            '<tr><td valign="top"><img src="/icons/back.gif" alt="[PARENTDIR]"></td>'
            '<td><a href="%s">Parent Directory</a></td><td>&nbsp;</td>'
            '<td align="right">  - </td><td>&nbsp;</td></tr>' % parent,
        ]
        for name, isdir, size, mtime in entries:
            if isdir:
                lines.append('<tr><td valign="top"><img src="/icons/folder.gif" alt="[DIR]"></td>'
                             '<td><a href="%s/">%s/</a></td><td align="right">%s  </td>'
                             '<td align="right">  - </td><td>&nbsp;</td></tr>'
                             % (name, name, fmt_time(mtime, True)))
            else:
                lines.append('<tr><td valign="top"><img src="/icons/unknown.gif" alt="[   ]"></td>'
                             '<td><a href="%s">%s</a></td><td align="right">%s  </td>'
                             '<td align="right">%d</td><td>&nbsp;</td></tr>'
                             % (name, name, fmt_time(mtime, True), size))
        lines += ['   <tr><th colspan="5"><hr></th></tr>', "</table>", "</body></html>"]
    else:
        lines = head + [
            '<pre><img src="/icons/blank.gif" alt="Icon "> <a href="?C=N;O=D">Name</a>'
            '                    <a href="?C=M;O=A">Last modified</a>      <a href="?C=S;O=A">Size</a>'
            '  <a href="?C=D;O=A">Description</a><hr><img src="/icons/back.gif" alt="[PARENTDIR]">'
            ' <a href="%s">Parent Directory</a>                             -   ' % parent,
        ]
        for name, isdir, size, mtime in entries:
            shown = name + "/" if isdir else name
            icon = '<img src="/icons/folder.gif" alt="[DIR]">' if isdir else \
                '<img src="/icons/unknown.gif" alt="[   ]">'
            lines.append('%s <a href="%s">%s</a>%s %s  %s   ' % (
                icon, shown, shown, " " * max(1, 24 - len(shown)), fmt_time(mtime, False),
                "-" if isdir else str(size)))
        lines += ["<hr></pre>", "</body></html>"]
    return ("\n".join(lines) + "\n").encode("utf-8")


# ---- cloud bucket mode and rate-limited mode

class BucketModes:
    """Bucket prefixes and rate limits, kept apart from the fault table."""

    def __init__(self):
        self.lock = threading.Lock()
        self.buckets = {}     # path prefix -> page size
        self.limits = {}      # path prefix -> dict(limit, window, retry, code, times)
        self.latency = {}     # path prefix -> seconds

    @staticmethod
    def longest(table, path):
        """(prefix, value) of the longest prefix of path in table, or None. Caller holds lock."""
        best = None
        for prefix, value in table.items():
            if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
                best = (prefix, value)
        return best

    def bucket_for(self, path):
        with self.lock:
            return self.longest(self.buckets, path)

    def delay_for(self, path):
        with self.lock:
            best = self.longest(self.latency, path)
            return best[1] if best else 0.0

    def refuse(self, path):
        """(status, retry) when a rate limit refuses this request, else None."""
        with self.lock:
            best = self.longest(self.limits, path)
            if best is None:
                return None
            lim = best[1]
            now = time.monotonic()
            lim["times"] = [t for t in lim["times"] if t > now - lim["window"]]
            if len(lim["times"]) >= lim["limit"]:
                return (lim["code"], lim["retry"])
            lim["times"].append(now)
            return None


def bucket_keys(folder):
    keys = []
    for dirpath, _dirs, files in os.walk(folder):
        for name in files:
            full = os.path.join(dirpath, name)
            keys.append((os.path.relpath(full, folder).replace(os.sep, "/"), os.path.getsize(full)))
    keys.sort()
    return keys


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def bucket_listing(folder, bucket_name, query, page):
    """The ListObjectsV2 answer for a query (dict of lists) on the bucket folder."""
    prefix = query.get("prefix", [""])[0]
    delimiter = query.get("delimiter", [""])[0]
    token = query.get("continuation-token", [""])[0]
    start_after = ""
    if token:
        start_after = bytes.fromhex(token).decode("utf-8")
    max_keys = page
    if "max-keys" in query:
        max_keys = max(1, min(page, int(query["max-keys"][0])))
    entries = []  # (name, is_prefix, size), sorted, common prefixes rolled up
    seen_prefixes = set()
    for key, size in bucket_keys(folder):
        if not key.startswith(prefix):
            continue
        rest = key[len(prefix):]
        if delimiter and delimiter in rest:
            cp = prefix + rest[:rest.index(delimiter) + len(delimiter)]
            if cp not in seen_prefixes:
                seen_prefixes.add(cp)
                entries.append((cp, True, 0))
        else:
            entries.append((key, False, size))
    entries = [e for e in entries if e[0] > start_after]
    chunk = entries[:max_keys]
    truncated = len(entries) > len(chunk)
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
           "<Name>%s</Name>" % xml_escape(bucket_name),
           "<Prefix>%s</Prefix>" % xml_escape(prefix),
           "<KeyCount>%d</KeyCount>" % len(chunk),
           "<MaxKeys>%d</MaxKeys>" % max_keys]
    if delimiter:
        out.append("<Delimiter>%s</Delimiter>" % xml_escape(delimiter))
    out.append("<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false"))
    if token:
        out.append("<ContinuationToken>%s</ContinuationToken>" % token)
    if truncated:
        out.append("<NextContinuationToken>%s</NextContinuationToken>" % chunk[-1][0].encode("utf-8").hex())
    for name, is_prefix, size in chunk:
        if is_prefix:
            out.append("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % xml_escape(name))
        else:
            out.append("<Contents><Key>%s</Key><Size>%d</Size><StorageClass>STANDARD</StorageClass></Contents>"
                       % (xml_escape(name), size))
    out.append("</ListBucketResult>")
    return ("\n".join(out) + "\n").encode("utf-8")


def send_xml(handler, code, body, headers=None):
    handler.send_response(code)
    for k, v in (headers or {}).items():
        handler.send_header(k, v)
    handler.send_header("Content-Type", "application/xml")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    if handler.command != "HEAD":
        handler.wfile.write(body)


def serve_bucket_or_limit(handler, modes, state, urlpath, query_text, log):
    """Answers a refused (rate-limited) request or a bucket listing; False when the request is
    left to the ordinary file serving."""
    delay = modes.delay_for(urlpath)
    if delay > 0:
        time.sleep(delay)
    refused = modes.refuse(urlpath)
    if refused is not None:
        code, retry = refused
        log(code)
        send_xml(handler, code, b"<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>\n",
                 {"Retry-After": str(retry)})
        return True
    bucket = modes.bucket_for(urlpath)
    if bucket is None:
        return False
    prefix, page = bucket
    query = urllib.parse.parse_qs(query_text, keep_blank_values=True)
    if urlpath == prefix and query.get("list-type", [""])[0] == "2":
        folder = state.local_path(prefix)
        if folder is None or not os.path.isdir(folder):
            log(404)
            handler.send_plain(404, "no such bucket\n")
            return True
        body = bucket_listing(folder, prefix.strip("/").split("/")[-1], query, page)
        log(200)
        send_xml(handler, 200, body)
        return True
    if "," in handler.headers.get("Range", ""):
        log(416)
        handler.send_plain(416, "one range per request\n")
        return True
    return False


def make_http_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "modelserver/1"
        disable_nagle_algorithm = True  # headers and body leave at once on kept-alive connections

        def log_message(self, fmt, *args):  # quiet
            pass

        def do_HEAD(self):
            self.serve(head=True)

        def do_GET(self):
            self.serve(head=False)

        def send_plain(self, code, text):
            body = text.encode("utf-8")
            self.send_response(code)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def serve(self, head):
            parsed = urllib.parse.urlsplit(self.path)
            urlpath = urllib.parse.unquote(parsed.path)
            rng_header = self.headers.get("Range", "")
            fault = state.take_fault("http", urlpath)
            mode = fault["mode"] if fault else ""
            params = fault["params"] if fault else {}

            def log(status):
                state.log(self.command, urlpath, rng_header, status, parsed.query,
                          self.headers.get("User-Agent", ""))

            if serve_bucket_or_limit(self, state.modes, state, urlpath, parsed.query, log):
                return

            if mode == "html200":
                log(200)
                body = b"<html><head><title>Service unavailable</title></head><body>Try later</body></html>\n"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if not head:
                    self.wfile.write(body)
                return
            if mode == "redirect":
                code = int(params.get("code", "302"))
                log(code)
                self.send_response(code)
                self.send_header("Location", params.get("to", "/"))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if mode == "ctype":
                log(200)
                body = (b'<?xml version="1.0" encoding="UTF-8"?>\n<ServiceExceptionReport version="1.1.1">'
                        b'<ServiceException code="InvalidFormat">Cannot draw the layer</ServiceException>'
                        b'</ServiceExceptionReport>\n')
                self.send_response(200)
                self.send_header("Content-Type", "application/vnd.ogc.se_xml")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if not head:
                    self.wfile.write(body)
                return
            if mode in ("404", "status"):
                code = int(params.get("code", "404")) if mode == "status" else 404
                log(code)
                self.send_plain(code, "fault\n")
                return
            local = state.local_path(urlpath)
            ctype = "application/octet-stream"
            tile = state.tile_file(urlpath, parsed.query)
            if tile is not None:
                local, ctype = tile, "image/jpeg"
            if local is None or not os.path.exists(local):
                log(404)
                self.send_plain(404, "not found\n")
                return
            if os.path.isdir(local):
                if not urlpath.endswith("/"):
                    log(301)
                    self.send_response(301)
                    self.send_header("Location", urlpath + "/")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = index_page(urlpath, local, state.style_for(urlpath))
                log(200)
                self.send_response(200)
                self.send_header("Content-Type", "text/html;charset=UTF-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if not head:
                    self.send_body(body, mode, params)
                return

            size = os.path.getsize(local)
            if mode == "cut":
                rng = parse_range(rng_header, size)
                start, end = (0, size - 1) if rng in (None, "invalid") else rng
                code = 200 if rng in (None, "invalid") else 206
                log(code)
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                if code == 206:
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                if head:
                    return
                with open(local, "rb") as f:
                    f.seek(start)
                    data = f.read(end - start + 1)
                keep = int(params.get("keep", str(len(data) // 2)))
                try:
                    self.wfile.write(data[:keep])
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    pass
                return
            if mode == "endless":
                rng = parse_range(rng_header, size)
                code = 200 if rng in (None, "invalid") else 206
                log(code)
                self.send_response(code)
                self.send_header("Content-Type", "application/octet-stream")
                if code == 206:
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (rng[0], rng[1], size))
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                if head:
                    return
                left = int(params.get("max", str(256 << 20)))
                chunk = b"\0" * 65536
                try:
                    while left > 0 and not state.stop.is_set():
                        n = min(left, len(chunk))
                        self.wfile.write(chunk[:n])
                        left -= n
                except (BrokenPipeError, ConnectionResetError):
                    pass
                return
            rng = None if mode == "norange" else parse_range(rng_header, size)
            if rng == "invalid":
                log(416)
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            start, end = (0, size - 1) if rng is None else rng
            length = max(0, end - start + 1)
            code = 200 if rng is None else 206
            log(code)
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(length))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Last-Modified",
                             email.utils.formatdate(os.path.getmtime(local), usegmt=True))
            if code == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
            self.end_headers()
            if head:
                return
            with open(local, "rb") as f:
                f.seek(start)
                data = f.read(length)
            self.send_body(data, mode, params)

        def send_body(self, data, mode, params):
            try:
                if mode == "truncate":
                    keep = int(params.get("keep", str(len(data) // 2)))
                    self.wfile.write(data[:keep])
                    self.wfile.flush()
                    self.close_connection = True
                elif mode == "stall":
                    after = int(params.get("after", "0"))
                    self.wfile.write(data[:after])
                    self.wfile.flush()
                    deadline = time.monotonic() + float(params.get("seconds", "30"))
                    while time.monotonic() < deadline and not state.stop.is_set():
                        time.sleep(0.05)
                    self.close_connection = True
                elif mode == "trickle":
                    chunk = max(1, int(params.get("chunk", "1024")))
                    delay = float(params.get("delay", "50")) / 1000.0
                    for i in range(0, len(data), chunk):
                        if state.stop.is_set():
                            break
                        self.wfile.write(data[i:i + chunk])
                        self.wfile.flush()
                        time.sleep(delay)
                else:
                    self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

    return Handler


def start_ftp(state):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import ThreadedFTPServer

    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(state.root, perm="elr")

    class Handler(FTPHandler):
        # A stall armed by RETR of a matching path: once the transfer ends (226/426) the
        # control connection goes silent.
        _stall_armed = False
        _stalled = False

        def respond(self, resp, logfun=None):
            if self._stalled:
                return
            if self._stall_armed and resp[:3] in ("226", "426", "225"):
                self._stalled = True
                return
            if logfun is None:
                super().respond(resp)
            else:
                super().respond(resp, logfun)

        def _strip_options(self, path):
            # "LIST -t *" and "NLST -t *": drop the options and the wildcard.
            parts = [p for p in (path or "").split() if not p.startswith("-") and p != "*"]
            return " ".join(parts)

        def ftp_LIST(self, path):
            state.log("FTP-LIST", self.fs.fs2ftp(path), "", 150)
            return super().ftp_LIST(path)

        def ftp_NLST(self, path):
            state.log("FTP-NLST", self.fs.fs2ftp(path), "", 150)
            return super().ftp_NLST(path)

        def ftp_ABOR(self, line):
            state.log("FTP-ABOR", "", "", 0)
            return super().ftp_ABOR(line)

        def pre_process_command(self, line, cmd, arg):
            if cmd in ("LIST", "NLST") and arg:
                arg = self._strip_options(arg)
                line = cmd + (" " + arg if arg else "")
            return super().pre_process_command(line, cmd, arg)

        def ftp_RETR(self, file):
            ftppath = self.fs.fs2ftp(file)
            fault = state.take_fault("ftp", ftppath)
            if fault and fault["mode"] == "stall":
                self._stall_armed = True
            state.log("FTP-RETR", ftppath, str(self._restart_position or ""), 150)
            return super().ftp_RETR(file)

    Handler.authorizer = authorizer
    Handler.passive_ports = None
    Handler.banner = "modelserver ready."
    server = ThreadedFTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2, "handle_exit": False},
                              daemon=True)
    thread.start()
    return server


def parse_params(tokens):
    params = {}
    for t in tokens:
        if "=" in t:
            k, v = t.split("=", 1)
            params[k] = v
    return params


def main():
    ap = argparse.ArgumentParser(description="Loopback model server for tests")
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", default="")
    ap.add_argument("--ftp", action="store_true")
    ap.add_argument("--tls-cert", default="", help="serve HTTPS with this certificate (PEM) ...")
    ap.add_argument("--tls-key", default="", help="... and this key")
    args = ap.parse_args()

    state = State(args.root, args.log)
    if args.log:
        open(args.log, "w").close()

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), make_http_handler(state))
    httpd.daemon_threads = True
    if args.tls_cert:
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    print("HTTP_PORT %d" % httpd.server_address[1], flush=True)

    ftpd = None
    if args.ftp:
        ftpd = start_ftp(state)
        print("FTP_PORT %d" % ftpd.address[1], flush=True)
    print("READY", flush=True)

    for raw in sys.stdin:
        tokens = raw.split()
        if not tokens:
            continue
        cmd = tokens[0]
        try:
            if cmd == "quit":
                break
            elif cmd in ("fault", "ftpfault") and len(tokens) >= 3:
                state.add_fault("http" if cmd == "fault" else "ftp", tokens[1], tokens[2],
                                parse_params(tokens[3:]))
            elif cmd == "clearfaults":
                with state.lock:
                    state.faults = {"http": [], "ftp": []}
            elif cmd == "style" and len(tokens) == 3 and tokens[2] in ("nomads", "mirror", "runhour"):
                with state.lock:
                    state.styles.append((tokens[1], tokens[2]))
            elif cmd == "tiles" and len(tokens) == 3:
                with state.lock:
                    state.tiles = [t for t in state.tiles if t[0] != tokens[1]] + [(tokens[1], tokens[2])]
            elif cmd == "bucket" and len(tokens) >= 2:
                with state.modes.lock:
                    state.modes.buckets[tokens[1]] = int(parse_params(tokens[2:]).get("page", "1000"))
            elif cmd == "ratelimit" and len(tokens) >= 2:
                p = parse_params(tokens[2:])
                with state.modes.lock:
                    state.modes.limits[tokens[1]] = {
                        "limit": int(p.get("limit", "120")), "window": float(p.get("window", "60")),
                        "retry": int(p.get("retry", "1")), "code": int(p.get("code", "429")), "times": []}
            elif cmd == "latency" and len(tokens) >= 2:
                with state.modes.lock:
                    state.modes.latency[tokens[1]] = float(parse_params(tokens[2:]).get("ms", "0")) / 1000.0
            elif cmd == "clearlog":
                state.clear_log()
            else:
                print("ERR unknown command: %s" % raw.strip(), flush=True)
                continue
            print("OK", flush=True)
        except Exception as e:  # report and keep serving
            print("ERR %s" % e, flush=True)

    state.stop.set()
    httpd.shutdown()
    if ftpd is not None:
        try:
            ftpd.close_all()
        except Exception:
            pass
    os._exit(0)


if __name__ == "__main__":
    main()
