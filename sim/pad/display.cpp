// display.cpp - the two-line display.
#include "pad/display.h"

namespace padsim
{

namespace
{

// Keeps the screen as two strings that stay 16 characters long, blank-padded, so a cell can be
// written by index. Commands overwrite cells in place; searching works on copies without their
// trailing blanks.
std::string TrimRight(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

} // namespace

void Display::Clear()
{
    lines_[0].assign(kColumns, ' ');
    lines_[1].assign(kColumns, ' ');
}

void Display::Show(const std::string &bytes)
{
    size_t row = 0, col = 0;
    for (unsigned char c : bytes) {
        if (c == 0x0C) {
            Clear();
            row = col = 0;
        } else if (c == 0x0D) {
            col = 0;
        } else if (c == 0x0A) {
            row = 1;
        } else if (c >= 0x20 && c <= 0x7E) {
            if (col == kColumns) {
                if (row == 1)
                    continue;
                row = 1;
                col = 0;
            }
            lines_[row][col++] = static_cast<char>(c);
        }
    }
}

void Display::SetLine2(const std::string &text)
{
    std::string line = text.substr(0, kColumns);
    line.resize(kColumns, ' ');
    lines_[1] = line;
}

bool Display::Shows(const std::string &text) const
{
    std::string a = TrimRight(lines_[0]), b = TrimRight(lines_[1]);
    return a.find(text) != std::string::npos || b.find(text) != std::string::npos ||
           (a + "\n" + b).find(text) != std::string::npos;
}

} // namespace padsim
