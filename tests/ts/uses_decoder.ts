// What a TypeScript caller of decoder.js writes; compiled by tsc --strict
// (tests/test_decoder_types.py) against decoder.d.ts.  The lines marked
// "@ts-expect-error" must be refused: the declarations are not too loose.
import {
  decodePacket,
  HEADER,
  KIND_NAMES,
  kindName,
  MAX_DATA_SIZE,
  MAX_PACKET_SIZE,
  MIN_PACKET_SIZE,
  PacketError,
  PeerPacket,
  type KindName,
} from "./decoder.js";

const sizes: number[] = [MIN_PACKET_SIZE, MAX_PACKET_SIZE, MAX_DATA_SIZE, HEADER[0], HEADER.length];
const bytes = new Uint8Array([...HEADER, 0, 0, 0, 3, 7, 0, 0]);

function describe(message: ArrayBuffer | Uint8Array | DataView): string {
  try {
    const packet: PeerPacket = decodePacket(message);
    const kind: KindName | "unknown" = packet.kind;
    const text: string | null = packet.textOrNull();
    const data: Uint8Array = packet.data;
    return `${kind} ${packet.subcmd} ${data.length} ${text ?? "<not UTF-8>"} ${packet.text.length}`;
  } catch (error) {
    if (error instanceof PacketError) {
      const name: "PacketError" = error.name;
      return `${name}: ${error.message}`;
    }
    throw error;
  }
}

const custom: "custom_data" = KIND_NAMES[0x07];
const any: KindName | "unknown" = kindName(0x42);
console.log(sizes, describe(bytes), describe(bytes.buffer), describe(new DataView(bytes.buffer)), custom, any);

// @ts-expect-error: a string holds no bytes
decodePacket("5a5bd31f");
// @ts-expect-error: a packet is read-only
decodePacket(bytes).subcmd = 1;
// @ts-expect-error: text is a string, never null
const never: null = decodePacket(bytes).text;
// @ts-expect-error: the kind is one of the names, not any string
const wrong: "clipboard" = kindName(7);
// @ts-expect-error: the header is fixed
HEADER.reverse();
console.log(never, wrong);
