#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds are small, valid-looking inputs from which the fuzzer starts: each one reaches
deep into its code path on the first run. Rerun after changing an input layout."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def crc8(data):
    crc = 0
    for b in data:
        for _ in range(8):
            mix = (crc ^ b) & 1
            crc >>= 1
            if mix:
                crc ^= 0x8C
            b >>= 1
    return crc


def rom(family, serial):
    body = [family] + [(serial >> (8 * i)) & 0xFF for i in range(6)]
    return bytes(body + [crc8(body)])


def rom_text(r):
    return "".join("%02X" % b for b in reversed(r))


# parse_hex_text: output size byte, then text.
write("parse_hex_text", "bytes", b"\x10" + b"01 23 45 67 89 AB CD EF")
write("parse_hex_text", "split_digit", b"\x10" + b"0 1")
write("parse_hex_text", "refused", b"\x10" + b"12Z4")
write("parse_hex_text", "small_output", b"\x04" + b"0102030405")
write("parse_hex_text", "ini_text", bytes([90]) + b"D1000800123B6A10\n0\r\n")

# adapter_replies: mode byte (0x80: replies XOR a healthy adapter), op-stream length,
# ops, replies. Op codes as in adapter_replies_fuzz.cpp.
RESET, BYTE, BLOCK, SPEED, LEVEL, POWERED, PULSE, FIRST, NEXT, SETROM, SELECT, SELECT_OD, \
    CONFIRM, COLLECT, SILENCE, REATTACH = range(16)


def adapter_seed(ops, replies=b"", raw=False):
    return bytes([0x00 if raw else 0x80, len(ops)]) + bytes(ops) + replies


write("adapter_replies", "healthy_primitives", adapter_seed([
    RESET, BYTE, 0x55, BYTE, 0xE3, BLOCK, 0x80 | 10, 0x01, BLOCK, 64, 0x02, BLOCK, 65, 0x00,
    LEVEL, 2, LEVEL, 0, POWERED, 0x44, BYTE, 0xFF, PULSE, LEVEL, 4]))
write("adapter_replies", "healthy_speed", adapter_seed([
    SPEED, 1, SPEED, 1, BLOCK, 0x80 | 8, 0x03, SPEED, 0, RESET]))
write("adapter_replies", "healthy_select", adapter_seed([
    SETROM, 0x10, 0x42, SELECT, SELECT_OD, CONFIRM, 0, CONFIRM, 1, COLLECT, 0x10, 8, REATTACH, RESET]))

# A search that finds one device: after the 5 detection replies and the reset reply,
# the echo of 0xF0 and a map whose odd bits spell the number (XOR over the echo of an
# all-zero direction map).
found = rom(0x10, 0x08_00_12_3B_6A)
search_map = bytearray(16)
for i in range(64):
    if (found[i // 8] >> (i % 8)) & 1:
        bit = 2 * i + 1
        search_map[bit // 8] |= 1 << (bit % 8)
write("adapter_replies", "search_one", adapter_seed(
    [FIRST, 1, NEXT, 1, SELECT, CONFIRM, 0], bytes(6) + b"\x00" + bytes(search_map)))

# Raw replies: a healthy detection and a failed reset, byte for byte.
write("adapter_replies", "raw_detection", adapter_seed(
    [RESET, RESET], bytes([0x16, 0x44, 0x5A, 0x00, 0x93, 0xCF]), raw=True))


# station_ini: the file itself.
ad = open(os.path.join(HERE, "..", "examples", "weather_ad.ini.txt")).read()
sw = open(os.path.join(HERE, "..", "examples", "weather_switch.ini.txt")).read()
write("station_ini", "ad", ad)
write("station_ini", "ad_crlf", ad.replace("\n", "\r\n"))
write("station_ini", "ad_offset_12", ad.replace("\n0\n", "\n12\n"))
write("station_ini", "ad_truncated", ad[:30])
write("station_ini", "switch", sw)
write("station_ini", "switch_seven_vanes", "\n".join(sw.split("\n")[1:]))
write("station_ini", "absent_chip", rom_text(rom(0x10, 0x1234)) + "\n" + ad)

# sha_entry: a byte whose bits pick entry (1) or number (0) for each read, then the input.
write("sha_entry", "menu_entry_address", bytes([0b010]) + b"2\nAA BB CC DD EE FF 00 11\n64\n")
write("sha_entry", "short_token", bytes([0xFF]) + b"01 23 4 67 89 AB CD EF\n")
write("sha_entry", "long_tokens", bytes([0xFF]) + b"0123 4567 89AB CDEF 0 1 2 3\n")
write("sha_entry", "not_hex", bytes([0xFF]) + b"12 3G 45 67 89 AB CD EF\n")
write("sha_entry", "numbers", bytes([0x00]) + b"15 -3 12ab 40000 -32768 + 7\n\n")
write("sha_entry", "ends_early", bytes([0x01]) + b"AA BB CC")

# A reset that reports program voltage, then a program pulse and the program level.
write("adapter_replies", "program_pulse", adapter_seed(
    [RESET, PULSE, LEVEL, 4, LEVEL, 0], bytes(5) + b"\x20"))


def bits_to_bytes(bits):
    out = bytearray((len(bits) + 7) // 8)
    for k, b in enumerate(bits):
        if b:
            out[k // 8] |= 1 << (k % 8)
    return bytes(out)


def rom_bits(r):
    return [(r[i // 8] >> (i % 8)) & 1 for i in range(64)]


def set_rom(family, serial):
    """The number the SETROM operation builds from its two argument bytes."""
    body = [family, serial, (serial * 13) & 0xFF, 0, 0, 0, 0]
    return bytes(body + [crc8(body)])


# A verify that finds its device: every triplet reads the number's bit and its
# complement (XOR over the echo of the verify block).
target = set_rom(0x10, 0x42)
sent, wanted = [], []
for b in rom_bits(target):
    sent += [1, 1, b]
    wanted += [b, 1 - b, b]
xor = bytes(a ^ w for a, w in zip(bits_to_bytes(sent), bits_to_bytes(wanted)))
write("adapter_replies", "confirm_found", adapter_seed(
    [SETROM, 0x10, 0x42, CONFIRM, 0, SELECT], bytes(5) + b"\x00" + b"\x00" + xor))

# collect_family finding one device of the family: the search primed at family 0x10
# sends the family's bits and a 1 at bit 63; the reply spells the device's number.
primed = [(0x10 >> i) & 1 if i < 8 else 0 for i in range(64)]
primed[63] = 1
sent_map, wanted_map = [], []
for i, b in enumerate(rom_bits(found)):
    sent_map += [0, primed[i]]
    wanted_map += [0, b]
xor = bytes(a ^ w for a, w in zip(bits_to_bytes(sent_map), bits_to_bytes(wanted_map)))
write("adapter_replies", "collect_one", adapter_seed(
    [COLLECT, 0x10, 3, SELECT_OD, SPEED, 0], bytes(5) + b"\x00" + b"\x00" + xor))
