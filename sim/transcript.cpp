// transcript.cpp - JSON-lines writer of the session record.
#include "transcript.h"

namespace padsim
{

// Stamps each entry with the time and hands the same line to the file, standard error and a
// listener, whichever of them are set; the file closes with the object.
Transcript::~Transcript()
{
    if (file_)
        std::fclose(file_);
}

bool Transcript::Open(const std::string &path)
{
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
}

void Transcript::Write(Json entry)
{
    Json line = Json::object();
    line["t"] = NowMs();
    for (auto it = entry.begin(); it != entry.end(); ++it)
        line[it.key()] = it.value();
    // Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (file_) {
        std::fputs(text.c_str(), file_);
        std::fputc('\n', file_);
        std::fflush(file_);
    }
    if (echo_)
        std::fprintf(stderr, "%s\n", text.c_str());
    if (listener_)
        listener_(line);
}

void Transcript::Note(const std::string &text)
{
    Write({{"type", "note"}, {"text", TextField(text)}});
}

} // namespace padsim
