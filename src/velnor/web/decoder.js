// Decoder of business peer packets, for a browser (or node) peer.
//
// A packet is one binary WebSocket message:
//
//   offset  size  field
//   0       4     header 5A 5B D3 1F
//   4       4     payload length, big-endian: data length + 3
//   8       1     subcommand code
//   9       2     data length n, big-endian
//   11      n     data: UTF-8 text, at most 65535 bytes
//
// decodePacket() checks the fields in the same order as the Python peer's
// velnor.peer.decode_packet and fails with the same messages, so a browser
// peer and a Python one accept and refuse exactly the same messages.  This
// module stands alone: it imports nothing and touches no page.
//
//   import { decodePacket } from "./decoder.js";
//   socket.binaryType = "arraybuffer";
//   socket.onmessage = (event) => {
//     const packet = decodePacket(event.data);  // throws PacketError
//     console.log(packet.kind, packet.subcmd, packet.text);
//   };

export const HEADER = Object.freeze([0x5a, 0x5b, 0xd3, 0x1f]);
export const MAX_DATA_SIZE = 0xffff;
/** header (4) + payload length (4) + subcommand (1) + data length (2) */
export const MIN_PACKET_SIZE = 11;
export const MAX_PACKET_SIZE = MIN_PACKET_SIZE + MAX_DATA_SIZE;

/** The kind of notification each subcommand code stands for. */
export const KIND_NAMES = Object.freeze({
  0x07: "custom_data",
  0x08: "delay_metric",
  0x09: "performance_stats",
});

/** The kind name of `subcmd`, or "unknown" for a code that is not ours. */
export function kindName(subcmd) {
  return Object.hasOwn(KIND_NAMES, subcmd) ? KIND_NAMES[subcmd] : "unknown";
}

/** A message that is not a well-formed packet; the message says why. */
export class PacketError extends Error {
  constructor(message) {
    super(message);
    this.name = "PacketError";
  }
}

// Strict UTF-8, as Python's decode("utf-8", "strict"): a byte order mark at
// the start is data (U+FEFF), not dropped.
const utf8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

/** One decoded packet: its subcommand code and a copy of its data bytes. */
export class PeerPacket {
  constructor(subcmd, data) {
    this.subcmd = subcmd;
    this.data = data;
    Object.freeze(this);
  }

  /** The kind name of the subcommand code (see kindName). */
  get kind() {
    return kindName(this.subcmd);
  }

  /** The data as text; throws TypeError if it is not UTF-8. */
  get text() {
    return utf8.decode(this.data);
  }

  /** The data as text, or null if it is not UTF-8. */
  textOrNull() {
    try {
      return utf8.decode(this.data);
    } catch {
      return null;
    }
  }
}

function asBytes(message) {
  if (message instanceof ArrayBuffer) {
    return new Uint8Array(message);
  }
  if (ArrayBuffer.isView(message)) {
    return new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
  }
  const what = message === null ? "null" : typeof message === "object" ? message.constructor?.name : typeof message;
  throw new TypeError(`decodePacket() needs an ArrayBuffer or a typed array, not ${what}`);
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join(" ");
}

/**
 * Decode one packet from an ArrayBuffer or a view of one (a Uint8Array, a
 * DataView, a node Buffer); throw PacketError if it is malformed in any way,
 * TypeError if `message` holds no bytes at all.  The data is copied, so the
 * packet does not keep a larger buffer alive.
 */
export function decodePacket(message) {
  const bytes = asBytes(message);
  const size = bytes.length;
  if (size < MIN_PACKET_SIZE) {
    throw new PacketError(`packet too short: ${size} bytes, a packet has at least ${MIN_PACKET_SIZE}`);
  }
  if (HEADER.some((b, i) => bytes[i] !== b)) {
    throw new PacketError(`wrong header ${hex(bytes.subarray(0, 4))}, expected ${hex(HEADER)}`);
  }
  if (size > MAX_PACKET_SIZE) {
    throw new PacketError(
      `packet too long: ${size} bytes carry ${size - MIN_PACKET_SIZE} data bytes, ` +
        `at most ${MAX_DATA_SIZE} are allowed`,
    );
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, size);
  const payloadLength = view.getUint32(4, false);
  if (payloadLength !== size - 8) {
    throw new PacketError(
      `payload length field says ${payloadLength} but the packet carries ${size - 8} payload bytes`,
    );
  }
  const dataLength = view.getUint16(9, false);
  if (dataLength + 3 !== payloadLength) {
    throw new PacketError(
      `data length field says ${dataLength} but the payload length field says ${payloadLength} ` +
        `(that is ${payloadLength - 3} data bytes)`,
    );
  }
  return new PeerPacket(bytes[8], bytes.slice(MIN_PACKET_SIZE));
}
