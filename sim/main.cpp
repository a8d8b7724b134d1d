// main.cpp - padsim command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cards/emv_card.h"
#include "simulator.h"

namespace
{

// Turns the command line into an Options value, loads the scenario and builds the simulator from
// both, then either prints what was asked for or runs the session. Options are read in one pass, a
// later one overwriting an earlier one of the same name, and conflicts between them are judged
// after the loop. The simulator is built before --check and the print modes are looked at, so
// checking, printing and running all start from a scenario that its constructor has accepted.
// Errors in the arguments or the scenario go to standard error and end with status 2.
void Usage(std::FILE *out)
{
    std::fputs(
        "usage: padsim [--scenario FILE] [--transcript FILE] [--link PATH] [--bit-rate N]\n"
        "              [--verbose] [--check] [--print-capk] [--print-ini] [--ui PORT]\n"
        "              [--ui-config DIR] [--tcp [HOST:]PORT]\n"
        "  --scenario FILE    scenario (JSON); without it the pad has no cards, keys or swipes\n"
        "  --transcript FILE  write the session record (JSON lines) to FILE\n"
        "  --link PATH        keep a symlink PATH pointing at the pseudo-terminal\n"
        "  --bit-rate N       emulate N bit/s on the line (0: off; overrides the scenario)\n"
        "  --verbose          echo the transcript on standard error\n"
        "  --check            only check the scenario and exit (0 good, 2 bad)\n"
        "  --print-capk       print the DEZIZI.INI sections of the CA keys that the\n"
        "                     scenario's EMV cards use, and exit\n"
        "  --print-ini        print a whole DEZIZI.INI for the scenario and exit: the\n"
        "                     line (Device=the --link PATH, or with --tcp the TCP serial\n"
        "                     driver), an [EMV] row for each application of its EMV\n"
        "                     cards and their CA keys\n"
        "  --ui PORT          serve the interactive page on http://127.0.0.1:PORT/\n"
        "                     (0: any free port)\n"
        "  --ui-config DIR    the page tells a program to take its configuration from DIR\n"
        "  --tcp [HOST:]PORT  carry the line over TCP instead of a pseudo-terminal:\n"
        "                     listen on HOST (default 127.0.0.1) and PORT (0: any free\n"
        "                     port; the TCP serial driver's default is 9400), one client\n"
        "                     at a time\n"
        "The first line on standard output is \"PTY <path of the pseudo-terminal>\"\n"
        "(with --tcp: \"TCP <host>:<port>\");\n"
        "with --ui the second is \"UI <address of the page>\".\n",
        out);
}

// The line's part of DEZIZI.INI for --print-ini: the pseudo-terminal's
// fixed name (--link, made absolute), or the TCP serial driver and the
// address it is to be given.
bool LineIni(const padsim::Options &options, std::string *ini)
{
    if (!options.tcpHost.empty()) {
        *ini = "; the POS program's environment: TCPDRV_ADDRESS=<this machine>:" +
               std::to_string(options.tcpPort) +
               "\n; tcpdrv.dll beside the program, or its full path\n"
               "[General]\nHwLib=tcpdrv.dll\n";
        return true;
    }
    if (options.linkPath.empty()) {
        std::fprintf(stderr, "padsim: --print-ini needs --link PATH (or --tcp) for the line\n");
        return false;
    }
    // The current folder is resolved rather than the link itself: realpath on the link would fail
    // before it exists and would follow it to the pseudo-terminal once it does. With /home/pos as
    // the folder, run/pad becomes /home/pos/run/pad. If realpath fails, the path is left relative.
    char *absolute = realpath(".", nullptr);
    std::string path = options.linkPath;
    if (path[0] != '/' && absolute)
        path = std::string(absolute) + "/" + path;
    std::free(absolute);
    *ini = "[PINPAD]\nDevice=" + path + "\n";
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    padsim::Options options;
    bool check = false;
    bool printCapk = false;
    bool printIni = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it. The next
        // argument is taken whatever it looks like: --link --verbose makes --verbose the path.
        // Without one the process ends here with status 2.
        auto value = [&](const char *name) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "padsim: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--scenario") {
            options.scenarioPath = value("--scenario");
        } else if (arg == "--transcript") {
            options.transcriptPath = value("--transcript");
        } else if (arg == "--link") {
            options.linkPath = value("--link");
        } else if (arg == "--bit-rate") {
            std::string v = value("--bit-rate");
            char *end = nullptr;
            long long rate = std::strtoll(v.c_str(), &end, 10);
            // strtoll stops at the first character that is no digit, so 9600x leaves end at the x
            // and is refused. An empty value leaves end at the terminator and would pass for 0,
            // hence its own test.
            if (v.empty() || *end != '\0' || rate < 0) {
                std::fprintf(stderr, "padsim: --bit-rate needs a number of 0 or more\n");
                return 2;
            }
            options.bitRate = rate;
        } else if (arg == "--ui") {
            std::string v = value("--ui");
            char *end = nullptr;
            long port = std::strtol(v.c_str(), &end, 10);
            // The range is tested while the number is still a long, before the narrowing to int
            // below.
            if (v.empty() || *end != '\0' || port < 0 || port > 65535) {
                std::fprintf(stderr, "padsim: --ui needs a port from 0 to 65535\n");
                return 2;
            }
            options.uiPort = static_cast<int>(port);
        } else if (arg == "--ui-config") {
            options.uiConfigFolder = value("--ui-config");
        } else if (arg == "--tcp") {
            std::string error;
            if (!padsim::ParseTcpAddress(value("--tcp"), &options.tcpHost, &options.tcpPort,
                                         &error)) {
                std::fprintf(stderr, "padsim: %s\n", error.c_str());
                return 2;
            }
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--check") {
            check = true;
        } else if (arg == "--print-capk") {
            printCapk = true;
        } else if (arg == "--print-ini") {
            printIni = true;
        } else if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "padsim: unknown argument %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    // Tested after the loop so that the order of the two options does not matter.
    if (!options.tcpHost.empty() && !options.linkPath.empty()) {
        std::fprintf(stderr, "padsim: --link names a pseudo-terminal, which --tcp has not\n");
        return 2;
    }
    try {
        padsim::Json scenario = padsim::LoadScenario(options.scenarioPath);
        padsim::Simulator simulator(options, scenario);
        // --check has nothing left to do once construction has not thrown. It wins over
        // --print-capk, which wins over --print-ini.
        if (check)
            return 0;
        if (printCapk) {
            std::fputs(padsim::EmvCapkIni(scenario).c_str(), stdout);
            return 0;
        }
        if (printIni) {
            std::string ini;
            // The text is gathered first and written in one go, so a missing --link leaves
            // standard output empty.
            if (!LineIni(options, &ini))
                return 2;
            ini += padsim::EmvApplicationIni(scenario) + padsim::EmvCapkIni(scenario);
            std::fputs(ini.c_str(), stdout);
            return 0;
        }
        return simulator.Run();
    } catch (const padsim::ScenarioError &e) {
        std::fprintf(stderr, "padsim: scenario: %s\n", e.what());
        return 2;
    } catch (const nlohmann::json::exception &e) {
        // Errors raised by the JSON library itself, such as a value of the wrong type, are
        // reported like a scenario error.
        std::fprintf(stderr, "padsim: scenario: %s\n", e.what());
        return 2;
    }
}
