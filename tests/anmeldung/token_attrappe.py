#!/usr/bin/env python3
"""Loopback stand-in of a cloud service's OAuth endpoints, over HTTPS.

  GET  /<dienst>/authorize  remembers client, redirect address, state and
                            code challenge, and redirects to the redirect
                            address with a fresh code (what the provider does
                            after the user signed in).
  POST /<dienst>/token      the code exchange: checks the form (content type,
                            grant type, code once only, redirect address,
                            client id) and PKCE for real: URL-safe Base64 of
                            SHA-256(code_verifier) must equal the challenge.
                            A client id starting with "fehler-" gets an error
                            answer (HTTP 400, with a "refresh_token" member
                            that must never be taken for a token).

Every token request is written as one JSON line to the log file, with what
the client sent, so the test can look for those values in its output.
Usage: token_attrappe.py CERT KEY PORTDATEI PROTOKOLL
"""
import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import urllib.parse

zertifikat, schluessel, portdatei, protokoll = sys.argv[1:5]
ausgegeben = {}  # code -> what the authorisation request carried
sperre = threading.Lock()


def challenge_von(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def antworten(self, status, koerper, kopf=None):
        daten = json.dumps(koerper).encode() if koerper is not None else b""
        self.send_response(status)
        for k, v in (kopf or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(daten)))
        self.end_headers()
        self.wfile.write(daten)

    def do_GET(self):
        teile = urllib.parse.urlsplit(self.path)
        if not teile.path.endswith("/authorize"):
            return self.antworten(404, {"error": "not_found"})
        q = dict(urllib.parse.parse_qsl(teile.query, keep_blank_values=True))
        if q.get("response_type") != "code" or q.get("code_challenge_method") != "S256":
            return self.antworten(400, {"error": "invalid_request"})
        code = "CODE-" + secrets.token_hex(12)
        with sperre:
            ausgegeben[code] = q
        ziel = q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": q["state"]})
        self.antworten(302, None, {"Location": ziel})

    def do_POST(self):
        laenge = int(self.headers.get("Content-Length", "0"))
        roh = self.rfile.read(laenge).decode("utf-8")
        form = urllib.parse.parse_qs(roh, keep_blank_values=True, strict_parsing=True)
        form = {k: v[0] for k, v in form.items() if len(v) == 1}
        eintrag = {"pfad": self.path, "form": form,
                   "content_type": self.headers.get("Content-Type")}
        with sperre:
            auftrag = ausgegeben.pop(form.get("code", ""), None)
        fehler = None
        if eintrag["content_type"] != "application/x-www-form-urlencoded":
            fehler = "content type"
        elif form.get("grant_type") != "authorization_code":
            fehler = "grant type"
        elif auftrag is None:
            fehler = "unknown or used code"
        elif form.get("redirect_uri") != auftrag["redirect_uri"]:
            fehler = "redirect_uri differs"
        elif form.get("client_id") != auftrag["client_id"]:
            fehler = "client_id differs"
        elif challenge_von(form.get("code_verifier", "")) != auftrag["code_challenge"]:
            fehler = "PKCE verification failed"
        eintrag["pkce_ok"] = fehler is None
        if fehler is None and form["client_id"].startswith("fehler-"):
            eintrag["refresh_token"] = "RT-FEHLER-" + secrets.token_hex(8)
            antwort = (400, {"error": "invalid_grant", "error_description": "Der Code ist ungültig.",
                             "refresh_token": eintrag["refresh_token"]})
        elif fehler is None:
            eintrag["refresh_token"] = "RT-" + secrets.token_hex(16)
            antwort = (200, {"access_token": "AT-" + secrets.token_hex(8),
                             "refresh_token": eintrag["refresh_token"], "expires_in": 3600})
        else:
            antwort = (400, {"error": "invalid_grant", "error_description": fehler})
        with sperre, open(protokoll, "a", encoding="utf-8") as f:
            f.write(json.dumps(eintrag) + "\n")
        self.antworten(*antwort)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
kontext = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
kontext.load_cert_chain(zertifikat, schluessel)
server.socket = kontext.wrap_socket(server.socket, server_side=True)
with open(portdatei + ".neu", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(portdatei + ".neu", portdatei)
server.serve_forever()
