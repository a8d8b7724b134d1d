/*
 * pos_driver.cpp - a small till for the browser tests: opens the PIN pad
 * through libpadlink and runs the steps named on its command line, printing
 * one JSON object a line (flushed at once) for the test to read:
 *
 *   getcard    PP_iGetCard (60 s); {"step":"getcard","rc":..,"cardKind":..,
 *              "pan":..,"track2":..,"name":..} after {"step":"getcard",
 *              "waiting":true} once the call starts
 *   remove     PP_iRemoveCard("   Obrigado!", 10)
 *   display:T  PP_iDisplay(T)
 *
 * The configuration comes from PADLINK_CONFIG_DIR, as for any program.
 */
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "padlink.h"

namespace
{

void Print(const nlohmann::json &line)
{
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
}

std::string Today()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

void GetCard()
{
    char track1[80] = "", track2[40] = "", pan[21] = "", name[31] = "", discretionary[61] = "";
    std::string date = Today();
    GetCardRecord record;
    std::memset(&record, 0, sizeof record);
    record.tag = PP_GET_CARD_TAG;
    record.timeout = 60;
    record.date = date.c_str();
    record.track1 = track1;
    record.track2 = track2;
    record.pan = pan;
    record.name = name;
    record.track1Discretionary = discretionary;
    Print({{"step", "getcard"}, {"waiting", true}});
    int rc = PP_iGetCard(&record);
    Print({{"step", "getcard"},
           {"rc", rc},
           {"cardKind", record.cardKind},
           {"pan", pan},
           {"track2", track2},
           {"name", name}});
}

} // namespace

int main(int argc, char **argv)
{
    int rc = PP_iOpen();
    Print({{"step", "open"}, {"rc", rc}});
    if (rc != PP_RC_OK)
        return 1;
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        if (step == "getcard") {
            GetCard();
        } else if (step == "remove") {
            Print({{"step", "remove"}, {"rc", PP_iRemoveCard("   Obrigado!", 10)}});
        } else if (step.compare(0, 8, "display:") == 0) {
            Print({{"step", "display"}, {"rc", PP_iDisplay(step.substr(8).c_str())}});
        } else {
            Print({{"step", step}, {"error", "unknown step"}});
        }
    }
    Print({{"step", "close"}, {"rc", PP_iClose()}});
    return 0;
}
