#!/usr/bin/env python3
"""A careless WebDAV server for the end-to-end tests: a proxy in front of the
test apache2 that passes every request on, except that it signs in with its
own password, and that every request for a file whose name holds "echo" is
answered 500 with the password in the encodings such a server may show it
in: percent-encoded with lower-case hex, every byte percent-encoded, JSON
with \\u escapes, Base64 of the password alone and of user:password, and
escaped twice: the JSON string percent-encoded, and JSON inside JSON. A
file whose name holds "lang" is answered 500 with a 60,000-byte message.

Usage: dav_echo.py --ziel APACHE_PORT --passwort PASSWORD --portdatei FILE
The client signs in as the apache2 user with PASSWORD; the proxy passes its
requests on with the apache2 password. It listens on a free port of
127.0.0.1 and writes it to FILE once it listens.
"""

import argparse
import base64
import http.client
import json
import os
import re
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

APACHE = ("korvane", "geheim")
args = None


def formen(benutzer, passwort):
    roh = passwort.encode()
    return [re.sub("%[0-9A-F]{2}", lambda m: m.group(0).lower(), urllib.parse.quote(roh, safe="")),
            "".join("%%%02x" % b for b in roh),
            json.dumps({"password": passwort}),
            base64.b64encode(roh).decode(),
            base64.b64encode(("%s:%s" % (benutzer, passwort)).encode()).decode(),
            urllib.parse.quote(json.dumps(passwort)[1:-1], safe=""),
            json.dumps({"detail": json.dumps({"password": passwort})})]


class Echo(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def koerper_lesen(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            teile = []
            while True:
                n = int(self.rfile.readline().split(b";")[0], 16)
                if n == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(teile)
                teile.append(self.rfile.read(n))
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def senden(self, status, koepfe, koerper):
        self.send_response_only(status)
        for k, v in koepfe:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(koerper)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(koerper)

    def bearbeiten(self):
        koerper = self.koerper_lesen()
        benutzer, passwort = "", None
        kopf = self.headers.get("Authorization", "")
        if kopf.startswith("Basic "):
            benutzer, _, passwort = base64.b64decode(kopf[6:]).decode("utf-8", "replace").partition(":")
        name = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path.rstrip("/").rsplit("/", 1)[-1])
        if passwort == args.passwort and "echo" in name:
            text = "refused for %s: %s" % (benutzer, " ".join(formen(benutzer, passwort)))
            text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            return self.senden(500, [("Content-Type", "application/xml")],
                               ("<Error><Code>Echo</Code><Message>%s</Message></Error>" % text).encode())
        if passwort == args.passwort and "lang" in name:
            text = "Fehler \u00e4\u00f6\u00fc " * 5000 + "ENDE"
            return self.senden(500, [("Content-Type", "application/xml")],
                               ("<Error><Code>Lang</Code><Message>%s</Message></Error>" % text).encode()[:60000 - 22]
                               + b"ENDE</Message></Error>")
        koepfe = {k: v for k, v in self.headers.items() if k.lower() not in ("authorization", "transfer-encoding",
                                                                           "content-length", "connection")}
        if passwort == args.passwort:
            koepfe["Authorization"] = "Basic " + base64.b64encode(("%s:%s" % APACHE).encode()).decode()
        elif kopf:
            koepfe["Authorization"] = kopf
        verbindung = http.client.HTTPConnection("127.0.0.1", args.ziel, timeout=60)
        try:
            verbindung.request(self.command, self.path, body=koerper if koerper or self.command in ("PUT", "POST") else None,
                               headers=koepfe)
            a = verbindung.getresponse()
            daten = a.read()
            self.senden(a.status, [(k, v) for k, v in a.getheaders()
                                   if k.lower() not in ("content-length", "transfer-encoding", "connection")], daten)
        finally:
            verbindung.close()

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = do_PROPFIND = do_MKCOL = do_MOVE = do_COPY = bearbeiten
    do_OPTIONS = do_PROPPATCH = do_LOCK = do_UNLOCK = bearbeiten


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--ziel", type=int, required=True)
    p.add_argument("--passwort", required=True)
    p.add_argument("--portdatei", required=True)
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    server.daemon_threads = True
    with open(args.portdatei + ".neu", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(args.portdatei + ".neu", args.portdatei)
    server.serve_forever()


if __name__ == "__main__":
    main()
