/*
 * guarded_text.h - a caller's text buffer for the tests, followed by a
 * guard pattern, so that a test can tell what the library wrote into it
 * and that it wrote nothing past its size.
 */
#ifndef PADLINK_GUARDED_TEXT_H
#define PADLINK_GUARDED_TEXT_H

#include <cstddef>
#include <string>
#include <vector>

namespace testbytes
{

struct GuardedText {
    static constexpr size_t kGuard = 8;
    static constexpr char kGuardByte = '\xA5';

    explicit GuardedText(size_t size) : size(size), bytes(size + kGuard, kGuardByte) {}
    size_t size;
    std::vector<char> bytes;

    char *data() { return bytes.data(); }
    // The text up to its NUL (or up to the guard's end when there is none).
    std::string Text() const
    {
        size_t n = 0;
        while (n < bytes.size() && bytes[n] != '\0')
            n++;
        return std::string(bytes.data(), n);
    }
    // Nothing was written at all.
    bool Untouched() const
    {
        for (char c : bytes) {
            if (c != kGuardByte)
                return false;
        }
        return true;
    }
    // Nothing was written past the buffer's size.
    bool GuardIntact() const
    {
        for (size_t i = size; i < bytes.size(); i++) {
            if (bytes[i] != kGuardByte)
                return false;
        }
        return true;
    }
};

} // namespace testbytes

#endif
