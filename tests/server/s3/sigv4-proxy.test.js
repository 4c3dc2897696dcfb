'use strict';
// The proxy's signature check against the four examples AWS publishes for
// S3 requests signed with SigV4 in one chunk (examplebucket, us-east-1,
// 2013-05-24), and the ways it must refuse a request.
const assert = require('assert');
const { pruefen, kanonischerPfad, kanonischeAbfrage, kanonischeAnfrage, signatur } = require('./sigv4-proxy.js');

const SCHLUESSEL = 'AKIAIOSFODNN7EXAMPLE';
const GEHEIMNIS = 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY';
const LEER = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';

function anfrage(methode, url, kopf, signiert, signatur) {
  const headers = { host: 'examplebucket.s3.amazonaws.com', 'x-amz-date': '20130524T000000Z', ...kopf };
  headers.authorization = `AWS4-HMAC-SHA256 Credential=${SCHLUESSEL}/20130524/us-east-1/s3/aws4_request,` +
    `SignedHeaders=${signiert},Signature=${signatur}`;
  return { method: methode, url, headers };
}

const beispiele = [
  ['GET Object', anfrage('GET', '/test.txt', { range: 'bytes=0-9', 'x-amz-content-sha256': LEER },
    'host;range;x-amz-content-sha256;x-amz-date',
    'f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41'), null],
  ['PUT Object', anfrage('PUT', '/test$file.text', {
    date: 'Fri, 24 May 2013 00:00:00 GMT', 'x-amz-storage-class': 'REDUCED_REDUNDANCY',
    'x-amz-content-sha256': '44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072',
  }, 'date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class',
  '98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd'), Buffer.from('Welcome to Amazon S3.')],
  ['GET Bucket Lifecycle', anfrage('GET', '/?lifecycle', { 'x-amz-content-sha256': LEER },
    'host;x-amz-content-sha256;x-amz-date',
    'fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543'), null],
  ['GET Bucket (List Objects)', anfrage('GET', '/?max-keys=2&prefix=J', { 'x-amz-content-sha256': LEER },
    'host;x-amz-content-sha256;x-amz-date',
    '34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7'), null],
];

for (const [name, req, koerper] of beispiele) {
  assert.strictEqual(pruefen(req, SCHLUESSEL, GEHEIMNIS, koerper), null, name);
  // The same request with one changed byte of the signature, a wrong secret,
  // a changed path or query is refused.
  const falsch = { ...req, headers: { ...req.headers } };
  falsch.headers.authorization = req.headers.authorization.replace(/.$/, (c) => (c === '0' ? '1' : '0'));
  assert.strictEqual(pruefen(falsch, SCHLUESSEL, GEHEIMNIS, koerper)[1], 'SignatureDoesNotMatch', name);
  assert.strictEqual(pruefen(req, SCHLUESSEL, GEHEIMNIS + 'x', koerper)[1], 'SignatureDoesNotMatch', name);
  assert.strictEqual(pruefen({ ...req, url: req.url + 'x' }, SCHLUESSEL, GEHEIMNIS, koerper)[1],
    'SignatureDoesNotMatch', name);
  assert.strictEqual(pruefen(req, 'ANDERER', GEHEIMNIS, koerper)[1], 'InvalidAccessKeyId', name);
}

// The listing example with its parameters in another order: the canonical
// query is sorted, so it still matches.
const umgestellt = { ...beispiele[3][1], url: '/?prefix=J&max-keys=2' };
assert.strictEqual(pruefen(umgestellt, SCHLUESSEL, GEHEIMNIS, null), null);

// A body that does not match its signed hash, a missing hash header, no
// signature at all.
assert.strictEqual(pruefen(beispiele[1][1], SCHLUESSEL, GEHEIMNIS, Buffer.from('Welcome to Amazon S3!'))[1],
  'XAmzContentSHA256Mismatch');
const ohneHash = { ...beispiele[0][1], headers: { ...beispiele[0][1].headers } };
delete ohneHash.headers['x-amz-content-sha256'];
assert.strictEqual(pruefen(ohneHash, SCHLUESSEL, GEHEIMNIS, null)[0], 400);
assert.strictEqual(pruefen({ method: 'GET', url: '/', headers: {} }, SCHLUESSEL, GEHEIMNIS, null)[1], 'AccessDenied');

// A header named in SignedHeaders that the request does not carry: libcurl
// signs an empty "Expect:" that only removes the header, so the server sees
// no "expect" at all. Signed correctly for an empty value, the request
// passes only while it does carry the header.
{
  const signiert = 'expect;host;x-amz-content-sha256;x-amz-date';
  const kopf = { host: 'examplebucket.s3.amazonaws.com', 'x-amz-date': '20130524T000000Z',
    'x-amz-content-sha256': LEER, expect: '' };
  const sig = signatur(GEHEIMNIS, '20130524T000000Z', '20130524/us-east-1/s3/aws4_request', kanonischeAnfrage({
    methode: 'PUT', pfad: '/klein.txt', abfrage: '', kopf, signierteKoepfe: signiert.split(';'), nutzlastHash: LEER,
  }));
  const mit = anfrage('PUT', '/klein.txt', { 'x-amz-content-sha256': LEER, expect: '' }, signiert, sig);
  assert.strictEqual(pruefen(mit, SCHLUESSEL, GEHEIMNIS, null), null);
  const ohne = { ...mit, headers: { ...mit.headers } };
  delete ohne.headers.expect;
  assert.strictEqual(pruefen(ohne, SCHLUESSEL, GEHEIMNIS, null)[1], 'SignatureDoesNotMatch');
}

// Canonical forms: once-encoded segments, upper-case hex, "key=" for empty values.
assert.strictEqual(kanonischerPfad('/b/a b/%c3%bc/~x'), '/b/a%20b/%C3%BC/~x');
assert.strictEqual(kanonischeAbfrage('uploads&b=2&a=%2f'), 'a=%2F&b=2&uploads=');

console.log('sigv4-proxy: all checks passed');
