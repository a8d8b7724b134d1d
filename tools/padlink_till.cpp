/*
 * padlink_till.cpp - an interactive till on the library, for a sale by hand
 * on a PIN pad (padsim's page, started beside it by ./dev pad). Each sale
 * reads a card with PP_iGetCard and shows the result with the card data
 * masked; for a purse it takes an amount, debits it with PP_iKCDebit and
 * lists the card's log (PP_iKCReadLog); then the next sale. Given padsim's
 * scenario (--scenario FILE, as ./dev pad does) with an "issuer" section,
 * it sells EMV cards online too: the amount is typed before the card, PP_iGetCard takes it in the
 * sale record, and the scenario's issuer host authorises the sale
 * (online_sale.h) before the receipt.
 *
 * The till reads its answers from standard input, one a line, so a script
 * can drive it as a person does. Ctrl-C (or SIGTERM) ends the wait for a
 * card and the till, which closes the connection before it exits.
 * The configuration comes from PADLINK_CONFIG_DIR, as for any program.
 */
#include <signal.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "issuer/issuer_host.h"
#include "online_sale.h"
#include "padlink.h"
#include "pos_text.h"

namespace
{

volatile sig_atomic_t g_stop = 0;

extern "C" void OnSignal(int)
{
    g_stop = 1;
}

int16_t PP_STDCALL StopRequested(void)
{
    return g_stop ? 1 : 0;
}

/* Signals interrupt a wait for input (no SA_RESTART) and end the till. */
void CatchSignals()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

/* One line of input without its line end; false at the end of input or on
 * a signal. Longer lines are cut at the buffer. */
bool ReadLine(const char *prompt, std::string *line)
{
    std::printf("%s", prompt);
    std::fflush(stdout);
    char buffer[128];
    if (g_stop || std::fgets(buffer, sizeof buffer, stdin) == nullptr || g_stop) {
        std::printf("\n");
        return false;
    }
    *line = buffer;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
        line->pop_back();
    if (std::strchr(buffer, '\n') == nullptr) {
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
    }
    return true;
}

/* An amount in the smallest unit as "1234,56". */
std::string Money(uint32_t cents)
{
    char text[24];
    std::snprintf(text, sizeof text, "%lu,%02lu", static_cast<unsigned long>(cents / 100),
                  static_cast<unsigned long>(cents % 100));
    return text;
}

/* "12", "12,5", "12,50" or "12.50" in the smallest unit, at most
 * 999999,99; false for anything else. */
bool ParseMoney(const std::string &text, uint32_t *cents)
{
    uint64_t units = 0, fraction = 0;
    size_t i = 0, digits = 0, decimals = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits)
        units = units * 10 + static_cast<uint64_t>(text[i] - '0');
    if (digits == 0 || digits > 6)
        return false;
    if (i < text.size() && (text[i] == ',' || text[i] == '.')) {
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
             ++i, ++decimals)
            fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
        if (decimals == 0 || decimals > 2)
            return false;
        if (decimals == 1)
            fraction *= 10;
    }
    if (i != text.size())
        return false;
    *cents = static_cast<uint32_t>(units * 100 + fraction);
    return true;
}

struct Card {
    char track1[80];
    char track2[40];
    char pan[21];
    char name[31];
    char discretionary[61];
    GetCardRecord record;
    GetCardSaleRecord sale; /* with an amount: the request, whose results record copies */
};

/* The request's fields the two layouts share. */
template <typename Record>
void FillRequest(Card &card, Record &r, const char *date)
{
    r.timeout = 0;
    r.abortCallback = StopRequested;
    r.date = date;
    r.track1 = card.track1;
    r.track2 = card.track2;
    r.pan = card.pan;
    r.name = card.name;
    r.track1Discretionary = card.discretionary;
}

/* PP_iGetCard without a time limit (a signal ends it), with the sale record
 * when an amount is given; prints the result and the card data masked. */
int ReadCard(Card &card, uint32_t amount = 0)
{
    std::memset(&card, 0, sizeof card);
    GetCardRecord &r = card.record;
    int rc;
    if (amount > 0) {
        std::string now = LocalTime("%Y%m%d%H%M%S");
        card.sale.tag = PP_GET_CARD_SALE_TAG;
        card.sale.amount = amount;
        card.sale.transactionType = PP_TRANSACTION_GOODS;
        FillRequest(card, card.sale, now.c_str());
        rc = PP_iGetCard(&card.sale);
        card.sale.date = nullptr;
        r = SharedFields(card.sale);
    } else {
        std::string date = LocalTime("%Y%m%d");
        r.tag = PP_GET_CARD_TAG;
        FillRequest(card, r, date.c_str());
        rc = PP_iGetCard(&r);
        r.date = nullptr;
    }
    if (g_stop && rc != PP_RC_OK) {
        std::printf("PP_iGetCard ended (%d): the till stops\n", rc);
        return rc;
    }
    std::printf("PP_iGetCard -> %d (%s)\n", rc, ResultName(rc));
    if (rc == PP_RC_OK) {
        std::printf("  card kind %d (%s), PAN %s, name \"%s\"\n", r.cardKind,
                    CardKindName(r.cardKind), MaskPan(card.pan).c_str(), card.name);
        std::printf("  track 2: %zu characters, track 1: %zu (not shown)\n",
                    std::strlen(card.track2), std::strlen(card.track1));
        if (r.cardKind == PP_CARD_EMV)
            std::printf("  application 0x%04X, CVM flags 0x%04X\n", r.appCode, r.cvmFlags);
    }
    return rc;
}

/* A packed decimal number of the bytes. */
uint32_t BcdNumber(const uint8_t *bytes, size_t count)
{
    return static_cast<uint32_t>(std::strtoul(Bcd(bytes, count).c_str(), nullptr, 10));
}

/* What a receipt keeps of the transaction record (100 bytes): it ends with
 * a carriage return at 97 in the basic driver mode, at 99 in the extended
 * one, where its card part starts two bytes later. */
void PrintTransactionRecord(const uint8_t *record)
{
    size_t card = record[97] == 0x0D ? 15 : record[99] == 0x0D ? 17 : 0;
    if (card == 0) {
        std::printf("  (no transaction record)\n");
        return;
    }
    std::printf("  transaction %s, amount %s, balance after %s\n",
                Bcd(record + card + 26, 4).c_str(), Money(BcdNumber(record + 11, 4)).c_str(),
                Money(BcdNumber(record + card + 42, 4)).c_str());
}

/* A digit run of the log entry text as a number; -1 when it is not one. */
long Field(const char *text, size_t from, size_t width)
{
    long value = 0;
    bool any = false;
    for (size_t i = from; i < from + width; ++i) {
        if (text[i] == ' ' && !any)
            continue;
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return -1;
        value = value * 10 + (text[i] - '0');
        any = true;
    }
    return any ? value : -1;
}

/* The purse's log as a table, newest first. The entry text is 54
 * characters in the basic driver mode, 57 in the extended one (three
 * blanks after the balance); the date and time (YYMMDDhhmm) follow the
 * terminal's numbers, range key and caller code. */
void ListLog()
{
    std::printf("  log of the card, newest first:\n");
    std::printf("    %-6s %-8s %10s %14s  %s\n", "no.", "kind", "amount", "balance after", "date");
    int count = 0;
    while (true) {
        char entry[58];
        std::memset(entry, 0, sizeof entry);
        int rc = PP_iKCReadLog(entry);
        if (rc != PP_RC_OK) {
            if (rc != PP_RC_NO_MORE_LOG)
                std::printf("    PP_iKCReadLog -> %d (%s)\n", rc, ResultName(rc));
            break;
        }
        bool extended = entry[54] != '\0';
        long number = Field(entry, 0, 5), type = Field(entry, 5, 2);
        long amount = Field(entry, 7, 8), balance = Field(entry, 15, 8);
        size_t at = (extended ? 26 : 23) + 9 + 2 + 1 + 5;
        std::string date = "-";
        if (Field(entry, at, 10) >= 0) {
            const char *d = entry + at;
            date = std::string(d + 4, 2) + "/" + std::string(d + 2, 2) + "/" + std::string(d, 2) +
                   " " + std::string(d + 6, 2) + ":" + std::string(d + 8, 2);
        }
        char kind[16];
        std::snprintf(kind, sizeof kind, type == 3 ? "debit" : "type %ld", type);
        std::printf("    %-6ld %-8s %10s %14s  %s\n", number, kind,
                    amount < 0 ? "?" : Money(static_cast<uint32_t>(amount)).c_str(),
                    balance < 0 ? "?" : Money(static_cast<uint32_t>(balance)).c_str(),
                    date.c_str());
        ++count;
    }
    if (count == 0)
        std::printf("    (empty)\n");
}

/* A purse read by PP_iGetCard: an amount, the debit, the log. */
void PurseSale(Card &card)
{
    uint32_t balance = 0;
    int rc = PP_iKCGetBalance(&balance);
    if (rc != PP_RC_OK) {
        std::printf("PP_iKCGetBalance -> %d (%s)\n", rc, ResultName(rc));
        return;
    }
    std::printf("  purse balance %s\n", Money(balance).c_str());
    uint32_t amount = 0;
    std::string line;
    while (true) {
        if (!ReadLine("Amount to debit (e.g. 2,50; empty: no debit) > ", &line) || line.empty())
            return;
        if (ParseMoney(line, &amount) && amount > 0)
            break;
        std::printf("  not an amount: \"%s\"\n", line.c_str());
    }
    std::string now = LocalTime("%Y%m%d%H%M%S");
    uint8_t output[100];
    std::memset(output, 0, sizeof output);
    PurseDebitRecord debit;
    std::memset(&debit, 0, sizeof debit);
    debit.tag = PP_PURSE_DEBIT_TAG;
    debit.timeout = 60;
    debit.abortCallback = StopRequested;
    debit.amount = amount;
    debit.callerCode = 1;
    debit.dateTime = now.c_str();
    debit.output = reinterpret_cast<char *>(output);
    std::printf("Debiting %s: confirm on the PIN pad (Enter), type the PIN if it asks\n",
                Money(amount).c_str());
    std::fflush(stdout);
    rc = PP_iKCDebit(&debit);
    std::printf("PP_iKCDebit of %s -> %d (%s), log status %u\n", Money(amount).c_str(), rc,
                ResultName(rc), debit.logStatus);
    if (rc == PP_RC_OK)
        PrintTransactionRecord(output);
    if (g_stop)
        return;
    // A debit uses the purse up: the card is read again for its log.
    std::printf("Reading the card again for its log\n");
    if (ReadCard(card) == PP_RC_OK && card.record.cardKind == PP_CARD_PURSE)
        ListLog();
}

/* With the issuer host: the amount of the next sale, typed before the card
 * (0: none, the card is only read or pays from its purse); false at the
 * end of input. */
bool AskSaleAmount(uint32_t *amount)
{
    std::string line;
    while (true) {
        if (!ReadLine("Amount of the sale (e.g. 25,90; empty: none, a purse asks later) > ", &line))
            return false;
        *amount = 0;
        if (line.empty() || (ParseMoney(line, amount) && *amount > 0))
            return true;
        std::printf("  not an amount: \"%s\"\n", line.c_str());
    }
}

} // namespace

int main(int argc, char **argv)
{
    CatchSignals();
    /* The scenario's issuer, when it has one: then EMV cards sell online. */
    std::unique_ptr<padsim::IssuerHost> host;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--scenario") != 0)
            continue;
        const padsim::Json scenario = padsim::ReadJsonFile(argv[i + 1]);
        if (scenario.is_object() && scenario.contains("issuer"))
            host.reset(new padsim::IssuerHost(scenario));
    }
    std::printf("padlink till: each sale reads a card on the PIN pad; a purse can pay%s.\n",
                host ? ", an EMV card online" : "");
    int rc = PP_iOpen();
    std::printf("PP_iOpen -> %d (%s)\n", rc, ResultName(rc));
    if (rc != PP_RC_OK) {
        std::printf("Is the PIN pad there? The library reads DEZIZI.INI from "
                    "PADLINK_CONFIG_DIR.\n");
        return 1;
    }
    std::printf("PIN pad: \"%s\"\n", PP_pszIdentification());
    for (int sale = 1; !g_stop; ++sale) {
        std::printf("\n== Sale %d: insert or swipe a card on the PIN pad "
                    "(Cancel on the pad ends the wait, Ctrl-C the till)\n",
                    sale);
        std::fflush(stdout);
        uint32_t amount = 0;
        if (host && !AskSaleAmount(&amount))
            break;
        Card card;
        rc = ReadCard(card, amount);
        if (g_stop)
            break;
        if (rc == PP_RC_OK && card.record.cardKind == PP_CARD_PURSE)
            PurseSale(card);
        else if (rc == PP_RC_OK && card.record.cardKind == PP_CARD_EMV && amount > 0)
            CompleteOnlineSale(*host, card.sale);
        else if (rc == PP_RC_OK)
            std::printf("  not a purse: this till debits purses%s only\n",
                        host ? " and sells EMV cards with an amount" : "");
        if (g_stop)
            break;
        if (rc == PP_RC_OK && card.record.cardKind != PP_CARD_STRIPE) {
            std::printf("Take the card out of the reader\n");
            std::fflush(stdout);
            rc = PP_iRemoveCard("   Obrigado!", 15);
            std::printf("PP_iRemoveCard -> %d (%s)\n", rc,
                        rc == PP_RC_OK ? "card taken" : ResultName(rc));
        }
        std::string line;
        if (!ReadLine("Enter: next sale, q: quit > ", &line) || line == "q" || line == "quit")
            break;
    }
    PP_iDisplay("  Caixa fechado");
    std::printf("PP_iClose -> %d\n", PP_iClose());
    return 0;
}
