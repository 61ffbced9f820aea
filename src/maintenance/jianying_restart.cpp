/*
 * Runs a PowerShell script that restarts the video editor and turns its output into a message for
 * the user; it also opens folders through the desktop. The script and the C++ side are joined by
 * outcome words: the script prints one and restart_jianying looks it up in kOutcomes, so a word
 * changed on one side must change on the other. A recognised word gives a success result even when
 * the editor was not restarted. Errors are left for a missing PowerShell or a run that gave no
 * known word.
 */
#include "maintenance/jianying_restart.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/paths.h"
#include "app/text.h"
#include "platform/opener.h"
#include "platform/process.h"

namespace tarvo {

// With no editor process, the script tries the folder of a running VEDetector.exe. With a process
// but no window, it starts the editor, waits 1.5 s and starts it again if no window has appeared.
// With windows, it asks them to close, up to two rounds of 1.5 s, then waits 2.5 s before
// starting: 4 s if the first round is enough, 5.5 s if both are needed. CloseMainWindow is only a
// request, so an editor that stays open ends in SOFT_CLOSE_FAILED and is not killed.
const std::string_view kJianyingRestartScript = R"PS($ErrorActionPreference = 'Stop'
$editorNames = @('JianyingPro.exe', 'JianyingProTray.exe', 'CapCut.exe')
$editors = @(Get-CimInstance -ClassName Win32_Process |
  Where-Object { $editorNames -contains [string]$_.Name } |
  Sort-Object -Property ProcessId)
if ($editors.Count -eq 0) {
  $detector = Get-CimInstance -ClassName Win32_Process |
    Where-Object { ([string]$_.Name) -ieq 'VEDetector.exe' -and $_.ExecutablePath } |
    Sort-Object -Property ProcessId | Select-Object -First 1
  if ($detector) {
    $detectorDir = Split-Path -Parent ([string]$detector.ExecutablePath)
    $detectorExe = Join-Path $detectorDir 'JianyingPro.exe'
    if (Test-Path -LiteralPath $detectorExe -PathType Leaf) {
      Start-Process -FilePath $detectorExe -WorkingDirectory $detectorDir | Out-Null
      Write-Output 'OPENED_FROM_DETECTOR'
      exit 0
    }
  }
  Write-Output 'NOT_RUNNING'
  exit 2
}
$withPath = @($editors | Where-Object {
  $_.ExecutablePath -and ($editorNames -contains [System.IO.Path]::GetFileName([string]$_.ExecutablePath))
})
if ($withPath.Count -gt 0) { $target = $withPath[0] } else { $target = $editors[0] }
$startPath = [string]$target.ExecutablePath
if ([string]::IsNullOrEmpty($startPath)) {
  Write-Output 'NO_PATH'
  exit 3
}
if ([System.IO.Path]::GetFileName($startPath) -ieq 'JianyingProTray.exe') {
  $mainExe = Join-Path (Split-Path -Parent $startPath) 'JianyingPro.exe'
  if (Test-Path -LiteralPath $mainExe -PathType Leaf) { $startPath = $mainExe }
}
function Start-Jianying {
  $startDir = Split-Path -Parent $startPath
  if ($startDir) {
    Start-Process -FilePath $startPath -WorkingDirectory $startDir | Out-Null
  } else {
    Start-Process -FilePath $startPath | Out-Null
  }
}
function Get-JianyingWindowProcesses {
  foreach ($name in @('JianyingPro', 'CapCut')) {
    Get-Process -Name $name -ErrorAction SilentlyContinue |
      Where-Object { $_.MainWindowHandle -ne [IntPtr]::Zero }
  }
}
if (@(Get-JianyingWindowProcesses).Count -eq 0) {
  Start-Jianying
  Start-Sleep -Milliseconds 1500
  if (@(Get-JianyingWindowProcesses).Count -eq 0) { Start-Jianying }
  Write-Output 'OPENED_FROM_TRAY'
  exit 0
}
for ($attempt = 0; $attempt -lt 2; $attempt++) {
  $windows = @(Get-JianyingWindowProcesses)
  if ($windows.Count -eq 0) {
    Start-Sleep -Milliseconds 2500
    Start-Jianying
    Write-Output 'SOFT_RESTARTED'
    exit 0
  }
  foreach ($window in $windows) { [void]$window.CloseMainWindow() }
  Start-Sleep -Milliseconds 1500
}
if (@(Get-JianyingWindowProcesses).Count -eq 0) {
  Start-Sleep -Milliseconds 2500
  Start-Jianying
  Write-Output 'SOFT_RESTARTED'
  exit 0
}
Write-Output 'SOFT_CLOSE_FAILED'
exit 4
)PS";

namespace {

// `code` is matched as a substring of the whole output. No code in the table contains another; a
// new one that did would have to stand before the shorter one.
struct Outcome {
    std::string_view code;
    std::string_view message;
};

// Searched in this order; the first code found decides, whatever the exit code.
constexpr Outcome kOutcomes[] = {
    {"SOFT_RESTARTED", "已关闭并重新打开剪映窗口。"},
    {"OPENED_FROM_TRAY", "已打开剪映窗口。"},
    {"OPENED_FROM_DETECTOR", "已尝试打开剪映窗口。"},
    {"SOFT_CLOSE_FAILED", "剪映窗口未关闭，请手动关闭后再点击重启剪映。"},
    {"NOT_RUNNING", "未检测到正在运行的剪映，请手动打开剪映。"},
    {"NO_PATH", "检测到剪映正在运行，但无法读取启动路径，请手动重启剪映。"},
};

// The first name found on this machine wins; nothing checks here that it can actually run.
std::optional<std::filesystem::path> find_powershell() {
    for (const char* name : {"powershell.exe", "powershell", "pwsh"}) {
        if (auto found = platform::find_executable(name)) return found;
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> restart_jianying(const JianyingRestartOptions& options) {
    const auto powershell = find_powershell();
    // JianyingPro is a Windows program, restarted through PowerShell: say why
    // nothing can be done where there is none, not only that a file is missing.
    if (!powershell) return fail(std::string(kNoPowershellText));

    platform::ProcessRequest request;
    request.program = *powershell;
    // The script travels as one argument, line breaks included. -Command has to stay last, because
    // PowerShell takes whatever follows it as part of the command.
    request.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::string(kJianyingRestartScript)};
    request.timeout = options.time_limit;
    auto run = platform::run_process(request);
    if (!run) return fail("重启剪映失败：" + run.error());

    // PowerShell may write in another encoding than UTF-8. The outcome codes are plain ASCII, so
    // they can still be found after bad bytes are replaced.
    const std::string out = to_valid_utf8(run->stdout_text);
    // Looked at before the timeout and the exit code: a script that printed its code and then
    // hung, or left with exit code 4, still gives its own message.
    for (const auto& outcome : kOutcomes) {
        if (out.find(outcome.code) != std::string::npos) return std::string(outcome.message);
    }
    if (run->timed_out) {
        // Whole seconds, rounded down: 60000 ms shows as 60, 1500 ms as 1.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count();
        return fail("重启剪映失败：PowerShell 在 " + std::to_string(seconds) + " 秒内没有结束。");
    }
    // `exited` has to be checked too: a process ended by a signal has no exit code of its own to
    // judge by.
    if (run->exited && run->exit_code == 0) return std::string("已执行重启剪映操作。");
    const std::string err = trim_unicode_copy(to_valid_utf8(run->stderr_text));
    return fail("重启剪映失败：" + (err.empty() ? std::string("未知错误") : err));
}

Status open_local_folder(std::string_view path) {
    const std::string trimmed = trim_unicode_copy(path);
    std::error_code ec;
    // With `ec` the check answers false instead of throwing, so blank text, a missing path, a
    // plain file and a folder that cannot be examined all get the same refusal.
    if (trimmed.empty() || !std::filesystem::is_directory(trimmed, ec)) return fail("未找到要打开的预设目录。");
    const auto absolute = std::filesystem::absolute(trimmed, ec);
    // An absolute path names the same folder whatever directory the opener works in. If it cannot
    // be formed, the trimmed path is used as given.
    const auto shown = ec ? std::filesystem::path(trimmed) : absolute;
    // The desktop's opener shows the folder in the user's file manager.
    auto started = platform::open_with_system_handler(shown.string());
    // The path goes with the refusal, so the user can open it by hand.
    if (!started) return fail("打开预设目录失败：" + started.error() + "。请手动打开：" + display_path(shown));
    return {};
}

}  // namespace tarvo
