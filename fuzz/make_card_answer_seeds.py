#!/usr/bin/env python3
"""Writes seed inputs for fuzz_card_answers: scripted card and SAM answers of
whole EMV flows (static data authentication that passes under the target's
exponent-1 CA key, offline PIN, GENERATE AC and the domestic SAM check;
a card that refuses GET PROCESSING OPTIONS; an ISO SAM), and flows whose
ARQC is completed with a host's answer (issuer authentication, issuer
scripts before and after the second GENERATE AC, the issuer authentication
data in the CDOL2 data, no answer from the host).

Usage: make_card_answer_seeds.py OUTPUT_FOLDER
"""
import hashlib
import os
import sys

OK = bytes([0x90, 0x00])


def tlv(tag, value):
    t = tag.to_bytes(2 if tag > 0xFF else 1, "big")
    n = len(value)
    ln = bytes([n]) if n < 0x80 else bytes([0x81, n])
    return t + ln + value


def script(options, answers):
    out = bytes([options])
    for a in answers:
        assert len(a) < 256
        out += bytes([len(a)]) + a
    return out


AID = bytes.fromhex("A0000009991010")
PAN = bytes.fromhex("9990001234567890")


def sda_objects(records_for_sda, aip):
    """Certificate, exponent and signed data that pass under the CA key of
    128 bytes 0xFF with exponent 1 (recovery is the identity)."""
    nca, ni = 128, 64
    issuer_mod = b"\xff" * ni
    exp = b"\x01"
    body = bytes([0x02]) + bytes.fromhex("999000FF") + bytes.fromhex("1229") + b"\x00\x00\x01"
    body += bytes([0x01, 0x01, ni, len(exp)]) + issuer_mod + b"\xbb" * (nca - 36 - ni)
    digest = hashlib.sha1(body + exp).digest()
    cert = b"\x6a" + body + digest + b"\xbc"
    assert len(cert) == nca
    signed = bytes([0x03, 0x01, 0xDA, 0xC0]) + b"\xbb" * (ni - 26)
    digest2 = hashlib.sha1(signed + records_for_sda + aip).digest()
    ssad = b"\x6a" + signed + digest2 + b"\xbc"
    assert len(ssad) == ni
    return cert, exp, ssad


def directory(entries):
    """Answers of the payment system directory: its FCI, one record with
    the entries and record 2 not found."""
    pse = b"1PAY.SYS.DDF01"
    fci = tlv(0x6F, tlv(0x84, pse) + tlv(0xA5, tlv(0x88, b"\x01")))
    record = tlv(0x70, b"".join(entries))
    return [fci + OK, record + OK, bytes.fromhex("6A83")]


def entry(aid, label, priority):
    return tlv(0x61, tlv(0x4F, aid) + tlv(0x50, label) + tlv(0x87, bytes([priority])))


def emv_flow(options, iso_sam=False, cid=0x80, prefix=(), aip=bytes([0x58, 0x00]), cdol2=None,
             completion=()):
    """aip: SDA, cardholder verification, risk management by default; cdol2:
    a CDOL2 in the first record; completion: entries after the flow's (the
    host's answer, then the card's answers to the completion)."""
    fci = tlv(0x6F, tlv(0x84, AID) + tlv(0xA5, tlv(0x50, b"CREDITO") + tlv(0x87, b"\x01")
                                         + tlv(0x9F38, bytes.fromhex("9F02065F2A029A03"))))
    gpo = tlv(0x80, aip + bytes.fromhex("08010301"))
    cdol1 = bytes.fromhex("9F02069F03069F1A0295055F2A029A039C019F37049F34039B02")
    rec1_value = (tlv(0x57, bytes.fromhex("9990001234567890D29122010000000000000F"))
                  + tlv(0x5A, PAN) + tlv(0x5F24, bytes.fromhex("291231"))
                  + tlv(0x5F25, bytes.fromhex("200101")) + tlv(0x5F20, b"CLIENTE/TESTE")
                  + tlv(0x9F1F, b"00000") + tlv(0x5F28, bytes.fromhex("0076"))
                  + tlv(0x5F34, b"\x01") + tlv(0x9F07, bytes.fromhex("FF00"))
                  + tlv(0x9F08, bytes.fromhex("0084")) + tlv(0x8C, cdol1)
                  + tlv(0x8E, bytes.fromhex("00000000000000000103" + "1E03" + "1F00"))
                  + tlv(0x9F0E, bytes(5)) + tlv(0x9F4A, b"\x82"))
    if cdol2 is not None:
        rec1_value += tlv(0x8D, cdol2)
    cert, exp, ssad = sda_objects(rec1_value, aip)
    rec2 = tlv(0x70, tlv(0x8F, b"\x01") + tlv(0x9F32, exp) + tlv(0x90, cert))
    rec3 = tlv(0x70, tlv(0x93, ssad))
    iad = bytes.fromhex("06010C03A00000")
    gen_ac = tlv(0x80, bytes([cid]) + b"\x00\x01" + bytes.fromhex("1122334455667788") + iad)
    answers = list(prefix) + [fci + OK, gpo + OK, tlv(0x70, rec1_value) + OK, rec2 + OK, rec3 + OK,
               tlv(0x9F17, b"\x03") + OK,  # PIN try counter
               bytes.fromhex("63C2"), OK,  # VERIFY: wrong, then right
               gen_ac + OK]
    if iso_sam:
        fci_sam = tlv(0x6F, tlv(0x84, b"SAM") + tlv(0xA5, tlv(0xDF50, b"\x12\x34")))
        answers += [fci_sam + OK]
    else:
        answers += [OK] * 8  # selects, blocks, derivations, verification
    return script(options, answers + list(completion))


CDOL2 = bytes.fromhex("8A0295059F3704")
ARPC = bytes.fromhex("B1B2B3B4B5B6B7B83030")


def host(flags, code, auth=b"", scripts=b"", results_size=50):
    """The host's answer entry of the target: flags (outcome in bits 0-1),
    response code, results buffer size, issuer authentication data, scripts."""
    return bytes([flags]) + code + bytes([results_size, len(auth)]) + auth + scripts


def issuer_script(tag, ident, commands):
    body = tlv(0x9F18, ident) if ident else b""
    for c in commands:
        body += tlv(0x86, c)
    return tlv(tag, body)


def second_ac(cid):
    return tlv(0x80, bytes([cid]) + b"\x00\x02" + bytes.fromhex("C1C2C3C4C5C6C7C8")
               + bytes.fromhex("06010A03600000")) + OK


BLOCK = bytes.fromhex("841E000008D1D2D3D4D5D6D7D8")
PUT_DATA = bytes.fromhex("04DA9F580901E1E2E3E4E5E6E7E8")


def refused_gpo(options):
    fci = tlv(0x6F, tlv(0x84, AID) + tlv(0xA5, tlv(0x50, b"DEBITO")))
    rec = tlv(0x70, tlv(0x57, bytes.fromhex("9990001234567890D29122010000000000000F"))
              + tlv(0x5F20, b"CLIENTE/TESTE") + tlv(0x9F1F, b"00000"))
    return script(options, [fci + OK, bytes.fromhex("6D00"), rec + OK])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "flow-proprietary-sam": emv_flow(0x02),
        "flow-iso-sam-t1": emv_flow(0x07, iso_sam=True),
        "flow-aac": emv_flow(0x0A, cid=0x00),
        "refused-gpo": refused_gpo(0x02),
        "select-directory": emv_flow(0x12, prefix=directory(
            [entry(AID, b"CREDITO", 1), entry(bytes.fromhex("A0000009992020"), b"DEBITO", 2)])),
        # No directory: the terminal's list, its first row answered with an FCI.
        "select-terminal-list": emv_flow(0x12, prefix=[
            bytes.fromhex("6A82"),
            tlv(0x6F, tlv(0x84, AID) + tlv(0xA5, tlv(0x50, b"CREDITO"))) + OK,
            bytes.fromhex("6A82")]),
        # Completion: approved with an ARPC the card checks in EXTERNAL AUTHENTICATE.
        "finish-approved-arpc": emv_flow(0x02, aip=bytes([0x5C, 0x00]), cdol2=CDOL2, completion=[
            host(0x01, b"00", ARPC), OK, second_ac(0x40)]),
        # Declined, with scripts before (the second command answered 62 83)
        # and after the second GENERATE AC (its command refused).
        "finish-scripts": emv_flow(0x02, cdol2=CDOL2, completion=[
            host(0x02, b"05", scripts=issuer_script(0x71, b"\x00\x00\x00\x01", [BLOCK, PUT_DATA])
                 + issuer_script(0x72, b"", [PUT_DATA])),
            OK, bytes.fromhex("6283"), second_ac(0x00), bytes.fromhex("6985")]),
        # The card takes the ARPC in its CDOL2 data.
        "finish-cdol2-arpc": emv_flow(0x07, iso_sam=True, aip=bytes([0x5C, 0x00]),
                                      cdol2=bytes.fromhex("910A") + CDOL2,
                                      completion=[host(0x01, b"00", ARPC), second_ac(0x40)]),
        # No answer from the host: Z3 and an AAC.
        "finish-no-answer": emv_flow(0x02, cdol2=CDOL2, completion=[
            host(0x00, b"\x00\x00"), second_ac(0x00)]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
