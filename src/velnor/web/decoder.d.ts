// Types of decoder.js, the decoder of business peer packets, for TypeScript
// callers (checked with tsc --strict).  A packet is one binary WebSocket
// message: header 5A 5B D3 1F, a 32-bit big-endian payload length (data
// length + 3), the subcommand code (one byte), a 16-bit big-endian data
// length n, then n bytes of UTF-8 data, at most 65535.
//
//   import { decodePacket, PacketError } from "./decoder.js";
//   socket.binaryType = "arraybuffer";
//   socket.onmessage = (event: MessageEvent<ArrayBuffer>) => {
//     const packet = decodePacket(event.data);
//     console.log(packet.kind, packet.subcmd, packet.textOrNull());
//   };

/** The four bytes every packet starts with: 0x5a, 0x5b, 0xd3, 0x1f. */
export declare const HEADER: readonly [0x5a, 0x5b, 0xd3, 0x1f];
/** The most data bytes a packet carries: 65535. */
export declare const MAX_DATA_SIZE: 65535;
/** header (4) + payload length (4) + subcommand (1) + data length (2): 11. */
export declare const MIN_PACKET_SIZE: 11;
/** MIN_PACKET_SIZE + MAX_DATA_SIZE: 65546. */
export declare const MAX_PACKET_SIZE: 65546;

/** The name of each kind of notification. */
export type KindName = "custom_data" | "delay_metric" | "performance_stats";

/** The kind of notification each subcommand code stands for. */
export declare const KIND_NAMES: Readonly<{ 0x07: "custom_data"; 0x08: "delay_metric"; 0x09: "performance_stats" }>;

/** The kind name of `subcmd`, or "unknown" for a code that is not ours. */
export declare function kindName(subcmd: number): KindName | "unknown";

/** A message that is not a well-formed packet; the message says why. */
export declare class PacketError extends Error {
  constructor(message: string);
  readonly name: "PacketError";
}

/** One decoded packet: its subcommand code and a copy of its data bytes. */
export declare class PeerPacket {
  constructor(subcmd: number, data: Uint8Array);
  /** The subcommand code, 0 to 255. */
  readonly subcmd: number;
  /** The data bytes: a copy, not a view of the message. */
  readonly data: Uint8Array;
  /** The kind name of the subcommand code (see kindName). */
  readonly kind: KindName | "unknown";
  /** The data as text; throws TypeError if it is not UTF-8. */
  readonly text: string;
  /** The data as text, or null if it is not UTF-8. */
  textOrNull(): string | null;
}

/**
 * Decode one packet from an ArrayBuffer or a view of one (a Uint8Array, a
 * DataView, a node Buffer); throws PacketError if it is malformed in any
 * way, TypeError if `message` holds no bytes at all.
 */
export declare function decodePacket(message: ArrayBuffer | ArrayBufferView): PeerPacket;
