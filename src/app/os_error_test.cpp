/*
 * Pins the exact error messages, through a plain number, a std::error_code and errno. The expected
 * wording and numbers are those of Linux with glibc in English, such as 40 for ELOOP.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "app/result.h"

namespace tarvo {
namespace {

TEST(OsErrorText, AChineseSentenceThenTheSystemsOwnWords) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {ENOENT, "文件或文件夹不存在（No such file or directory (os error 2)）"},
        {EISDIR, "这是文件夹，不是普通文件（Is a directory (os error 21)）"},
        {EACCES, "没有访问权限（Permission denied (os error 13)）"},
        {ENOSPC, "磁盘空间不足（No space left on device (os error 28)）"},
        {EINVAL, "参数无效（Invalid argument (os error 22)）"},
        {ELOOP, "路径是符号链接或链接层数过多（Too many levels of symbolic links (os error 40)）"},
        // An error number without a sentence of its own still says something.
        {9999, "系统操作失败（Unknown error 9999 (os error 9999)）"},
    };
    // The code is streamed so a failure names its row.
    for (const auto& c : cases) EXPECT_EQ(os_error_text(c.code), c.text) << c.code;
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::not_a_directory)),
              "路径中有一项不是文件夹（Not a directory (os error 20)）");
    // errno is set right before the call that reads it, because a library call in between could
    // change it.
    errno = EROFS;
    EXPECT_EQ(last_os_error_text(), "磁盘是只读的（Read-only file system (os error 30)）");
}

}  // namespace
}  // namespace tarvo
