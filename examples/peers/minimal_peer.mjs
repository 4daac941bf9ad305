// A business peer for Node (18 or later) with its own modules and the
// page's decoder.js, nothing from npm: it accepts WebSocket connections on
// 127.0.0.1 and prints one line per packet:
//
//   custom_data code=0x07 length=5 text="hello"
//
// (text as a JSON string; data_hex=... when the data is not UTF-8, error=...
// when the message is not a packet).  It offers no extension, so hosts send
// uncompressed frames; it answers pings and closes.
//
//   node examples/peers/minimal_peer.mjs 8765   # then: velnor send --url ws://127.0.0.1:8765 custom hello
import { createHash } from "node:crypto";
import { createServer } from "node:net";
import { decodePacket, MAX_PACKET_SIZE, PacketError } from "../../src/velnor/web/decoder.js";

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

function show(message) {
  try {
    const packet = decodePacket(message);
    const text = packet.textOrNull();
    const shown = text === null ? `data_hex=${Buffer.from(packet.data).toString("hex")}` : `text=${JSON.stringify(text)}`;
    const code = packet.subcmd.toString(16).padStart(2, "0");
    console.log(`${packet.kind} code=0x${code} length=${packet.data.length} ${shown}`);
  } catch (error) {
    if (!(error instanceof PacketError)) throw error;
    console.log(`error=${JSON.stringify(error.message)}`);
  }
}

function frame(opcode, payload) {
  return Buffer.concat([Buffer.from([0x80 | opcode, payload.length]), payload]); // control frames: < 126 bytes
}

const server = createServer((socket) => {
  let buffer = Buffer.alloc(0);
  let upgraded = false;
  const parts = [];
  socket.on("data", (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    if (!upgraded) {
      const end = buffer.indexOf("\r\n\r\n");
      if (end < 0) return;
      const key = /^sec-websocket-key:\s*(\S+)/im.exec(buffer.subarray(0, end).toString("latin1"))?.[1];
      if (key === undefined) return socket.destroy();
      const accept = createHash("sha1").update(key + GUID).digest("base64");
      socket.write(
        `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
      );
      upgraded = true;
      buffer = buffer.subarray(end + 4);
    }
    for (;;) {
      if (buffer.length < 2) return;
      const fin = (buffer[0] & 0x80) !== 0;
      const opcode = buffer[0] & 0x0f;
      let size = buffer[1] & 0x7f;
      let at = 2;
      if (size === 126) {
        if (buffer.length < 4) return;
        size = buffer.readUInt16BE(2);
        at = 4;
      } else if (size === 127) {
        if (buffer.length < 10) return;
        size = Number(buffer.readBigUInt64BE(2));
        at = 10;
      }
      if (size + parts.reduce((n, part) => n + part.length, 0) > MAX_PACKET_SIZE) {
        return socket.destroy(); // larger than any packet: not a host of ours
      }
      if (buffer.length < at + 4 + size) return;
      const mask = buffer.subarray(at, at + 4);
      const payload = Buffer.from(buffer.subarray(at + 4, at + 4 + size)).map((b, i) => b ^ mask[i % 4]);
      buffer = buffer.subarray(at + 4 + size);
      if (opcode === 0x8) {
        socket.end(frame(0x8, payload.subarray(0, 2))); // close: echo its code, then hang up
        return;
      }
      if (opcode === 0x9) {
        socket.write(frame(0xa, payload)); // ping: pong
      } else if (opcode === 0x2 || opcode === 0x0) {
        parts.push(payload);
        if (fin) show(Buffer.concat(parts.splice(0)));
      }
    }
  });
  socket.on("error", () => socket.destroy());
});

server.listen(Number(process.argv[2] ?? 8765), "127.0.0.1", () => {
  console.error(`listening on ws://127.0.0.1:${server.address().port}`);
});
