/* online_sale.cpp - the online half of an EMV sale for the demo and the till. */
#include "online_sale.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "emv_tags.h"
#include "pos_text.h"

namespace
{

using Bytes = std::vector<uint8_t>;

/* What the receipt prints, read back after the completion. */
const Bytes kReceiptTags = {0x4F, 0x84, 0x50, 0x9F, 0x12, 0x95, 0x9B, 0x9F,
                            0x26, 0x9F, 0x27, 0x9F, 0x34, 0x8A, 0x9F, 0x02};

/* PP_iGetChipData of the tags (none: the authorisation set); the objects
 * as BER-TLV in *out. */
int GetChipData(const Bytes &tags, Bytes *out)
{
    uint8_t buffer[512];
    uint16_t length = 0;
    // An empty list is passed as null with size 0, which is how the authorisation set is asked
    // for.
    int rc = PP_iGetChipData(tags.empty() ? nullptr : tags.data(),
                             static_cast<uint16_t>(tags.size()), buffer, sizeof buffer, &length);
    // The length counts only on success; after a failure *out is empty, whatever it held before.
    out->assign(buffer, buffer + (rc == PP_RC_OK ? length : 0));
    return rc;
}

/* Each object of a list of data objects on a line of its own, named. */
void PrintObjects(const Bytes &data)
{
    std::vector<TlvObject> objects;
    // Constructed objects stay whole here, so an issuer script template prints as one row with its
    // commands still inside the value.
    bool whole = WalkTlv(data, false, &objects);
    for (const TlvObject &o : objects)
        std::printf("    %-4s %-38s %s\n", TagHex(o.tag).c_str(), EmvTagName(o.tag),
                    SpacedHex(o.value).c_str());
    if (!whole)
        std::printf("    (the data end inside an object)\n");
}

/* Hex in lines of at most 32 bytes. */
void PrintHexLines(const Bytes &data)
{
    for (size_t at = 0; at < data.size(); at += 32) {
        // The end is clamped because the last line may be short: 70 bytes give lines of 32, 32 and
        // 6. Empty data print nothing.
        Bytes line(data.begin() + static_cast<long>(at),
                   data.begin() + static_cast<long>(std::min(data.size(), at + 32)));
        std::printf("    %s\n", padsim::ToHex(line).c_str());
    }
}

const char *OutcomeName(padsim::IssuerAnswer::Outcome outcome)
{
    switch (outcome) {
    case padsim::IssuerAnswer::Outcome::Approved:
        return "approved";
    case padsim::IssuerAnswer::Outcome::Declined:
        return "declined";
    default:
        return "no answer";
    }
}

/* The completion record for the issuer's answer; false when the answer
 * does not fit the record (then it is sent as no answer). */
bool CompletionFor(const padsim::IssuerAnswer &answer, ChipCompletionRecord *c)
{
    // Clearing the record and setting "no answer" first means both early returns below leave a
    // record that can be sent as it stands.
    std::memset(c, 0, sizeof *c);
    c->tag = PP_CHIP_COMPLETION_TAG;
    c->hostOutcome = PP_HOST_NO_ANSWER;
    if (answer.outcome == padsim::IssuerAnswer::Outcome::NoAnswer)
        return true;
    // Everything is checked before anything is copied: the code must be exactly the two bytes
    // copied below, the authentication data must fit their field, and the script length must fit
    // 16 bits, since 0x10000 would be cut to 0.
    if (answer.responseCode.size() != 2 || answer.issuerAuth.size() > PP_ISSUER_AUTH_MAX ||
        answer.scripts.size() > 0xFFFF)
        return false;
    c->hostOutcome = answer.outcome == padsim::IssuerAnswer::Outcome::Approved ? PP_HOST_APPROVED
                                                                               : PP_HOST_DECLINED;
    std::memcpy(c->responseCode, answer.responseCode.data(), 2);
    c->issuerAuthLength = static_cast<uint16_t>(answer.issuerAuth.size());
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!answer.issuerAuth.empty())
        std::memcpy(c->issuerAuth, answer.issuerAuth.data(), answer.issuerAuth.size());
    // Only the pointer is stored, so the answer must live, unchanged, until PP_iFinishChip has
    // returned.
    c->scripts = answer.scripts.empty() ? nullptr : answer.scripts.data();
    c->scriptsLength = static_cast<uint16_t>(answer.scripts.size());
    return true;
}

/* The value of a tag among the objects, or empty. */
Bytes ValueOf(const std::vector<TlvObject> &objects, uint32_t tag)
{
    // The first match wins. An absent tag and one with an empty value look the same to the caller.
    for (const TlvObject &o : objects) {
        if (o.tag == tag)
            return o.value;
    }
    return {};
}

std::string Printable(const Bytes &text)
{
    std::string out;
    // Bytes outside 0x20 to 0x7E become '?', so control bytes from the card cannot break the
    // receipt's layout.
    for (uint8_t c : text)
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return out;
}

/* The receipt line of the cardholder verification in CVM Results: the
 * method (byte 1 without its "apply the next rule" bit) and its result
 * (byte 3: 02 successful). */
void PrintCvmLines(const Bytes &cvmResults)
{
    // The mask drops the top two bits: 0x42 gives method 0x02, online PIN. Data that are not three
    // bytes long give -1, which matches no method and so ends at the "SEM VERIFICACAO" line.
    const int method = cvmResults.size() == 3 ? (cvmResults[0] & 0x3F) : -1;
    const bool passed = cvmResults.size() == 3 && cvmResults[2] == 0x02;
    // Methods 0x03 and 0x05 are in both sets, as they ask for a PIN and a signature; the signature
    // block is therefore tested on its own, not as an else of the PIN lines.
    const bool pin = method == 0x01 || method == 0x03 || method == 0x04 || method == 0x05;
    const bool signature = method == 0x03 || method == 0x05 || method == 0x1E;
    if (pin && passed)
        std::printf("  | %-30s |\n", "PIN VERIFICADO");
    else if (method == 0x02)
        std::printf("  | %-30s |\n", "PIN ONLINE");
    if (signature) {
        std::printf("  | %-30s |\n", "");
        std::printf("  | %-30s |\n", "______________________________");
        std::printf("  | %-30s |\n", "ASSINATURA DO CLIENTE");
    }
    if (!pin && !signature && method != 0x02)
        std::printf("  | %-30s |\n", "SEM VERIFICACAO DO PORTADOR");
}

/* The EMV receipt of the sale, as a terminal prints it, from the data
 * PP_iGetChipData gives after the completion. */
void PrintReceipt(const GetCardSaleRecord &sale, const Bytes &data)
{
    std::vector<TlvObject> o;
    WalkTlv(data, false, &o);
    // 0x4F is preferred for the AID and 0x84 stands in when it is absent or empty; the name below
    // likewise takes 0x9F12 before 0x50.
    Bytes aid = ValueOf(o, 0x4F);
    if (aid.empty())
        aid = ValueOf(o, 0x84);
    Bytes label = ValueOf(o, 0x9F12);
    if (label.empty())
        label = ValueOf(o, 0x50);
    const Bytes cid = ValueOf(o, 0x9F27);
    const Bytes code = ValueOf(o, 0x8A);
    // The top two bits of the cryptogram information decide the outcome: 0x40 is a TC and
    // approved, 0x00 an AAC, 0x80 an ARQC. Without exactly one byte the row is named "AC" and the
    // sale prints as refused.
    const bool approved = cid.size() == 1 && (cid[0] & 0xC0) == 0x40;
    const char *type = cid.size() != 1           ? "AC"
                       : (cid[0] & 0xC0) == 0x40 ? "TC"
                       : (cid[0] & 0xC0) == 0x00 ? "AAC"
                                                 : "ARQC";
    // 10 and 19 columns with a blank between make the 30 of the full-width lines, which keeps the
    // right border straight. These are minimum widths: a longer value is not cut.
    auto row = [](const char *name, const std::string &value) {
        std::printf("  | %-10s %-19s |\n", name, value.c_str());
    };
    char amount[32];
    // The amount is in centavos: 2590 prints as "R$ 25,90", and %02u keeps the zero in "10,05".
    std::snprintf(amount, sizeof amount, "R$ %u,%02u", sale.amount / 100, sale.amount % 100);
    std::printf("  +--------------------------------+\n");
    std::printf("  | %-30s |\n", "     COMPROVANTE DE VENDA");
    std::printf("  | %-30s |\n", LocalTime("%d/%m/%Y %H:%M").c_str());
    std::printf("  | %-30s |\n", "VENDA A VISTA");
    row("CARTAO", MaskPan(sale.pan));
    row("APLICACAO", Printable(label));
    row("AID", padsim::ToHex(aid));
    row("ENTRADA", "CHIP");
    row("VALOR", amount);
    row(type, padsim::ToHex(ValueOf(o, 0x9F26)));
    row("TVR", padsim::ToHex(ValueOf(o, 0x95)));
    row("TSI", padsim::ToHex(ValueOf(o, 0x9B)));
    if (code.size() == 2)
        row("ARC", Printable(code));
    PrintCvmLines(ValueOf(o, 0x9F34));
    std::printf("  | %-30s |\n", approved ? "TRANSACAO APROVADA" : "TRANSACAO NEGADA");
    std::printf("  +--------------------------------+\n");
}

} // namespace

int CompleteOnlineSale(const padsim::IssuerHost &host, const GetCardSaleRecord &sale)
{
    int rc;
    Bytes field55;
    rc = GetChipData({}, &field55);
    std::printf("PP_iGetChipData (the authorisation set) -> %d (%s): field 55, %zu bytes\n", rc,
                ResultName(rc), field55.size());
    // Without field 55 there is nothing to authorise, so neither the host nor PP_iFinishChip is
    // called and the caller gets this result.
    if (rc != PP_RC_OK)
        return rc;
    PrintHexLines(field55);
    PrintObjects(field55);

    padsim::IssuerAnswer answer = host.Authorise(sale.pan, field55);
    std::printf("The issuer host answers: %s", OutcomeName(answer.outcome));
    if (!answer.responseCode.empty())
        std::printf(", response code \"%s\"", answer.responseCode.c_str());
    std::printf(" (%s)\n", answer.reason.c_str());
    if (!answer.issuerAuth.empty())
        std::printf("    %-4s %-38s %s\n", "91", EmvTagName(0x91),
                    SpacedHex(answer.issuerAuth).c_str());
    if (!answer.scripts.empty())
        PrintObjects(answer.scripts);

    ChipCompletionRecord completion;
    // Even on false the record is filled in as "no answer", so the card is still taken through its
    // completion.
    if (!CompletionFor(answer, &completion))
        std::printf("  the answer does not fit the completion record: sent as no answer\n");
    uint8_t scriptResults[5 * 8];
    // The buffer is attached after CompletionFor, whose memset would wipe the pointer and size if
    // they were set earlier.
    completion.scriptResults = scriptResults;
    completion.scriptResultsSize = sizeof scriptResults;
    // The record works both ways: the cryptogram, its type and the length of the script results
    // are read from it after this call.
    const int finished = PP_iFinishChip(&completion);
    std::printf("PP_iFinishChip -> %d (%s): the card gives %s %s\n", finished, ResultName(finished),
                (completion.cryptogramType & 0xC0) == 0x40 ? "a TC" : "an AAC",
                SpacedHex(Bytes(completion.cryptogram, completion.cryptogram + 8)).c_str());
    if (completion.scriptResultsLength > 0)
        std::printf("  issuer script results (9F5B) %s\n",
                    SpacedHex(Bytes(scriptResults, scriptResults + completion.scriptResultsLength))
                        .c_str());

    Bytes receipt;
    // Read after the completion, so the receipt shows the final cryptogram and not the one sent in
    // field 55. This is done whatever PP_iFinishChip returned, so a refused sale can have its
    // receipt too.
    rc = GetChipData(kReceiptTags, &receipt);
    std::printf("PP_iGetChipData (the receipt's objects) -> %d (%s)\n", rc, ResultName(rc));
    if (rc == PP_RC_OK) {
        PrintObjects(receipt);
        PrintReceipt(sale, receipt);
    }
    // The result is the card's completion, not rc: failing to read the receipt's objects leaves
    // out the receipt but does not change the outcome of the sale.
    return finished;
}
