// sam_base.h - what the simulated SAMs share: the command table keyed by
// (class, INS) with one handler a command, the parsing of a command by the
// direction of its data, status words, the SAM's files and their selection,
// the session state (selected file, loaded block, derived key, challenge,
// response waiting for GET RESPONSE) and the scenario's fault knobs.
//
// Scenario keys read here: "atr" (hex; the model has a default) and "fail":
//   "fail": {"4E": "6F00", "014E": "6F00", "E8": {"answer": "6985", "skip": 1, "times": 1}}
// A key is the INS (any class) or the class and INS, in hex; the answer
// (status, or data and status) replaces the SAM's own and the command is
// not carried out. "skip": matching commands let through first (default 0);
// "times": how many then get the answer (0, the default: every one).
#ifndef PADSIM_SAM_BASE_H
#define PADSIM_SAM_BASE_H

#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "card.h"

namespace padsim
{

// Status words the SAMs answer.
constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwVerifyFailed = 0x6300; // ISO: authentication failed
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwNotAllowed = 0x6985; // conditions of use not satisfied (order)
constexpr uint16_t kSwNoCurrentFile = 0x6986;
constexpr uint16_t kSwWrongData = 0x6A80; // proprietary: cryptogram does not match
constexpr uint16_t kSwFileNotFound = 0x6A82;
constexpr uint16_t kSwWrongParameters = 0x6A86;
constexpr uint16_t kSwKeyNotFound = 0x6A88;
constexpr uint16_t kSwWrongOffset = 0x6B00;
constexpr uint16_t kSwUnknownIns = 0x6D00;
constexpr uint16_t kSwUnknownClass = 0x6E00;

Bytes Sw(uint16_t sw);
Bytes WithSw(Bytes data, uint16_t sw);

// Where the data of a command go, which decides what its fifth byte means.
enum class Direction {
    kNone, // no data either way (P3 absent or 0)
    kIn,   // P3 = Lc, the data follow (an Le after them is accepted)
    kOut,  // P3 = Le, the expected answer length (0 means 256)
};

struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    int le = -1; // expected answer length; -1 when the command has none
};

// The SAM's working state; all of it is lost at power-off and power-on.
struct SamSession {
    int selectedFile = -1; // the current file, -1 for none
    int keyDf = -1;        // the DF whose keys derivations start from, -1 for none
    bool haveBlock = false;
    Bytes block;      // the last loaded 8-byte block not yet taken by a derivation
    Bytes derivedKey; // 16 bytes after a derivation; empty: the next one starts from a master key
    Bytes mac;        // a computed MAC waiting to be fetched
    Bytes challenge;  // the last challenge handed out, until an authentication uses it
    int securityEnvP2 = -1; // the last MANAGE SECURITY ENVIRONMENT
    Bytes securityEnv;
    Bytes pending; // answer data waiting for GET RESPONSE
    // ISO SAM, purse scheme: the card key of the card authentication that a
    // MANAGE SECURITY ENVIRONMENT set up, and the session key and chaining
    // value (the card's challenge) of the secured commands; empty: none.
    Bytes purseAuthKey;
    Bytes purseMacKey;
    Bytes purseMacIv;

    // Drops the loaded block, the derived key and the MAC.
    void EndChain();
};

class SamBase : public CardModel
{
  public:
    Bytes AnswerToReset() const override { return atr_; }
    void PowerOn() override { session_ = SamSession(); }
    void PowerOff() override { session_ = SamSession(); }
    Bytes Exchange(const Bytes &command) override;

  protected:
    using Handler = std::function<Bytes(const Apdu &)>;

    SamBase(const Json &definition, const std::string &where, const Bytes &defaultAtr);

    void Register(uint8_t cla, uint8_t ins, Direction direction, Handler handler);

    // Files by identifier; a DF (0x0000 or 0x6Fxx) is also the key context.
    void SetFile(uint16_t id, Bytes contents) { files_[id] = std::move(contents); }
    void RemoveFile(uint16_t id) { files_.erase(id); }
    static bool IsDf(uint16_t id) { return id == 0x0000 || (id >> 8) == 0x6F; }
    // Makes the file current (and the key context when it is a DF) and ends
    // any key chain; false when there is no such file.
    bool Select(uint16_t id);
    // The current file's contents; null when none is selected.
    const Bytes *SelectedContents() const;

    SamSession &Session() { return session_; }

  private:
    struct Entry {
        Direction direction;
        Handler handler;
    };
    struct Fault {
        int cla = -1; // -1: any class
        uint8_t ins = 0;
        Bytes answer;
        int64_t skip = 0;
        int64_t times = 0;
        int64_t seen = 0;
        int64_t used = 0;
    };
    void ParseFaults(const Json &fail, const std::string &where);
    const Bytes *FaultFor(uint8_t cla, uint8_t ins);

    Bytes atr_;
    std::map<std::pair<uint8_t, uint8_t>, Entry> commands_;
    std::set<uint8_t> classes_;
    std::vector<Fault> faults_;
    std::map<uint16_t, Bytes> files_;
    SamSession session_;
};

} // namespace padsim

#endif
