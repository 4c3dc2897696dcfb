#!/usr/bin/env python3
"""A stand-in WebDAV and S3 server whose listings are as large as a server
may make them, for measuring what a backup run holds in memory (plain http
on 127.0.0.1; nothing is stored).

  --art dav   every PROPFIND of depth 1 is answered with --mb MB of
              <response>s below the folder asked (--name bytes a name;
              --dicht: bare <href>s, the most entries per byte); depth 0
              finds every folder and no file; PUT, MKCOL, MOVE answer 201;
              --tief N: the folders above the N-th level of "a" below
              the folder asked first also hold a folder "a"
  --art s3    every listing holds --schluessel keys of --name bytes below
              the prefix asked, in pages of 1,000; HEAD finds nothing; PUT
              answers 200

The port goes to --portdatei.
"""
import argparse
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MB = 1000 * 1000


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def leer(self, status, koepfe=()):
        self.send_response(status)
        for k, v in koepfe:
            self.send_header(k, v)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def koerper_lesen(self):
        n = int(self.headers.get("Content-Length") or 0)
        while n > 0:
            n -= len(self.rfile.read(min(n, 1 << 20)))

    def senden(self, status, daten):
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(daten)))
        self.end_headers()
        self.wfile.write(daten)

    def do_PUT(self):
        self.koerper_lesen()
        self.leer(201 if args.art == "dav" else 200, [("ETag", '"e"')])

    def do_MKCOL(self):
        self.koerper_lesen()
        self.leer(201)

    def do_MOVE(self):
        self.koerper_lesen()
        self.leer(201)

    def do_DELETE(self):
        self.leer(204)

    def do_HEAD(self):
        self.leer(404)

    def do_PROPFIND(self):
        self.koerper_lesen()
        pfad = urllib.parse.urlsplit(self.path).path
        if not pfad.endswith("/"):
            return self.senden(404, b"")
        if self.headers.get("Depth") == "0":
            return self.senden(207, ('<D:multistatus xmlns:D="DAV:"><D:response><D:href>%s</D:href><D:propstat>'
                                     '<D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>'
                                     '<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>'
                                     '</D:multistatus>' % pfad).encode())
        if args.dicht:
            muster = "<D:response><D:href>%s%%0%dd</D:href></D:response>" % (pfad, args.name)
        else:
            muster = ("<D:response><D:href>%s%%0%dd</D:href><D:propstat><D:prop><D:resourcetype/>"
                      "<D:getcontentlength>1</D:getcontentlength><D:getlastmodified>Wed, 01 May 2024 12:30:45 GMT"
                      "</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                      "</D:response>" % (pfad, args.name))
        n = args.mb * MB // len(muster % 0)
        ordner = ""
        if args.tief and pfad.rstrip("/").count("/a") < args.tief:
            ordner = ("<D:response><D:href>%sa/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
                      "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>" % pfad)
        self.send_response(207)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(('<D:multistatus xmlns:D="DAV:">' + ordner).encode())
            for ab in range(0, n, 10000):
                self.wfile.write("".join(muster % i for i in range(ab, min(n, ab + 10000))).encode())
            self.wfile.write(b"</D:multistatus>")
        except OSError:
            pass  # the client stopped reading

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        abfrage = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if "list-type" not in abfrage:
            return self.senden(404, b"<Error><Code>NoSuchKey</Code></Error>")
        praefix = abfrage.get("prefix", "")
        ab = int(abfrage.get("continuation-token") or "0")
        bis = min(args.schluessel, ab + min(1000, int(abfrage.get("max-keys", "1000"))))
        schluessel = "".join("<Contents><Key>%s%0*d</Key><Size>1</Size>"
                             "<LastModified>2024-05-01T12:30:45.000Z</LastModified></Contents>"
                             % (praefix, args.name, i) for i in range(ab, bis))
        weiter = "<NextContinuationToken>%d</NextContinuationToken>" % bis if bis < args.schluessel else ""
        self.senden(200, ("<ListBucketResult><Prefix>%s</Prefix>%s<IsTruncated>%s</IsTruncated>%s"
                          "</ListBucketResult>" % (praefix, schluessel, "true" if weiter else "false",
                                                   weiter)).encode())


p = argparse.ArgumentParser()
p.add_argument("--art", choices=["dav", "s3"], required=True)
p.add_argument("--mb", type=int, default=60)
p.add_argument("--name", type=int, default=40)
p.add_argument("--dicht", action="store_true")
p.add_argument("--tief", type=int, default=0)
p.add_argument("--schluessel", type=int, default=1000000)
p.add_argument("--portdatei", required=True)
args = p.parse_args()
s = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
s.daemon_threads = True
with open(args.portdatei, "w") as f:
    f.write("%d\n" % s.server_address[1])
s.serve_forever()
