/*
 * fake_line.h - a scripted serial line and a virtual clock for unit tests.
 *
 * The unit test binary links these in place of the real serial port and
 * clock. Time only moves when the library sleeps, idles or polls an empty
 * line, so time-outs of seconds run in microseconds and every test sees the
 * same timing. A responder, called after each write, plays the PIN pad.
 */
#ifndef PADLINK_FAKE_LINE_H
#define PADLINK_FAKE_LINE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fakeline
{

/* Resets the line, the clock (to an arbitrary start) and the responder. */
void Reset();

/* Virtual milliseconds since Reset(). */
uint32_t Now();

/* Bytes the library can read from time `atMs` on (default: now). */
void Feed(const std::string &bytes);
void FeedAt(uint32_t atMs, const std::string &bytes);
/* STX text ETX LRC; `badLrc` damages the check byte. */
std::string Frame(const std::string &text, bool badLrc = false);

/* Everything the library wrote, in order, one entry per write call. */
const std::vector<std::string> &Writes();
/* Texts of the frames the library wrote (ACK/NAK bytes left out). */
std::vector<std::string> SentTexts();
/* Number of single NAK bytes the library wrote. */
int NakCount();

/* Called after each write with the bytes written. */
void SetResponder(std::function<void(const std::string &written)> responder);
/* A responder that ACKs every command frame and, when `answers` maps the
 * command text to an answer text, sends that answer frame after the ACK
 * (the first entry that takes it; a key ending in '*' takes every text
 * that begins with the rest). */
void AckAll(std::vector<std::pair<std::string, std::string>> answers = {});
/* As AckAll, and the key `key` pressed for the first key wait ("FF83")
 * that begins after a frame whose text begins with `after` (a key asked
 * for once a screen shows); key waits before it stay unanswered. */
void AckAllWithKey(std::vector<std::pair<std::string, std::string>> answers,
                   const std::string &after, uint8_t key);

/* Makes the next open fail with the given result (-80, -8), once. */
void FailNextOpen(int result);
/* Number of times the library opened the port. */
int OpenCount();
std::string LastModeText();
std::string LastDevice();

} // namespace fakeline

#endif
