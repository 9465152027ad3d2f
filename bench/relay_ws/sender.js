// The reference sender of bench/relay_upload: the uploader's work done with
// npm ws. It reads the canned transport stream at the given bit rate (one
// buffer per 1/30 s, as the engine hands them out), cuts each buffer into
// 10,000-byte pieces sent as base64 in the same "send" messages, keeps the
// same bounded queue (500 pieces, whole buffers dropped) and sends one message
// every 20 ms on a fixed cadence, over TLS to the same relay.
//
//   node sender.js <wss url> <ca file> <ts file> <bits per second> <seconds> <peer>
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [url, caFile, tsFile, bitRateText, secondsText, peer] = process.argv.slice(2);
const bytesPerSecond = Number(bitRateText) / 8;
const runMs = Number(secondsText) * 1000;
const kPieceBytes = 10000;
const kMaxQueued = 500;
const kSendMs = 20;
const kFrameMs = 1000 / 30;
const kPacket = 188;

const stream = fs.readFileSync(tsFile);
let readAt = 0;
let delivered = 0;
let sequence = 1;
let sent = 0;
let dropped = 0;
const queue = [];

// The next `n` bytes of the canned stream, wrapping at its end.
function take(n) {
  const out = Buffer.allocUnsafe(n);
  let filled = 0;
  while (filled < n) {
    const part = Math.min(n - filled, stream.length - readAt);
    stream.copy(out, filled, readAt, readAt + part);
    filled += part;
    readAt = (readAt + part) % stream.length;
  }
  return out;
}

function post(buffer) {
  const pieces = Math.ceil(buffer.length / kPieceBytes);
  if (queue.length + pieces > kMaxQueued) {
    dropped++;
    return;
  }
  for (let offset = 0; offset < buffer.length; offset += kPieceBytes) {
    const last = offset + kPieceBytes >= buffer.length;
    queue.push(JSON.stringify({
      action: 'send',
      content: buffer.subarray(offset, offset + kPieceBytes).toString('base64'),
      contenttype: last ? 'lastvideofragment' : 'videofragment',
      peer,
      sequencenumber: sequence++,
    }));
  }
}

// A fixed cadence from the start, skipping missed turns (as the uploader's
// timer); answers its stop.
function every(periodMs, startMs, tick) {
  let due = startMs + periodMs;
  let handle;
  const turn = () => {
    tick();
    const now = performance.now();
    due += periodMs;
    if (due <= now) due += Math.ceil((now - due) / periodMs) * periodMs;
    handle = setTimeout(turn, due - now);
  };
  handle = setTimeout(turn, due - performance.now());
  return () => clearTimeout(handle);
}

const ws = new WebSocket(url, {ca: fs.readFileSync(caFile), family: 4, perMessageDeflate: false});
ws.on('error', (e) => {
  console.error('sender: ' + e.message);
  process.exit(1);
});
ws.on('open', () => {
  const start = performance.now();
  const stopFeed = every(kFrameMs, start, () => {
    const due = Math.floor(((performance.now() - start) / 1000) * bytesPerSecond / kPacket) * kPacket;
    if (due > delivered) {
      post(take(due - delivered));
      delivered = due;
    }
  });
  const stopSend = every(kSendMs, start, () => {
    if (queue.length) {
      ws.send(queue.shift());
      sent++;
    }
  });
  setTimeout(() => {
    stopFeed();
    stopSend();
    console.log('sent ' + sent + ' dropped_buffers ' + dropped);
    ws.close();
    setTimeout(() => process.exit(0), 200);
  }, runMs);
});
