// Failures in the user's terms: a sentence that says what went wrong and
// what to try, with the server's own text kept as the detail.

export interface Explained {
  text: string;
  /** The server's text, shown under the sentence; absent when the sentence is that text. */
  detail?: string;
}

const RULES: [RegExp, string][] = [
  [
    /not a zip archive|extract zip|解压失败|zip: /i,
    "上传的文件不是有效的 ZIP 压缩包。请确认选的是 .zip 文件（不是 .rar、.7z 或文件夹），重新压缩后再上传。",
  ],
  [
    /git clone/i,
    "无法从 Git 下载这个仓库：地址可能写错了、仓库不存在或需要登录，也可能是服务器连不上网络。请检查仓库地址（例如 owner/repo 或 https://…）后重试。",
  ],
  [/zip 中未找到 SKILL\.md/, "压缩包里没有 SKILL.md。技能压缩包需要在最外层或唯一的文件夹里放一个 SKILL.md。"],
  [
    /SKILL\.md 格式错误|missing frontmatter|invalid frontmatter/,
    "文件开头的信息块格式不对：需要以 --- 开始和结束的 YAML 块（name、description 等）。请修改后重试。",
  ],
  [/没有 repo_url/, "这个团队是从 ZIP 安装的，没有记录 Git 仓库地址，所以不能从 Git 更新。要更新，请重新上传新的 ZIP。"],
  [/^无法连接服务器/, "连不上 Orvanta 服务器。请确认服务器还在运行，稍后刷新页面再试。"],
  [/forbidden origin/, "请求被拒绝：这个页面不是从 Orvanta 服务器本身打开的。请直接打开服务器的地址再操作。"],
  [/^room not found$/, "找不到这个房间，它可能已被删除。请回到房间列表刷新。"],
  [/^team not found$/, "找不到这个团队，它可能已被删除。请刷新团队列表。"],
  [/^invalid room name$/, "房间名称不能为空，也不能包含 “/”，或是 “.”、“..”。请换一个名称。"],
  [/无效的 cron 表达式/, "定时表达式不对：需要五个字段（分 时 日 月 周），例如 “0 9 * * 1-5”。"],
  [/^invalid agent name$/, "智能体名称不能为空，也不能包含 “/”，或是 “.”、“..”。请换一个名称。"],
  [/^invalid (team|skill) name$/, "名称不能为空，也不能包含 “/”，或是 “.”、“..”。请换一个名称。"],
  [/^invalid file (name|path)$/, "文件名不合规：不能为空，不能以 “/” 开头，也不能包含 “..”。请换一个文件名。"],
  [/^invalid request body$/, "请求内容格式不对，服务器无法读取。请刷新页面后重试。"],
  [/^no file uploaded$/, "没有收到文件：请先选择一个文件再上传。"],
  [/^file is larger than/, "文件太大，超过了服务器允许的上限。"],
  [/^(file|version|user) not found$|^not found$/, "找不到要打开的内容，它可能已被删除或改名。请刷新后重试。"],
  [/^token_budget must be/, "用量上限需要是 0 或正整数（0 表示不限）。"],
  [/^approve_assignments must be/, "“成员开工前需要批准”只能是开或关。"],
  [/room has no master agent configured/, "这个房间没有主管，消息不会被处理。请在「动态」面板为房间绑定一个团队。"],
  [
    /status 40[13]\b/,
    "模型服务拒绝了 API Key（401/403）：请设置该智能体使用的 API Key 环境变量（见 AGENT.md 的 api_key_env 或“我”页），然后重启服务器。",
  ],
  [/status 429\b/, "模型服务限流（429）：请求太多或额度已用完。请稍等再试，或检查账户额度。"],
  [
    /Could not resolve host|Couldn't connect|Failed to connect|Connection refused|Connection timed out|Timeout was reached/i,
    "连不上模型服务：请检查网络、AGENT.md 里的 base_url，以及模型服务是否在运行。",
  ],
  [/status 5\d\d\b/, "模型服务出错了（5xx）。请稍后重试；一直出错时请查看服务商状态。"],
  [/Internal Server Error|^HTTP 5\d\d/, "服务器处理这个请求时出错了。请稍后重试；一直出错时请查看服务器日志。"],
];

/** The server's temporary paths say nothing to the user and are left out. */
export function hidePaths(text: string): string {
  return text.replace(/(?:\/tmp|\/var\/tmp|\/private\/var\/folders)\/[^\s:'"，。)]+/g, "（临时文件）");
}

export function explain(serverText: string): Explained {
  const shown = hidePaths(serverText);
  for (const [re, text] of RULES) if (re.test(serverText)) return { text, detail: shown };
  return { text: shown };
}
