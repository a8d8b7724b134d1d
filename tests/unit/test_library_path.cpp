/*
 * test_library_path.cpp - which file a configured library name stands for,
 * under the path rules of both builds: absolute paths as given, plain names
 * in the configuration folder, everything else refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "link/library.h"

namespace
{

// Runs iResolveLibraryPath over a table of names and folders and checks both its return value and
// the path it leaves in the caller's buffer. A resolved name gives 1 and the full path; a refused
// one gives 0 and an empty string, so no partial path is left behind. The second test keeps one
// name and one folder and varies the buffer size around the exact fit.
TEST(LibraryPathTest, ResolvesUnderEachBuildsRules)
{
    // The rule set is an argument of the call, so one build can check the rows of both platforms.
    const int P = LIBRARY_PATHS_POSIX, W = LIBRARY_PATHS_WINDOWS;
    struct Case {
        int style;
        const char *name;
        const char *folder;
        const char *want; /* null: refused */
    };
    const Case cases[] = {
        {P, "/opt/pos/libdrv.so", "/etc/padlink", "/opt/pos/libdrv.so"},
        {P, "libdrv.so", "/etc/padlink", "/etc/padlink/libdrv.so"},
        {P, "libdrv.so", "/", "/libdrv.so"},
        {P, "libdrv.so", "/etc/padlink/", "/etc/padlink/libdrv.so"},
        {P, "drivers/libdrv.so", "/etc/padlink", nullptr},
        {P, "./libdrv.so", "/etc/padlink", nullptr},
        {P, "../libdrv.so", "/etc/padlink", nullptr},
        {P, "..", "/etc/padlink", nullptr},
        {P, ".", "/etc/padlink", nullptr},
        {P, "", "/etc/padlink", nullptr},
        {P, "libdrv.so", "", nullptr},
        /* A backslash is an ordinary character of a POSIX file name. */
        {P, "a\\b.so", "/etc/padlink", "/etc/padlink/a\\b.so"},
        {W, "C:\\POS\\kcbdrv.dll", "C:\\WINDOWS", "C:\\POS\\kcbdrv.dll"},
        {W, "z:/pos/kcbdrv.dll", "C:\\WINDOWS", "z:/pos/kcbdrv.dll"},
        {W, "\\\\server\\share\\kcbdrv.dll", "C:\\WINDOWS", "\\\\server\\share\\kcbdrv.dll"},
        {W, "kcbdrv.dll", "C:\\WINDOWS", "C:\\WINDOWS\\kcbdrv.dll"},
        {W, "kcbdrv.dll", "C:\\", "C:\\kcbdrv.dll"},
        {W, "evil.dll", "C:\\WINDOWS", "C:\\WINDOWS\\evil.dll"},
        {W, "POS\\kcbdrv.dll", "C:\\WINDOWS", nullptr},
        {W, "POS/kcbdrv.dll", "C:\\WINDOWS", nullptr},
        {W, ".\\kcbdrv.dll", "C:\\WINDOWS", nullptr},
        {W, "..\\kcbdrv.dll", "C:\\WINDOWS", nullptr},
        {W, "C:kcbdrv.dll", "C:\\WINDOWS", nullptr}, /* the drive's current folder */
        {W, "\\kcbdrv.dll", "C:\\WINDOWS", nullptr}, /* the current drive's root */
        {W, "/pos/kcbdrv.dll", "C:\\WINDOWS", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.style == W ? "windows " : "posix ") + c.name + " in " +
                     c.folder);
        // The text put in beforehand makes the check for an empty string count: a refusal that
        // left the buffer alone would still show "untouched".
        char out[64] = "untouched";
        const int ok = iResolveLibraryPath(c.name, c.folder, c.style, out, sizeof out);
        if (c.want == nullptr) {
            EXPECT_EQ(0, ok);
            EXPECT_STREQ("", out);
        } else {
            EXPECT_EQ(1, ok);
            EXPECT_STREQ(c.want, out);
        }
    }
}

TEST(LibraryPathTest, PathThatDoesNotFitIsRefused)
{
    const std::string folder = "/etc/padlink";
    const std::string name = "libdrv.so";
    // The separator and the terminating null are counted: 12 + 1 + 9 + 1 = 23 bytes. With 22 the
    // path itself would fit but not its null, so that size must be refused.
    const size_t exact = folder.size() + 1 + name.size() + 1;
    for (size_t size : {exact - 1, exact}) {
        SCOPED_TRACE(size);
        char out[64];
        const int ok =
            iResolveLibraryPath(name.c_str(), folder.c_str(), LIBRARY_PATHS_POSIX, out, size);
        EXPECT_EQ(size == exact ? 1 : 0, ok);
        EXPECT_STREQ(size == exact ? "/etc/padlink/libdrv.so" : "", out);
    }
    // An absolute path is copied under the same limit as a joined one: the 15 characters below do
    // not fit in 8 bytes.
    char out[8];
    EXPECT_EQ(0, iResolveLibraryPath(nullptr, "/x", LIBRARY_PATHS_POSIX, out, sizeof out));
    EXPECT_EQ(0,
              iResolveLibraryPath("/a/b/c/d/e/f.so", "/x", LIBRARY_PATHS_POSIX, out, sizeof out));
    EXPECT_STREQ("", out);
}

} // namespace
