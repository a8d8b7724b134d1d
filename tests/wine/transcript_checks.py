#!/usr/bin/env python3
"""transcript_checks.py - checks of what padsim received during a Wine step.

Usage: transcript_checks.py STEP TRANSCRIPT [CLIENT_OUTPUT]
STEP is "connection", "device" or "windir" (the client runs against padsim);
CLIENT_OUTPUT is the client's output, whose "value NAME TEXT" lines are
compared with what padsim sent.
Prints "ok NAME" / "FAIL NAME: why" and "N passed, M failed"; exits 1 when a
check failed."""
import json
import sys

GREETING = ["72", "87", "8A0"]
CLEAR = "850\x0c"
LONG_TEXT = "0123456789012345678901234567890123456789012345678901234567"
PAN = "4000000000000002"
PIN_COMMAND_TAIL = "NO TECLADO      " + PAN
SELECT_APDU = "00A4040007A000000003101000"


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


def main():
    if len(sys.argv) < 3:
        print("usage: transcript_checks.py STEP TRANSCRIPT [CLIENT_OUTPUT]", file=sys.stderr)
        return 2
    step, path = sys.argv[1], sys.argv[2]
    values = client_values(sys.argv[3] if len(sys.argv) > 3 else None)
    entries = load(path)
    c = Checks()
    if c.check(bool(entries), step + ".transcript.read", "no entries in " + path):
        common(c, step, entries)
        {"connection": connection, "device": device, "windir": windir}[step](c, entries, values)
    print("%d passed, %d failed" % (c.passed, c.failed))
    return 0 if c.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
