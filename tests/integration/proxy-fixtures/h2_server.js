// An HTTP/2 server over TLS on a loopback port (certificate and key files as its arguments). It
// prints its port, numbers its connections from 1, holds "/a" until "/b" has come (printing "a"
// when "/a" is held), answers each request with its path and its connection's number, and ends
// when its standard input closes.
'use strict';
const fs = require('fs');
const http2 = require('http2');

const [certFile, keyFile] = process.argv.slice(2);
const server = http2.createSecureServer({
  cert: fs.readFileSync(certFile),
  key: fs.readFileSync(keyFile),
});

let connections = 0;
server.on('session', (session) => {
  session.number = ++connections;
});

let heldA = null;
let bCame = false;
server.on('stream', (stream, headers) => {
  const path = headers[':path'];
  const answer = () => {
    stream.respond({ ':status': 200 });
    stream.end(`${path} on connection ${stream.session.number}`);
  };
  if (path === '/a' && !bCame) {
    heldA = answer;
    process.stdout.write('a\n');
    return;
  }
  if (path === '/b') {
    bCame = true;
    if (heldA) heldA();
  }
  answer();
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
