'use strict';
// The S3 server of the tests: s3rver 3.7.1 loaded as a library, with the
// parts replaced where it behaves unlike S3 in ways that would hide faults
// of a client:
// - A listing with a delimiter names every "folder" that holds a key at any
//   depth (s3rver drops a prefix whose folder holds only folders); max-keys
//   counts keys and common prefixes together, and the continuation token
//   goes on after the last key or prefix of the page.
// - A PUT of an object or a part is stored only once its whole body has
//   arrived and passed its checks, under a temporary name first and then
//   renamed in place: a cut-off upload leaves the old object as it was
//   (s3rver writes into the object's file as the bytes arrive).
// - Content-MD5 is verified (BadDigest), so is a signed payload hash
//   (XAmzContentSHA256Mismatch) and the length (IncompleteBody).
// - `If-None-Match: *` on PUT and on CompleteMultipartUpload refuses with
//   412 PreconditionFailed when the key exists.
// - CompleteMultipartUpload checks the parts it is given (order, ETags,
//   sizes) and answers S3's ETag of a multipart object.
// - AbortMultipartUpload (DELETE with uploadId) removes the upload's parts
//   (s3rver refuses it with 405 and keeps them).
// - Key pieces "." and ".." are kept as keys, not resolved as paths.
//
//   node s3server.js --ordner DIR --portdatei FILE --bucket NAME [--bucket NAME ...]
// Listens on 127.0.0.1 on a free port and writes it into FILE.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { pipeline } = require('stream/promises');
const { Transform } = require('stream');

const S3rver = require('s3rver');
const bucketCtrl = require('s3rver/lib/controllers/bucket');
const objectCtrl = require('s3rver/lib/controllers/object');
const FilesystemStore = require('s3rver/lib/stores/filesystem');
const S3Error = require('s3rver/lib/models/error');
const S3Object = require('s3rver/lib/models/object');
const xmlParser = require('fast-xml-parser');
const he = require('he');

const OBJEKT = '._S3rver_object';
const UPLOADS = '._S3rver_uploads';
const EINGANG = '._S3rver_eingang'; // bodies on their way in, per bucket
const TEIL_MIN = 5 * 1024 * 1024;

function fehler(code, text, status) {
  const f = new S3Error(code, text);
  if (status) {
    f.status = status;
    f.expose = status < 500;
  }
  return f;
}

// ---- keys on disk --------------------------------------------------------

// A key piece "." or ".." would be resolved as a path and the object stored
// elsewhere; such pieces are kept under a name of their own.
const KODIERT = { '.': '&2e', '..': '&2e&2e' };
const DEKODIERT = { '&2e': '.', '&2e&2e': '..' };
FilesystemStore.encodeKeyPath = (key) => key.split('/').map((t) => KODIERT[t] ?? t).join('/');
FilesystemStore.decodeKeyPath = (p) => p.split('/').map((t) => DEKODIERT[t] ?? t).join('/');

// s3rver's own deletion climbs the key's pieces unencoded.
FilesystemStore.prototype.deleteObject = async function deleteObject(bucket, key) {
  for (const art of ['object', 'object.md5', 'metadata.json']) {
    try {
      fs.unlinkSync(this.getResourcePath(bucket, key, art));
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
  }
  const teile = FilesystemStore.encodeKeyPath(key).split('/');
  teile.pop();
  const bucketPfad = this.getBucketPath(bucket);
  while (teile.length) {
    const ordner = path.join(bucketPfad, ...teile);
    try {
      if (fs.readdirSync(ordner).length) break;
      fs.rmdirSync(ordner);
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
    teile.pop();
  }
};

// ---- listings ------------------------------------------------------------

function vergleich(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

// The entries of a folder on disk with the piece of key each stands for
// (an object "N._S3rver_object": "N"; a folder D: "D/"), sorted as S3
// sorts keys, by UTF-8 bytes.
function ordnerEintraege(ordner, oberste) {
  let namen;
  try {
    namen = fs.readdirSync(ordner, { withFileTypes: true });
  } catch (err) {
    if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return [];
    throw err;
  }
  const liste = [];
  for (const e of namen) {
    if (e.isDirectory()) {
      if (oberste && (e.name === UPLOADS || e.name === EINGANG)) continue;
      liste.push({ teil: FilesystemStore.decodeKeyPath(e.name) + '/', ordner: path.join(ordner, e.name) });
    } else if (e.name.endsWith(OBJEKT)) {
      liste.push({ teil: FilesystemStore.decodeKeyPath(e.name.slice(0, -OBJEKT.length)) });
    }
  }
  for (const e of liste) e.bytes = Buffer.from(e.teil, 'utf8');
  return liste.sort((a, b) => Buffer.compare(a.bytes, b.bytes));
}

// Every key below `ordner` (whose keys begin with `vorne`) in S3's order,
// without those that cannot follow `nach` or lack `praefix`, and without
// those that begin with `zustand.ohne` (set by the reader as it goes: the
// keys of a common prefix it has already named).
function* schluessel(ordner, vorne, oberste, praefix, nach, zustand) {
  for (const e of ordnerEintraege(ordner, oberste)) {
    const k = vorne + e.teil;
    if (zustand.ohne !== null && k.startsWith(zustand.ohne)) continue;
    if (e.ordner) {
      // Keys below begin with k: skip a folder that cannot hold one that
      // starts with the prefix or comes after `nach`.
      if (!k.startsWith(praefix) && !praefix.startsWith(k)) continue;
      if (nach !== null && vergleich(k, nach) < 0 && !nach.startsWith(k)) continue;
      yield* schluessel(e.ordner, k, false, praefix, nach, zustand);
    } else {
      if (!k.startsWith(praefix)) continue;
      if (nach !== null && vergleich(k, nach) <= 0) continue;
      yield k;
    }
  }
}

// One page of a listing: the keys and common prefixes after `nach` (a key,
// or a common prefix when `nachGruppe`), at most `max` of them together.
function auflisten(bucketPfad, { praefix, trenner, nach, nachGruppe, max }) {
  const eintraege = []; // { schluessel } or { gruppe }
  let weitere = false;
  const zustand = { ohne: nachGruppe ? nach : null };
  for (const k of schluessel(bucketPfad, '', true, praefix, nach, zustand)) {
    let gruppe = null;
    if (trenner) {
      const i = k.indexOf(trenner, praefix.length);
      if (i !== -1) gruppe = k.slice(0, i + trenner.length);
    }
    if (eintraege.length >= max) {
      weitere = true;
      break;
    }
    if (gruppe !== null) {
      zustand.ohne = gruppe; // its other keys lie together right after this one
      eintraege.push({ gruppe });
    } else {
      eintraege.push({ schluessel: k });
    }
  }
  return { eintraege, weitere };
}

function tokenSchreiben(e) {
  return Buffer.from(JSON.stringify(e.gruppe !== undefined ? { g: e.gruppe } : { k: e.schluessel })).toString('base64');
}

function tokenLesen(token) {
  try {
    const j = JSON.parse(Buffer.from(token, 'base64').toString('utf8'));
    if (typeof j.g === 'string') return { nach: j.g, nachGruppe: true };
    if (typeof j.k === 'string') return { nach: j.k, nachGruppe: false };
  } catch (err) {
    // falls through
  }
  throw Object.assign(fehler('InvalidArgument', 'The continuation token provided is incorrect'), {
    detail: { ArgumentName: 'continuation-token' },
  });
}

function maxKeys(ctx) {
  const text = ctx.query['max-keys'];
  if (text === undefined) return 1000;
  if (!/^\d+$/.test(text)) throw fehler('InvalidArgument', 'Provided max-keys not an integer or within integer range');
  return Math.min(1000, Number(text));
}

// ListObjects (V2, and the older one) as S3 answers them.
bucketCtrl.getBucket = async function getBucket(ctx) {
  const v2 = ctx.query['list-type'] === '2';
  const bucket = ctx.params.bucket;
  const praefix = ctx.query.prefix || '';
  const trenner = ctx.query.delimiter || '';
  const max = maxKeys(ctx);
  let nach = null;
  let nachGruppe = false;
  if (v2 && ctx.query['continuation-token']) ({ nach, nachGruppe } = tokenLesen(ctx.query['continuation-token']));
  else if (v2 && ctx.query['start-after']) nach = ctx.query['start-after'];
  else if (!v2 && ctx.query.marker) {
    // The older listing goes on from its NextMarker, which may be a common
    // prefix: then after every key below it.
    nach = ctx.query.marker;
    nachGruppe = trenner !== '' && nach.startsWith(praefix) && nach.endsWith(trenner) &&
      nach.indexOf(trenner, praefix.length) === nach.length - trenner.length;
  }
  const seite = max === 0 ? { eintraege: [], weitere: false }
    : auflisten(ctx.store.getBucketPath(bucket), { praefix, trenner, nach, nachGruppe, max });
  const schluesselListe = seite.eintraege.filter((e) => e.schluessel !== undefined).map((e) => e.schluessel);
  const metadaten = await Promise.all(schluesselListe.map((k) => ctx.store.getMetadata(bucket, k).catch((err) => {
    if (err.code === 'ENOENT') return undefined;
    throw err;
  })));
  const inhalte = [];
  schluesselListe.forEach((k, i) => {
    const m = metadaten[i];
    if (!m) return; // deleted meanwhile
    inhalte.push({
      Key: k,
      LastModified: new Date(m['last-modified']).toISOString(),
      ETag: m.etag,
      Size: m['content-length'],
      StorageClass: 'STANDARD',
    });
  });
  const gruppen = seite.eintraege.filter((e) => e.gruppe !== undefined).map((e) => ({ Prefix: e.gruppe }));
  const letzter = seite.eintraege[seite.eintraege.length - 1];
  const fortsetzung = v2 ? {
    StartAfter: ctx.query['start-after'] || undefined,
    ContinuationToken: ctx.query['continuation-token'] || undefined,
    NextContinuationToken: seite.weitere ? tokenSchreiben(letzter) : undefined,
    KeyCount: seite.eintraege.length,
  } : {
    Marker: ctx.query.marker || '',
    NextMarker: seite.weitere ? (letzter.gruppe ?? letzter.schluessel) : undefined,
  };
  ctx.body = {
    ListBucketResult: {
      '@': { xmlns: 'http://s3.amazonaws.com/doc/2006-03-01/' },
      Name: bucket,
      Prefix: praefix,
      ...fortsetzung,
      MaxKeys: max,
      Delimiter: trenner || undefined,
      IsTruncated: seite.weitere,
      Contents: inhalte,
      CommonPrefixes: gruppen,
    },
  };
};

FilesystemStore.prototype.listObjects = async function listObjects(bucket, options) {
  const { delimiter = '', startAfter = '', prefix = '', maxKeys: max = Infinity } = options;
  const seite = auflisten(this.getBucketPath(bucket), {
    praefix: prefix, trenner: delimiter, nach: startAfter || null, nachGruppe: false, max,
  });
  const objects = [];
  for (const e of seite.eintraege) {
    if (e.schluessel === undefined) continue;
    try {
      objects.push(new S3Object(bucket, e.schluessel, null, await this.getMetadata(bucket, e.schluessel)));
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
  }
  return {
    objects,
    commonPrefixes: seite.eintraege.filter((e) => e.gruppe !== undefined).map((e) => e.gruppe),
    isTruncated: seite.weitere,
  };
};

// ---- bodies --------------------------------------------------------------

// Receives the request's body into a file of its own below the bucket and
// checks it against its length, Content-MD5 and signed payload hash. A
// failure removes the file.
async function koerperEmpfangen(ctx) {
  const laenge = ctx.headers['content-length'];
  if (laenge === undefined || !/^\d+$/.test(laenge)) {
    throw fehler('MissingContentLength', 'You must provide the Content-Length HTTP header.');
  }
  let md5Soll = null;
  if (ctx.headers['content-md5'] !== undefined) {
    const b = Buffer.from(ctx.headers['content-md5'], 'base64');
    if (b.length !== 16 || b.toString('base64') !== ctx.headers['content-md5'].trim()) {
      throw fehler('InvalidDigest', 'The Content-MD5 you specified is not valid.');
    }
    md5Soll = b.toString('hex');
  }
  const nutzlast = ctx.headers['x-amz-content-sha256'];
  const shaSoll = nutzlast && /^[0-9a-f]{64}$/.test(nutzlast) ? nutzlast : null;

  const eingang = path.join(ctx.store.getBucketPath(ctx.params.bucket), EINGANG);
  fs.mkdirSync(eingang, { recursive: true });
  const datei = path.join(eingang, crypto.randomBytes(12).toString('hex'));
  const md5 = crypto.createHash('md5');
  const sha = crypto.createHash('sha256');
  let groesse = 0;
  try {
    await pipeline(
      ctx.req,
      new Transform({
        transform(stueck, _, weiter) {
          md5.update(stueck);
          if (shaSoll) sha.update(stueck);
          groesse += stueck.length;
          weiter(null, stueck);
        },
      }),
      fs.createWriteStream(datei),
    );
    if (ctx.req.aborted || !ctx.req.complete || groesse !== Number(laenge)) {
      throw fehler('IncompleteBody', 'You did not provide the number of bytes specified by the Content-Length HTTP header.');
    }
    const md5Hex = md5.digest('hex');
    if (md5Soll !== null && md5Hex !== md5Soll) {
      throw fehler('BadDigest', 'The Content-MD5 you specified did not match what we received.');
    }
    if (shaSoll !== null && sha.digest('hex') !== shaSoll) {
      throw fehler('XAmzContentSHA256Mismatch',
        "The provided 'x-amz-content-sha256' header does not match what was computed.", 400);
    }
    return { datei, groesse, md5: md5Hex };
  } catch (err) {
    fs.rmSync(datei, { force: true });
    throw err;
  }
}

// `If-None-Match: *`: refused when the key exists. Checked again right
// before the object is put in place, in the same turn of the event loop.
function bedingungPruefen(ctx, bucket, key) {
  const bedingung = ctx.headers['if-none-match'];
  if (bedingung === undefined) return;
  if (bedingung.trim() !== '*') {
    throw fehler('NotImplemented', 'A header you provided implies functionality that is not implemented');
  }
  if (fs.existsSync(ctx.store.getResourcePath(bucket, key, 'object'))) {
    throw Object.assign(fehler('PreconditionFailed', 'At least one of the pre-conditions you specified did not hold'), {
      detail: { Condition: 'If-None-Match' },
    });
  }
}

// Puts a received file in place as the object, with its ETag and metadata.
function einsetzen(store, bucket, key, datei, etag, kopf) {
  const objekt = store.getResourcePath(bucket, key, 'object');
  fs.mkdirSync(path.dirname(objekt), { recursive: true });
  const meta = {};
  for (const [n, w] of Object.entries(kopf)) {
    if (S3Object.ALLOWED_METADATA.includes(n) || n.startsWith('x-amz-meta-')) meta[n] = w;
  }
  fs.writeFileSync(store.getResourcePath(bucket, key, 'object.md5'), etag);
  fs.writeFileSync(store.getResourcePath(bucket, key, 'metadata.json'), JSON.stringify(meta, null, 2));
  fs.renameSync(datei, objekt);
}

objectCtrl.putObject = async function putObject(ctx) {
  const { bucket, key } = ctx.params;
  const objekt = new S3Object(bucket, key, null, ctx.headers); // checks the storage class
  const k = await koerperEmpfangen(ctx);
  try {
    bedingungPruefen(ctx, bucket, key);
    einsetzen(ctx.store, bucket, key, k.datei, k.md5, objekt.metadata);
  } catch (err) {
    fs.rmSync(k.datei, { force: true });
    throw err;
  }
  ctx.logger.info('Stored object "%s" in bucket "%s" successfully', key, bucket);
  ctx.etag = k.md5;
  ctx.body = '';
};

function uploadOrdner(ctx) {
  const id = String(ctx.query.uploadId || '');
  const ordner = path.join(ctx.store.getResourcePath(ctx.params.bucket, undefined, 'uploads'), id);
  if (!/^[0-9a-f]+$/.test(id) || !fs.existsSync(path.join(ordner, 'key'))) {
    throw fehler('NoSuchUpload', 'The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.');
  }
  return ordner;
}

objectCtrl.uploadPart = async function uploadPart(ctx) {
  const ordner = uploadOrdner(ctx);
  const nummer = String(ctx.query.partNumber || '');
  if (!/^\d+$/.test(nummer) || Number(nummer) < 1 || Number(nummer) > 10000) {
    throw fehler('InvalidArgument', 'Part number must be an integer between 1 and 10000, inclusive');
  }
  const k = await koerperEmpfangen(ctx);
  try {
    const teil = path.join(ordner, String(Number(nummer)));
    fs.writeFileSync(`${teil}.md5`, k.md5);
    fs.renameSync(k.datei, teil);
  } catch (err) {
    fs.rmSync(k.datei, { force: true });
    throw err;
  }
  ctx.etag = k.md5;
  ctx.body = '';
};

objectCtrl.completeMultipartUpload = async function completeMultipartUpload(ctx) {
  const { bucket, key } = ctx.params;
  const ordner = uploadOrdner(ctx);
  const xml = await new Promise((fertig, abbruch) => {
    let text = '';
    ctx.req.on('data', (d) => { text += d.toString('utf8'); });
    ctx.req.on('end', () => fertig(text));
    ctx.req.on('error', abbruch);
  });
  const falschesXml = () => fehler('MalformedXML',
    'The XML you provided was not well-formed or did not validate against our published schema.');
  if (xmlParser.validate(xml) !== true) throw falschesXml();
  const dok = xmlParser.parse(xml, { tagValueProcessor: (a) => he.decode(a), parseTrueNumberOnly: true });
  if (!dok.CompleteMultipartUpload || !dok.CompleteMultipartUpload.Part) throw falschesXml();
  const teile = [].concat(dok.CompleteMultipartUpload.Part).map((t) => ({
    nummer: Number(t.PartNumber),
    etag: String(t.ETag ?? '').replace(/"/g, ''),
  }));
  const fehlerTeil = () => fehler('InvalidPart',
    "One or more of the specified parts could not be found. The part might not have been uploaded, or the specified entity tag might not have matched the part's entity tag.");
  const md5s = [];
  teile.forEach((t, i) => {
    if (i > 0 && t.nummer <= teile[i - 1].nummer) {
      throw fehler('InvalidPartOrder', 'The list of parts was not in ascending order. The parts list must be specified in order by part number.');
    }
    const datei = path.join(ordner, String(t.nummer));
    let md5;
    let groesse;
    try {
      md5 = fs.readFileSync(`${datei}.md5`, 'utf8');
      groesse = fs.statSync(datei).size;
    } catch (err) {
      throw fehlerTeil();
    }
    if (md5 !== t.etag) throw fehlerTeil();
    if (i + 1 < teile.length && groesse < TEIL_MIN) {
      throw fehler('EntityTooSmall', 'Your proposed upload is smaller than the minimum allowed object size.');
    }
    t.datei = datei;
    md5s.push(Buffer.from(md5, 'hex'));
  });
  bedingungPruefen(ctx, bucket, key);

  const eingang = path.join(ctx.store.getBucketPath(bucket), EINGANG);
  fs.mkdirSync(eingang, { recursive: true });
  const datei = path.join(eingang, crypto.randomBytes(12).toString('hex'));
  try {
    const aus = fs.openSync(datei, 'w');
    try {
      for (const t of teile) fs.appendFileSync(aus, fs.readFileSync(t.datei));
    } finally {
      fs.closeSync(aus);
    }
    const etag = `${crypto.createHash('md5').update(Buffer.concat(md5s)).digest('hex')}-${teile.length}`;
    const metadaten = JSON.parse(fs.readFileSync(path.join(ordner, 'metadata'), 'utf8'));
    bedingungPruefen(ctx, bucket, key);
    einsetzen(ctx.store, bucket, key, datei, etag, new S3Object(bucket, key, null, metadaten).metadata);
    fs.rmSync(ordner, { recursive: true, force: true });
    ctx.body = {
      CompleteMultipartUploadResult: {
        Location: ctx.href.split('?')[0],
        Bucket: bucket,
        Key: key,
        ETag: JSON.stringify(etag),
      },
    };
  } catch (err) {
    fs.rmSync(datei, { force: true });
    throw err;
  }
};

// AbortMultipartUpload, which s3rver's routes refuse: a step of its own
// before them. (Signatures are the proxy's business.)
async function abbrechen(ctx, next) {
  const teile = ctx.path.split('/');
  if (ctx.method !== 'DELETE' || !('uploadId' in ctx.query) || teile.length < 3 || teile[2] === '') return next();
  ctx.params = { bucket: decodeURIComponent(teile[1]) };
  if (!(await ctx.store.getBucket(ctx.params.bucket))) {
    throw fehler('NoSuchBucket', 'The specified bucket does not exist');
  }
  fs.rmSync(uploadOrdner(ctx), { recursive: true, force: true });
  ctx.status = 204;
}

// ---- start ---------------------------------------------------------------

// Starts the server on 127.0.0.1 on a free port; resolves to the running
// server (its port: server.httpServer.address().port).
async function starten({ ordner, buckets, still = false }) {
  fs.mkdirSync(ordner, { recursive: true });
  const server = new S3rver({
    directory: ordner,
    address: '127.0.0.1',
    port: 0,
    silent: still,
    vhostBuckets: false,
    configureBuckets: buckets.map((name) => ({ name, configs: [] })),
  });
  server.middleware.splice(server.middleware.length - 1, 0, abbrechen); // right before the routes
  await server.run();
  return server;
}

if (require.main === module) {
  const arg = { bucket: [] };
  for (let i = 2; i + 1 < process.argv.length; i += 2) {
    const n = process.argv[i].replace(/^--/, '');
    if (n === 'bucket') arg.bucket.push(process.argv[i + 1]);
    else arg[n] = process.argv[i + 1];
  }
  for (const n of ['ordner', 'portdatei']) {
    if (!arg[n]) {
      console.error(`missing --${n}`);
      process.exit(2);
    }
  }
  starten({ ordner: arg.ordner, buckets: arg.bucket }).then((server) => {
    fs.writeFileSync(arg.portdatei + '.neu', String(server.httpServer.address().port));
    fs.renameSync(arg.portdatei + '.neu', arg.portdatei);
  }, (err) => {
    console.error(err);
    process.exit(1);
  });
}

module.exports = { starten };
