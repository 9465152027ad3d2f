// A real Cast v2 receiver for the tests: the castv2 package's Server on TLS,
// driven over stdin/stdout with one JSON object a line.
//
//   node receiver.js --port 8009 --cert cert.pem --key key.pem [--host 127.0.0.1]
//
// Writes {"event":"listening","port":N}, {"event":"connection","client":ID},
// {"event":"message","client":ID,"sourceId":…,"destinationId":…,"namespace":…,"data":…}
// and {"event":"disconnect","client":ID}. Reads {"send":{"client":ID,"sourceId":…,
// "destinationId":…,"namespace":…,"data":…}} (the last connection when no client
// is named) and {"close":true}. Answers a PING on the heartbeat namespace with a
// PONG of its own, as receivers do, unless started with --no-pong.
// With --fetch-to FILE it plays what a LOAD names: it fetches the contentId
// over HTTP for --fetch-seconds (default 8) into FILE, then writes
// {"event":"fetched","bytes":N,"status":S}.
'use strict';

const fs = require('fs');
const http = require('http');
const readline = require('readline');
const path = require('path');
const castv2 = path.join(__dirname, 'node_modules', 'castv2');
const { Server } = require(castv2);
// The very module the Server reads and writes messages with.
const proto = require(path.join(castv2, 'lib', 'proto'));

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf('--' + name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const port = Number(option('port', '8009'));
const host = option('host', '127.0.0.1');
const answerPings = !args.includes('--no-pong');
const fetchTo = option('fetch-to', null);
const fetchSeconds = Number(option('fetch-seconds', '8'));

function emit(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

const server = new Server({
  cert: fs.readFileSync(option('cert')),
  key: fs.readFileSync(option('key')),
});
let lastClient = null;

server.server.on('secureConnection', (socket) => {
  lastClient = [socket.remoteAddress, socket.remotePort].join(':');
  const client = lastClient;
  emit({ event: 'connection', client });
  socket.once('close', () => emit({ event: 'disconnect', client }));
});

server.on('message', (client, sourceId, destinationId, namespace, data) => {
  emit({
    event: 'message', client, sourceId, destinationId, namespace,
    data: Buffer.isBuffer(data) ? data.toString('base64') : data,
  });
  if (answerPings && namespace === 'urn:x-cast:com.google.cast.tp.heartbeat' &&
      data === '{"type":"PING"}') {
    server.send(client, destinationId, sourceId, namespace, '{"type":"PONG"}');
  }
});

// The stream the sender loaded, as the receiver's player pulls it.
function fetchContent(url) {
  const out = fs.createWriteStream(fetchTo);
  let bytes = 0;
  let status = 0;
  let ended = false;
  const done = () => {
    if (ended) return;
    ended = true;
    out.end(() => emit({ event: 'fetched', bytes, status }));
  };
  const request = http.get(url, (response) => {
    status = response.statusCode;
    response.on('data', (chunk) => {
      if (ended) return;
      bytes += chunk.length;
      out.write(chunk);
    });
    response.on('end', done);
  });
  request.on('error', (err) => emit({ event: 'error', message: String(err && err.message) }));
  setTimeout(() => {
    request.destroy();
    done();
  }, fetchSeconds * 1000);
}

server.on('message', (client, sourceId, destinationId, namespace, data) => {
  if (!fetchTo || namespace !== 'urn:x-cast:com.google.cast.media') return;
  let message;
  try {
    message = JSON.parse(data);
  } catch (e) {
    return;
  }
  if (message.type === 'LOAD' && message.media && message.media.contentId) {
    fetchContent(message.media.contentId);
  }
});

server.on('error', (err) => emit({ event: 'error', message: String(err && err.message) }));

// castv2 loads its message schema from a file after it is required, and a
// message that comes before that kills the process ("extension not loaded
// yet"): listen only once a message can be read.
function whenSchemaLoaded(then) {
  try {
    proto.CastMessage.parse(proto.CastMessage.serialize({
      protocolVersion: 0, sourceId: 's', destinationId: 'd', namespace: 'n', payloadType: 0,
      payloadUtf8: '',
    }));
  } catch (err) {
    if (err && err.message === 'extension not loaded yet') {
      setTimeout(() => whenSchemaLoaded(then), 5);
      return;
    }
    throw err;
  }
  then();
}

whenSchemaLoaded(() => server.listen(port, host, () => emit({ event: 'listening', port })));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let command;
  try {
    command = JSON.parse(line);
  } catch (e) {
    emit({ event: 'error', message: 'bad command' });
    return;
  }
  if (command.send) {
    const s = command.send;
    const client = s.client || lastClient;
    if (!client || !server.clients[client]) {
      emit({ event: 'error', message: 'no such client' });
      return;
    }
    server.send(client, s.sourceId, s.destinationId, s.namespace, s.data);
    emit({ event: 'sent' });
  } else if (command.close) {
    server.close();
    process.exit(0);
  }
});
process.stdin.on('end', () => process.exit(0));
