"""Subcommand codes of the business peer binary channel (header 5A 5B D3 1F).

Each code is the single byte at offset 8 of a packet.  0x06 belongs to the
clipboard notification on the same channel; these follow it.
"""

PEER_BINARY_SUBCMD_CUSTOM_DATA = 0x07
PEER_BINARY_SUBCMD_DELAY_METRIC = 0x08
PEER_BINARY_SUBCMD_PERFORMANCE_STATS = 0x09
