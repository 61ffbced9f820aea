// The dispatcher's own refusals ("invalid args `x` for command `y`: …",
// "Command y not found") are English and only ever meet the user when the
// page and the client do not match (a stale tab, a partial update): the user
// is told that in Chinese, with the original kept in brackets for a report.

const INVALID_ARGS = /^invalid args `([^`]*)` for command `([^`]*)`:/;
const NOT_FOUND = /^Command (.+) not found$/;

export function readableRejection(reason: unknown): unknown {
  if (typeof reason !== 'string') return reason;
  const args = INVALID_ARGS.exec(reason);
  if (args) {
    return `页面发给青禾本机程序的参数无效（命令 ${args[2]} 的 ${args[1]}）。请刷新页面或重启青禾后重试；如仍出现，请把这段文字反馈给我们（${reason}）`;
  }
  const missing = NOT_FOUND.exec(reason);
  if (missing) {
    return `青禾本机程序没有页面要用的命令 ${missing[1]}，页面与程序的版本可能不一致。请重启青禾后重试（${reason}）`;
  }
  return reason;
}
