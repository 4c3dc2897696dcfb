#!/usr/bin/env python3
"""Loopback stand-ins of the OneDrive (Graph v1.0), Dropbox (API v2) and
Google Drive (v3) APIs and their token endpoints, over https, one in-memory
tree each. Only the requests the backends send are implemented.

Two listeners: the API and token port, and a second "content host" port that
serves OneDrive's download redirects and upload sessions (the token must
never arrive there).

Control: a JSON object in ARBEITSORDNER/steuerung.json is merged into the
fault state at the next request and the file removed:
  drossel: N, drossel_status: 429|503, retry_after: "1"   next N API requests throttled
  fehler500: N        next N API requests answer 500
  kurz: N             next N downloads are cut short
  abgelaufen: true    every access token issued so far is refused (401)
  invalid_grant: true the token endpoint refuses the refresh token
  token_roh: "..."    the token endpoint answers 200 with this body (once)
  ablauf: N           the tokens issued from now on expire in N seconds
                      (and are refused with 401 from then on)
  lebensdauer: N      the tokens issued from now on are refused after N
                      seconds, whatever expires_in said; null: as ablauf
  roh: {"dienst": "od"|"db"|"gd", "ordner": [...], "namen": [...], "inhalte": [...]}
                      files with exactly these names (and contents, "x" when
                      none are given), put in place unchecked; Drive keeps
                      two of one name
  rotieren: true      every refresh hands out a new refresh token and retires
                      the one it was made with; false: back to the first ones
                      (and a revoked sign-in is valid again)
  wiederverwendung: true
                      refresh-token reuse detection: a retired refresh token
                      shown again revokes the whole sign-in (every access
                      token and the newest refresh token; invalid_grant)
  echo: N             the next N requests to the API and token port are
                      answered 400 with the whole request (line, headers,
                      body) in the error message
  seiten: {"dienst": "od"|"db"|"gd", "art": ART}
                      every listing of that service pages without end, one
                      entry a page: ART "kreis" points A, B, A, ...; "gleich"
                      points to the same page again and again; "leer" says
                      more follows without a pointer; "neu" points to a new
                      page every time; "nichts" points to a new page every
                      time, with no entries
Every request is appended to ARBEITSORDNER/anfragen.log as one JSON line.

A third listener, plain http, its port in ARBEITSORDNER/feind.port, plays
hostile WebDAV and S3 servers; the first path piece names the behaviour:
  /s3-kreis/BUCKET, /s3-neu/BUCKET   ListObjectsV2 pages whose continuation
                      tokens run A, B, A, ... or are new every time
  /s3-leer/BUCKET     pages without keys, each with a new token
  /s3-lang/BUCKET     pages of five keys of 1,000-byte names, new tokens
  /s3-gross/BUCKET    an honest listing of a million keys of 40 bytes in
                      pages of 1,000 (for measurements)
  /tropfen/...        every request is answered with 20 bytes a second, for
                      at most a minute
  /dav-endlos/...     a PROPFIND answer that goes on and on (128 MiB)
  /dav-viele/...      a PROPFIND answer with 30 entries
  /gross-antwort/...  every request is answered with success and a body of
                      5 MB (207 for a PROPFIND, 200 for the others)
  /echo/...           every request is answered 400 with the whole request in
                      an S3 error message, followed by the credential in the
                      encodings a careless server may show it in (see
                      echo_formen): the Basic password, or for an S3 request
                      the secret set with the control "echo_geheimnis"
  /umleitung-NNN/...  every request is answered with status NNN and a
                      Location with a user, a password and a query
  /belegt-dav/...     a WebDAV server (PROPFIND, PUT with If-None-Match,
                      MOVE with Overwrite, GET, MKCOL) and
  /belegt-s3/BUCKET/... an S3 server (listing, HEAD, PUT, GET), both keeping
                      their files in memory and busy on request:
                      belegt: N, belegt_status: 429|503, belegt_retry_after:
                      "..." or null: the next N requests to either are
                      refused with that status (and Retry-After); their
                      requests are logged like the others (port "feind");
                      abreissen: N: the next N uploads (PUT) and downloads
                      (GET of a file) lose their connection: an upload
                      gets no answer at all, a download half its body;
                      logged with status 0
"""

import argparse
import base64
import json
import os
import re
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SEITE = 3  # entries per listing page, so paging is reached with little data
MIB = 1024 * 1024
ZEIT = "2024-05-01T12:30:45Z"
ORDNERTYP = "application/vnd.google-apps.folder"

sperre = threading.RLock()
zustand = {"drossel": 0, "drossel_status": 429, "retry_after": "1", "fehler500": 0, "kurz": 0,
           "invalid_grant": False, "token_roh": None, "ablauf": 3600, "seiten": None, "echo": 0, "rotieren": False,
           "lebensdauer": None, "wiederverwendung": False,
           "belegt": 0, "belegt_status": 503, "belegt_retry_after": None, "abreissen": 0}
refresh_tokens = {"od": "rt-od", "db": "rt-db", "gd": "rt-gd"}
tokens = {"od": {}, "db": {}, "gd": {}}  # access token -> when it is refused from
ausgemustert = {"od": set(), "db": set(), "gd": set()}  # retired refresh tokens
widerrufen = set()  # the services whose sign-in was revoked
zaehler = [0]
args = None
ports = {}

CLIENTS = {"od": ("id-od", None), "db": ("id-db", "geheim-db"), "gd": ("id-gd", "geheim-gd")}


def neue_id():
    zaehler[0] += 1
    return str(zaehler[0])


# OneDrive and Dropbox: path tuple -> node
od = {(): {"ordner": True}}
db = {(): {"ordner": True}}
db_geloescht = set()
# Google Drive: id -> item
gd = {"root": {"id": "root", "name": "", "mimeType": ORDNERTYP, "parents": []}}
sitzungen = {}
# The busy WebDAV and S3 servers: path -> content, and the folders made with MKCOL.
belegt_dateien = {}
belegt_ordner = set()


def steuerung_lesen():
    datei = os.path.join(args.arbeitsordner, "steuerung.json")
    try:
        with open(datei) as f:
            neu = json.load(f)
        os.remove(datei)
    except (FileNotFoundError, json.JSONDecodeError):
        return
    if neu.pop("abgelaufen", False):
        for s in tokens.values():
            s.clear()
    if neu.get("rotieren") is False:
        refresh_tokens.update({d: "rt-" + d for d in refresh_tokens})
        for s in ausgemustert.values():
            s.clear()
        widerrufen.clear()
    roh = neu.pop("roh", None)
    if roh:
        roh_anlegen(roh)
    zustand.update(neu)


def roh_anlegen(roh):
    d, ordner, namen = roh["dienst"], tuple(roh["ordner"]), roh["namen"]
    inhalte = [i.encode() for i in roh.get("inhalte", ["x"] * len(namen))]
    if d in ("od", "db"):
        baum = od if d == "od" else db
        for i in range(len(ordner) + 1):
            baum.setdefault(ordner[:i], {"ordner": True})
        for n, inhalt in zip(namen, inhalte):
            baum[ordner + (n,)] = {"ordner": False, "daten": inhalt}
    else:
        eltern = "root"
        for teil in ordner:
            kind = [i for i in gd.values() if eltern in i["parents"] and i["name"] == teil]
            if kind:
                eltern = kind[0]["id"]
            else:
                i = neue_id()
                gd[i] = {"id": i, "name": teil, "mimeType": ORDNERTYP, "parents": [eltern]}
                eltern = i
        for n, inhalt in zip(namen, inhalte):
            i = neue_id()
            gd[i] = {"id": i, "name": n, "mimeType": "application/octet-stream", "parents": [eltern], "daten": inhalt}


def anfrage_text(handler, roh):
    """The whole request as text, as a server that echoes it shows it."""
    return "%s\n%s\n%s" % (handler.requestline, str(handler.headers).strip(), roh.decode("utf-8", "replace"))


def echo_formen(handler):
    """The credential of the request (user and secret) in other encodings:
    percent-encoded with lower-case hex, every byte percent-encoded, JSON
    with \\u escapes, Base64 of the secret alone and of user:secret."""
    kopf = handler.headers.get("Authorization", "")
    if kopf.startswith("Basic "):
        benutzer, _, geheim = base64.b64decode(kopf[6:]).decode("utf-8", "replace").partition(":")
    elif "Credential=" in kopf and zustand.get("echo_geheimnis"):
        benutzer, geheim = kopf.split("Credential=")[1].split("/")[0], zustand["echo_geheimnis"]
    else:
        return ""
    roh = geheim.encode()
    formen = [re.sub("%[0-9A-F]{2}", lambda m: m.group(0).lower(), urllib.parse.quote(roh, safe="")),
              "".join("%%%02x" % b for b in roh),
              json.dumps(geheim)[1:-1],
              base64.b64encode(roh).decode(),
              base64.b64encode(("%s:%s" % (benutzer, geheim)).encode()).decode()]
    return "".join("\nform%d=%s" % (i, f) for i, f in enumerate(formen))


def naechster_zeiger(art, zeiger):
    """The page pointer after `zeiger` ("" for the first page) in a listing
    that never ends; None: more follows, but no pointer is given."""
    if art == "kreis":
        return "B" if zeiger == "A" else "A"
    if art == "gleich":
        return "C"
    if art == "leer":
        return None
    return str(int(zeiger or "0") + 1)


def ohne_eintraege(dienst):
    """Whether the endless pages of `dienst` come without entries."""
    return endlose_seite(dienst) == "nichts"


def endlose_seite(dienst):
    s = zustand["seiten"]
    return s["art"] if s and s["dienst"] == dienst else None


def kinder(baum, pfad):
    return sorted(k for k in baum if len(k) == len(pfad) + 1 and k[:len(pfad)] == pfad)


def eltern_anlegen(baum, pfad):
    for i in range(len(pfad)):
        teil = pfad[:i]
        if teil in baum and not baum[teil]["ordner"]:
            return False
        baum.setdefault(teil, {"ordner": True})
    return True


def entfernen(baum, pfad):
    for k in [k for k in baum if k[:len(pfad)] == pfad]:
        del baum[k]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    # ---- plumbing
    def antworten(self, status, koerper=b"", koepfe=None, typ="application/json", kurz=False):
        if isinstance(koerper, (dict, list)):
            koerper = json.dumps(koerper).encode()
        elif isinstance(koerper, str):
            koerper = koerper.encode()
        self.status = status
        # Logged before the answer goes out: a test reading the log right
        # after its request finds it there.
        self.protokollieren()
        self.send_response(status)
        for k, v in (koepfe or {}).items():
            self.send_header(k, v)
        if koerper or status not in (204, 304):
            self.send_header("Content-Type", typ)
        self.send_header("Content-Length", str(len(koerper)))
        if kurz:
            self.send_header("Connection", "close")
        self.end_headers()
        if kurz:
            self.wfile.write(koerper[: len(koerper) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(koerper)

    def body_lesen(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def protokollieren(self):
        eintrag = {"port": self.art, "m": self.command, "pfad": self.path,
                   "auth": self.headers.get("Authorization") is not None, "status": self.status}
        if self.form is not None:
            eintrag["form"] = sorted(self.form.keys())
        if self.headers.get("Dropbox-API-Arg") is not None:
            eintrag["arg"] = self.headers.get("Dropbox-API-Arg")
        if self.headers.get("Content-Range") is not None:
            eintrag["range"] = self.headers.get("Content-Range")
        with open(os.path.join(args.arbeitsordner, "anfragen.log"), "a") as f:
            f.write(json.dumps(eintrag) + "\n")

    def bearbeiten(self):
        self.status = 0
        self.roh = self.body_lesen()
        self.form = None
        with sperre:
            steuerung_lesen()
            try:
                if self.art == "api" and zustand["echo"] > 0:
                    zustand["echo"] -= 1
                    return self.antworten(400, {"error": {"code": "echo", "message": anfrage_text(self, self.roh)}})
                if self.art == "inhalt":
                    self.inhalt()
                elif self.path.endswith("/token") and self.command == "POST":
                    self.form = dict(urllib.parse.parse_qsl(self.roh.decode()))
                    self.token(self.path.split("/")[1], self.form)
                else:
                    self.api()
            except Exception as e:  # a fault of the fake itself
                self.antworten(599, {"error": {"code": "fakeFehler", "message": repr(e)}})

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = bearbeiten

    # ---- token endpoint
    def token(self, dienst, form):
        if zustand["invalid_grant"]:
            return self.antworten(400, {"error": "invalid_grant", "error_description": "The refresh token has expired."})
        if zustand["token_roh"] is not None:
            roh, zustand["token_roh"] = zustand["token_roh"], None
            return self.antworten(200, roh)
        cid, geheim = CLIENTS[dienst]
        if zustand["wiederverwendung"] and form.get("refresh_token") in ausgemustert[dienst]:
            widerrufen.add(dienst)
            tokens[dienst].clear()
        if dienst in widerrufen:
            return self.antworten(400, {"error": "invalid_grant", "error_description": "The sign-in was revoked."})
        if form.get("grant_type") != "refresh_token" or form.get("refresh_token") != refresh_tokens[dienst]:
            return self.antworten(400, {"error": "invalid_request"})
        if form.get("client_id") != cid or form.get("client_secret") != geheim:
            return self.antworten(401, {"error": "invalid_client", "error_description": "client refused"})
        t = "at-%s-%s" % (dienst, neue_id())
        frist = zustand["ablauf"] if zustand["lebensdauer"] is None else min(zustand["ablauf"], zustand["lebensdauer"])
        tokens[dienst][t] = time.monotonic() + min(frist, 10 ** 9)
        j = {"access_token": t, "token_type": "bearer" if dienst == "db" else "Bearer",
             "expires_in": zustand["ablauf"], "scope": "x"}
        if zustand["rotieren"]:
            ausgemustert[dienst].add(refresh_tokens[dienst])
            refresh_tokens[dienst] = j["refresh_token"] = "rt-%s-r%s" % (dienst, neue_id())
        self.antworten(200, j)

    # ---- API port
    def api(self):
        teile = self.path.split("/")
        dienst = teile[1]
        auth = self.headers.get("Authorization", "")
        bis = tokens.get(dienst, {}).get(auth[7:]) if auth.startswith("Bearer ") else None
        if bis is None or bis <= time.monotonic():
            if dienst == "db":
                return self.antworten(401, {"error_summary": "expired_access_token/", "error": {".tag": "expired_access_token"}})
            return self.antworten(401, {"error": {"code": "InvalidAuthenticationToken", "message": "Access token has expired."}})
        if self.stoerung():
            return
        {"od": self.onedrive, "db": self.dropbox, "gd": self.gdrive}[dienst]()

    def stoerung(self):
        if zustand["drossel"] > 0:
            zustand["drossel"] -= 1
            self.antworten(zustand["drossel_status"], {"error": {"code": "throttled", "message": "slow down"}},
                           {"Retry-After": zustand["retry_after"]})
            return True
        if zustand["fehler500"] > 0:
            zustand["fehler500"] -= 1
            self.antworten(500, {"error": {"code": "generalException", "message": "boom"}})
            return True
        return False

    def kurz(self):
        if zustand["kurz"] > 0:
            zustand["kurz"] -= 1
            return True
        return False

    # ---- OneDrive
    def od_item(self, pfad):
        k = od[pfad]
        j = {"name": pfad[-1] if pfad else "root", "lastModifiedDateTime": ZEIT}
        if k["ordner"]:
            j["folder"] = {"childCount": len(kinder(od, pfad))}
            j["size"] = 0
            if not pfad:
                j["root"] = {}
        else:
            j["file"] = {}
            j["size"] = len(k["daten"])
        return j

    def od_fehlt(self):
        self.antworten(404, {"error": {"code": "itemNotFound", "message": "The resource could not be found."}})

    def onedrive(self):
        url = urllib.parse.urlsplit(self.path)
        abfrage = dict(urllib.parse.parse_qsl(url.query))
        rest = url.path[len("/od/v1.0/me/drive/root"):]
        if rest.startswith(":"):
            ende = rest.index(":", 1)
            roh = rest[1:ende]
            if roh.endswith("/") or not roh.startswith("/"):
                return self.antworten(400, {"error": {"code": "invalidRequest", "message": "bad path"}})
            pfad = tuple(urllib.parse.unquote(t) for t in roh[1:].split("/"))
            rest = rest[ende + 1:]
        else:
            pfad = ()
        if rest == "" and self.command == "GET":
            return self.antworten(200, self.od_item(pfad)) if pfad in od else self.od_fehlt()
        if rest == "" and self.command == "DELETE":
            if pfad not in od or not pfad:
                return self.od_fehlt()
            entfernen(od, pfad)
            return self.antworten(204)
        if rest == "/children" and self.command == "GET" and endlose_seite("od"):
            zeiger = abfrage.get("$skiptoken", "")
            j = {"value": [] if ohne_eintraege("od") else
                 [{"name": "e" + zeiger, "size": 1, "file": {}, "lastModifiedDateTime": ZEIT}]}
            weiter = naechster_zeiger(endlose_seite("od"), zeiger)
            q = dict(abfrage)
            q["$skiptoken"] = weiter or ""
            j["@odata.nextLink"] = "https://127.0.0.1:%d%s?%s" % (ports["api"], url.path, urllib.parse.urlencode(q))
            return self.antworten(200, j)
        if rest == "/children" and self.command == "GET":
            if pfad not in od or not od[pfad]["ordner"]:
                return self.od_fehlt()
            alle = kinder(od, pfad)
            ab = int(abfrage.get("$skiptoken", "0"))
            j = {"value": [self.od_item(k) for k in alle[ab:ab + SEITE]]}
            if ab + SEITE < len(alle):
                q = dict(abfrage)
                q["$skiptoken"] = str(ab + SEITE)
                j["@odata.nextLink"] = "https://127.0.0.1:%d%s?%s" % (ports["api"], url.path, urllib.parse.urlencode(q))
            return self.antworten(200, j)
        if rest == "/children" and self.command == "POST":
            if pfad not in od or not od[pfad]["ordner"]:
                return self.od_fehlt()
            j = json.loads(self.roh)
            ziel = pfad + (j["name"],)
            if ziel in od:
                return self.antworten(409, {"error": {"code": "nameAlreadyExists", "message": "exists"}})
            od[ziel] = {"ordner": True}
            return self.antworten(201, self.od_item(ziel))
        if rest == "/content" and self.command == "GET":
            if pfad not in od or od[pfad]["ordner"]:
                return self.od_fehlt()
            kennung = neue_id()
            sitzungen["dl" + kennung] = od[pfad]["daten"]
            return self.antworten(302, b"", {"Location": "https://127.0.0.1:%d/od-inhalt/%s" % (ports["inhalt"], kennung)})
        if rest == "/content" and self.command == "PUT":
            if len(self.roh) > 4 * MIB:
                return self.antworten(413, {"error": {"code": "requestTooLarge", "message": "use a session"}})
            if pfad in od and od[pfad]["ordner"]:
                return self.antworten(409, {"error": {"code": "nameAlreadyExists", "message": "folder"}})
            if pfad in od and abfrage.get("@microsoft.graph.conflictBehavior") != "replace":
                return self.antworten(409, {"error": {"code": "nameAlreadyExists", "message": "exists"}})
            if not eltern_anlegen(od, pfad):
                return self.antworten(409, {"error": {"code": "nameAlreadyExists", "message": "file above"}})
            od[pfad] = {"ordner": False, "daten": self.roh}
            return self.antworten(201, self.od_item(pfad))
        if rest == "/createUploadSession" and self.command == "POST":
            j = json.loads(self.roh or b"{}")
            ersetzen = j.get("item", {}).get("@microsoft.graph.conflictBehavior") == "replace"
            if pfad in od and not ersetzen:
                return self.antworten(409, {"error": {"code": "nameAlreadyExists", "message": "exists"}})
            kennung = neue_id()
            sitzungen[kennung] = {"pfad": pfad, "daten": b"", "ersetzen": ersetzen}
            return self.antworten(200, {"uploadUrl": "https://127.0.0.1:%d/od-sitzung/%s" % (ports["inhalt"], kennung),
                                        "expirationDateTime": "2030-01-01T00:00:00Z"})
        self.antworten(400, {"error": {"code": "notImplemented", "message": "fake: " + self.command + " " + self.path}})

    # ---- the content host (OneDrive)
    def inhalt(self):
        if self.headers.get("Authorization") is not None:
            return self.antworten(400, {"error": {"code": "tokenOnContentHost", "message": "no token here"}})
        teile = self.path.split("/")
        if teile[1] == "od-inhalt" and self.command == "GET":
            daten = sitzungen.get("dl" + teile[2])
            if daten is None:
                return self.antworten(404, {})
            return self.antworten(200, daten, typ="application/octet-stream", kurz=self.kurz())
        if teile[1] == "od-sitzung":
            s = sitzungen.get(teile[2])
            if s is None:
                return self.antworten(404, {"error": {"code": "itemNotFound", "message": "no session"}})
            if self.command == "DELETE":
                del sitzungen[teile[2]]
                return self.antworten(204)
            if self.stoerung():
                return
            m = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", self.headers.get("Content-Range", ""))
            if not m:
                return self.antworten(400, {"error": {"code": "invalidRange", "message": "range"}})
            a, b, n = map(int, m.groups())
            if a != len(s["daten"]) or b - a + 1 != len(self.roh):
                return self.antworten(416, {"error": {"code": "invalidRange", "message": "offset"}})
            if b + 1 < n and len(self.roh) % (320 * 1024) != 0:
                return self.antworten(400, {"error": {"code": "invalidRange", "message": "not a multiple of 320 KiB"}})
            s["daten"] += self.roh
            if b + 1 < n:
                return self.antworten(202, {"nextExpectedRanges": ["%d-" % (b + 1)]})
            del sitzungen[teile[2]]
            if s["pfad"] in od and not s["ersetzen"]:
                return self.antworten(409, {"error": {"code": "nameAlreadyExists", "message": "exists"}})
            if not eltern_anlegen(od, s["pfad"]):
                return self.antworten(409, {"error": {"code": "nameAlreadyExists", "message": "file above"}})
            od[s["pfad"]] = {"ordner": False, "daten": s["daten"]}
            return self.antworten(201, self.od_item(s["pfad"]))
        self.antworten(404, {})

    # ---- Dropbox
    def db_meta(self, pfad):
        k = db[pfad]
        j = {".tag": "folder" if k["ordner"] else "file", "name": pfad[-1], "path_display": "/" + "/".join(pfad)}
        if not k["ordner"]:
            j["size"] = len(k["daten"])
            j["server_modified"] = ZEIT
            j["client_modified"] = ZEIT
        return j

    def db_fehler(self, summary, status=409):
        self.antworten(status, {"error_summary": summary, "error": {".tag": summary.split("/")[0]}})

    def db_pfad(self, text, wurzel_erlaubt=False):
        if text == "" and wurzel_erlaubt:
            return ()
        if not text.startswith("/") or text.endswith("/"):
            self.antworten(400, 'Error in call: path: "%s" did not match pattern' % text, typ="text/plain")
            return None
        return tuple(text[1:].split("/"))

    def db_liste(self, pfad, ab):
        alle = kinder(db, pfad)
        eintraege = [self.db_meta(k) for k in alle[ab:ab + SEITE]]
        for g in sorted(db_geloescht):
            if len(g) == len(pfad) + 1 and g[:len(pfad)] == pfad and g not in db and ab == 0:
                eintraege.append({".tag": "deleted", "name": g[-1], "path_display": "/" + "/".join(g)})
        mehr = ab + SEITE < len(alle)
        return {"entries": eintraege, "cursor": json.dumps([list(pfad), ab + SEITE]), "has_more": mehr}

    def dropbox(self):
        endpunkt = self.path.split("/2/", 1)[1]
        inhalt = self.path.startswith("/db/content/")
        if inhalt:
            arg_roh = self.headers.get("Dropbox-API-Arg", "")
            if any(ord(c) > 127 for c in arg_roh):
                return self.antworten(400, "Dropbox-API-Arg must be ASCII", typ="text/plain")
            if self.headers.get("Content-Type") not in ("application/octet-stream", "text/plain"):
                return self.antworten(400, "Bad HTTP Content-Type header", typ="text/plain")
            arg = json.loads(arg_roh or "{}")
        else:
            arg = json.loads(self.roh or b"null")
        if endpunkt in ("files/list_folder", "files/list_folder/continue") and endlose_seite("db"):
            zeiger = arg.get("cursor", "")
            weiter = naechster_zeiger(endlose_seite("db"), zeiger)
            return self.antworten(200, {"entries": [] if ohne_eintraege("db") else
                                        [{".tag": "file", "name": "e" + zeiger, "size": 1,
                                          "server_modified": ZEIT, "path_display": "/e"}],
                                        "cursor": weiter or "", "has_more": True})
        if endpunkt == "files/list_folder":
            pfad = self.db_pfad(arg["path"], True)
            if pfad is None:
                return
            if pfad not in db or not db[pfad]["ordner"]:
                return self.db_fehler("path/not_found/..")
            return self.antworten(200, self.db_liste(pfad, 0))
        if endpunkt == "files/list_folder/continue":
            p, ab = json.loads(arg["cursor"])
            return self.antworten(200, self.db_liste(tuple(p), ab))
        if endpunkt == "files/get_metadata":
            pfad = self.db_pfad(arg["path"])
            if pfad is None:
                return
            if pfad not in db:
                return self.db_fehler("path/not_found/..")
            return self.antworten(200, self.db_meta(pfad))
        if endpunkt == "files/create_folder_v2":
            pfad = self.db_pfad(arg["path"])
            if pfad is None:
                return
            if pfad in db:
                return self.db_fehler("path/conflict/folder/.." if db[pfad]["ordner"] else "path/conflict/file/..")
            if not eltern_anlegen(db, pfad):
                return self.db_fehler("path/conflict/file/..")
            db[pfad] = {"ordner": True}
            return self.antworten(200, {"metadata": self.db_meta(pfad)})
        if endpunkt == "files/delete_v2":
            pfad = self.db_pfad(arg["path"])
            if pfad is None:
                return
            if pfad not in db:
                return self.db_fehler("path_lookup/not_found/..")
            meta = self.db_meta(pfad)
            for k in [k for k in db if k[:len(pfad)] == pfad]:
                db_geloescht.add(k)
            entfernen(db, pfad)
            return self.antworten(200, {"metadata": meta})
        if endpunkt == "files/download":
            pfad = self.db_pfad(arg["path"])
            if pfad is None:
                return
            if pfad not in db or db[pfad]["ordner"]:
                return self.db_fehler("path/not_found/..")
            return self.antworten(200, db[pfad]["daten"], {"Dropbox-API-Result": json.dumps(self.db_meta(pfad))},
                                  typ="application/octet-stream", kurz=self.kurz())
        if endpunkt == "files/upload":
            if len(self.roh) > 150 * MIB:
                return self.antworten(400, "too large", typ="text/plain")
            return self.db_ablegen(arg, self.roh)
        if endpunkt == "files/upload_session/start":
            kennung = neue_id()
            sitzungen[kennung] = {"daten": self.roh}
            return self.antworten(200, {"session_id": kennung})
        if endpunkt in ("files/upload_session/append_v2", "files/upload_session/finish"):
            c = arg["cursor"]
            s = sitzungen.get(c["session_id"])
            if s is None:
                return self.db_fehler("lookup_failed/not_found/")
            if c["offset"] != len(s["daten"]):
                return self.db_fehler("lookup_failed/incorrect_offset/")
            s["daten"] += self.roh
            if endpunkt.endswith("append_v2"):
                return self.antworten(200, "null")
            del sitzungen[c["session_id"]]
            return self.db_ablegen(arg["commit"], s["daten"])
        self.antworten(400, "fake: unknown endpoint " + endpunkt, typ="text/plain")

    def db_ablegen(self, auftrag, daten):
        pfad = self.db_pfad(auftrag["path"])
        if pfad is None:
            return
        if pfad in db and (db[pfad]["ordner"] or auftrag.get("mode") != "overwrite"):
            return self.db_fehler("path/conflict/file/..")
        if not eltern_anlegen(db, pfad):
            return self.db_fehler("path/conflict/file/..")
        db[pfad] = {"ordner": False, "daten": daten}
        db_geloescht.discard(pfad)
        self.antworten(200, self.db_meta(pfad))

    # ---- Google Drive
    def gd_json(self, i):
        j = {"id": i["id"], "name": i["name"], "mimeType": i["mimeType"], "modifiedTime": "2024-05-01T12:30:45.000Z"}
        if i["mimeType"] != ORDNERTYP:
            j["size"] = str(len(i.get("daten", b"")))
        return j

    def gd_abfrage(self, q):
        # 'X' in parents and name = 'Y' and trashed = false and mimeType = 'Z'
        bedingungen = []
        rest = q
        muster = re.compile(r"\s*(?:'((?:[^'\\]|\\.)*)' in parents|(name|mimeType) = '((?:[^'\\]|\\.)*)'|trashed = false)\s*")
        while rest:
            m = muster.match(rest)
            if not m:
                return None
            ent = lambda s: re.sub(r"\\(.)", r"\1", s)
            if m.group(1) is not None:
                bedingungen.append(("parents", ent(m.group(1))))
            elif m.group(2):
                bedingungen.append((m.group(2), ent(m.group(3))))
            rest = rest[m.end():]
            if rest.startswith("and "):
                rest = rest[4:]
            elif rest:
                return None
        return bedingungen

    def gd_fehlt(self):
        self.antworten(404, {"error": {"code": 404, "message": "File not found.", "status": "NOT_FOUND"}})

    def gdrive(self):
        url = urllib.parse.urlsplit(self.path)
        abfrage = dict(urllib.parse.parse_qsl(url.query))
        teile = url.path.split("/")  # '', 'gd', 'drive'|'upload', ...
        if teile[2] == "upload":
            return self.gd_hochladen(teile[5:], abfrage)
        rest = teile[4:]  # after /gd/drive/v3
        if rest == ["files"] and self.command == "GET":
            bed = self.gd_abfrage(abfrage.get("q", ""))
            if bed is None:
                return self.antworten(400, {"error": {"code": 400, "message": "Invalid Value", "status": "INVALID_ARGUMENT"}})
            if endlose_seite("gd") and not any(k == "name" for k, _ in bed):
                zeiger = abfrage.get("pageToken", "")
                weiter = naechster_zeiger(endlose_seite("gd"), zeiger)
                return self.antworten(200, {"files": [] if ohne_eintraege("gd") else
                                            [{"id": "x" + zeiger, "name": "e" + zeiger, "size": "1",
                                              "mimeType": "text/plain", "modifiedTime": ZEIT}],
                                            "nextPageToken": weiter or ""})
            treffer = [i for i in gd.values() if i["id"] != "root" and all(
                (w in i["parents"]) if k == "parents" else i[k] == w for k, w in bed)]
            # Drive gives no order unless asked for one: here the newest first.
            reihenfolge = abfrage.get("orderBy")
            if reihenfolge not in (None, "createdTime"):
                return self.antworten(400, {"error": {"code": 400, "message": "fake: orderBy " + reihenfolge}})
            treffer.sort(key=lambda i: int(i["id"]), reverse=reihenfolge is None)
            ab = int(abfrage.get("pageToken", "0"))
            groesse = min(int(abfrage.get("pageSize", "100")), SEITE)
            j = {"files": [self.gd_json(i) for i in treffer[ab:ab + groesse]]}
            if ab + groesse < len(treffer):
                j["nextPageToken"] = str(ab + groesse)
            return self.antworten(200, j)
        if rest == ["files"] and self.command == "POST":
            j = json.loads(self.roh)
            if j.get("mimeType") != ORDNERTYP or not all(p in gd for p in j.get("parents", [])):
                return self.antworten(400, {"error": {"code": 400, "message": "bad folder"}})
            i = neue_id()
            gd[i] = {"id": i, "name": j["name"], "mimeType": ORDNERTYP, "parents": j["parents"]}
            return self.antworten(200, {"id": i})
        if len(rest) == 2 and rest[0] == "files":
            i = gd.get(rest[1])
            if i is None or rest[1] == "root":
                return self.gd_fehlt()
            if self.command == "GET" and abfrage.get("alt") == "media":
                return self.antworten(200, i.get("daten", b""), typ="application/octet-stream", kurz=self.kurz())
            if self.command == "DELETE":
                weg = {i["id"]}
                while True:
                    mehr = {x["id"] for x in gd.values() if set(x["parents"]) & weg} - weg
                    if not mehr:
                        break
                    weg |= mehr
                for w in weg:
                    del gd[w]
                return self.antworten(204)
        self.antworten(400, {"error": {"code": 400, "message": "fake: " + self.command + " " + self.path}})

    def gd_hochladen(self, rest, abfrage):
        if abfrage.get("uploadType") != "resumable":
            return self.antworten(400, {"error": {"code": 400, "message": "resumable only"}})
        if "upload_id" in abfrage:
            s = sitzungen.get(abfrage["upload_id"])
            if s is None or self.command != "PUT":
                return self.gd_fehlt()
            bereich = self.headers.get("Content-Range", "")
            n = s["laenge"]
            if bereich == "bytes */0" and n == 0:
                pass
            else:
                m = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", bereich)
                if not m or int(m.group(1)) != len(s["daten"]) or int(m.group(2)) - int(m.group(1)) + 1 != len(self.roh) \
                        or int(m.group(3)) != n:
                    return self.antworten(400, {"error": {"code": 400, "message": "bad range"}})
                if int(m.group(2)) + 1 < n and len(self.roh) % (256 * 1024) != 0:
                    return self.antworten(400, {"error": {"code": 400, "message": "not a multiple of 256 KiB"}})
                s["daten"] += self.roh
                if len(s["daten"]) < n:
                    return self.antworten(308, b"", {"Range": "bytes=0-%d" % (len(s["daten"]) - 1)})
            del sitzungen[abfrage["upload_id"]]
            if s["id"]:
                i = gd.get(s["id"])
                if i is None:
                    return self.gd_fehlt()
            else:
                kennung = neue_id()
                i = gd[kennung] = {"id": kennung, "name": s["name"], "mimeType": "application/octet-stream",
                                   "parents": s["parents"]}
            i["daten"] = s["daten"]
            return self.antworten(200, self.gd_json(i))
        j = json.loads(self.roh or b"{}")
        laenge = int(self.headers.get("X-Upload-Content-Length", "-1"))
        if laenge < 0:
            return self.antworten(400, {"error": {"code": 400, "message": "length missing"}})
        if self.command == "POST" and rest == ["files"]:
            if not all(p in gd for p in j.get("parents", [])):
                return self.gd_fehlt()
            s = {"id": None, "name": j["name"], "parents": j.get("parents", ["root"])}
        elif self.command == "PATCH" and len(rest) == 2:
            if rest[1] not in gd:
                return self.gd_fehlt()
            s = {"id": rest[1]}
        else:
            return self.antworten(400, {"error": {"code": 400, "message": "fake: upload"}})
        s.update({"laenge": laenge, "daten": b""})
        kennung = neue_id()
        sitzungen[kennung] = s
        ort = "https://127.0.0.1:%d/gd/upload/drive/v3/files?uploadType=resumable&upload_id=%s" % (ports["api"], kennung)
        self.antworten(200, b"", {"Location": ort})


class Feind(BaseHTTPRequestHandler):
    """Hostile WebDAV and S3 servers over plain http (see the top)."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def senden(self, status, koerper=b"", koepfe=None, typ="application/xml"):
        if isinstance(koerper, str):
            koerper = koerper.encode()
        self.send_response(status)
        for k, v in (koepfe or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", typ)
        self.send_header("Content-Length", str(len(koerper)))
        self.end_headers()
        self.wfile.write(koerper)

    def bearbeiten(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.roh = self.rfile.read(n) if n else b""
        url = urllib.parse.urlsplit(self.path)
        self.abfrage = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        art = url.path.split("/")[1]
        if art == "echo":
            with sperre:
                steuerung_lesen()
                text = anfrage_text(self, self.roh) + echo_formen(self)
            text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            return self.senden(400, "<Error><Code>Echo</Code><Message>%s</Message></Error>" % text)
        if art.startswith("umleitung-"):
            return self.senden(int(art[10:]), "<html>moved</html>", typ="text/html",
                               koepfe={"Location": "https://nutzer:pw-geheim@example.invalid:8443/neu/dav/"
                                                   "?token=tk-geheim#teil"})
        if art in ("s3-kreis", "s3-neu", "s3-leer", "s3-lang", "s3-gross"):
            return self.s3_seiten(art[3:])
        if art == "tropfen":
            return self.tropfen()
        if art == "dav-viele" and self.command == "PROPFIND":
            return self.senden(207, "<D:multistatus xmlns:D=\"DAV:\">%s</D:multistatus>"
                               % "".join(self.dav_eintrag("/dav-viele/e%d" % i) for i in range(30)))
        if art == "dav-endlos" and self.command == "PROPFIND":
            return self.dav_endlos()
        if art == "gross-antwort":
            self.close_connection = True
            try:
                return self.senden(207 if self.command == "PROPFIND" else 200, "<a>" + "x" * (5 * 1000 * 1000) + "</a>")
            except OSError:
                return  # the client stopped reading
        if art in ("belegt-dav", "belegt-s3"):
            with sperre:
                steuerung_lesen()
                return self.belegt(url.path, art == "belegt-s3")
        self.senden(404, "<Error><Code>NoSuchMode</Code><Message>fake: %s</Message></Error>" % art)

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = do_PROPFIND = do_MKCOL = do_MOVE = bearbeiten

    def belegt_senden(self, status, koerper=b"", koepfe=None, typ="application/xml"):
        with open(os.path.join(args.arbeitsordner, "anfragen.log"), "a") as f:
            f.write(json.dumps({"port": "feind", "m": self.command, "pfad": self.path, "status": status}) + "\n")
        if self.command == "HEAD":
            self.send_response(status)
            for k, v in (koepfe or {}).items():
                self.send_header(k, v)
            self.end_headers()
            return
        self.senden(status, koerper, koepfe, typ)

    def belegt(self, pfad, s3):
        pfad = urllib.parse.unquote(pfad)
        if zustand["abreissen"] > 0 and (self.command == "PUT" or (self.command == "GET" and pfad in belegt_dateien)):
            zustand["abreissen"] -= 1
            with open(os.path.join(args.arbeitsordner, "anfragen.log"), "a") as f:
                f.write(json.dumps({"port": "feind", "m": self.command, "pfad": self.path, "status": 0}) + "\n")
            if self.command == "GET":
                daten = belegt_dateien[pfad]
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(daten)))
                self.end_headers()
                self.wfile.write(daten[:len(daten) // 2])
                self.wfile.flush()
            self.close_connection = True
            return
        if zustand["belegt"] > 0:
            zustand["belegt"] -= 1
            koepfe = {}
            if zustand["belegt_retry_after"] is not None:
                koepfe["Retry-After"] = zustand["belegt_retry_after"]
            return self.belegt_senden(zustand["belegt_status"], "<Error><Code>SlowDown</Code>"
                                      "<Message>busy</Message></Error>", koepfe)
        zeit = "Wed, 01 May 2024 12:30:45 GMT"
        if self.command == "PUT":
            if self.headers.get("If-None-Match") == "*" and pfad in belegt_dateien:
                return self.belegt_senden(412)
            belegt_dateien[pfad] = self.roh
            return self.belegt_senden(201 if not s3 else 200, koepfe={"ETag": '"e"'})
        if self.command in ("GET", "HEAD") and pfad in belegt_dateien:
            daten = belegt_dateien[pfad]
            if self.command == "HEAD":
                return self.belegt_senden(200, koepfe={"Content-Length": str(len(daten)), "Last-Modified": zeit})
            return self.belegt_senden(200, daten, typ="application/octet-stream")
        if s3 and self.command == "GET" and "list-type" in self.abfrage:
            eimer = "/".join(pfad.split("/")[:3]) + "/"
            praefix = self.abfrage.get("prefix", "")
            schluessel = sorted(k[len(eimer):] for k in belegt_dateien if k.startswith(eimer + praefix))
            inhalt = "".join("<Contents><Key>%s</Key><Size>%d</Size><LastModified>2024-05-01T12:30:45.000Z"
                             "</LastModified></Contents>" % (k, len(belegt_dateien[eimer + k])) for k in schluessel[:1])
            return self.belegt_senden(200, "<ListBucketResult><Name>b</Name><Prefix>%s</Prefix>%s"
                                           "<IsTruncated>false</IsTruncated></ListBucketResult>" % (praefix, inhalt))
        if self.command == "MOVE" and pfad in belegt_dateien:
            ziel = urllib.parse.unquote(urllib.parse.urlsplit(self.headers.get("Destination", "")).path)
            da = ziel in belegt_dateien
            if da and self.headers.get("Overwrite") == "F":
                return self.belegt_senden(412)
            belegt_dateien[ziel] = belegt_dateien.pop(pfad)
            return self.belegt_senden(204 if da else 201)
        if self.command == "MKCOL":
            belegt_ordner.add(pfad.rstrip("/"))
            return self.belegt_senden(201)
        if self.command == "PROPFIND":
            ordner = pfad.rstrip("/")
            if ordner == "/belegt-dav" or ordner in belegt_ordner:
                return self.belegt_senden(207, "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>%s/</D:href>"
                                               "<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
                                               "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                                               "</D:response></D:multistatus>" % urllib.parse.quote(ordner))
            if pfad in belegt_dateien:
                return self.belegt_senden(207, "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>%s</D:href>"
                                               "<D:propstat><D:prop><D:resourcetype/><D:getcontentlength>%d"
                                               "</D:getcontentlength><D:getlastmodified>%s</D:getlastmodified></D:prop>"
                                               "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
                                               "</D:multistatus>" % (urllib.parse.quote(pfad), len(belegt_dateien[pfad]), zeit))
        return self.belegt_senden(404, "<Error><Code>NoSuchKey</Code><Message>none</Message></Error>")

    @staticmethod
    def dav_eintrag(href):
        return ("<D:response><D:href>%s</D:href><D:propstat><D:prop><D:resourcetype/>"
                "<D:getcontentlength>1</D:getcontentlength></D:prop>"
                "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>" % href)

    def dav_endlos(self):
        self.send_response(207)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        stueck = "".join(self.dav_eintrag("/dav-endlos/e%d" % i) for i in range(500)).encode()
        try:
            self.wfile.write(b"<D:multistatus xmlns:D=\"DAV:\">")
            for _ in range(128 * MIB // len(stueck)):
                self.wfile.write(stueck)
        except OSError:
            pass  # the client stopped reading

    def tropfen(self):
        self.send_response(207 if self.command == "PROPFIND" else 200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            for _ in range(120):
                self.wfile.write(b"<!-- .. -->")
                self.wfile.flush()
                time.sleep(0.5)
        except OSError:
            pass  # the client gave up

    def s3_seiten(self, art):
        zeiger = self.abfrage.get("continuation-token", "")
        praefix = self.abfrage.get("prefix", "")
        if art == "gross":
            # A million keys of 40 bytes below the prefix, 1,000 a page.
            ab = int(zeiger or "0")
            weiter = str(ab + 1000) if ab + 1000 < 1000000 else None
            schluessel = "".join("<Contents><Key>%s%040d</Key><Size>1</Size>"
                                 "<LastModified>2024-05-01T12:30:45.000Z</LastModified></Contents>" % (praefix, i)
                                 for i in range(ab, min(ab + 1000, 1000000)))
            return self.senden(200, "<ListBucketResult><Name>b</Name><Prefix>%s</Prefix>%s<IsTruncated>%s</IsTruncated>"
                                    "%s</ListBucketResult>"
                               % (praefix, schluessel, "true" if weiter else "false",
                                  "<NextContinuationToken>%s</NextContinuationToken>" % weiter if weiter else ""))
        weiter = naechster_zeiger("neu" if art in ("leer", "lang") else art, zeiger)
        if art == "leer":
            schluessel = ""
        else:
            lang = "x" * 1000 if art == "lang" else ""
            schluessel = "".join("<Contents><Key>%se%s-%d%s</Key><Size>1</Size>"
                                 "<LastModified>2024-05-01T12:30:45.000Z</LastModified></Contents>"
                                 % (praefix, zeiger, i, lang) for i in range(5))
        self.senden(200, "<ListBucketResult><Name>b</Name><Prefix>%s</Prefix>%s<IsTruncated>true</IsTruncated>"
                         "<NextContinuationToken>%s</NextContinuationToken></ListBucketResult>"
                    % (praefix, schluessel, weiter or ""))


def server(art, kontext):
    h = type("H" + art, (Handler,), {"art": art})
    s = ThreadingHTTPServer(("127.0.0.1", 0), h)
    s.daemon_threads = True
    s.socket = kontext.wrap_socket(s.socket, server_side=True)
    ports[art] = s.server_address[1]
    return s


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--arbeitsordner", required=True)
    p.add_argument("--zertifikat", required=True)
    p.add_argument("--schluessel", required=True)
    p.add_argument("--portdatei", required=True)
    args = p.parse_args()
    kontext = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    kontext.load_cert_chain(args.zertifikat, args.schluessel)
    api = server("api", kontext)
    inhalt = server("inhalt", kontext)
    threading.Thread(target=inhalt.serve_forever, daemon=True).start()
    feind = ThreadingHTTPServer(("127.0.0.1", 0), Feind)
    feind.daemon_threads = True
    threading.Thread(target=feind.serve_forever, daemon=True).start()
    with open(os.path.join(args.arbeitsordner, "feind.port"), "w") as f:
        f.write("%d\n" % feind.server_address[1])
    with open(args.portdatei + ".neu", "w") as f:
        f.write("%d %d\n" % (ports["api"], ports["inhalt"]))
    os.rename(args.portdatei + ".neu", args.portdatei)
    api.serve_forever()


if __name__ == "__main__":
    main()
