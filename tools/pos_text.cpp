/* pos_text.cpp - texts of the demo and the till about the library's answers. */
#include "pos_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "padlink.h"

// Returns string literals, so the caller never frees the text and can pass it straight to printf.
// The till prints the number beside it, which keeps codes that share a text apart.
const char *ResultName(int rc)
{
    switch (rc) {
    case PP_RC_OK:
        return "OK";
    case PP_RC_NO_PURSE:
        return "no purse read";
    case PP_RC_TIMEOUT:
        return "time-out";
    case PP_RC_CANCELLED:
        return "cancelled";
    case PP_RC_NOT_OPEN:
        return "connection not open";
    case PP_RC_LINK:
        return "the PIN pad's line cannot be opened";
    case PP_RC_FRAME:
        return "no answer from the PIN pad";
    case PP_RC_NO_MAG_DATA:
        return "no stripe data";
    case PP_RC_NO_APPLICATION:
        return "no application";
    case PP_RC_DECLINED:
        return "declined";
    case PP_RC_NO_CHIP_TRANSACTION:
        return "no EMV transaction in that state";
    case PP_RC_HOST_DATA:
        return "issuer data refused";
    case PP_RC_TOO_LONG:
        return "buffer too small";
    case PP_RC_ABOVE_READ_BALANCE:
    case PP_RC_ABOVE_CARD_BALANCE:
        return "amount above the balance";
    case PP_RC_PURSE_EXPIRED:
        return "purse expired";
    case PP_RC_PURSE_WRONG_PIN:
        return "wrong PIN";
    case PP_RC_PURSE_PIN_BLOCKED:
        return "PIN blocked";
    case PP_RC_NO_MORE_LOG:
        return "end of the log";
    default:
        // Reached only by codes not named above: any other positive value is reported as a key,
        // zero or below as a plain failure.
        return rc > 0 ? "a key other than confirm" : "failure";
    }
}

const char *CardKindName(int kind)
{
    switch (kind) {
    case PP_CARD_STRIPE:
        return "magnetic stripe";
    case PP_CARD_PURSE_APP:
        return "purse card application";
    case PP_CARD_EMV:
        return "EMV chip";
    case PP_CARD_PURSE:
        return "purse";
    default:
        // An unlisted kind reads the same as no card.
        return "none";
    }
}

std::string MaskPan(const std::string &pan)
{
    std::string out = pan;
    // For 16 digits, indexes 6 to 11 become stars. The test adds 4 to i because size() - 4 is
    // unsigned and would wrap on a shorter text.
    for (size_t i = 6; i + 4 < out.size(); ++i)
        out[i] = '*';
    return out;
}

std::string Bcd(const uint8_t *bytes, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        char pair[3];
        // The zero padding keeps each byte two digits wide: 0x12 0x05 gives "1205", not "125",
        // which the till's BcdNumber would read as a different amount.
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        out += pair;
    }
    return out;
}

std::string LocalTime(const char *format)
{
    char text[32];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // strftime returns 0 when the result does not fit, and the buffer's contents are then
    // unspecified, so an empty string is returned.
    if (std::strftime(text, sizeof text, format, &local) == 0)
        return "";
    return text;
}

GetCardRecord SharedFields(const GetCardSaleRecord &sale)
{
    GetCardRecord r;
    // Fields not copied below, such as the date and track pointers, stay null or zero.
    std::memset(&r, 0, sizeof r);
    r.tag = PP_GET_CARD_TAG;
    r.family = sale.family;
    // Only the pointer is copied, so the caller's PAN and name buffers must outlive the returned
    // record.
    r.pan = sale.pan;
    r.name = sale.name;
    r.cardKind = sale.cardKind;
    r.cvmFlags = sale.cvmFlags;
    r.appCode = sale.appCode;
    r.appByte = sale.appByte;
    return r;
}
