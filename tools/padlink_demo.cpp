/*
 * padlink_demo.cpp - a short day at a till: a point-of-sale program that
 * serves five customers with PP_iGetCard against padsim.
 *
 *   1. a magnetic card, swiped;
 *   2. an EMV chip card with two applications, static data authentication
 *      and an offline PIN (the simulated cardholder picks the second
 *      application and types the PIN);
 *   3. a chip card swiped first, which the BIN rules refuse at the stripe,
 *      and then inserted;
 *   4. a purse card: its balance, a debit confirmed on the PIN pad with the
 *      transaction record it gives, and the card's log read back;
 *   5. an EMV card paying 25,90 online: the amount in the card request
 *      record, the authorisation data (field 55) from PP_iGetChipData sent
 *      to the scenario's issuer host (sim/issuer), its answer handed to the
 *      card with PP_iFinishChip, and the EMV receipt.
 *
 * For each customer it prints what PP_iGetCard returned (the PAN masked),
 * the screens the PIN pad showed and, for chip cards, the TVR and TSI the
 * card received in GENERATE AC, decoded with the card's own CDOL1. Screens
 * and card commands come from padsim's transcript (--transcript FILE); the
 * issuer's keys and rules from padsim's scenario (--scenario FILE).
 * Run it with tools/run_demo.sh.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emv_tags.h"
#include "issuer/issuer_host.h"
#include "online_sale.h"
#include "padlink.h"
#include "pos_text.h"

namespace
{

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

std::string g_transcript;

/* ---- the transcript ------------------------------------------------- */

std::vector<json> ReadTranscript()
{
    std::vector<json> entries;
    std::ifstream in(g_transcript);
    std::string line;
    while (std::getline(in, line)) {
        json entry = json::parse(line, nullptr, false);
        if (entry.is_object())
            entries.push_back(entry);
    }
    return entries;
}

/* The entries after the first `from`. */
std::vector<json> EntriesSince(size_t from)
{
    std::vector<json> all = ReadTranscript();
    if (from >= all.size())
        return {};
    return std::vector<json>(all.begin() + static_cast<long>(from), all.end());
}

Bytes FromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

/* The first object of a tag in an answer (status words cut off). */
bool FindInAnswer(const std::string &responseHex, uint32_t tag, Bytes *value)
{
    Bytes r = FromHex(responseHex);
    if (r.size() < 2)
        return false;
    r.resize(r.size() - 2);
    std::vector<TlvObject> objects;
    WalkTlv(r, true, &objects);
    for (const TlvObject &t : objects) {
        if (t.tag == tag) {
            *value = t.value;
            return true;
        }
    }
    return false;
}

/* ---- what the card saw ---------------------------------------------- */

/* The cryptogram information of an answer to GENERATE AC: 0x9F27 of
 * format 2, or the first byte of format 1 (0x80); -1 when there is none. */
int CryptogramType(const std::string &responseHex)
{
    Bytes value;
    if (FindInAnswer(responseHex, 0x9F27, &value) && value.size() == 1)
        return value[0];
    if (FindInAnswer(responseHex, 0x80, &value) && !value.empty())
        return value[0];
    return -1;
}

struct CardView {
    bool found = false;
    Bytes tvr, tsi, cvmResults;
    int cid = -1;
};

/*
 * Finds the card's CDOL1 (tag 0x8C in its records) and the GENERATE AC
 * command it received in the entries, and cuts TVR (0x95), TSI (0x9B) and
 * CVM Results (0x9F34) out of the command data by the CDOL1's layout. The
 * cryptogram type comes from the answer (0x9F27, or the first byte of a
 * format 1 answer).
 */
CardView ReadCardView(const std::vector<json> &entries)
{
    CardView view;
    Bytes cdol1;
    for (const json &e : entries) {
        if (e.value("type", "") != "apdu" || e.value("reader", "") != "A")
            continue;
        const std::string command = e.value("command", "");
        const std::string response = e.value("response", "");
        if (command.compare(0, 4, "00B2") == 0)
            FindInAnswer(response, 0x8C, &cdol1);
        if (command.compare(0, 4, "00C0") == 0 && view.found && view.cid < 0)
            view.cid = CryptogramType(response);
        if (command.compare(0, 4, "80AE") != 0 || cdol1.empty())
            continue;
        Bytes apdu = FromHex(command);
        if (apdu.size() < 5 || apdu.size() < 5u + apdu[4])
            continue;
        Bytes data(apdu.begin() + 5, apdu.begin() + 5 + apdu[4]);
        size_t at = 0;
        for (size_t i = 0; i < cdol1.size();) {
            uint32_t tag = cdol1[i];
            if ((cdol1[i++] & 0x1F) == 0x1F && i < cdol1.size())
                tag = (tag << 8) | cdol1[i++];
            if (i >= cdol1.size())
                break;
            size_t length = cdol1[i++];
            if (at + length > data.size())
                break;
            Bytes value(data.begin() + static_cast<long>(at),
                        data.begin() + static_cast<long>(at + length));
            at += length;
            if (tag == 0x95)
                view.tvr = value;
            if (tag == 0x9B)
                view.tsi = value;
            if (tag == 0x9F34)
                view.cvmResults = value;
        }
        view.found = true;
        view.cid = CryptogramType(response); /* -1 when the answer waits for GET RESPONSE */
    }
    return view;
}

/* Names of the set bits, byte by byte (bit 8 first). */
std::string BitNames(const Bytes &value, const std::vector<std::vector<const char *>> &names)
{
    std::string out;
    for (size_t byte = 0; byte < value.size() && byte < names.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            if ((value[byte] & (0x80 >> bit)) && names[byte][bit] != nullptr)
                out += std::string(out.empty() ? "" : ", ") + names[byte][bit];
        }
    }
    return out.empty() ? "nothing set" : out;
}

const std::vector<std::vector<const char *>> kTvrNames = {
    {"offline data authentication not performed", "SDA failed", "ICC data missing",
     "card on exception file", "DDA failed", "CDA failed", "SDA selected", nullptr},
    {"ICC and terminal versions differ", "expired application", "application not yet effective",
     "service not allowed", "new card", nullptr, nullptr, nullptr},
    {"cardholder verification failed", "unrecognised CVM", "PIN try limit exceeded",
     "PIN pad missing", "PIN not entered", "online PIN entered", nullptr, nullptr},
    {"above floor limit", "lower offline limit exceeded", "upper offline limit exceeded",
     "selected for online", "merchant forced online", nullptr, nullptr, nullptr},
    {"default TDOL used", "issuer authentication failed", "script failed before final AC",
     "script failed after final AC", nullptr, nullptr, nullptr, nullptr}};

const std::vector<std::vector<const char *>> kTsiNames = {
    {"offline data authentication performed", "cardholder verification performed",
     "card risk management performed", "issuer authentication performed",
     "terminal risk management performed", "script processing performed", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

const char *CryptogramName(int cid)
{
    switch (cid & 0xC0) {
    case 0x00:
        return "AAC (declined by the card)";
    case 0x40:
        return "TC (approved offline)";
    case 0x80:
        return "ARQC (the card asks to go online)";
    default:
        return "reserved type";
    }
}

/* ---- printing ------------------------------------------------------- */

std::string CvmText(int flags)
{
    std::string out;
    const struct {
        int flag;
        const char *text;
    } names[] = {{PP_CVM_OFFLINE_PIN, "offline PIN verified by the card"},
                 {PP_CVM_PURSE_APP, "purse card application"},
                 {PP_CVM_ONLINE_PIN, "capture an online PIN"},
                 {PP_CVM_SIGNATURE, "signature on the receipt"}};
    for (const auto &n : names) {
        if (flags & n.flag)
            out += std::string(out.empty() ? "" : ", ") + n.text;
    }
    return out.empty() ? "none" : out;
}

/* The screens of the entries, a repeated screen shown once. */
void PrintScreens(const std::vector<json> &entries)
{
    std::printf("  PIN pad screens:\n");
    std::string last;
    for (const json &e : entries) {
        if (e.value("type", "") != "screen")
            continue;
        std::string screen = "    |" + e.value("line1", "") + "|" + e.value("line2", "") + "|";
        if (screen != last)
            std::printf("%s\n", screen.c_str());
        last = screen;
    }
}

struct Buffers {
    char track1[80];
    char track2[40];
    char pan[21];
    char name[31];
    char discretionary[61];
};

void PrintCard(int rc, const GetCardRecord &r, const std::vector<json> &entries)
{
    std::printf("  result %d (%s)\n", rc, ResultName(rc));
    if (rc != PP_RC_OK)
        return;
    std::printf("  card kind %d (%s), PAN %s, name \"%s\"\n", r.cardKind, CardKindName(r.cardKind),
                MaskPan(r.pan).c_str(), r.name);
    if (r.cardKind == PP_CARD_EMV) {
        std::printf("  application 0x%04X, family %d (%s)\n", r.appCode, r.family,
                    r.family == 1   ? "credit"
                    : r.family == 2 ? "debit"
                                    : "other");
    }
    std::printf("  CVM flags 0x%04X: %s\n", r.cvmFlags, CvmText(r.cvmFlags).c_str());
    if (r.cardKind != PP_CARD_EMV)
        return;
    CardView view = ReadCardView(entries);
    if (!view.found) {
        std::printf("  (no GENERATE AC in the transcript)\n");
        return;
    }
    std::printf("  what the card received in GENERATE AC, cut by its CDOL1:\n");
    std::printf("    TVR %s: %s\n", SpacedHex(view.tvr).c_str(),
                BitNames(view.tvr, kTvrNames).c_str());
    std::printf("    TSI %s: %s\n", SpacedHex(view.tsi).c_str(),
                BitNames(view.tsi, kTsiNames).c_str());
    if (!view.cvmResults.empty())
        std::printf("    CVM Results %s\n", SpacedHex(view.cvmResults).c_str());
    if (view.cid >= 0)
        std::printf("  the card answered with an %s\n", CryptogramName(view.cid));
}

/* The 44-byte record as it is, for printing as the sale record's fields. */
const GetCardRecord &SharedFields(const GetCardRecord &record)
{
    return record;
}

/* PP_iGetCard with a fresh record of the tag into b (the record's own
 * fields past the shared ones set by the caller first); prints what it
 * gave. */
template <typename Record>
int GetCard(Buffers &b, Record &record, uint16_t tag, const char *date)
{
    size_t mark = ReadTranscript().size();
    b = Buffers{};
    record.tag = tag;
    record.timeout = 30;
    record.date = date;
    record.track1 = b.track1;
    record.track2 = b.track2;
    record.pan = b.pan;
    record.name = b.name;
    record.track1Discretionary = b.discretionary;
    auto start = std::chrono::steady_clock::now();
    int rc = PP_iGetCard(&record);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("PP_iGetCard returned after %.1f s\n", seconds);
    std::vector<json> entries = EntriesSince(mark);
    PrintCard(rc, SharedFields(record), entries);
    PrintScreens(entries);
    return rc;
}

int GetCard(Buffers &b, GetCardRecord &record)
{
    std::string date = LocalTime("%Y%m%d");
    std::memset(&record, 0, sizeof record);
    return GetCard(b, record, PP_GET_CARD_TAG, date.c_str());
}

void TakeCardOut()
{
    size_t mark = ReadTranscript().size();
    int rc = PP_iRemoveCard("   Obrigado!", 5);
    std::printf("PP_iRemoveCard -> %d, the customer takes the card\n", rc);
    PrintScreens(EntriesSince(mark));
}

/* One customer at the till: PP_iGetCard, what it gave, the screens. */
void Serve(int number, const char *what, bool chip)
{
    std::printf("\n== Customer %d: %s\n", number, what);
    Buffers b;
    GetCardRecord record;
    GetCard(b, record);
    if (chip)
        TakeCardOut();
}

/* The fields of the purse card's transaction record that a till keeps on
 * its receipt (basic driver mode: the card part starts at offset 15). */
void PrintTransactionRecord(const uint8_t *r)
{
    const size_t c = 15;
    std::printf("  transaction record: caller %s, \"%.2s\", %s-%s-%s %s, amount %s\n",
                Bcd(r, 3).c_str(), reinterpret_cast<const char *>(r + 3), Bcd(r + 5, 1).c_str(),
                Bcd(r + 6, 1).c_str(), Bcd(r + 7, 1).c_str(), Bcd(r + 8, 3).c_str(),
                Bcd(r + 11, 4).c_str());
    std::printf("    transaction number %s, value file %.4s, balance after %s\n",
                Bcd(r + c + 26, 4).c_str(), reinterpret_cast<const char *>(r + c + 38),
                Bcd(r + c + 42, 4).c_str());
    std::printf("    card certificate %.32s\n", reinterpret_cast<const char *>(r + c + 46));
}

/* A whole number of cents as "12,50", in a field of the given width. */
std::string Reais(const std::string &digits, int width)
{
    unsigned long cents = std::strtoul(digits.c_str(), nullptr, 10);
    char text[24];
    std::snprintf(text, sizeof text, "%*lu,%02lu", width - 3, cents / 100, cents % 100);
    return text;
}

/* One entry of PP_iKCReadLog (a purse card's, basic driver mode) as a row
 * of the log table: number, kind, amount, balance after, date and time. */
void PrintLogRow(const char *entry)
{
    std::string e(entry, 54);
    std::string type = e.substr(5, 2);
    const std::string kind = type == "03" ? "debit" : "type " + type;
    const std::string when = e.substr(40, 10); /* YYMMDDhhmm */
    std::printf("    %-6s  %-7s  %8s  %13s  %s-%s-%s %s:%s\n", e.substr(0, 5).c_str(), kind.c_str(),
                Reais(e.substr(7, 8), 8).c_str(), Reais(e.substr(15, 8), 13).c_str(),
                when.substr(4, 2).c_str(), when.substr(2, 2).c_str(), when.substr(0, 2).c_str(),
                when.substr(6, 2).c_str(), when.substr(8, 2).c_str());
}

/* A purse card: the balance PP_iGetCard read, a debit, the card's log. */
void ServePurse(int number)
{
    std::printf("\n== Customer %d: %s\n", number,
                "inserts a purse card and pays R$ 2,50 from it, then looks at its log");
    Buffers b;
    GetCardRecord record;
    if (GetCard(b, record) != PP_RC_OK || record.cardKind != PP_CARD_PURSE) {
        TakeCardOut();
        return;
    }
    uint32_t balance = 0;
    char pan[20] = {0}, name[31] = {0};
    PP_iKCGetBalance(&balance);
    PP_iKCGetCardInfo(pan, name);
    std::printf("  purse balance %u.%02u, card %s of \"%s\"\n", balance / 100, balance % 100,
                MaskPan(pan).c_str(), name);

    size_t mark = ReadTranscript().size();
    uint8_t output[100];
    std::string now = LocalTime("%Y%m%d%H%M%S");
    PurseDebitRecord debit;
    std::memset(&debit, 0, sizeof debit);
    debit.tag = PP_PURSE_DEBIT_TAG;
    debit.timeout = 30;
    debit.amount = 250;
    debit.callerCode = 1234;
    debit.dateTime = now.c_str();
    debit.output = reinterpret_cast<char *>(output);
    int rc = PP_iKCDebit(&debit);
    std::printf("PP_iKCDebit of 2,50 -> %d (%s), log status %u, receipt flag %u\n", rc,
                ResultName(rc), debit.logStatus, debit.receiptFlag);
    if (rc == PP_RC_OK)
        PrintTransactionRecord(output);
    PrintScreens(EntriesSince(mark));
    rc = PP_iKCGetBalance(&balance);
    std::printf("PP_iKCGetBalance after the debit -> %d: the purse must be read again\n", rc);

    std::printf("The till reads the card again and lists its log, newest first:\n");
    if (GetCard(b, record) == PP_RC_OK) {
        char entry[57];
        std::printf("  purse log (PP_iKCReadLog):\n");
        std::printf("    %-6s  %-7s  %8s  %13s  %s\n", "number", "kind", "amount", "balance after",
                    "date");
        while (PP_iKCReadLog(entry) == PP_RC_OK)
            PrintLogRow(entry);
    }
    TakeCardOut();
}

/* The amount of the online sale, in centavos. */
const uint32_t kSaleAmount = 2590;

/* A customer who pays 25,90 with an EMV card authorised online: the
 * sale's amount in PP_iGetCard, field 55 to the issuer, its answer back
 * to the card with PP_iFinishChip, and the receipt. */
void ServeOnline(int number, const padsim::IssuerHost &host)
{
    std::printf("\n== Customer %d: %s\n", number,
                "inserts an EMV card and pays R$ 25,90, authorised online by the issuer");
    Buffers b;
    GetCardSaleRecord sale;
    std::memset(&sale, 0, sizeof sale);
    sale.amount = kSaleAmount;
    sale.otherAmount = 0;
    sale.transactionType = PP_TRANSACTION_GOODS;
    std::string now = LocalTime("%Y%m%d%H%M%S");
    int rc = GetCard(b, sale, PP_GET_CARD_SALE_TAG, now.c_str());
    if (rc == PP_RC_OK && sale.cardKind == PP_CARD_EMV)
        CompleteOnlineSale(host, sale);
    TakeCardOut();
}

} // namespace

int main(int argc, char **argv)
{
    std::string scenario;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--transcript") == 0)
            g_transcript = argv[i + 1];
        if (std::strcmp(argv[i], "--scenario") == 0)
            scenario = argv[i + 1];
    }
    if (g_transcript.empty() || scenario.empty()) {
        std::fprintf(stderr,
                     "usage: %s --transcript FILE --scenario FILE (padsim's transcript and "
                     "scenario)\n",
                     argv[0]);
        return 2;
    }
    /* The issuer of the online sale: its cards' keys and its rules. */
    padsim::IssuerHost host = padsim::IssuerHost::FromFile(scenario);
    std::printf("A till serves five customers. For each one it calls PP_iGetCard, which shows\n"
                "the card prompt on the PIN pad and returns once a card has been read (swiped,\n"
                "or inserted and taken through the EMV or purse steps); the fourth one pays\n"
                "from the purse on the card, the fifth with an EMV card authorised online by\n"
                "the issuer. The PIN pad is padsim; its transcript shows what the pad\n"
                "displayed and what the chip card received.\n\n");
    int rc = PP_iOpen();
    std::printf("PP_iOpen -> %d\n", rc);
    if (rc != PP_RC_OK)
        return 1;
    std::printf("PIN pad identification: \"%s\"\n", PP_pszIdentification());

    Serve(1, "swipes a magnetic card", false);
    Serve(2, "inserts an EMV card, picks the debit application, types the PIN", true);
    Serve(3, "swipes a chip card (refused at the stripe), then inserts it", true);
    ServePurse(4);
    ServeOnline(5, host);

    PP_iDisplay("  Caixa fechado");
    std::printf("\nPP_iClose -> %d\n", PP_iClose());
    return 0;
}
