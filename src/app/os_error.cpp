/*
 * Turns an OS error number into a Chinese sentence followed by the system's own wording and the
 * number. os_error_sentence looks the code up in a fixed table, and os_error_text builds the full
 * message around its answer.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "app/result.h"

namespace tarvo {

namespace {

struct OsErrorSentence {
    int code;
    std::string_view sentence;
};

// The errors a file, folder, process or socket operation of this client can
// meet; anything else falls back to the general sentence.
constexpr OsErrorSentence kSentences[] = {
    {EPERM, "操作不被允许"},
    {ENOENT, "文件或文件夹不存在"},
    {ESRCH, "进程不存在"},
    {EINTR, "操作被中断"},
    {EIO, "读写磁盘出错"},
    {ENXIO, "设备不存在"},
    {E2BIG, "参数过长"},
    {ENOEXEC, "不是可以运行的程序"},
    {EBADF, "文件句柄无效"},
    {EAGAIN, "资源暂时不可用，请稍后重试"},
    {ENOMEM, "内存不足"},
    {EACCES, "没有访问权限"},
    {EBUSY, "文件正被占用"},
    {EEXIST, "同名文件已存在"},
    {EXDEV, "不能跨磁盘移动"},
    {ENODEV, "设备不存在"},
    {ENOTDIR, "路径中有一项不是文件夹"},
    {EISDIR, "这是文件夹，不是普通文件"},
    {EINVAL, "参数无效"},
    {ENFILE, "打开的文件过多"},
    {EMFILE, "打开的文件过多"},
    {ETXTBSY, "文件正被运行的程序占用"},
    {EFBIG, "文件过大"},
    {ENOSPC, "磁盘空间不足"},
    {ESPIPE, "不是普通文件"},
    {EROFS, "磁盘是只读的"},
    {EMLINK, "链接过多"},
    {EPIPE, "连接已断开"},
    {ENAMETOOLONG, "文件名或路径过长"},
    {ENOSYS, "系统不支持该操作"},
    {ENOTEMPTY, "文件夹不为空"},
    {ELOOP, "路径是符号链接或链接层数过多"},
    {EOPNOTSUPP, "系统不支持该操作"},
    {EADDRINUSE, "端口已被占用"},
    {ENETUNREACH, "网络不可达"},
    {ECONNRESET, "连接被对方重置"},
    {ETIMEDOUT, "操作超时"},
    {ECONNREFUSED, "连接被拒绝"},
    {EHOSTUNREACH, "无法连接到主机"},
    {EDQUOT, "磁盘配额已用完"},
};

}  // namespace

std::string_view os_error_sentence(int code) {
    // The first match wins, so two error names that share a number on some platform would do no
    // harm here, whereas a switch would not compile. The returned view points at a string literal
    // and stays valid for the whole run.
    for (const auto& entry : kSentences) {
        if (entry.code == code) return entry.sentence;
    }
    return "系统操作失败";
}

std::string os_error_text(int code) {
    // strerror's text may sit in a buffer that a later call overwrites, so it is copied into the
    // new string at once.
    return std::string(os_error_sentence(code)) + "（" + std::strerror(code) + " (os error " + std::to_string(code) +
           ")）";
}

}  // namespace tarvo
