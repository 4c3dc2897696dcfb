'use strict';
// The S3 test server (s3server.js) where it answers as S3 does and plain
// s3rver does not: listings over pages with folders that hold only folders,
// bodies checked before they replace an object, conditional writes, and
// multipart uploads that check their parts and can be aborted.
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { starten } = require('./s3server.js');

let port;

function anfrage(methode, pfad, kopf = {}, koerper = null) {
  return new Promise((fertig, abbruch) => {
    const k = { ...kopf };
    if (koerper !== null && k['content-length'] === undefined) k['content-length'] = Buffer.byteLength(koerper);
    const req = http.request({ host: '127.0.0.1', port, method: methode, path: pfad, headers: k }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => fertig({ status: res.statusCode, kopf: res.headers, text }));
    });
    req.on('error', abbruch);
    req.end(koerper ?? undefined);
  });
}

const md5 = (b) => crypto.createHash('md5').update(b).digest('base64');
const werte = (xml, name) => [...xml.matchAll(new RegExp(`<${name}>([^<]*)</${name}>`, 'g'))].map((m) => m[1]);

async function inhalt(schluessel) {
  return (await anfrage('GET', `/b/${schluessel}`)).text;
}

// Every key and common prefix of a listing, page by page with max-keys 1.
async function alleSeiten(praefix, v2) {
  const namen = [];
  let weiter = '';
  for (let seiten = 0; seiten < 50; seiten++) {
    let q = `?delimiter=%2F&max-keys=1&prefix=${encodeURIComponent(praefix)}`;
    if (v2) q += `&list-type=2${weiter ? `&continuation-token=${encodeURIComponent(weiter)}` : ''}`;
    else if (weiter) q += `&marker=${encodeURIComponent(weiter)}`;
    const a = await anfrage('GET', `/b${q}`);
    assert.strictEqual(a.status, 200, a.text);
    const seite = [...werte(a.text, 'Key'), ...werte(a.text, 'Prefix').filter((p) => p !== praefix)];
    assert.ok(seite.length <= 1, `max-keys counts keys and prefixes together: ${a.text}`);
    namen.push(...seite);
    if (werte(a.text, 'IsTruncated')[0] !== 'true') return namen;
    weiter = werte(a.text, v2 ? 'NextContinuationToken' : 'NextMarker')[0];
  }
  throw new Error('the listing does not end');
}

async function main() {
  const ordner = fs.mkdtempSync(path.join(os.tmpdir(), 's3server-test-'));
  const server = await starten({ ordner, buckets: ['b'], still: true });
  port = server.httpServer.address().port;
  try {
    // Folders that hold only folders, and a key with a ".." piece.
    for (const k of ['a.txt', 'b/x.txt', 'c/d/e.txt', 'c/f/g/h.txt', 'c0.txt', 'u/../v']) {
      assert.strictEqual((await anfrage('PUT', `/b/${k}`, {}, k)).status, 200, k);
    }
    for (const v2 of [true, false]) {
      assert.deepStrictEqual(await alleSeiten('', v2), ['a.txt', 'b/', 'c/', 'c0.txt', 'u/'], `v2=${v2}`);
      assert.deepStrictEqual(await alleSeiten('c/', v2), ['c/d/', 'c/f/'], `v2=${v2}`);
      assert.deepStrictEqual(await alleSeiten('u/', v2), ['u/../'], `v2=${v2}`);
    }
    assert.strictEqual(await inhalt('u/../v'), 'u/../v');
    assert.strictEqual((await anfrage('GET', '/b/v')).status, 404);

    // A body that does not match its Content-MD5, its signed hash or its
    // length leaves the object as it was.
    const falsch = [
      [{ 'content-md5': md5('etwas anderes') }, 'BadDigest'],
      [{ 'x-amz-content-sha256': crypto.createHash('sha256').update('anders').digest('hex') }, 'XAmzContentSHA256Mismatch'],
    ];
    for (const [kopf, code] of falsch) {
      const a = await anfrage('PUT', '/b/a.txt', kopf, 'neu');
      assert.strictEqual(a.status, 400, a.text);
      assert.ok(a.text.includes(code), a.text);
      assert.strictEqual(await inhalt('a.txt'), 'a.txt');
    }
    assert.strictEqual((await anfrage('PUT', '/b/a.txt', { 'content-md5': md5('neu') }, 'neu')).status, 200);
    assert.strictEqual(await inhalt('a.txt'), 'neu');

    // If-None-Match: * writes only a new key.
    let a = await anfrage('PUT', '/b/a.txt', { 'if-none-match': '*' }, 'noch neuer');
    assert.strictEqual(a.status, 412, a.text);
    assert.ok(a.text.includes('PreconditionFailed'), a.text);
    assert.strictEqual(await inhalt('a.txt'), 'neu');
    assert.strictEqual((await anfrage('PUT', '/b/neu.txt', { 'if-none-match': '*' }, 'n')).status, 200);

    // Multipart: the parts are checked on completion; the condition holds
    // there too; an aborted upload is gone.
    const id = () => anfrage('POST', '/b/m?uploads', {}, '').then((r) => werte(r.text, 'UploadId')[0]);
    const abschluss = (etag) => '<CompleteMultipartUpload><Part><PartNumber>1</PartNumber>' +
      `<ETag>${etag}</ETag></Part></CompleteMultipartUpload>`;
    let u = await id();
    a = await anfrage('PUT', `/b/m?partNumber=1&uploadId=${u}`, {}, 'teil');
    assert.strictEqual(a.status, 200, a.text);
    const etag = a.kopf.etag;
    a = await anfrage('POST', `/b/m?uploadId=${u}`, {}, abschluss('"00000000000000000000000000000000"'));
    assert.ok(a.text.includes('InvalidPart'), a.text);
    a = await anfrage('POST', `/b/m?uploadId=${u}`, {}, abschluss(etag));
    assert.strictEqual(a.status, 200, a.text);
    assert.match(werte(a.text, 'ETag')[0], /^&quot;[0-9a-f]{32}-1&quot;$|^"[0-9a-f]{32}-1"$/);
    assert.strictEqual(await inhalt('m'), 'teil');
    u = await id();
    assert.strictEqual((await anfrage('PUT', `/b/m?partNumber=1&uploadId=${u}`, {}, 'zwei')).status, 200);
    a = await anfrage('POST', `/b/m?uploadId=${u}`, { 'if-none-match': '*' }, abschluss(`"${crypto.createHash('md5').update('zwei').digest('hex')}"`));
    assert.strictEqual(a.status, 412, a.text);
    assert.strictEqual(await inhalt('m'), 'teil');
    assert.strictEqual((await anfrage('DELETE', `/b/m?uploadId=${u}`)).status, 204);
    assert.strictEqual((await anfrage('DELETE', `/b/m?uploadId=${u}`)).status, 404);
    assert.strictEqual((await anfrage('PUT', `/b/m?partNumber=2&uploadId=${u}`, {}, 'x')).status, 404);
  } finally {
    await server.close();
    fs.rmSync(ordner, { recursive: true, force: true });
  }
  console.log('s3server: all checks passed');
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
