#!/usr/bin/env python3
"""transcript_checks.py - checks of what padsim received during a Wine step,
and of the trace file the DLL wrote in it.

Usage: transcript_checks.py STEP TRANSCRIPT [CLIENT_OUTPUT]
                             [--trace-file PATH]
                             [--trace-absent PATH --client-folder DIR]
STEP is "connection", "device", "windir", "trace", "trace_nofolder",
"getcard", "purse", "online" or "tcp" (the client runs against padsim; in "tcp" over
TCP through the TCP serial driver); CLIENT_OUTPUT is the client's
output, whose "value NAME TEXT" lines are compared with what padsim sent.
--trace-file: the trace file the DLL wrote during the step, checked byte
for byte. --trace-absent: a trace file named in a folder that does not
exist; neither the folder nor a file of that name in the client's folder
may appear.
Prints "ok NAME" / "FAIL NAME: why" and "N passed, M failed"; exits 1 when a
check failed."""
import argparse
import json
import os
import re
import sys

GREETING = ["72", "87", "8A0"]
CLEAR = "850\x0c"
LONG_TEXT = "0123456789012345678901234567890123456789012345678901234567"
PAN = "4000000000000002"
PIN_COMMAND_TAIL = "NO TECLADO      " + PAN
SELECT_APDU = "00A4040007A000000003101000"

# tests/wine/trace.json: the answer to READ RECORD of both cards, as pieces
# that are either kept in the clear by the trace or secret (written "**" per
# byte on slot 0). The PAN keeps its first 6 and last 4 digits. On slot 1
# (the SAM) all answer data are written "**", only the status words show.
READ_RECORD = "00B2010C00"
PLAIN, SECRET = False, True
RECORD_PIECES = [
    ("70 81 87", PLAIN),
    ("5A 08 40 12 34", PLAIN), ("56 78 90", SECRET), ("12 37", PLAIN),
    ("57 11", PLAIN), ("40 12 34 56 78 90 12 37 D2 51 22 01 00 00 01 23 4F", SECRET),
    ("5F 24 03 25 12 31", PLAIN),
    ("5F 20 0D", PLAIN), ("43 4C 49 45 4E 54 45 2F 54 45 53 54 45", SECRET),
    ("9F 1F 04", PLAIN), ("31 32 33 34", SECRET),
    ("5F 34 01 01", PLAIN),
    ("56 27", PLAIN), ("42 34 30 31 32 33 34 35 36 37 38 39 30 31 32 33 37 5E 43 4C 49 45 4E"
                       " 54 45 2F 54 45 53 54 45 5E 32 35 31 32 32 30 31", SECRET),
    ("A5 19", PLAIN),
    ("9F 20 03", PLAIN), ("00 01 23", SECRET),
    ("9F 6B 10", PLAIN), ("40 12 34 56 78 90 12 37 D2 51 22 01 00 00 00 1F", SECRET),
    ("9F 08 02 00 8C", PLAIN),
    ("90 00", PLAIN),
]
RECORD = "".join(piece.replace(" ", "") for piece, _ in RECORD_PIECES)
CARD_ATR = "3B6500009C11010103"
SAM_ATR = "3B021450"


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, name, why=""):
        if ok:
            print("ok " + name)
            self.passed += 1
        else:
            print("FAIL %s: %s" % (name, why))
            self.failed += 1
        return ok

    def equal(self, got, want, name):
        return self.check(got == want, name, "got %r, want %r" % (got, want))


def load(path):
    entries = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                try:
                    entries.append(json.loads(line))
                except ValueError:
                    pass  # a line cut short when padsim was stopped
    except OSError:
        pass
    return entries


def client_values(path):
    values = {}
    if not path:
        return values
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.rstrip("\r\n").split(" ", 2)
                if len(parts) == 3 and parts[0] == "value":
                    values[parts[1]] = parts[2]
    except OSError:
        pass
    return values


def of_type(entries, kind):
    return [e for e in entries if e.get("type") == kind]


def common(c, step, entries):
    types = [e.get("type") for e in entries]
    c.check("start" in types, step + ".transcript.started", "no start entry")
    c.check("stop" in types, step + ".transcript.stopped", "padsim did not stop cleanly")
    eight = of_type(entries, "rx_8bit")
    c.check(not eight, step + ".transcript.seven_bit",
            "bytes with bit 7 set: %s" % [e.get("byte") for e in eight[:8]])
    bad = of_type(entries, "rx_bad")
    c.check(not bad, step + ".transcript.no_damaged_frames",
            "%s" % [(e.get("reason"), e.get("hex")) for e in bad[:4]])
    stray = of_type(entries, "rx_byte")
    c.check(not stray, step + ".transcript.no_stray_bytes",
            "%s" % [e.get("name") or e.get("byte") for e in stray[:8]])
    notes = of_type(entries, "note")
    c.check(not notes, step + ".transcript.no_notes", "%s" % [e.get("text") for e in notes[:4]])


def connection(c, entries, values):
    rx = [e.get("text") for e in of_type(entries, "rx")]
    # Three successful opens (open, re-open, open after the configuration
    # was fixed) and nothing at all from the calls on a closed connection.
    c.equal(rx, GREETING * 3, "connection.transcript.greetings_only")


def windir(c, entries, values):
    rx = [e.get("text") for e in of_type(entries, "rx")]
    # Open and re-open with the Windows directory's configuration.
    c.equal(rx, GREETING * 2, "windir.transcript.greetings_only")


def device(c, entries, values):
    rx = [e.get("text") for e in of_type(entries, "rx")]
    c.equal(rx[:3], GREETING, "device.transcript.greeting")
    c.equal(rx[3:6], [CLEAR + "    RETIRE O\r\n     CARTAO", CLEAR, CLEAR + LONG_TEXT[:40]],
            "device.transcript.display_commands")
    # Three keys, the 0-second poll; the aborted wait sends nothing new.
    c.equal(rx[6:10], ["FF83"] * 4, "device.transcript.key_waits")
    keys = [e.get("code") for e in of_type(entries, "key") if e.get("fate") == "sent"]
    c.equal(keys, ["3F", "FF", "3D"], "device.transcript.keys_sent")
    # The pending key wait is cancelled before the PIN entry starts.
    c.check(len(rx) > 11 and rx[10] == "72" and rx[11].startswith("A1"),
            "device.transcript.key_wait_cancelled", "after the waits: %r" % rx[10:12])

    a1 = [t for t in rx if t.startswith("A1")]
    c.equal(a1, ["A103FEDCBA9876543210"] * 2 + ["A10FFEDCBA9876543210"] * 2,
            "device.transcript.working_key_commands")
    a3 = [t for t in rx if t.startswith("A3")]
    c.equal(a3, ["A303" + PIN_COMMAND_TAIL] * 4 + ["A30F" + PIN_COMMAND_TAIL] * 2,
            "device.transcript.pin_commands")
    prompts = [t for t in rx if t == CLEAR + "DIGITE A SENHA"]
    c.equal(len(prompts), len(a3), "device.transcript.prompt_before_each_entry")
    pins = of_type(entries, "pin")
    c.equal([p.get("outcome") for p in pins], ["zeros", "pin", "repeat", "pin", "cancel", "timeout"],
            "device.transcript.pin_outcomes")
    blocks = [p.get("block") for p in pins if p.get("outcome") == "pin"]
    c.equal([values.get("device.getpin_aligned.block"), values.get("device.getpin_packed.block")],
            blocks, "device.transcript.pin_blocks_handed_over")
    last_a3 = max(i for i, t in enumerate(rx) if t.startswith("A3")) if a3 else -1
    c.check(last_a3 >= 0 and last_a3 + 1 < len(rx) and rx[last_a3 + 1] == "72",
            "device.transcript.pin_timeout_aborts", "after the last PIN command: %r" % rx[last_a3 + 1:last_a3 + 2])

    polls = rx.count("83")
    c.check(polls >= 3, "device.transcript.stripe_polled", "%d polls" % polls)
    swipes = [s.get("fate") for s in of_type(entries, "swipe")]
    c.check("sent" in swipes, "device.transcript.swipe_delivered", "%r" % swipes)

    c.check("FFB7" in rx, "device.transcript.sam_reader_b", "no presence query of reader B")
    power = [(p.get("reader"), p.get("on"), p.get("atr")) for p in of_type(entries, "power")]
    c.equal(power, [("A", False, None), ("A", False, None), ("A", True, "3B021450"), ("A", False, None)],
            "device.transcript.power_sequence")
    apdus = [(a.get("reader"), a.get("form"), a.get("case"), a.get("command"))
             for a in of_type(entries, "apdu") + of_type(entries, "apdu_refused")]
    c.equal(apdus, [("A", "T0", "5", SELECT_APDU)], "device.transcript.apdus")

    screens = [(s.get("line1", "").rstrip(), s.get("line2", "").rstrip()) for s in of_type(entries, "screen")]
    removal = screens[-3:]
    c.equal(removal, [("RETIRE O CARTAO", "POR FAVOR"), ("    RETIRE O", "     CARTAO"), ("", "")],
            "device.transcript.removal_screens")


def trace_step(step):
    """Checks of what padsim received in the steps that run the client's
    trace group; the same for a trace file that is written and for one that
    cannot be."""
    def run(c, entries, values):
        # The runner leaves the client's names of the step "trace" as they
        # are and puts the step's name before the others.
        prefix = "" if step == "trace" else step + "."
        rx = [e.get("text") for e in of_type(entries, "rx")]
        c.equal(rx[:3], GREETING, step + ".transcript.greeting")
        power = [(p.get("reader"), p.get("on"), p.get("atr")) for p in of_type(entries, "power")]
        c.equal(power, [("A", False, None), ("A", True, CARD_ATR), ("B", False, None),
                        ("B", True, SAM_ATR), ("A", False, None), ("A", True, CARD_ATR)],
                step + ".transcript.power_sequence")
        apdus = [(a.get("reader"), a.get("form"), a.get("command"), a.get("response"))
                 for a in of_type(entries, "apdu") + of_type(entries, "apdu_refused")]
        c.equal(apdus, [("A", "T0", READ_RECORD, RECORD), ("B", "T0", READ_RECORD, RECORD)],
                step + ".transcript.exchanges")
        # The caller always gets the card's answer in the clear.
        for who in ("card", "sam"):
            c.equal(values.get(prefix + "trace.%s_exchange.response" % who), RECORD,
                    "%s.transcript.%s_response_handed_over" % (step, who))
    return run


def spaced(hex_text):
    return "".join(" " + hex_text[i:i + 2] for i in range(0, len(hex_text), 2))


def masked_record():
    out = ""
    for piece, secret in RECORD_PIECES:
        out += " **" * len(piece.split()) if secret else " " + piece
    return out


def hidden_record():
    return " **" * (len(RECORD) // 2 - 2) + spaced(RECORD[-4:])


def first_difference(got, want):
    n = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]),
             min(len(got), len(want)))
    return "differs at byte %d: got %r, want %r" % (n, got[max(0, n - 20):n + 40],
                                                  want[max(0, n - 20):n + 40])


def check_trace_file(c, step, path):
    """The trace of the client's trace group, byte for byte. Text mode on
    Windows writes every line end as CR LF."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        c.check(False, step + ".trace.file_written", str(e))
        return
    if not c.check(bool(data), step + ".trace.file_written", path + " is empty"):
        return
    bare_lf = [i for i in range(len(data)) if data[i:i + 1] == b"\n" and data[i - 1:i] != b"\r"]
    lone_cr = [i for i in range(len(data)) if data[i:i + 1] == b"\r" and data[i + 1:i + 2] != b"\n"]
    c.check(not bare_lf and not lone_cr, step + ".trace.crlf_line_ends",
            "bare LF at %s, CR without LF at %s" % (bare_lf[:5], lone_cr[:5]))

    card_power = "POWER ON\nATR >>" + spaced(CARD_ATR)
    # Each open: its date and time, the configuration file, the line and
    # the PIN pad's identification (trace.json: "PADSIM-W1"); each close.
    opened = [
        ("open", re.compile(r"OPEN \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}")),
        ("config", re.compile(r"Config: (?i:[A-Z]:\\[^\n]*\\DEZIZI\.INI)")),
        ("line", re.compile(r"Line: COM\d+, 19200 bit/s")),
        ("opened", "Opened: PADSIM-W1"),
    ]
    entries = opened + [
        ("card_power_on", card_power),
        ("card_exchange", "EXCHANGE (0)\nCmd >>" + spaced(READ_RECORD) + "\nRsp >>" + masked_record()),
        ("sam_power_on", "POWER ON\nATR >>" + spaced(SAM_ATR)),
        ("sam_exchange", "EXCHANGE (1)\nCmd >>" + spaced(READ_RECORD) + "\nRsp >>" + hidden_record()),
        ("close", "CLOSE"),
    ] + [(name + "_after_reopen", want) for name, want in opened] + [
        ("appended_after_reopen", card_power),
        ("close_after_reopen", "CLOSE"),
    ]

    def matches(have, want):
        return have is not None and (want.fullmatch(have) is not None if hasattr(want, "fullmatch")
                                     else have == want)

    # Every entry of this trace starts with a text entry, "\n\n%s".
    text = data.decode("latin-1").replace("\r\n", "\n")
    got = text.split("\n\n")
    c.equal(got[0], "", step + ".trace.starts_with_entry")
    got = got[1:]
    for i, (name, want) in enumerate(entries):
        have = got[i] if i < len(got) else None
        c.check(matches(have, want), "%s.trace.%s" % (step, name),
                "missing" if have is None else
                first_difference(have, want if isinstance(want, str) else want.pattern))
    c.equal(got[len(entries):], [], step + ".trace.nothing_else")
    # Byte for byte: the fixed entries exactly, the open's variable ones by pattern.
    pattern = "".join(re.escape("\r\n\r\n") +
                      (want.pattern.replace("\\n", "\\r\\n") if hasattr(want, "pattern")
                       else re.escape(want.replace("\n", "\r\n")))
                      for _, want in entries)
    c.check(re.fullmatch(pattern.encode("latin-1"), data) is not None,
            step + ".trace.exact_bytes", "the file differs from the entries above")


def check_trace_absent(c, step, path, client_folder):
    folder = os.path.dirname(path)
    c.check(not os.path.exists(folder), step + ".trace.folder_not_created", folder + " exists")
    base = os.path.basename(path).lower()
    stray = [n for n in os.listdir(client_folder) if n.lower().endswith(base)]
    c.check(not stray, step + ".trace.no_file_elsewhere", "in the client's folder: %s" % stray)


# tests/wine/getcard.json: the swipes in the order of the client's calls,
# and the dates of the two chip card requests (44 layout, then 41) as the
# card must see them in its GET PROCESSING OPTIONS and GENERATE AC data.
GETCARD_SWIPES = [
    ("B4512345678901234^CLIENTE/TESTE^30121010000000000000", "4512345678901234=30121010000000000000"),
    ("B5100000000000008^SEGUNDO/CARTAO^2705201000000BRZ", "5100000000000008=27052010000000000000"),
]
GETCARD_DATES = ["240615", "250320"]
CARD_PROMPT = ("    Insira ou", " passe o cartao")
# Offsets of the date (tag 0x9A) in the command data: PDOL 9F02 06 5F2A 02
# 9A 03 after the template 83 and its length; CDOL1 9F02 06 9F03 06 9F1A 02
# 95 05 5F2A 02 9A 03 ...
GPO_DATE_AT = 2 + 8
GENERATE_AC_DATE_AT = 21


def command_data(apdu_hex):
    """The data field of a command with Lc, as hex."""
    lc = int(apdu_hex[8:10], 16)
    return apdu_hex[10:10 + 2 * lc]


def getcard(c, entries, values, step="getcard"):
    rx = [e.get("text") for e in of_type(entries, "rx")]
    c.equal(rx[:3], GREETING, step + ".transcript.greeting")
    screens = [(s.get("line1", "").rstrip(), s.get("line2", "").rstrip()) for s in of_type(entries, "screen")]
    c.equal(screens.count(CARD_PROMPT), 4, step + ".transcript.card_prompts")
    swipes = [(s.get("track1"), s.get("track2")) for s in of_type(entries, "swipe") if s.get("fate") == "sent"]
    c.equal(swipes, GETCARD_SWIPES, step + ".transcript.swipes_read")
    cards = [(e.get("reader"), e.get("action")) for e in of_type(entries, "card")]
    c.equal(cards, [("A", "insert")], step + ".transcript.card_inserted_once")

    apdus = [a.get("command", "") for a in of_type(entries, "apdu") if a.get("form") == "T0"]
    gpo = [command_data(a) for a in apdus if a.startswith("80A8")]
    c.equal([d[2 * GPO_DATE_AT:2 * GPO_DATE_AT + 6] for d in gpo], GETCARD_DATES,
            step + ".transcript.gpo_dates")
    # An online cryptogram asked for each time, with the record's date.
    gac = [a for a in apdus if a.startswith("80AE")]
    c.equal([a[4:6] for a in gac], ["80"] * 2, step + ".transcript.arqc_asked")
    c.equal([command_data(a)[2 * GENERATE_AC_DATE_AT:2 * GENERATE_AC_DATE_AT + 6] for a in gac],
            GETCARD_DATES, step + ".transcript.generate_ac_dates")
    verify = [(a.get("pin"), a.get("response")) for a in of_type(entries, "apdu") if a.get("form") == "verify"]
    c.equal(verify, [("1234", "9000")] * 2, step + ".transcript.offline_pin_verified")


def tcp(c, entries, values):
    """The getcard group again, with the line over TCP through tcpdrv.dll."""
    start = of_type(entries, "start")
    c.check(bool(start) and "tcp" in start[0] and "pty" not in start[0],
            "tcp.transcript.line_is_tcp", "start entry: %r" % start[:1])
    events = [e.get("event") for e in of_type(entries, "tcp")]
    # One connection for each PP_iOpen of the group, each closed by PP_iClose.
    c.check(bool(events) and events == ["connected", "disconnected"] * (len(events) // 2),
            "tcp.transcript.connections", "tcp events: %r" % events)
    getcard(c, entries, values, "tcp")


# tests/wine/purse.json: the debit of 2,50 (0x0000FA) as transaction 42
# (0x00002A) with its check byte, the date and time the card certifies, the
# log entry of the debit, and the SAM's identification file.
PURSE_DEBIT_BLOCK = "0000FA" "D0" "00002A" "0000000000"
PURSE_CERTIFY = "A086000008" "261224103045" "0000"
PURSE_LOG_ENTRY = "002A030000FA0002EE075BCD150C110E1C61A51E4C4F4A41"
PURSE_SAM_INFO = ["01A4020002CC40", "01B0000008"]
BALANCE_SCREEN = "SALDO DISPONIVEL"


def purse(c, entries, values):
    rx = [e.get("text") for e in of_type(entries, "rx")]
    c.equal(rx[:3], GREETING, "purse.transcript.greeting")
    cards = [(e.get("reader"), e.get("action")) for e in of_type(entries, "card")]
    c.equal(cards, [("A", "insert")], "purse.transcript.card_inserted_once")
    screens = [(s.get("line1", "").rstrip(), s.get("line2", "").rstrip()) for s in of_type(entries, "screen")]
    c.equal(screens.count(CARD_PROMPT), 3, "purse.transcript.card_prompts")
    # Shown by PP_iGetCard, PP_iKCCheckPurse (the product shows its balance,
    # so not the caller's text) and PP_iKCShowBalance; then after the debit
    # and after the purse was read again.
    balances = [line2 for line1, line2 in screens if line1 == BALANCE_SCREEN]
    c.equal(balances, ["R$   10,00"] * 3 + ["R$   7,50"] * 2, "purse.transcript.balance_screens")
    c.check(not any("TEXTO DO CAIXA" in line1 for line1, _ in screens),
            "purse.transcript.caller_text_not_shown", "%r" % screens)
    confirm = [i for i, s in enumerate(screens) if s == ("VALOR A DEBITAR", "R$   2,50    OK?")]
    c.equal(len(confirm), 1, "purse.transcript.debit_confirmation_shown")
    keys = [e.get("code") for e in of_type(entries, "key") if e.get("fate") == "sent"]
    c.equal(keys, ["3F"], "purse.transcript.debit_confirmed")
    c.equal(screens[-1:], [("", "")], "purse.transcript.display_cleared_at_the_end")

    card = [a for a in of_type(entries, "apdu") if a.get("reader") == "A"]
    commands = [a.get("command", "") for a in card]
    c.check(not any(a.startswith("A020") for a in commands), "purse.transcript.no_pin_asked",
            "a VERIFY was sent")
    # The secured commands: one debit, one log entry, one invalidation, each
    # with the data the MAC covers.
    debits = [a for a in commands if a.startswith("A0D6")]
    c.check(len(debits) == 1 and PURSE_DEBIT_BLOCK in debits[0][10:], "purse.transcript.debit_sent",
            "%r" % debits)
    logs = [a for a in commands if a.startswith("A0DC0002")]
    c.check(len(logs) == 1 and PURSE_LOG_ENTRY in logs[0][10:], "purse.transcript.log_entry_sent",
            "%r" % logs)
    c.equal(len([a for a in commands if a.startswith("A0040000")]), 1,
            "purse.transcript.invalidation_sent")
    # The record's certificate is bytes 8-23 of the card's answer after it
    # took the date and time.
    at = next((i for i, a in enumerate(commands) if a == PURSE_CERTIFY), None)
    certificate = None
    if at is not None and at + 1 < len(card) and commands[at + 1] == "A0B0000018":
        certificate = card[at + 1].get("response", "")[16:48]
    c.check(certificate is not None, "purse.transcript.certificate_read",
            "no READ BINARY of 24 bytes right after %s" % PURSE_CERTIFY)
    c.equal(values.get("purse.debit.certificate"), certificate,
            "purse.transcript.certificate_handed_over")
    # The invalidated purse refuses the last PP_iGetCard.
    refused = [a.get("response") for a in card if a.get("command", "").startswith("A0A401F1025200")]
    c.equal(refused[-1:], ["6284"], "purse.transcript.invalidated_purse_refused")

    # The SAM: its identification read before and after the card, and
    # powered down after every use.
    sam = [a.get("command") for a in of_type(entries, "apdu") if a.get("reader") == "B"]
    reads = [i for i in range(len(sam) - 1) if sam[i:i + 2] == PURSE_SAM_INFO]
    c.equal(len(reads), 2, "purse.transcript.sam_info_read")
    power = [p.get("on") for p in of_type(entries, "power") if p.get("reader") == "B"]
    ons = [i for i, on in enumerate(power) if on]
    c.check(bool(ons) and all(i + 1 < len(power) and not power[i + 1] for i in ons),
            "purse.transcript.sam_powered_down", "power sequence of reader B: %r" % power)


# tests/wine/online.json: two sales of 25,90 (goods) on 25/12/2026, the
# first approved (a TC asked for at the second GENERATE AC), the second
# without an answer from the host (an AAC asked for, "Z3" in the CDOL2 data).
ONLINE_GPO = "8307" "000000002590" "00"
ONLINE_CDOL1_AMOUNT = "000000002590" "000000000000"
ONLINE_CDOL1_DATE_AT = 21
ONLINE_CDOL1_TYPE_AT = 24
ONLINE_CODES = ["3030", "5A33"]


def online(c, entries, values):
    rx = [e.get("text") for e in of_type(entries, "rx")]
    c.equal(rx[:3], GREETING, "online.transcript.greeting")
    card = [a for a in of_type(entries, "apdu") if a.get("reader") == "A"]
    commands = [a.get("command", "") for a in card]
    c.equal([command_data(a) for a in commands if a.startswith("80A8")], [ONLINE_GPO] * 2,
            "online.transcript.gpo_sale_terms")
    gac = [a for a in card if a.get("command", "").startswith("80AE")]
    c.equal([a.get("command")[4:6] for a in gac], ["80", "40", "80", "00"],
            "online.transcript.reference_controls")
    first = [command_data(a.get("command")) for a in gac[0::2]]
    c.equal([d[:24] for d in first], [ONLINE_CDOL1_AMOUNT] * 2, "online.transcript.cdol1_amounts")
    c.equal([d[2 * ONLINE_CDOL1_DATE_AT:2 * ONLINE_CDOL1_DATE_AT + 6] for d in first],
            ["261225"] * 2, "online.transcript.cdol1_dates")
    c.equal([d[2 * ONLINE_CDOL1_TYPE_AT:2 * ONLINE_CDOL1_TYPE_AT + 2] for d in first],
            ["00"] * 2, "online.transcript.cdol1_types")
    second = gac[1::2]
    c.equal([command_data(a.get("command"))[:4] for a in second], ONLINE_CODES,
            "online.transcript.cdol2_response_codes")
    c.check(not any(a.startswith("0082") for a in commands), "online.transcript.no_external_auth",
            "an EXTERNAL AUTHENTICATE was sent")
    # The cryptograms the client got are the ones the card gave (in its
    # answer, or in the GET RESPONSE after it).
    for name, command in zip(["online.approved", "online.no_answer"], second):
        at = card.index(command)
        answer = "".join(a.get("response", "") for a in card[at:at + 2])
        got = values.get(name + ".cryptogram")
        c.check(got is not None and got in answer, name + ".transcript.cryptogram_handed_over",
                "%r not in the answers %r" % (got, answer))


STEPS = {"connection": connection, "device": device, "windir": windir, "getcard": getcard,
         "purse": purse, "tcp": tcp, "online": online,
         "trace": trace_step("trace"), "trace_nofolder": trace_step("trace_nofolder")}


def main():
    parser = argparse.ArgumentParser(prog="transcript_checks.py")
    parser.add_argument("step", choices=sorted(STEPS))
    parser.add_argument("transcript")
    parser.add_argument("client_output", nargs="?")
    parser.add_argument("--trace-file")
    parser.add_argument("--trace-absent")
    parser.add_argument("--client-folder")
    args = parser.parse_args()
    if args.trace_absent and not args.client_folder:
        parser.error("--trace-absent needs --client-folder")
    step = args.step
    values = client_values(args.client_output)
    entries = load(args.transcript)
    c = Checks()
    if c.check(bool(entries), step + ".transcript.read", "no entries in " + args.transcript):
        common(c, step, entries)
        STEPS[step](c, entries, values)
    if args.trace_file:
        check_trace_file(c, step, args.trace_file)
    if args.trace_absent:
        check_trace_absent(c, step, args.trace_absent, args.client_folder)
    print("%d passed, %d failed" % (c.passed, c.failed))
    return 0 if c.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
