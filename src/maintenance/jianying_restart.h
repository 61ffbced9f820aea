#pragma once
// Restarting the JianyingPro editor (so that newly installed presets are
// read) through a PowerShell script, and opening a folder in the file manager.

#include <chrono>
#include <string>
#include <string_view>

#include "app/result.h"

namespace tarvo {

inline constexpr const char* kNoPowershellText =
    "重启剪映失败：没有找到 PowerShell。剪映是 Windows 程序，需要在 Windows 上通过 PowerShell 重启；请手动关闭并重新打开剪映。";

// The script PowerShell runs: it asks the editor's windows to close, starts
// the editor again and prints one outcome code.
extern const std::string_view kJianyingRestartScript;

struct JianyingRestartOptions {
    // The script's own waits add up to 5.5 s; a PowerShell that hangs past
    // this is killed rather than holding the command thread for good.
    std::chrono::milliseconds time_limit{60'000};
};

// Runs the script with powershell.exe (else powershell, else pwsh) and turns
// its outcome into the message for the user. Fails with "重启剪映失败：<cause>".
Result<std::string> restart_jianying(const JianyingRestartOptions& options = {});

// Opens an existing folder (the trimmed path) with the platform's file
// manager and does not wait for it. Failures: "未找到要打开的预设目录。" and
// "打开预设目录失败：<cause>".
Status open_local_folder(std::string_view path);

}  // namespace tarvo
