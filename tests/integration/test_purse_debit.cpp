/*
 * test_purse_debit.cpp - the purse card debit end to end against padsim:
 * PP_iGetCard chooses the purse of padsim's purse card, then PP_iKCDebit
 * with the substitute purse driver and a SAM of either kind in reader B.
 * The transaction record, the card's balance and log read back afterwards,
 * the checks before anything reaches the card, confirmation and PIN, a log
 * or certificate that fails after the debit, debits whose answer is lost,
 * PP_iKCBlackList and PP_iKCReadLog; and what the card model itself
 * refuses of a debit, driven through the library's purse card commands.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acquire/acquire.h"
#include "emv/emv.h"
#include "get_card_caller.h"
#include "guarded_text.h"
#include "padlink.h"
#include "purse_driver_fixture.h"
#include "purse/driver.h"
#include "purse/params.h"
#include "purse/purse.h"
#include "purse/purse_card.h"
#include "sam/sam.h"
#include "purse_scheme_reference.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using getcardcaller::CallerRecord;
using getcardcaller::InsertedCard;
using getcardcaller::Outputs;
using nlohmann::json;

// ---- the card ------------------------------------------------------------------------

/* Product 0x5200: purse file 0x5230, key file 0x5220, value files 0x5260
 * (debit) and 0x5270 (debit with PIN), log file 0x5240. */
const std::string kPan = "9900120000000001";
// The text takes 45 bytes, so in the identification file the filler begins at byte 45. The digits
// after the second caret reappear in the transaction record: 2812 as the card expiry and 201 as
// the service code, which the record tests compare as packed digits.
const std::string kTrack = "%B" + kPan + "^CLIENTE/DEBITO^2812201000?";
const uint32_t kBalance = 1000;
const char kDateTime[] = "20261224103045";
const char kDate[] = "20261224";

/* The identification file: the track text, filler, the card date "281231"
 * and the PIN control byte 2 in bytes 82 to 86. */
Bytes IdentificationFile()
{
    // Each filler byte holds its own offset, 0x2D at byte 45 up to 0x51 at byte 81, so code that
    // reads from a wrong place gets a value that shows where it read.
    Bytes file(kTrack.begin(), kTrack.end());
    while (file.size() < 82)
        file.push_back(static_cast<uint8_t>(file.size()));
    // The date does not start on a byte boundary: the five bytes are 02 81 23 10 02, so 281231
    // begins in the low nibble of byte 82 and ends in the high nibble of byte 85. Byte 86 is the
    // control byte, and the file is 87 bytes long.
    return Cat(file, H("0281231002"));
}

// The card model is given the track as text and the rest as hex, so this cuts the same file where
// the track ends. Both halves come from IdentificationFile, which also feeds the reference
// certificate key; the card and the expected certificates therefore cannot drift apart.
std::string IdentificationFiller()
{
    Bytes file = IdentificationFile();
    return Hex(Bytes(file.begin() + static_cast<long>(kTrack.size()), file.end()));
}

/* A card log entry as the terminals write them (types 1 and 3 with their
 * amounts at byte 3 and the 'Q' characters at the end, the others at byte
 * 7 without them), and its line in PP_iKCReadLog's output. */
struct LogEntry {
    // The members carry plain values; EntryBytes packs them for the card and EntryText prints them
    // for comparison. For types 1 and 3 the string q must have four characters, because EntryBytes
    // copies exactly four. Other types may leave it empty.
    uint16_t number;
    uint8_t type;
    uint32_t amount, balance;
    uint32_t serial;
    uint8_t t;
    uint8_t rangeKey; /* a nibble */
    uint16_t caller;
    const char *dateTime; /* YYYYMMDDhhmm */
    std::string q;
};

// Packs day, month, two-digit year, hour and minute into 28 bits, from the top: 5, 4, 7, 5 and 7
// bits. The century is dropped. For "202612201030" the parts are 20, 12, 26, 10 and 30, which
// gives 0xA61A51E. The text must have all twelve digits, since nothing checks its length.
uint32_t Packed(const char *dt)
{
    auto two = [dt](int at) {
        return static_cast<uint32_t>((dt[at] - '0') * 10 + dt[at + 1] - '0');
    };
    return two(6) << 23 | two(4) << 19 | two(2) << 12 | two(8) << 7 | two(10);
}

// Starts from 24 zero bytes and writes every number big-endian, so bytes that the layout of a type
// leaves out stay zero. For types other than 1 and 3 those are bytes 3 to 6.
Bytes EntryBytes(const LogEntry &e)
{
    Bytes b(24, 0x00);
    auto put = [&b](size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    };
    // One offset moves the whole group of amount, balance, serial and date. From 3 the group ends
    // at byte 19 and leaves bytes 20 to 23 for the characters; from 7 it ends at byte 23 and fills
    // the entry.
    const size_t at = e.type == 1 || e.type == 3 ? 3 : 7;
    put(0, e.number, 2);
    b[2] = e.type;
    put(at, e.amount, 3);
    put(at + 3, e.balance, 3);
    put(at + 6, e.serial, 4);
    b[at + 10] = e.t;
    // Six bytes hold three fields without gaps: the range key in the top 4 bits, the caller code
    // in the next 16 and the packed date-time in the low 28. For kDebitEntry, with key 1, caller 7
    // and 0xA61A51E, they are 10 00 7A 61 A5 1E.
    put(at + 11,
        static_cast<uint64_t>(e.rangeKey & 0x0F) << 44 | static_cast<uint64_t>(e.caller) << 28 |
            Packed(e.dateTime),
        6);
    if (at == 3)
        for (size_t i = 0; i < 4; i++)
            b[20 + i] = static_cast<uint8_t>(e.q[i]);
    return b;
}

// The widths add up to 5+2+8+8+9+2+1+5+10+4 = 54 characters, and the extended form puts three
// blanks after the balance for 57. These are the sizes ReadLog gives its buffers. Amount and
// balance are padded with blanks, the other numbers with zeros.
std::string EntryText(const LogEntry &e, bool extended)
{
    char text[80];
    // The date is printed from its third character on, so "202612201030" becomes "2612201030".
    // Types without the characters at the end get four blanks there, which keeps the line length
    // the same for every type.
    const std::string dt(e.dateTime);
    std::snprintf(text, sizeof text, "%05u%02u%8u%8u%s%09u%02u%X%05u%s%s", e.number, e.type,
                  e.amount, e.balance, extended ? "   " : "", e.serial, e.t, e.rangeKey, e.caller,
                  dt.substr(2, 10).c_str(), e.type == 1 || e.type == 3 ? e.q.c_str() : "    ");
    return text;
}

/* The log before any debit, newest first: a debit, an empty entry, a load
 * (type 2) and a type 1 entry. */
const LogEntry kDebitEntry{41, 3, 250, 1000, 123456789, 12, 1, 7, "202612201030", "LOJA"};
// The caller code 65535 is the largest its 16 bits hold, so this entry shows that neighbouring
// fields do not run into each other. The last entry does the same for the range key with 15,
// printed as F.
const LogEntry kLoadEntry{40, 2, 500, 1250, 987654321, 34, 2, 65535, "202612191745", ""};
const LogEntry kType1Entry{39, 1, 100, 750, 5, 99, 15, 1, "202601010000", "ABCD"};

// The all-zero entry sits second, between valid ones, so a reader that stopped at it instead of
// going past it would lose the two older entries.
json LogRecords()
{
    return {Hex(EntryBytes(kDebitEntry)), Repeat("00", 24), Hex(EntryBytes(kLoadEntry)),
            Hex(EntryBytes(kType1Entry))};
}

/* padsim's purse card; flat (KVP 2) has no master file around the
 * identification file and the purses. */
json PurseCard(bool flat = false)
{
    // The balance 0003E8 is 1000 and the last transaction number is 41, so the first debit in a
    // test takes number 42, or 00002A. Both value files draw on the one purse: a debit through
    // 5270 lowers the same balance. The log has room for six records and starts with four.
    json product = {
        {"id", "5200"},
        {"files",
         {{{"id", "5230"},
           {"data", "0003E8"},
           {"purse", {{"expiry", "301231"}, {"currency", "9862"}, {"transactionNumber", 41}}}},
          {{"id", "5220"}, {"keyBitmap", "02"}},
          {{"id", "5260"}, {"value", {{"expiry", "301231"}, {"cardKey", 1}}}},
          {{"id", "5270"}, {"value", {{"expiry", "301231"}, {"cardKey", 1}, {"pin", true}}}},
          {{"id", "5240"}, {"records", LogRecords()}, {"maxRecords", 6}}}}};
    json files = {{{"id", "4000"}, {"text", kTrack}, {"data", IdentificationFiller()}},
                  {{"id", "3000"}, {"records", {"5200"}}},
                  {{"id", "5000"}, {"files", {product}}}};
    // The PIN here is the one the PIN tests enter, and the control value 2 agrees with the last
    // byte of IdentificationFile. Change these together with that function.
    json card = {{"model", "purseCard"}, {"pin", "1234"}, {"pinControl", 2}};
    if (flat)
        card["files"] = files;
    else
        card["files"] = {{{"id", "0000"}, {"cardPin", true}, {"files", files}}};
    return card;
}

/* The card's file of that identifier, wherever it is. */
json *FindFile(json &files, const std::string &id)
{
    // Searches depth first and returns the first match, so the caller need not know whether the
    // card is flat or has a master file. The pointer leads into the given tree and lasts only as
    // long as that part of the tree is not restructured.
    for (json &f : files) {
        if (f["id"] == id)
            return &f;
        if (f.contains("files"))
            if (json *found = FindFile(f["files"], id))
                return found;
    }
    return nullptr;
}

// Gives a reference so that a test can change the card in place before Start hands it to padsim. A
// missing identifier marks the test as failed but still returns something to write to, so the test
// goes on to report instead of following a null pointer.
json &CardFile(json &card, const std::string &id)
{
    json *f = FindFile(card["files"], id);
    if (f == nullptr) {
        ADD_FAILURE() << "no file " << id;
        static json none;
        return none;
    }
    return *f;
}

json Sam(bool iso)
{
    return {{"model", iso ? "isoSam" : "proprietarySam"}};
}

// ---- the driver's records ------------------------------------------------------------

struct ProductFields {
    // The defaults describe a product that allows the debit, shows the balance afterwards, asks
    // for no PIN and leaves invalidation alone. The strings go into a fixed-width record, so a
    // replacement must keep the length of the default: two digits, one, two, five and three.
    std::string flags = "00";
    std::string flags2 = "0";
    std::string pinRule = "00";
    std::string threshold = "00000";
    std::string graceDays = "000";
};

// The three digits after "NAN" are the number of characters that follow them: 57 in mode 0, and 61
// in mode 1, which has one more digit at the front and the three digits 986 in the middle. A field
// of another width would make that count wrong.
std::string Product(const ProductFields &p, int mode)
{
    const std::string head = mode == 0 ? "NAN057" : "NAN0610";
    return head + "5200" + "00" + "60" + "70" + "00" + "PURSE DEBITO    " + p.flags + "00" +
           p.flags2 + (mode == 0 ? "" : "986") + p.pinRule + p.threshold + "00" + "00000" +
           "0000000" + p.graceDays;
}

// The two range records differ by the digits 986, which only the extended one has, and so by their
// counts, 052 and 055. Records picks the one that fits the mode; the range record and the product
// record must always be of the same mode.
const std::string kRange = "W1W052001A2B000100000000000000000000012XXL16009900129901XX";
const std::string kExtendedRange = "W1W055001A2B000198600000000000000000000012XXL16009900129901XX";

// Builds the whole driver file, one record to a line. What the tests later find in a written log
// entry can be traced to it: 12 comes from the 'T' record and LOJA from the 'Q' record. The @MODE
// line must agree with the forms of the product and range records, hence the single mode argument.
std::string Records(const ProductFields &p = ProductFields(), int mode = 0)
{
    return "@MODE=" + std::to_string(mode) + "\nLL00A\nOO009862,R$  .1\n" + Product(p, mode) +
           "\nXX001\n" + (mode == 0 ? kRange : kExtendedRange) +
           "\nTT0012\n??00123456789012345\nQQ00000LOJA\n";
}

// ---- the caller ----------------------------------------------------------------------

/* PP_iKCDebit's record with its output buffer behind a guard. */
struct DebitCall {
    // The record holds pointers to the other two members, so an object of this type must stay
    // where it was built; a copy would still point into the first one.
    PurseDebitRecord record;
    GuardedText output;
    std::string dateTime = kDateTime;

    /* size: 98 in driver mode 0, 100 in the extended mode. */
    explicit DebitCall(uint32_t amount, uint16_t callerCode = 1234, size_t size = 98) : output(size)
    {
        // Both result fields start at 0x7777, a value the tests never expect, so that a call that
        // returns early without setting them is noticed. The checks before the card, for example,
        // must leave both at 0.
        std::memset(&record, 0, sizeof record);
        record.tag = PP_PURSE_DEBIT_TAG;
        record.timeout = 30;
        record.amount = amount;
        record.callerCode = callerCode;
        record.dateTime = dateTime.c_str();
        record.output = output.data();
        record.receiptFlag = 0x7777;
        record.logStatus = 0x7777;
    }
    int Run()
    {
        // A test may assign another string to dateTime after the constructor, which can move its
        // characters, so the pointer is taken afresh before the call. A null pointer is kept,
        // because that is how a test asks for a call without a date-time.
        record.dateTime = record.dateTime == nullptr ? nullptr : dateTime.c_str();
        return PP_iKCDebit(&record);
    }
    std::string Field(size_t at, size_t n) const
    {
        return std::string(output.bytes.data() + at, n);
    }
    // For the packed fields of the record: n counts bytes, so the text returned has 2n digits.
    // Decimal fields can be compared as they read, such as "00000750" for a balance of 750 in four
    // bytes.
    std::string HexField(size_t at, size_t n) const
    {
        return Hex(reinterpret_cast<const uint8_t *>(output.bytes.data()) + at, n);
    }
};

/* A debit whose answer is lost or does not tell, and what settling it from
 * the card gives. */
struct TornDebit {
    // The last four members are independent expectations. A debit can be settled and still
    // unknown, when the second look at the card was tried but failed; balance then says what the
    // card really did, whatever the library could find out.
    const char *name;
    json fail; /* the card's fault knob */
    int result;
    bool settled; /* the value file asked again */
    bool unknown; /* "debit outcome unknown" traced */
    int64_t balance;
};

// A test, or one case of a loop, writes the driver records, calls Start, then GetPurse and then
// the debit, and calls End before the next case. The library's state is global to the process, so
// these helpers clear it between cases as well as between tests.
class PurseDebitTest : public PurseDriverFixture
{
  protected:
    void SetUp() override
    {
        PurseDriverFixture::SetUp();
        WriteRecords(Records());
        Reset();
    }

    void TearDown() override
    {
        PurseDriverFixture::TearDown();
        Reset();
    }

    // The trace file goes too. DebitTorn looks for a phrase anywhere in the trace, so lines left
    // from an earlier case would make a later one look as if its outcome had been unknown.
    void Reset()
    {
        vEmvStoreClear();
        g_samState = SamState{};
        g_purseTransaction.state = PurseState{};
        std::remove(TempPath("trace.txt").c_str());
    }

    /* padsim with the card inserted during the first wait and the SAM in
     * reader B; the library with a trace file and the [General] lines
     * given, without the confirmation unless they ask for it. */
    void Start(const json &card, bool iso, const std::string &general = "",
               json extra = json::object())
    {
        // The fatal assertion leaves only this function, not the test that called it. That is why
        // every caller in a loop checks HasFatalFailure afterwards. The lines in general must end
        // with a newline, as DebConf=0 follows directly; a test's own DebConf stands before it and
        // is the one that takes effect.
        extra["readers"] = {{"B", {{"card", Sam(iso)}}}};
        ASSERT_TRUE(Open(InsertedCard(card, extra), "[Debug]\nFileName=" + TempPath("trace.txt") +
                                                        "\n[General]\n" + general + "DebConf=0\n"));
    }

    void End()
    {
        // The order is to close the library first, then unload the driver, then clear the globals.
        // Unloading matters in loops where each case writes other driver records before it calls
        // Start again.
        Close();
        vKcbUnload();
        Reset();
    }

    /* PP_iGetCard with the purse asked for. */
    int GetPurse(uint16_t family = 3)
    {
        // Family 3 asks for a purse debit. One test passes 1, which leaves nothing to offer on
        // this card, to get a failing acquisition. The outputs are discarded; what counts is the
        // global purse state the call leaves.
        Outputs out;
        CallerRecord record(false, 30, family, kDate, &out);
        return PP_iGetCard(record.Pointer());
    }

    /* The card's balance as a new PP_iGetCard reads it; -1 when it fails. */
    int64_t CardBalance()
    {
        // This is more than a query: a debit uses the purse up, and the acquisition made here puts
        // a new one in place. Tests rely on that to debit or read the log directly after it. The
        // wide return type keeps -1 apart from every 32-bit balance.
        EXPECT_EQ(PP_RC_OK, GetPurse());
        uint32_t balance = 0;
        if (PP_iKCGetBalance(&balance) != PP_RC_OK)
            return -1;
        return balance;
    }

    bool Shown(const std::string &screen) const
    {
        // The whole screen must be equal, both lines with their blanks, so a screen with another
        // amount does not count as shown.
        for (const std::string &s : Screens())
            if (s == screen)
                return true;
        return false;
    }

    /* The card's commands from the n-th on. */
    std::vector<std::string> ApdusFrom(size_t n) const
    {
        // Tests note the number of commands before a call and pass it here, which leaves out those
        // of PP_iGetCard. An n beyond the end gives an empty list.
        std::vector<std::string> all = Apdus('A');
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(n, all.size())),
                                        all.end());
    }

    static size_t Count(const std::vector<std::string> &apdus, const std::string &start)
    {
        // Compares hex text from its start, so the length of the prefix sets how narrow the count
        // is: "A0D6" matches every UPDATE BINARY, while "A0A400F1025260" matches only the SELECT
        // of that one file.
        size_t n = 0;
        for (const std::string &a : apdus)
            if (a.compare(0, start.size(), start) == 0)
                n++;
        return n;
    }

    /* The log as PP_iKCReadLog lists it, up to -100 or another failure. */
    std::vector<std::string> ReadLog(int *end, bool extended = false)
    {
        std::vector<std::string> lines;
        const size_t size = extended ? 57 : 54;
        // Each call gives the next entry, so the loop runs until a call fails and leaves that code
        // in *end. Ten rounds are more than the six records the card can hold, so a log that never
        // ended would show as PP_RC_OK in *end and not hang the test.
        for (int i = 0; i < 10; i++) {
            GuardedText entry(size);
            *end = PP_iKCReadLog(entry.data());
            EXPECT_TRUE(entry.GuardIntact());
            if (*end != PP_RC_OK)
                break;
            lines.emplace_back(entry.data(), size);
        }
        return lines;
    }

    /* One torn debit of 250 against the card's 1000, then the card's
     * balance, and a retry the caller asks for, which debits once more. */
    void DebitTorn(const TornDebit &c)
    {
        // The expectations follow the order of events: the answer to the debit, the commands sent,
        // the trace, the record, and only then the card itself through a new PP_iGetCard. The
        // faults are used up by then or the retry would meet them again, which is why each is
        // limited to one time.
        SCOPED_TRACE(c.name);
        json card = PurseCard();
        card["fail"] = c.fail;
        Start(card, false);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PP_RC_OK, GetPurse());
        const size_t before = Apdus('A').size();
        DebitCall call(250);

        EXPECT_EQ(c.result, call.Run());
        std::vector<std::string> apdus = ApdusFrom(before);
        // Repeating the command could take the money twice, as the first one may have been carried
        // out. The library may only look: a second SELECT of the value file brings its balance,
        // and 750 or 1000 tells whether the 250 went.
        EXPECT_EQ(1u, Count(apdus, "A0D6")) << "never sent twice";
        EXPECT_EQ(c.settled ? 2u : 1u, Count(apdus, "A0A400F1025260"))
            << "the value file asked again";
        const std::string trace = Trace();
        EXPECT_EQ(c.unknown, trace.find("debit outcome unknown") != std::string::npos);
        if (c.result == PP_RC_OK) {
            EXPECT_EQ(PP_LOG_WRITTEN, call.record.logStatus);
            EXPECT_EQ("00000750", call.HexField(15 + 42, 4));
            EXPECT_EQ("00000042", call.HexField(15 + 26, 4));
        } else {
            EXPECT_EQ(Repeat(" ", 98), call.Field(0, 98)) << "no record";
        }
        // Both outcomes are possible after the same error code, so the test asks the card. The
        // acquisition inside CardBalance also provides the purse for the retry, which takes 750
        // down to 500, or 1000 down to 750.
        EXPECT_EQ(c.balance, CardBalance()) << "the card's balance tells what happened";

        DebitCall retry(250);
        EXPECT_EQ(PP_RC_OK, retry.Run());
        EXPECT_EQ(c.balance - 250, CardBalance());
        End();
    }
};

const char kBalanceAfter[] = "SALDO DISPONIVEL\nR$   7,50";
const char kConfirmScreen[] = "VALOR A DEBITAR\nR$   2,50    OK?";

// ---- a debit that works --------------------------------------------------------------

TEST_F(PurseDebitTest, DebitOnEitherSamAndEachKvp)
{
    struct Case {
        const char *name;
        bool iso;
        int kvp;
    };
    const Case cases[] = {
        {"proprietary SAM, KVP 0", false, 0}, {"proprietary SAM, KVP 1", false, 1},
        {"proprietary SAM, KVP 2", false, 2}, {"ISO SAM, KVP 0", true, 0},
        {"ISO SAM, KVP 1", true, 1},          {"ISO SAM, KVP 2", true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // KVP 2 goes with the flat card, and there the key file must not be selected, so the count
        // for 5220 further down changes with it. The other commands are the same for all six
        // combinations.
        Start(PurseCard(c.kvp == 2), c.iso, "KVP=" + std::to_string(c.kvp) + "\n");
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PP_RC_OK, GetPurse());
        ASSERT_EQ(kBalance, g_purseTransaction.state.balance);
        const size_t before = Apdus('A').size();
        DebitCall call(250, 4321);

        ASSERT_EQ(PP_RC_OK, call.Run());
        EXPECT_EQ(PP_LOG_WRITTEN, call.record.logStatus);
        EXPECT_EQ(0, call.record.receiptFlag) << "flags bit 7 clear";
        EXPECT_EQ(PURSE_NONE, g_purseTransaction.state.state) << "a debit uses the purse up";
        EXPECT_TRUE(call.output.GuardIntact());
        std::vector<std::string> apdus = ApdusFrom(before);
        EXPECT_EQ(c.kvp < 2 ? 1u : 0u, Count(apdus, "A0A400F1025220")) << "key file";
        EXPECT_EQ(1u, Count(apdus, "A0A400F1025260")) << "value file";
        EXPECT_EQ(1u, Count(apdus, "A0D60000")) << "one debit";
        EXPECT_EQ(1u, Count(apdus, "A0DC0002")) << "one log record";
        EXPECT_EQ(1u, Count(apdus, "A0E6000100")) << "card key 1 of the access byte";
        EXPECT_EQ(1u, Count(apdus, "A086000008" + std::string("261224103045") + "0000"));
        EXPECT_EQ(0u, Count(apdus, "A020")) << "no PIN";
        EXPECT_TRUE(Shown(kBalanceAfter));

        // The record's certificate is the card's.
        const Bytes block = H("0000FA D0 00002A 0000000000");
        // The block is the amount 0000FA (250), a check byte, the number 00002A (42) and five zero
        // bytes. The check byte is the exclusive or of the others: FA with 2A gives D0. The
        // date-time goes to the card as eight bytes, padded with two zeros.
        const Bytes dt = H("261224103045 0000");
        const Bytes key =
            pursescheme::Derive(pursescheme::AuthMaster(pursescheme::TestBaseKey(), 0),
                                pursescheme::CardIdentifier(IdentificationFile()));
        // The certificate is two chained MACs. The first covers the debit block from a zero start
        // value, and the second covers the date-time starting from the first, so it depends on
        // both. Together they are 16 bytes, which fill 32 characters of the record.
        const Bytes c1 = pursescheme::Mac(key, Bytes(8, 0), block);
        EXPECT_EQ(Hex(Cat(c1, pursescheme::Mac(key, c1, dt))), call.Field(15 + 46, 32));

        EXPECT_EQ(750, CardBalance()) << "the card's balance less the amount";
        EXPECT_EQ(43u, g_purseTransaction.state.nextTransactionNumber) << "the card took number 42";
        int end = 0;
        std::vector<std::string> log = ReadLog(&end);
        ASSERT_FALSE(log.empty());
        const LogEntry written{42, 3, 250, 750, 123456789, 12, 1, 4321, "202612241030", "LOJA"};
        EXPECT_EQ(EntryText(written, false), log[0]);
        End();
    }
}

TEST_F(PurseDebitTest, TransactionRecordInBothDriverModes)
{
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        ProductFields flags;
        flags.flags = "80";
        WriteRecords(Records(flags, mode));
        Start(PurseCard(), false);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PP_RC_OK, GetPurse());
        // Everything after the amount moves by two bytes in the extended mode, where the packed
        // currency 986B sits at byte 15. Offsets are therefore given from r, and the record is r +
        // 83 bytes: 98 or 100.
        const size_t r = mode == 0 ? 15 : 17;
        // The caller code wraps to 33229, which is above 32767 and would come out wrong if it were
        // taken as signed. The amount equals the balance of 1000, the largest debit the card
        // permits, so the balance afterwards is exactly 0.
        DebitCall call(1000, 98765 % 65536, r + 83);

        ASSERT_EQ(PP_RC_OK, call.Run()) << "the whole balance";
        EXPECT_EQ(1, call.record.receiptFlag) << "flags bit 7";
        EXPECT_EQ("033229", call.HexField(0, 3)) << "caller code";
        EXPECT_EQ("1H", call.Field(3, 2));
        EXPECT_EQ("241226", call.HexField(5, 3)) << "day, month, year";
        EXPECT_EQ("103045", call.HexField(8, 3));
        EXPECT_EQ("00001000", call.HexField(11, 4)) << "amount";
        if (mode != 0) {
            EXPECT_EQ("986B", call.HexField(15, 2)) << "currency";
        }
        EXPECT_EQ("1", call.Field(r, 1)) << "range key";
        EXPECT_EQ("000000", call.Field(r + 1, 6));
        EXPECT_EQ("2812", call.HexField(r + 17, 2)) << "card expiry";
        EXPECT_EQ("201B", call.HexField(r + 19, 2)) << "service code";
        EXPECT_EQ("311228", call.HexField(r + 21, 3)) << "card date 281231 turned";
        EXPECT_EQ("0001", call.HexField(r + 24, 2)) << "range code";
        EXPECT_EQ("00000042", call.HexField(r + 26, 4)) << "transaction number";
        EXPECT_EQ("00000000", call.HexField(r + 30, 4));
        EXPECT_EQ("0000", call.Field(r + 34, 4));
        EXPECT_EQ("5260", call.Field(r + 38, 4)) << "value file";
        EXPECT_EQ("00000000", call.HexField(r + 42, 4)) << "balance after";
        EXPECT_EQ(std::string::npos, call.Field(r + 46, 32).find_first_not_of("0123456789ABCDEF"));
        EXPECT_EQ("9000", call.Field(r + 78, 4)) << "card status word";
        EXPECT_EQ("\r", call.Field(r + 82, 1));
        EXPECT_TRUE(call.output.GuardIntact()) << "nothing past the record";
        EXPECT_EQ(0, CardBalance());
        End();
    }
}

TEST_F(PurseDebitTest, TransactionRecordPanFilledWithB)
{
    Start(PurseCard(), false);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(PP_RC_OK, GetPurse());
    DebitCall call(250);
    ASSERT_EQ(PP_RC_OK, call.Run());
    // The field holds 20 digits in ten bytes and the number has 16, so four filler digits follow.
    // It ends at byte 16 after the start of the range key, directly before the card expiry.
    EXPECT_EQ(kPan + "BBBB", call.HexField(15 + 7, 10));
}

TEST_F(PurseDebitTest, BalanceScreenOnlyWhenTheProductShowsIt)
{
    // The values 08 and 20 are two separate bits, and either one alone suppresses the balance
    // screen. In those cases the display must still be cleared, so that no earlier text stays on
    // it.
    for (const char *flags : {"00", "08", "20"}) {
        SCOPED_TRACE(flags);
        ProductFields p;
        p.flags = flags;
        WriteRecords(Records(p));
        Start(PurseCard(), false);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PP_RC_OK, GetPurse());
        DebitCall call(250);
        ASSERT_EQ(PP_RC_OK, call.Run());
        EXPECT_EQ(std::string(flags) == "00", Shown(kBalanceAfter));
        if (std::string(flags) != "00") {
            EXPECT_EQ("\n", Screens().back()) << "the display cleared";
        }
        End();
    }
}

// ---- the checks before the card ------------------------------------------------------

TEST_F(PurseDebitTest, ChecksInOrderBeforeAnyCardCommand)
{
    struct Case {
        const char *name;
        std::string flags;
        uint32_t amount;
        const char *dateTime; /* null: none */
        int result;
    };
    // Each row has one thing wrong and the rest valid. The last asks for 1001 against the 1000
    // that PP_iGetCard read, so that refusal comes from the stored balance and needs no card
    // command.
    const Case cases[] = {
        {"amount 0", "00", 0, kDateTime, PP_RC_INVALID_ARG},
        {"no date-time", "00", 100, nullptr, PP_RC_INVALID_ARG},
        {"short date-time", "00", 100, "2026122410304", PP_RC_INVALID_ARG},
        {"date-time not digits", "00", 100, "2026122410304X", PP_RC_INVALID_ARG},
        {"no debit for the product", "01", 100, kDateTime, PP_RC_PURSE_FLAGS},
        {"one unit above the balance read", "00", kBalance + 1, kDateTime,
         PP_RC_ABOVE_READ_BALANCE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProductFields p;
        p.flags = c.flags;
        WriteRecords(Records(p));
        // Confirmation is switched on here so that its absence means something: had a check come
        // after it, the amount would have been shown first.
        Start(PurseCard(), false, "DebConf=1\n");
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PP_RC_OK, GetPurse());
        const size_t before = Apdus('A').size();
        DebitCall call(c.amount);
        if (c.dateTime == nullptr)
            call.record.dateTime = nullptr;
        else
            call.dateTime = c.dateTime;

        EXPECT_EQ(c.result, call.Run());
        EXPECT_EQ(before, Apdus('A').size()) << "no card command";
        EXPECT_FALSE(Shown(kConfirmScreen)) << "no confirmation";
        EXPECT_EQ(Repeat(" ", 98), call.Field(0, 98)) << "the record blank";
        EXPECT_EQ(0, call.record.logStatus);
        EXPECT_EQ(0, call.record.receiptFlag);
        End();
    }
}

TEST_F(PurseDebitTest, NoPurseWithoutAGoodPurseAcquisition)
{
    Start(PurseCard(), false);
    if (HasFatalFailure())
        return;
    DebitCall first(100);
    EXPECT_EQ(PP_RC_NO_PURSE, first.Run()) << "no PP_iGetCard yet";

    // The sequence matters: a purse is obtained and spent, then obtained again and lost to a
    // failing PP_iGetCard. The failure must discard the good purse from the call before it, or the
    // third debit would go through. Only the one debit of 100 leaves 900.
    ASSERT_EQ(PP_RC_OK, GetPurse());
    DebitCall once(100);
    EXPECT_EQ(PP_RC_OK, once.Run());
    DebitCall again(100);
    EXPECT_EQ(PP_RC_NO_PURSE, again.Run()) << "a second debit needs a new PP_iGetCard";

    ASSERT_EQ(PP_RC_OK, GetPurse());
    EXPECT_EQ(PP_RC_NO_APPLICATION, GetPurse(1)) << "credit only: nothing to offer";
    DebitCall afterFailure(100);
    EXPECT_EQ(PP_RC_NO_PURSE, afterFailure.Run()) << "the failed PP_iGetCard left no purse";
    EXPECT_EQ(900, CardBalance()) << "one debit only";
}

TEST_F(PurseDebitTest, ValueFileChecks)
{
    struct Case {
        const char *name;
        std::function<void(json &)> change;
        int result;
    };
    auto value = [](json &card) -> json & { return CardFile(card, "5260"); };
    const Case cases[] = {
        {"balance of the value file below the amount",
         [&](json &c) { value(c)["value"]["balance"] = 249; }, PP_RC_ABOVE_CARD_BALANCE},
        {"value file expired", [&](json &c) { value(c)["value"]["expiry"] = "261223"; },
         PP_RC_PURSE_EXPIRED},
        {"no value file", [&](json &c) { value(c)["id"] = "5261"; }, PP_RC_PURSE_FILES},
        {"no key file", [](json &c) { CardFile(c, "5220")["id"] = "5221"; }, PP_RC_PURSE_FILES},
        {"not a value file", [&](json &c) { value(c)["fciType"] = "0xC5"; }, PP_RC_PURSE_FILES},
        {"access bits 6-3 not 0010", [&](json &c) { value(c)["value"]["access"] = "0x09"; },
         PP_RC_PURSE_FILES},
        {"expiry year above 99",
         [&](json &c) {
             value(c)["fci"] = "C45260" + Repeat("00", 8) + "11" + Repeat("00", 8) + "C9A1" +
                               "0003E8" + Repeat("00", 7);
         },
         PP_RC_PURSE_FILES},
        {"expiry month 13",
         [&](json &c) {
             // The FCI is written out by hand: type and identifier, the access byte at 11, the
             // expiry in bytes 20 and 21, the balance from 22. The expiry is packed as 7 bits of
             // year, 4 of month and 5 of day, so 3DA1 is year 30, month 13, day 1.
             value(c)["fci"] = "C45260" + Repeat("00", 8) + "11" + Repeat("00", 8) + "3DA1" +
                               "0003E8" + Repeat("00", 7);
         },
         PP_RC_PURSE_FILES},
        {"expiry day 0",
         [&](json &c) {
             // 3D80 unpacks to year 30, month 12, day 0.
             value(c)["fci"] = "C45260" + Repeat("00", 8) + "11" + Repeat("00", 8) + "3D80" +
                               "0003E8" + Repeat("00", 7);
         },
         PP_RC_PURSE_FILES},
        {"value FCI cut short",
         [&](json &c) { value(c)["fci"] = "C45260" + Repeat("00", 8) + "11" + Repeat("00", 8); },
         PP_RC_PURSE_FILES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json card = PurseCard();
        c.change(card);
        Start(card, false);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PP_RC_OK, GetPurse());
        const size_t before = Apdus('A').size();
        DebitCall call(250);

        EXPECT_EQ(c.result, call.Run());
        EXPECT_EQ(0u, Count(ApdusFrom(before), "A0D6")) << "no debit sent";
        // Unlike a cancelled confirmation, a refusal found at the card gives the purse up, and the
        // caller needs a new PP_iGetCard. The acquisition in CardBalance then shows that the card
        // itself is unharmed.
        EXPECT_EQ(PURSE_NONE, g_purseTransaction.state.state);
        EXPECT_EQ("\n", Screens().back());
        EXPECT_EQ(kBalance, CardBalance());
        End();
    }
}

// ---- confirmation and PIN ------------------------------------------------------------

TEST_F(PurseDebitTest, ConfirmationOfTheAmount)
{
    struct Case {
        const char *name;
        const char *ini;
        const char *key; /* the cardholder's key, or none */
        int result;
    };
    // Keys other than confirm and cancel are not ignored: the call ends and hands the key's code
    // to the caller. As nothing has been sent by then, the purse stays usable and the caller may
    // simply ask again.
    const Case cases[] = {
        {"confirmed", "DebConf=1", "confirm", PP_RC_OK},
        {"cancelled", "DebConf=1", "cancel", PP_RC_CANCELLED},
        {"another key", "DebConf=1", "0x3A", PP_KEY_PREV},
        {"no confirmation", "DebConf=0", nullptr, PP_RC_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json extra = json::object();
        if (c.key != nullptr)
            extra["keys"] = {{{"key", c.key}, {"whenScreen", "VALOR A DEBITAR"}}};
        Start(PurseCard(), false, std::string(c.ini) + "\n", extra);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PP_RC_OK, GetPurse());
        const size_t before = Apdus('A').size();
        DebitCall call(250);

        EXPECT_EQ(c.result, call.Run());
        EXPECT_EQ(c.key != nullptr, Shown(kConfirmScreen));
        if (c.result != PP_RC_OK) {
            EXPECT_EQ("\n", Screens().back()) << "the display cleared";
            EXPECT_TRUE(ApdusFrom(before).empty()) << "nothing sent to the card";
            EXPECT_EQ(PURSE_ON_CARD, g_purseTransaction.state.state) << "the purse is still there";
        }
        EXPECT_EQ(c.result == PP_RC_OK ? 750 : 1000, CardBalance());
        End();
    }
}

/* The debit of the call below, which an abort callback rewrites while the
 * cardholder looks at the amount. */
DebitCall *g_rewritten = nullptr;
// Counts the calls of the callback, so that the test can tell a request that survived the
// rewriting from one that was never rewritten.
int g_rewrites = 0;

int16_t PP_STDCALL RewriteTheRequest()
{
    // The callback takes no argument, hence the global pointer. The date is overwritten in place,
    // 14 characters over 14, because an assignment could move the string and leave the record with
    // a pointer to freed memory.
    g_rewritten->record.amount = 900;
    g_rewritten->record.callerCode = 4321;
    std::memcpy(&g_rewritten->dateTime[0], "20991231235959", 14);
    g_rewrites++;
    return 0;
}

TEST_F(PurseDebitTest, RequestRewrittenDuringTheConfirmationIsNotTheOneDebited)
{
    // The key is held back for 300 ms so that the wait lasts long enough for the callback to run
    // before the cardholder confirms.
    json extra = {
        {"keys", {{{"key", "confirm"}, {"whenScreen", "VALOR A DEBITAR"}, {"delayMs", 300}}}}};
    Start(PurseCard(), false, "DebConf=1\n", extra);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(PP_RC_OK, GetPurse());
    DebitCall call(250, 1234);
    call.record.abortCallback = RewriteTheRequest;
    g_rewritten = &call;
    g_rewrites = 0;

    const int rc = call.Run();
    // Cleared before the first assertion that can leave the test, since the pointer refers to a
    // local object.
    g_rewritten = nullptr;
    ASSERT_EQ(PP_RC_OK, rc);
    EXPECT_GT(g_rewrites, 0) << "the callback ran during the wait";
    EXPECT_EQ(900u, call.record.amount) << "the caller's record was rewritten";
    EXPECT_TRUE(Shown(kConfirmScreen));
    // The expected values are those given at the call, 250, 1234 and the first date, in the record
    // as well as in the card's log. This holds only if the library copies the request before it
    // waits; reading the caller's record again after the confirmation would debit 900.
    EXPECT_EQ("00000250", call.HexField(11, 4)) << "the amount confirmed";
    EXPECT_EQ("001234", call.HexField(0, 3)) << "the caller code given";
    EXPECT_EQ("241226103045", call.HexField(5, 6)) << "the date and time given";
    EXPECT_EQ("00000750", call.HexField(15 + 42, 4)) << "balance after";
    EXPECT_EQ(750, CardBalance()) << "the card lost what the screen said";
    int end = 0;
    std::vector<std::string> log = ReadLog(&end);
    ASSERT_FALSE(log.empty());
    const LogEntry written{42, 3, 250, 750, 123456789, 12, 1, 1234, "202612241030", "LOJA"};
    EXPECT_EQ(EntryText(written, false), log[0]);
    End();
}

TEST_F(PurseDebitTest, PinPolicy)
{
    struct Case {
        const char *name;
        std::string pinRule, threshold;
        const char *debPin;
        bool cardPin;   /* the master file's card PIN flag */
        bool accessPin; /* bit 7 of the value file's access byte */
        uint32_t amount;
        bool pinAsked;
        const char *valueFile;
    };
    // A PIN by rule needs three things at once: the rule, DebPIN=1 and the card's own flag. If one
    // is missing the debit goes without PIN through 5260. The threshold counts as reached at
    // equality: 250 against 00250 asks, against 00300 does not. In the last row the value file
    // itself demands the PIN, so rule 0 does not matter and 5260 is kept.
    const Case cases[] = {
        {"rule 0", "00", "00000", "1", true, false, 250, false, "5260"},
        {"rule 2", "02", "00000", "1", true, false, 250, true, "5270"},
        {"rule 1 below the threshold", "01", "00300", "1", true, false, 250, false, "5260"},
        {"rule 1 at the threshold", "01", "00250", "1", true, false, 250, true, "5270"},
        {"DebPIN off", "02", "00000", "0", true, false, 250, false, "5260"},
        {"no card PIN flag", "02", "00000", "1", false, false, 250, false, "5260"},
        {"access byte bit 7", "00", "00000", "1", true, true, 250, true, "5260"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProductFields p;
        p.pinRule = c.pinRule;
        p.threshold = c.threshold;
        WriteRecords(Records(p));
        json card = PurseCard();
        // The master file is the first and only entry at the top of this card, so index 0 reaches
        // its flag. That would not be true of the flat card.
        card["files"][0]["cardPin"] = c.cardPin;
        CardFile(card, "5260")["value"]["pin"] = c.accessPin;
        Start(card, false, std::string("DebPIN=") + c.debPin + "\n", {{"offlinePin", {"1234"}}});
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PP_RC_OK, GetPurse());
        const size_t before = Apdus('A').size();
        DebitCall call(c.amount);

        EXPECT_EQ(PP_RC_OK, call.Run());
        std::vector<std::string> apdus = ApdusFrom(before);
        EXPECT_EQ(c.pinAsked ? 1u : 0u, Count(apdus, "A020000108"));
        EXPECT_EQ(1u, Count(apdus, std::string("A0A400F102") + c.valueFile));
        EXPECT_EQ(c.pinAsked, Shown("DIGITE A SENHA\n")) << "the PIN prompt";
        EXPECT_EQ(std::string(c.valueFile), call.Field(15 + 38, 4));
        EXPECT_EQ(750, CardBalance());
        End();
    }
}

TEST_F(PurseDebitTest, PinWrongThenRightAndBlocked)
{
    struct Case {
        const char *name;
        std::vector<std::string> pins;
        int tries;
        std::string flags2;
        int result;
        int nextGetCard;
    };
    // The number of tries decides the outcome: with three, one wrong PIN leaves room for the right
    // one, and with one it blocks at once. The last two rows differ only in flags2, where 1 has
    // the library invalidate the purse after the block, so that the next PP_iGetCard finds it
    // blocked.
    const Case cases[] = {
        {"right", {"1234"}, 3, "0", PP_RC_OK, PP_RC_OK},
        {"wrong, then right", {"1111", "1234"}, 3, "0", PP_RC_OK, PP_RC_OK},
        {"blocked", {"1111"}, 1, "0", PP_RC_PURSE_BLOCKED, PP_RC_OK},
        {"blocked, the purse invalidated",
         {"1111"},
         1,
         "1",
         PP_RC_PURSE_BLOCKED,
         PP_RC_CARD_BLOCKED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProductFields p;
        p.pinRule = "02";
        p.flags2 = c.flags2;
        WriteRecords(Records(p));
        json card = PurseCard();
        card["pinTries"] = c.tries;
        Start(card, false, "DebPIN=1\n", {{"offlinePin", c.pins}});
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PP_RC_OK, GetPurse());
        const size_t before = Apdus('A').size();
        DebitCall call(250);

        EXPECT_EQ(c.result, call.Run());
        std::vector<std::string> apdus = ApdusFrom(before);
        // Each PIN entered reaches the card exactly once, the wrong ones included, so the library
        // neither repeats a PIN nor spends a try of its own.
        EXPECT_EQ(c.pins.size(), Count(apdus, "A020000108"));
        EXPECT_EQ(c.result == PP_RC_OK ? 1u : 0u, Count(apdus, "A0D6"));
        EXPECT_EQ(c.flags2 == "1" ? 1u : 0u, Count(apdus, "A0040000")) << "INVALIDATE";
        if (c.result == PP_RC_PURSE_BLOCKED) {
            EXPECT_TRUE(Shown("SENHA INCORRETA!\nSenha bloqueada."));
        }
        EXPECT_EQ(c.nextGetCard, GetPurse());
        if (c.nextGetCard == PP_RC_OK) {
            uint32_t balance = 0;
            EXPECT_EQ(PP_RC_OK, PP_iKCGetBalance(&balance));
            EXPECT_EQ(c.result == PP_RC_OK ? 750u : 1000u, balance);
        }
        End();
    }
}

// ---- after the debit -----------------------------------------------------------------

TEST_F(PurseDebitTest, LogOrCertificateFailingAfterTheDebit)
{
    struct Case {
        const char *name;
        json fail;
        std::string records; /* replaces the driver's records when given */
        int logStatus;
        bool logWritten;
    };
    ProductFields p;
    // The same driver file as Records gives for mode 0, less the 'T' line. The debit works without
    // it, but the log entry cannot be made.
    const std::string noT = "@MODE=0\nLL00A\nOO009862,R$  .1\n" + Product(p, 0) + "\nXX001\n" +
                            kRange + "\n??00123456789012345\nQQ00000LOJA\n";
    // The certificate is fetched with a READ BINARY, and skip lets the two earlier ones through,
    // so the fault hits the third. If the library reads more or fewer times before that point, the
    // number has to change with it.
    const Case cases[] = {
        {"log record unanswered",
         {{"DC", {{"lose", "command"}, {"times", 1}}}},
         "",
         PP_LOG_READER_FAILED,
         false},
        {"log record refused", {{"DC", "6A80"}}, "", PP_LOG_FAILED, false},
        {"no 'T' record", json::object(), noT, PP_LOG_FAILED, false},
        {"certificate refused", {{"86", "6982"}}, "", PP_LOG_NO_CERTIFICATE, false},
        {"certificate unanswered",
         {{"B0", {{"lose", "answer"}, {"skip", 2}, {"times", 1}}}},
         "",
         PP_LOG_NO_CERTIFICATE,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteRecords(c.records.empty() ? Records() : c.records);
        json card = PurseCard();
        if (!c.fail.empty())
            card["fail"] = c.fail;
        Start(card, false);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PP_RC_OK, GetPurse());
        DebitCall call(250);

        // Once the card has taken the money, later trouble may not turn the result into an error,
        // or the caller would think nothing was debited and try again. It is reported in logStatus
        // instead, and the record still carries the new balance.
        ASSERT_EQ(PP_RC_OK, call.Run()) << "the debit is done";
        EXPECT_EQ(c.logStatus, call.record.logStatus);
        EXPECT_EQ("00000750", call.HexField(15 + 42, 4)) << "balance after";
        // A missing certificate is written as 32 characters '0', not left blank, so the field
        // keeps its form.
        if (c.logStatus == PP_LOG_NO_CERTIFICATE) {
            EXPECT_EQ(Repeat("0", 32), call.Field(15 + 46, 32));
        }
        EXPECT_EQ(750, CardBalance());
        int end = 0;
        std::vector<std::string> log = ReadLog(&end);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(EntryText(kDebitEntry, false), log[0]) << "no entry written";
        End();
    }
}

// ---- torn debits ---------------------------------------------------------------------

/* The debit's answer, once, in place of the card's: carried out first or
 * not. */
json DebitAnswer(const std::string &answer, bool carryOut)
{
    // Builds the fault for one UPDATE BINARY. With carryOut the card books the debit and then
    // gives this answer; without it the balance stays, so one answer can be tried with both truths
    // behind it.
    return {{"D6", {{"answer", answer}, {"carryOut", carryOut}, {"times", 1}}}};
}

TEST_F(PurseDebitTest, DebitWhoseAnswerIsLost)
{
    // A card that is still there can be asked: 750 turns the lost answer into success, 1000 into a
    // definite failure with nothing unknown. A card that was pulled out cannot, so the outcome
    // stays unknown whichever way it went. The SELECT is still attempted, which is why settled is
    // true in those rows too.
    const TornDebit cases[] = {
        {"carried out, answer lost",
         {{"D6", {{"lose", "answer"}, {"times", 1}}}},
         PP_RC_OK,
         true,
         false,
         750},
        {"command lost",
         {{"D6", {{"lose", "command"}, {"times", 1}}}},
         PP_RC_CARD_ERROR,
         true,
         false,
         1000},
        {"pulled out after carrying it out",
         {{"D6", {{"lose", "pulled"}, {"carryOut", true}, {"times", 1}}}},
         PP_RC_CARD_ERROR,
         true,
         true,
         750},
        {"pulled out before",
         {{"D6", {{"lose", "pulled"}, {"times", 1}}}},
         PP_RC_CARD_ERROR,
         true,
         true,
         1000},
        {"answer lost, then silent during the check",
         {{"D6", {{"lose", "answer"}, {"times", 1}}},
          {"A4", {{"lose", "command"}, {"skip", 8}, {"times", 1}}}},
         PP_RC_CARD_ERROR,
         true,
         true,
         750},
    };
    for (const TornDebit &c : cases) {
        DebitTorn(c);
        if (HasFatalFailure())
            return;
    }
}

/* Every answer to the debit but a whole status that says the card's memory
 * is unchanged is settled from the value file's balance, as a lost one is:
 * the card carried the debit out and then answered ... */
TEST_F(PurseDebitTest, DebitCarriedOutWithAnAnswerThatDoesNotTell)
{
    json silentCheck = DebitAnswer("6581", true);
    // The first eight SELECTs pass and the ninth, the one that asks the value file again, gets no
    // answer. The count includes those of PP_iGetCard, so a change in how many files are selected
    // before the debit moves this fault to another command.
    silentCheck["A4"] = {{"lose", "command"}, {"skip", 8}, {"times", 1}};
    // When the check succeeds, the balance of 750 outweighs whatever the card answered and the
    // call returns success. When it fails there is nothing better than the answer itself, so its
    // own code is returned, here the one for 65 81.
    const TornDebit cases[] = {
        {"65 81", DebitAnswer("6581", true), PP_RC_OK, true, false, 750},
        {"63 00", DebitAnswer("6300", true), PP_RC_OK, true, false, 750},
        {"6F 00", DebitAnswer("6F00", true), PP_RC_OK, true, false, 750},
        {"90 00 and a stray byte", DebitAnswer("9000AA", true), PP_RC_OK, true, false, 750},
        {"an empty answer", DebitAnswer("", true), PP_RC_OK, true, false, 750},
        {"one byte", DebitAnswer("90", true), PP_RC_OK, true, false, 750},
        {"65 81, then silent during the check", silentCheck, PURSE_RC_MEMORY, true, true, 750},
    };
    for (const TornDebit &c : cases) {
        DebitTorn(c);
        if (HasFatalFailure())
            return;
    }
}

/* ... or did not carry it out; only a refusal that leaves the memory
 * unchanged needs no second look. */
TEST_F(PurseDebitTest, DebitNotCarriedOut)
{
    // The first two answers leave it open what happened; the value file shows 1000 and the code of
    // the answer is returned. After 62 83 and 6A 80 the balance is known to be unchanged, so a
    // single SELECT of the value file is expected.
    const TornDebit cases[] = {
        {"65 81", DebitAnswer("6581", false), PURSE_RC_MEMORY, true, false, 1000},
        {"90 00 and a stray byte", DebitAnswer("9000AA", false), PURSE_RC_ANSWER_LENGTH, true,
         false, 1000},
        {"refused, 62 83", DebitAnswer("6283", false), PURSE_RC_OTHER, false, false, 1000},
        {"refused, 6A 80", DebitAnswer("6A80", false), PURSE_RC_COMMAND, false, false, 1000},
    };
    for (const TornDebit &c : cases) {
        DebitTorn(c);
        if (HasFatalFailure())
            return;
    }
}

// ---- invalidation --------------------------------------------------------------------

TEST_F(PurseDebitTest, BlackList)
{
    struct Case {
        const char *name;
        std::string flags2;
        bool ownKey; /* the product directory takes another MAC key than the SAM's */
        int result;
        uint16_t flag;
        bool sent;
        int nextGetCard;
    };
    // With flags2 at 0 the call succeeds but sets the flag to 1 and touches neither card nor SAM,
    // so the purse remains. With 2 the command is sent and the purse state is given up even if the
    // card refuses it; the last row shows that such a card can still be used.
    const Case cases[] = {
        {"not this library's to invalidate", "0", false, PP_RC_OK, 1, false, PP_RC_OK},
        {"invalidated", "2", false, PP_RC_OK, 0, true, PP_RC_CARD_BLOCKED},
        {"a key the card does not take", "2", true, PURSE_RC_SECURITY, 0, true, PP_RC_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProductFields p;
        p.flags2 = c.flags2;
        WriteRecords(Records(p));
        json card = PurseCard();
        if (c.ownKey)
            CardFile(card, "5200")["macKey"] = {{"profile", "52"}, {"key", 5}};
        Start(card, false);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PP_RC_OK, GetPurse());
        const size_t before = Apdus('A').size();
        const size_t samBefore = Apdus('B').size();
        uint16_t flag = 0x7777;

        EXPECT_EQ(c.result, PP_iKCBlackList(&flag));
        EXPECT_EQ(c.flag, flag);
        EXPECT_EQ(c.sent ? 1u : 0u, Count(ApdusFrom(before), "A0040000"));
        EXPECT_EQ(c.sent, Apdus('B').size() > samBefore) << "the SAM asked";
        EXPECT_EQ(c.sent ? PURSE_NONE : PURSE_ON_CARD, g_purseTransaction.state.state);
        EXPECT_EQ(c.nextGetCard, GetPurse());
        End();
    }
}

// ---- the log -------------------------------------------------------------------------

TEST_F(PurseDebitTest, ReadLogNewestFirst)
{
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        WriteRecords(Records(ProductFields(), mode));
        Start(PurseCard(), true);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PP_RC_OK, GetPurse());
        int end = 0;
        std::vector<std::string> log = ReadLog(&end, mode != 0);
        EXPECT_EQ(PP_RC_NO_MORE_LOG, end);
        ASSERT_EQ(3u, log.size()) << "the empty entry skipped";
        EXPECT_EQ(EntryText(kDebitEntry, mode != 0), log[0]);
        EXPECT_EQ(EntryText(kLoadEntry, mode != 0), log[1]) << "type 2: no 'Q' characters";
        EXPECT_EQ(EntryText(kType1Entry, mode != 0), log[2]);

        // Reaching the end rewinds the log, so the next call starts over with the newest entry.
        // The buffer is sized for the longer of the two forms and only the part belonging to the
        // mode is compared.
        GuardedText again(57);
        EXPECT_EQ(PP_RC_OK, PP_iKCReadLog(again.data())) << "from the start again";
        EXPECT_EQ(log[0], std::string(again.data(), mode != 0 ? 57 : 54));
        End();
    }
}

TEST_F(PurseDebitTest, ReadLogRefusals)
{
    struct Case {
        const char *name;
        std::string flags;
        json records;
        int first;
    };
    LogEntry malformed = kDebitEntry;
    malformed.type = 9;
    LogEntry tooLarge = kDebitEntry;
    tooLarge.serial = 0xFFFFFFFF; /* ten digits */
    const Case cases[] = {
        {"log reading refused", "10", LogRecords(), PP_RC_PURSE_FLAGS},
        {"type 9", "00", {Hex(EntryBytes(malformed))}, PP_RC_CARD_REFUSED},
        {"number of ten digits", "00", {Hex(EntryBytes(tooLarge))}, PP_RC_CARD_REFUSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProductFields p;
        p.flags = c.flags;
        WriteRecords(Records(p));
        json card = PurseCard();
        CardFile(card, "5240")["records"] = c.records;
        Start(card, false);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PP_RC_OK, GetPurse());
        GuardedText entry(54);
        EXPECT_EQ(c.first, PP_iKCReadLog(entry.data()));
        EXPECT_TRUE(entry.GuardIntact()) << "nothing past 54 bytes";
        // A refused entry leaves the buffer blank, so the caller never sees half a line.
        EXPECT_EQ(Repeat(" ", 54), std::string(entry.data(), 54));
        End();
    }
}

TEST_F(PurseDebitTest, LogGrowsToItsMostThenDropsTheOldest)
{
    json card = PurseCard();
    // With no records there is none to show the length of an entry, so the size is given. A new
    // entry must be 24 bytes, as EntryBytes makes them.
    CardFile(card, "5240")["records"] = json::array();
    CardFile(card, "5240")["recordSize"] = 24;
    CardFile(card, "5240")["maxRecords"] = 2;
    Start(card, false);
    if (HasFatalFailure())
        return;
    int end = 0;
    ASSERT_EQ(PP_RC_OK, GetPurse());
    EXPECT_TRUE(ReadLog(&end).empty());
    EXPECT_EQ(PP_RC_NO_MORE_LOG, end);
    // The balance goes 1000, 900, 700, 400 under the numbers 42, 43 and 44. With room for two
    // entries the third debit pushes out number 42, and 44 is listed before 43.
    for (uint32_t amount : {100u, 200u, 300u}) {
        ASSERT_EQ(PP_RC_OK, GetPurse());
        DebitCall call(amount);
        ASSERT_EQ(PP_RC_OK, call.Run());
        EXPECT_EQ(PP_LOG_WRITTEN, call.record.logStatus);
    }
    ASSERT_EQ(PP_RC_OK, GetPurse());
    EXPECT_EQ(400u, g_purseTransaction.state.balance);
    std::vector<std::string> log = ReadLog(&end);
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(EntryText({44, 3, 300, 400, 123456789, 12, 1, 1234, "202612241030", "LOJA"}, false),
              log[0]);
    EXPECT_EQ(EntryText({43, 3, 200, 700, 123456789, 12, 1, 1234, "202612241030", "LOJA"}, false),
              log[1]);
}

// ---- what the card itself refuses ----------------------------------------------------

/* After PP_iGetCard the card is authenticated and its value file a SELECT
 * away; the debit block goes out by hand, with the SAM set up for it. */
class PurseCardDebitCommands : public PurseDebitTest
{
  protected:
    // The SAM is set up anew for each block. The update goes to whatever file is selected, so the
    // caller must have selected the value file first. The counter is the file's type byte and
    // identifier: 0xC45260 for this file.
    int Send(const Bytes &block, uint32_t counter)
    {
        int rc =
            iPurseSecureSetup(&g_purseTransaction, &g_samState, 0x5200, 0x52, 1, PURSE_NO_CARD_KEY);
        if (rc != PP_RC_OK)
            return rc;
        return iPurseCardUpdateBinary(0, 1, g_samState.isoSam, counter, 0,
                                      static_cast<int>(block.size()), block.data(), nullptr);
    }

    /* The balance in the value file's FCI and in the purse file. */
    std::string Balances()
    {
        // Returns three groups: the balance from bytes 22 to 24 of the value file's FCI, the
        // balance in the purse file's contents, and the last transaction number from bytes 28 to
        // 30 of the purse file's FCI. The value file is selected again at the end, so a test can
        // go on sending or reading without a SELECT of its own.
        uint8_t fci[PURSE_FCI_SIZE] = {0}, data[3] = {0};
        uint16_t length = 0;
        EXPECT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5260, &length, fci));
        std::string value = Hex(fci + 22, 3);
        EXPECT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5230, &length, fci));
        EXPECT_EQ(0, iPurseCardReadBinary(0, 0, 3, data));
        std::string last = Hex(fci + 28, 3);
        EXPECT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5260, nullptr, nullptr));
        return value + " " + Hex(data, 3) + " " + last;
    }
};

TEST_F(PurseCardDebitCommands, RefusedBlocksChangeNothing)
{
    struct Case {
        const char *name;
        const char *block;
        uint32_t counter;
        int result;
    };
    // The blocks are made so that the check byte is right wherever it is not the thing tested: FA,
    // 2A and the stray 01 give D1, FA with 29 gives D3, and 03, E9 and 2A give C0. Otherwise the
    // card could refuse them for the check byte and the intended rule would go untested.
    const Case cases[] = {
        {"check byte wrong", "0000FA D1 00002A 0000000000", 0xC45260, PURSE_RC_COMMAND},
        {"fill not zero", "0000FA D1 00002A 0000000001", 0xC45260, PURSE_RC_COMMAND},
        {"transaction number not the next", "0000FA D3 000029 0000000000", 0xC45260,
         PURSE_RC_SECURITY},
        {"amount above the balance", "0003E9 C0 00002A 0000000000", 0xC45260, PURSE_RC_SECURITY},
        {"counter of another file", "0000FA D0 00002A 0000000000", 0xC45261, PURSE_RC_SECURITY},
        {"counter of the log", "0000FA D0 00002A 0000000000", 0xCA5240, PURSE_RC_SECURITY},
        {"block cut short", "0000FA D0 00002A 00000000", 0xC45260, PURSE_RC_COMMAND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(PurseCard(), false);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PP_RC_OK, GetPurse());
        ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5260, nullptr, nullptr));

        EXPECT_EQ(c.result, Send(H(c.block), c.counter));
        // Both balances are still 1000 and the last number is still 41 (000029), so a refused
        // block does not use up a transaction number either.
        EXPECT_EQ("0003E8 0003E8 000029", Balances());
        End();
    }
}

TEST_F(PurseCardDebitCommands, DebitKeepsBothBalancesAndCertifiesOnlyAfterTheDebit)
{
    Start(PurseCard(), false);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(PP_RC_OK, GetPurse());
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5260, nullptr, nullptr));
    const Bytes dt = H("261224103045 0000");
    uint8_t file[24] = {0};

    // Before the debit: the plain contents, with or without the date-time.
    ASSERT_EQ(0, iPurseCardExternalAuth(0, dt.data()));
    // Without a debit in this session there is nothing to certify, and the file reads as 24 zero
    // bytes even though a date-time has been given.
    ASSERT_EQ(0, iPurseCardReadBinary(0, 0, 24, file));
    EXPECT_EQ(Repeat("00", 24), Hex(file, 24));

    const Bytes block = H("0000FA D0 00002A 0000000000");
    ASSERT_EQ(0, Send(block, 0xC45260));
    // 0002EE is 750, in both places, and the number has moved on to 42.
    EXPECT_EQ("0002EE 0002EE 00002A", Balances());
    ASSERT_EQ(0, iPurseCardReadBinary(0, 0, 24, file));
    EXPECT_EQ(Repeat("00", 24), Hex(file, 24)) << "no date-time for this debit yet";

    // The date-time sent before the debit does not count for it; it has to be given again
    // afterwards. The library must therefore debit first, then send the date-time and then read
    // the certificate.
    ASSERT_EQ(0, iPurseCardExternalAuth(0, dt.data()));
    ASSERT_EQ(0, iPurseCardReadBinary(0, 0, 24, file));
    const Bytes key = pursescheme::Derive(pursescheme::AuthMaster(pursescheme::TestBaseKey(), 0),
                                          pursescheme::CardIdentifier(IdentificationFile()));
    const Bytes c1 = pursescheme::Mac(key, Bytes(8, 0), block);
    // The 24 bytes are now the date-time followed by the two chained MACs, eight bytes each. The
    // transaction record carries only the last sixteen.
    EXPECT_EQ(Hex(Cat(dt, Cat(c1, pursescheme::Mac(key, c1, dt)))), Hex(file, 24));

    // The next number, and the state after a power cycle.
    ASSERT_EQ(0, Send(H("000001 2A 00002B 0000000000"), 0xC45260));
    ASSERT_EQ(PP_RC_OK, GetPurse()) << "the card powered anew";
    EXPECT_EQ(749u, g_purseTransaction.state.balance);
    EXPECT_EQ(44u, g_purseTransaction.state.nextTransactionNumber);
}

} // namespace
