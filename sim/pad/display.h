// display.h - the PIN pad's display: two lines of 16 characters.
#ifndef PADSIM_DISPLAY_H
#define PADSIM_DISPLAY_H

#include <string>

namespace padsim
{

class Display
{
  public:
    static constexpr size_t kColumns = 16;
    Display() { Clear(); }

    // The bytes of a display command (after "850"): writing starts at the top
    // left; 0x0C clears and goes home, 0x0D goes to column 1, 0x0A to line 2;
    // other bytes from 0x20 to 0x7E are written, a full line 1 wraps to line 2
    // and what does not fit on line 2 is lost; other control bytes are ignored.
    void Show(const std::string &bytes);
    // Replaces line 2 (PIN prompts), blank-padded or cut to 16 characters.
    void SetLine2(const std::string &text);
    void Clear();

    const std::string &Line(int n) const { return lines_[n]; }
    // Whether text is found in line 1, in line 2, or in both lines joined by
    // "\n" (trailing blanks of each line removed).
    bool Shows(const std::string &text) const;

  private:
    std::string lines_[2];
};

} // namespace padsim

#endif
