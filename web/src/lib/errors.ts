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
  [/Internal Server Error|^HTTP 5\d\d/, "服务器处理这个请求时出错了。请稍后重试；一直出错时请查看服务器日志。"],
];

export function explain(serverText: string): Explained {
  for (const [re, text] of RULES) if (re.test(serverText)) return { text, detail: serverText };
  return { text: serverText };
}
