import { useEffect, useState } from "preact/hooks";
import { api } from "../../lib/api";
import { done } from "../../lib/notify";
import type { UserInfo } from "../../lib/types";
import { Empty, TextEditor } from "../common";
import { PriceEditor } from "../Prices";
import { useLoad } from "../useLoad";

export function UserPage() {
  const [u, reload] = useLoad<UserInfo | null>(api.user, null);
  const [profile, , setProfile] = useLoad<string | null>(async () => (await api.profile()).content, null);
  const [draft, setDraft] = useState<Partial<UserInfo>>({});
  const [keySet] = useLoad<boolean | null>(api.userKeySet, null);
  useEffect(() => {
    if (u) setDraft(u);
  }, [u]);
  if (!u)
    return (
      <div class="page">
        <Empty>加载中…</Empty>
      </div>
    );
  const field = (k: keyof UserInfo, label: string, type = "text") => (
    <label>
      {label}
      <input
        type={type}
        value={String(draft[k] ?? "")}
        onInput={(e) => setDraft({ ...draft, [k]: (e.target as HTMLInputElement).value })}
      />
    </label>
  );
  return (
    <div class="page">
      <h2>我</h2>
      <div class="card form">
        {field("name", "名称")}
        {field("description", "简介")}
        {field("provider", "模型服务 (deepseek / kimi / ollama / openai)")}
        {field("model", "模型")}
        {field("api_key_env", "API Key 环境变量")}
        {keySet !== null && (
          <span class={"pill " + (keySet ? "key-ok" : "key-missing")} data-testid="user-key-sign">
            {keySet ? `${u.api_key_env || "DEEPSEEK_API_KEY"} 已设置` : `未设置 ${u.api_key_env || "DEEPSEEK_API_KEY"}：设置后重启服务器`}
          </span>
        )}
        {field("avatar_color", "头像颜色", "color")}
        <div class="row">
          <button
            class="primary"
            onClick={async () => {
              if (await done(api.saveUserConfig(draft), "已保存")) await reload();
            }}
          >
            保存配置
          </button>
          <span class="muted small">空值不会覆盖已有配置</span>
        </div>
      </div>
      <h3>个人简介 (PROFILE.md)</h3>
      {profile !== null && (
        <TextEditor
          label="个人简介"
          value={profile}
          onSave={async (t) => {
            if (await done(api.saveProfile(t), "已保存")) setProfile(t);
          }}
        />
      )}
      <h3 id="prices">价格表</h3>
      <PriceEditor />
    </div>
  );
}
