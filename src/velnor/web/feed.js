// The page's feed: binary messages of records, each a packet as the peer
// received it with when and from which connection.
//
//   offset  size  field
//   0       8     receive time, ms since the Unix epoch, float64, big-endian
//   8       4     connection id, big-endian (named in the counters message)
//   12      4     packet size, big-endian
//   16      size  the packet
//
// Text messages are JSON objects: {"type": "hello"} first, then
// {"type": "counters", ...} after every flush.

import { decodePacket } from "./decoder.js";

export const RECORD_HEADER_SIZE = 16;

/**
 * The records of one binary feed message, in order:
 * {receivedMs, connection, size, packet} where packet is a PeerPacket, or
 * {..., error} with the decoder's message when the packet does not decode.
 * A record cut short ends the message with an error record.
 */
export function* feedRecords(buffer) {
  const view = new DataView(buffer);
  let offset = 0;
  while (offset < buffer.byteLength) {
    if (buffer.byteLength - offset < RECORD_HEADER_SIZE) {
      yield { receivedMs: NaN, connection: 0, size: 0, error: "feed message cut inside a record header" };
      return;
    }
    const receivedMs = view.getFloat64(offset, false);
    const connection = view.getUint32(offset + 8, false);
    const size = view.getUint32(offset + 12, false);
    const start = offset + RECORD_HEADER_SIZE;
    if (size > buffer.byteLength - start) {
      yield { receivedMs, connection, size, error: "feed message cut inside a packet" };
      return;
    }
    const record = { receivedMs, connection, size };
    try {
      record.packet = decodePacket(new Uint8Array(buffer, start, size));
    } catch (error) {
      record.error = String(error.message ?? error);
    }
    yield record;
    offset = start + size;
  }
}
