'use strict';
// A proxy in front of s3rver that checks AWS Signature Version 4 the way S3
// does, because s3rver itself accepts any signature. Only Node's standard
// library. Started as a program it listens on 127.0.0.1 on a free port and
// writes that port into --portdatei; as a module it exports the signing
// functions, so they can be checked against AWS's published examples.
//
//   node sigv4-proxy.js --ziel PORT --schluessel KEY --geheimnis SECRET --portdatei FILE [--modusdatei FILE]
//
// The mode file, read for every request, makes the proxy damage the body of
// every PUT on its way to the server (after its own checks), as a faulty
// network or middlebox would: "aendern" flips one byte, "kuerzen" passes on
// only the first half with a Content-Length to match. "teil-trennen" cuts the
// connection in the middle of the second part of each multipart upload, the
// first time it comes. Missing or empty: the body goes on as it came.

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');

const UNRESERVIERT = /[A-Za-z0-9\-._~]/;

// Percent-decodes to bytes; a "%" without two hex digits stays as it is.
function dekodieren(text) {
  const bytes = [];
  const roh = Buffer.from(text, 'utf8');
  for (let i = 0; i < roh.length; i++) {
    const c = roh[i];
    if (c === 0x25 && i + 2 < roh.length &&
        /^[0-9A-Fa-f]{2}$/.test(String.fromCharCode(roh[i + 1], roh[i + 2]))) {
      bytes.push(parseInt(String.fromCharCode(roh[i + 1], roh[i + 2]), 16));
      i += 2;
    } else {
      bytes.push(c);
    }
  }
  return Buffer.from(bytes);
}

// AWS URI encoding of bytes: unreserved characters stay, everything else is
// %XX with upper-case hex.
function kodieren(bytes) {
  let aus = '';
  for (const b of bytes) {
    const z = String.fromCharCode(b);
    aus += b < 0x80 && UNRESERVIERT.test(z) ? z : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return aus;
}

// The canonical URI of S3: the path's segments decoded and encoded once more
// ("/" stays; no removal of "." or ".." segments and no merging of "//").
function kanonischerPfad(pfad) {
  return pfad.split('/').map((s) => kodieren(dekodieren(s))).join('/') || '/';
}

function kanonischeAbfrage(abfrage) {
  if (!abfrage) return '';
  const paare = abfrage.split('&').filter((p) => p !== '').map((p) => {
    const i = p.indexOf('=');
    const k = i < 0 ? p : p.slice(0, i);
    const v = i < 0 ? '' : p.slice(i + 1);
    return [kodieren(dekodieren(k)), kodieren(dekodieren(v))];
  });
  paare.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
  return paare.map(([k, v]) => `${k}=${v}`).join('&');
}

// anfrage: { methode, pfad, abfrage, kopf: {name(lower case): value}, signierteKoepfe: [..], nutzlastHash }
function kanonischeAnfrage(a) {
  const koepfe = a.signierteKoepfe.map((n) => `${n}:${String(a.kopf[n] ?? '').trim().replace(/\s+/g, ' ')}\n`).join('');
  return [a.methode, kanonischerPfad(a.pfad), kanonischeAbfrage(a.abfrage), koepfe,
    a.signierteKoepfe.join(';'), a.nutzlastHash].join('\n');
}

function hmac(schluessel, text) {
  return crypto.createHmac('sha256', schluessel).update(text, 'utf8').digest();
}

function sha256hex(daten) {
  return crypto.createHash('sha256').update(daten).digest('hex');
}

// The signature for a canonical request; bereich = "DATE/REGION/SERVICE/aws4_request".
function signatur(geheimnis, zeit, bereich, kanonisch) {
  const [tag, region, dienst] = bereich.split('/');
  const zuSignieren = ['AWS4-HMAC-SHA256', zeit, bereich, sha256hex(kanonisch)].join('\n');
  let k = hmac('AWS4' + geheimnis, tag);
  k = hmac(k, region);
  k = hmac(k, dienst);
  k = hmac(k, 'aws4_request');
  return hmac(k, zuSignieren).toString('hex');
}

const AUTORISIERUNG =
  /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8}\/[^/]+\/[^/]+\/aws4_request), *SignedHeaders=([a-z0-9\-;]+), *Signature=([0-9a-f]{64})$/;

// Checks one request; returns null when it is signed correctly, else
// [status, code, message].
function pruefen(req, schluessel, geheimnis, koerper) {
  const auth = req.headers.authorization;
  if (!auth) return [403, 'AccessDenied', 'Anonymous access is not allowed'];
  const m = AUTORISIERUNG.exec(auth);
  if (!m) return [400, 'AuthorizationHeaderMalformed', 'The authorization header is malformed'];
  const [, id, bereich, signiert, sig] = m;
  if (id !== schluessel) return [403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
  const nutzlast = req.headers['x-amz-content-sha256'];
  if (!nutzlast) return [400, 'InvalidRequest', 'Missing required header for this request: x-amz-content-sha256'];
  const zeit = req.headers['x-amz-date'];
  if (!zeit) return [403, 'AccessDenied', 'Missing x-amz-date'];
  const koepfe = signiert.split(';');
  if (!koepfe.includes('host') || !koepfe.includes('x-amz-content-sha256') || !koepfe.includes('x-amz-date')) {
    return [403, 'AccessDenied', 'Required headers are not signed'];
  }
  // A signed header must have arrived: a server builds the canonical request
  // from what it received, and an absent header never matches.
  if (koepfe.some((n) => !(n in req.headers))) {
    return [403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.'];
  }
  if (koerper !== null && nutzlast !== sha256hex(koerper)) {
    return [400, 'XAmzContentSHA256Mismatch', "The provided 'x-amz-content-sha256' header does not match what was computed."];
  }
  const i = req.url.indexOf('?');
  const kanonisch = kanonischeAnfrage({
    methode: req.method,
    pfad: i < 0 ? req.url : req.url.slice(0, i),
    abfrage: i < 0 ? '' : req.url.slice(i + 1),
    kopf: req.headers,
    signierteKoepfe: koepfe,
    nutzlastHash: nutzlast,
  });
  const erwartet = signatur(geheimnis, zeit, bereich, kanonisch);
  if (!crypto.timingSafeEqual(Buffer.from(erwartet), Buffer.from(sig))) {
    return [403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.'];
  }
  return null;
}

function fehlerSenden(res, [status, code, text]) {
  const xml = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${text}</Message></Error>`;
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(xml) });
  res.end(xml);
}

function modusLesen(datei) {
  if (!datei) return '';
  try {
    return fs.readFileSync(datei, 'utf8').trim();
  } catch (err) {
    return '';
  }
}

// The body as the mode damages it.
function beschaedigen(modus, koerper) {
  if (modus === 'aendern' && koerper.length > 0) {
    const b = Buffer.from(koerper);
    b[b.length >> 1] ^= 0x01;
    return b;
  }
  if (modus === 'kuerzen') return koerper.subarray(0, koerper.length >> 1);
  return koerper;
}

function weiterleiten(req, res, ziel, koerper, modus) {
  if ((modus === 'aendern' || modus === 'kuerzen') && req.method === 'PUT') {
    const weiter = (k) => {
      const b = beschaedigen(modus, k);
      console.log(`${req.method} ${req.url} body ${modus}: ${k.length} -> ${b.length} bytes`);
      weiterleiten(req, res, ziel, b, '');
    };
    if (koerper !== null) { weiter(koerper); return; }
    const teile = [];
    req.on('data', (d) => teile.push(d));
    req.on('end', () => weiter(Buffer.concat(teile)));
    return;
  }
  const kopf = { ...req.headers };
  if (koerper !== null) kopf['content-length'] = String(koerper.length);
  const nach = http.request({ host: '127.0.0.1', port: ziel, method: req.method, path: req.url, headers: kopf },
    (antwort) => {
      console.log(`${req.method} ${req.url} ${antwort.statusCode}`);
      res.writeHead(antwort.statusCode, antwort.headers);
      antwort.pipe(res);
      antwort.on('aborted', () => res.destroy());
    });
  nach.on('error', () => { if (!res.headersSent) fehlerSenden(res, [502, 'BadGateway', 'The S3 server is gone']); else res.destroy(); });
  if (koerper !== null) nach.end(koerper);
  else req.pipe(nach);
  req.on('aborted', () => nach.destroy());
}

// Cuts the connection once half of the request's body has arrived.
function trennen(req) {
  const laenge = Number(req.headers['content-length'] || 0);
  let empfangen = 0;
  req.on('data', (d) => {
    empfangen += d.length;
    if (empfangen * 2 >= laenge && !req.socket.destroyed) {
      console.log(`${req.method} ${req.url} cut after ${empfangen} of ${laenge} bytes`);
      req.socket.destroy();
    }
  });
}

function starten({ ziel, schluessel, geheimnis, portdatei, modusdatei }) {
  // Uploads whose second part had its connection cut ("teil-trennen").
  const getrennt = new Set();
  const server = http.createServer((req, res) => {
    const modus = modusLesen(modusdatei);
    const nutzlast = req.headers['x-amz-content-sha256'];
    const gestreamt = !nutzlast || nutzlast === 'UNSIGNED-PAYLOAD';
    if (gestreamt) {
      const fehler = pruefen(req, schluessel, geheimnis, null);
      if (fehler) { console.log(`${req.method} ${req.url} ${fehler[0]} ${fehler[1]}`); req.resume(); fehlerSenden(res, fehler); return; }
      if (modus === 'teil-trennen' && req.method === 'PUT' && /[?&]partNumber=2&/.test(req.url)) {
        const upload = req.url.replace(/.*uploadId=/, '');
        if (!getrennt.has(upload)) { getrennt.add(upload); trennen(req); return; }
      }
      weiterleiten(req, res, ziel, null, modus);
      return;
    }
    // A signed body is checked against its hash before anything goes on.
    const teile = [];
    req.on('data', (d) => teile.push(d));
    req.on('end', () => {
      const koerper = Buffer.concat(teile);
      const fehler = pruefen(req, schluessel, geheimnis, koerper);
      if (fehler) { console.log(`${req.method} ${req.url} ${fehler[0]} ${fehler[1]}`); fehlerSenden(res, fehler); }
      else weiterleiten(req, res, ziel, koerper, modus);
    });
  });
  server.listen(0, '127.0.0.1', () => {
    fs.writeFileSync(portdatei + '.neu', String(server.address().port));
    fs.renameSync(portdatei + '.neu', portdatei);
  });
}

if (require.main === module) {
  const arg = {};
  for (let i = 2; i + 1 < process.argv.length; i += 2) arg[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
  for (const n of ['ziel', 'schluessel', 'geheimnis', 'portdatei']) {
    if (!arg[n]) { console.error(`missing --${n}`); process.exit(2); }
  }
  starten(arg);
}

module.exports = { kanonischerPfad, kanonischeAbfrage, kanonischeAnfrage, signatur, pruefen, sha256hex };
