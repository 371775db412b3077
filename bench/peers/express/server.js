// The benchmark's peer: the two read routes of chainflow ("/lasttx", "/map")
// as an Express server on the official MongoDB driver, reading the same
// database and answering byte-for-byte the same bodies.
//
//   node server.js PORT MONGODB_URI DATABASE
'use strict';

const express = require('express');
const { MongoClient } = require('mongodb');

const [port, uri, database] = process.argv.slice(2);
if (!port || !uri || !database) {
  console.error('usage: node server.js PORT MONGODB_URI DATABASE');
  process.exit(2);
}

// chainflow's string escapes beyond JSON.stringify's: <, >, & and the line
// and paragraph separators as \u escapes.
const extraEscapes = /[<>&\u2028\u2029]/g;
const escapeText = (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0');
const body = (value) => JSON.stringify(value).replace(extraEscapes, escapeText) + '\n';

const text = (v) => (typeof v === 'string' ? v : '');
const number = (v) => (typeof v === 'number' ? v : v == null ? 0 : Number(v));

// RFC 3339 in the process's zone, to the second: 2009-01-03T18:15:05Z or +01:00.
function rfc3339(date) {
  if (!(date instanceof Date)) date = new Date(0);
  const pad = (n) => String(n).padStart(2, '0');
  const offset = -date.getTimezoneOffset();
  const zone = offset === 0 ? 'Z'
    : (offset > 0 ? '+' : '-') + pad(Math.floor(Math.abs(offset) / 60)) + ':' + pad(Math.abs(offset) % 60);
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
    `T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}${zone}`;
}

const txJson = (t) => {
  const d = t.date || {};
  return {
    hex: text(t.hex), txid: text(t.txid), hash: text(t.hash), from: text(t.from), to: text(t.to),
    amount: number(t.amount), blockhash: text(t.blockhash), blockheight: text(t.blockheight),
    time: number(t.time), datef: rfc3339(t.datet),
    Date: { hour: number(d.hour), day: number(d.day), month: number(d.month), year: number(d.year) },
  };
};

const nodeJson = (n) => ({
  id: text(n.id), label: text(n.label), title: text(n.title), group: text(n.group),
  value: number(n.value), shape: text(n.shape), type: text(n.type),
});

const edgeJson = (e) => ({
  txid: text(e.txid), from: text(e.from), to: text(e.to), label: number(e.label),
  arrows: text(e.arrows), blockheight: number(e.blockheight),
});

async function main() {
  const client = new MongoClient(uri, { maxPoolSize: 64 });
  await client.connect();
  const db = client.db(database);
  const app = express();
  app.disable('etag');
  app.disable('x-powered-by');

  const send = (res, value) => res.type('text/plain; charset=utf-8').send(body(value));

  app.get('/lasttx', async (req, res) => {
    const txs = await db.collection('txs').find({}).sort({ $natural: -1 }).limit(10).toArray();
    send(res, txs.map(txJson));
  });

  app.get('/map', async (req, res) => {
    const nodes = await db.collection('nodes').find({}).limit(10000).toArray();
    const edges = await db.collection('edges').find({}).limit(10000).toArray();
    send(res, { nodes: nodes.map(nodeJson), edges: edges.map(edgeJson) });
  });

  app.listen(Number(port), '127.0.0.1', () => console.log(`listening on 127.0.0.1:${port}`));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
