/*
 * padlink_demo.cpp - a small point-of-sale program that shows what padlink
 * does: it opens the connection, prints the PIN pad's identification, shows
 * a greeting, waits for a swipe and prints the tracks (PAN masked), asks for
 * a PIN and prints the encrypted block, powers the chip card and prints its
 * answer, and closes. Run it against padsim with tools/run_demo.sh; with
 * --transcript it also prints the simulated screen after each display.
 */
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "padlink.h"

namespace
{

std::string g_transcript;

/* The last screen padsim recorded, waiting (bounded) for one that differs
 * from `previous`. */
std::string LastScreen(const std::string &previous)
{
    std::string screen;
    for (int i = 0; i < 100 && !g_transcript.empty(); ++i) {
        std::ifstream in(g_transcript);
        std::string line;
        while (std::getline(in, line)) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("type", "") == "screen") {
                screen = entry.value("line1", "") + "\n" + entry.value("line2", "");
            }
        }
        if (!screen.empty() && screen != previous)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return screen;
}

std::string g_lastScreen;

/* The answer to reset of the last power-on of reader A, as padsim sent it;
 * the library keeps only its historical bytes and protocol. */
std::string LastAtr()
{
    std::string atr;
    std::ifstream in(g_transcript);
    std::string line;
    while (std::getline(in, line)) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("type", "") == "power" &&
            entry.value("reader", "") == "A" && entry.value("on", false)) {
            atr = entry.value("atr", "");
        }
    }
    return atr;
}

void ShowScreen()
{
    if (g_transcript.empty())
        return;
    g_lastScreen = LastScreen(g_lastScreen);
    size_t cut = g_lastScreen.find('\n');
    std::string l1 = g_lastScreen.substr(0, cut);
    std::string l2 = cut == std::string::npos ? "" : g_lastScreen.substr(cut + 1);
    std::printf("    +----------------+\n    |%-16.16s|\n    |%-16.16s|\n    +----------------+\n",
                l1.c_str(), l2.c_str());
}

/* Keeps the first 6 and the last 4 digits of a PAN. */
std::string MaskPan(const std::string &pan)
{
    std::string out = pan;
    for (size_t i = 6; i + 4 < out.size(); ++i)
        out[i] = '*';
    return out;
}

/* Masks every PAN-like run of digits (12 or more) in a track text. */
std::string MaskTrack(const std::string &track)
{
    std::string out;
    size_t i = 0;
    while (i < track.size()) {
        size_t j = i;
        while (j < track.size() && track[j] >= '0' && track[j] <= '9')
            ++j;
        if (j - i >= 12) {
            out += MaskPan(track.substr(i, j - i));
            i = j;
        } else if (j > i) {
            out += std::string(j - i, '*'); /* expiry, service and discretionary data */
            i = j;
        } else {
            out += track[i++];
        }
    }
    return out;
}

int Step(const char *what, int result)
{
    std::printf("%-34s -> %d\n", what, result);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--transcript") == 0)
            g_transcript = argv[i + 1];
    }

    if (Step("PP_iOpen", PP_iOpen()) != 0)
        return 1;
    std::printf("PIN pad identification: \"%s\"\n", PP_pszIdentification());

    Step("PP_iDisplay greeting", PP_iDisplay("  padlink demo\r  Bem-vindo!"));
    ShowScreen();

    Step("PP_iDisplay swipe prompt", PP_iDisplay("  Passe o\r  cartao"));
    ShowScreen();
    if (Step("PP_iMagCardWait (30 s)", PP_iMagCardWait(30, nullptr)) == 0) {
        for (int16_t track = 1; track <= 2; ++track) {
            char text[80] = "";
            int r = PP_iMagCardRead(track, sizeof text, text);
            if (r == 0)
                std::printf("  track %d: %s\n", track, MaskTrack(text).c_str());
            else
                std::printf("  track %d: none (%d)\n", track, r);
        }
    }

    char block[17] = "";
    PinRequest request = {};
    request.size = sizeof request;
    request.timeoutSeconds = 30;
    request.prompt = "VALOR R$ 12,34\rDIGITE A SENHA";
    request.pan = "4000123412341234";
    request.keyIndex = 3;
    request.workingKey = "0123456789ABCDEF";
    request.pinBlock = block;
    if (Step("PP_iGetPIN", PP_iGetPIN(&request)) == 0) {
        std::printf("  encrypted PIN block: %.16s\n", block);
    }

    if (Step("PP_iSCPower slot 0", PP_iSCPower(0, 0)) == 0) {
        if (!g_transcript.empty())
            std::printf("  answer to reset: %s\n", LastAtr().c_str());
        uint8_t value[32];
        uint16_t length = sizeof value;
        if (PP_iSCGetCapabilities(0, PP_CAP_HISTORICAL, &length, value) == 0) {
            std::printf("  historical bytes:");
            for (uint16_t i = 0; i < length; ++i)
                std::printf(" %02X", value[i]);
            std::printf("\n");
        }
        length = sizeof value;
        if (PP_iSCGetCapabilities(0, PP_CAP_PROTOCOL, &length, value) == 0) {
            std::printf("  protocol: T=%d\n", value[0]);
        }
        const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x0E, '1', 'P', 'A', 'Y', '.',
                                  'S',  'Y',  'S',  '.',  'D',  'D', 'F', '0', '1', 0x00};
        uint8_t answer[270];
        uint16_t answerLength = sizeof answer;
        if (Step("PP_iSCTransmit SELECT PSE",
                 PP_iSCTransmit(0, sizeof select, select, &answerLength, answer)) == 0) {
            std::printf("  answer:");
            for (uint16_t i = 0; i < answerLength; ++i)
                std::printf(" %02X", answer[i]);
            std::printf("\n");
        }
        PP_iSCPower(0, 2);
    }

    Step("PP_iDisplay goodbye", PP_iDisplay("  Obrigado!"));
    ShowScreen();
    Step("PP_iClose", PP_iClose());
    return 0;
}
