// transcript.h - the simulator's record of a session: one JSON object a line,
// each with "t" (milliseconds since start) and "type", flushed at once so
// that a test can read it while the session goes on.
#ifndef PADSIM_TRANSCRIPT_H
#define PADSIM_TRANSCRIPT_H

#include <cstdio>
#include <functional>
#include <string>

#include "util.h"

namespace padsim
{

class Transcript
{
  public:
    Transcript() = default;
    ~Transcript();
    Transcript(const Transcript &) = delete;
    Transcript &operator=(const Transcript &) = delete;

    // Opens (truncates) the file; without a file nothing is written.
    bool Open(const std::string &path);
    // Also echo every line to standard error.
    void SetEcho(bool echo) { echo_ = echo; }
    // Also hand every entry, as written, to a listener (the interactive page).
    void SetListener(std::function<void(const Json &)> listener)
    {
        listener_ = std::move(listener);
    }
    // Adds "t" and writes the entry as one line.
    void Write(Json entry);
    void Note(const std::string &text);

  private:
    std::FILE *file_ = nullptr;
    bool echo_ = false;
    std::function<void(const Json &)> listener_;
};

} // namespace padsim

#endif
