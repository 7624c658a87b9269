// What the AI tools tab knows and does, apart from drawing: the detected tools, the tab's copy
// of the tool configurations, connecting and disconnecting hooks, opening a project and saving
// the advanced settings. Replies that arrive after the tab has gone are dropped.
import { copyText, errorText, invoke, listen } from "../../bridge";
import { t } from "../../i18n";
import { frontendLog } from "../../frame/trace";
import { showToast } from "../../frame/toasts";
import { Model } from "../model";
import { asHookStatuses, CONNECT_NOTICES, folderOf, isKnownId, toolIdOf, type HookStatus } from "./tools";

export interface ToolEntry {
  timeout_seconds: number;
  timeout_action: string;
  display: { color: string; abbreviation: string };
}

export type ToolEntries = Record<string, ToolEntry>;

export interface AiToolsState {
  tools: HookStatus[];
  configs: ToolEntries;
  connecting: readonly string[];
  disconnecting: readonly string[];
  launching: string | null; // one launch at a time in the whole tab
  openSettings: string | null; // the card whose advanced settings show
}

function asEntries(v: unknown): ToolEntries | null {
  const tools = v && typeof v === "object" ? (v as { tools?: unknown }).tools : undefined;
  if (!tools || typeof tools !== "object" || Array.isArray(tools)) return null;
  const out: ToolEntries = {};
  for (const [id, raw] of Object.entries(tools as Record<string, unknown>)) {
    if (!raw || typeof raw !== "object") continue;
    const o = raw as Record<string, unknown>;
    const d = (o.display && typeof o.display === "object" ? o.display : {}) as Record<string, unknown>;
    out[id] = {
      timeout_seconds: typeof o.timeout_seconds === "number" ? o.timeout_seconds : 0,
      timeout_action: typeof o.timeout_action === "string" ? o.timeout_action : "deny",
      display: {
        color: typeof d.color === "string" ? d.color : "",
        abbreviation: typeof d.abbreviation === "string" ? d.abbreviation : "",
      },
    };
  }
  return out;
}

export const PASSTHROUGH_TOOLS = ["bash", "edit", "webfetch", "task"] as const;

const PASSTHROUGH: Record<string, { cmd: string; title: "connect.opencodePassthroughTitle" | "connect.kiloPassthroughTitle"; body: "connect.opencodePassthroughBody" | "connect.kiloPassthroughBody"; copy: string }> = {
  opencode: { cmd: "ensure_opencode_passthrough_rule", title: "connect.opencodePassthroughTitle", body: "connect.opencodePassthroughBody", copy: "opencode" },
  kilo: { cmd: "ensure_kilo_passthrough_rule", title: "connect.kiloPassthroughTitle", body: "connect.kiloPassthroughBody", copy: "kilo" },
};

const copyAction = (text: string) => ({ label: t("connect.copy"), run: () => void copyText(text).catch(() => undefined) });

export class AiToolsModel extends Model<AiToolsState> {
  private alive = false;
  private stops: (() => void)[] = [];
  private detectSeq = 0;
  private configSeq = 0;
  // Counts the tab's own edits: a configuration read that an edit overtook is stale.
  private editSeq = 0;

  constructor() {
    super({ tools: [], configs: {}, connecting: [], disconnecting: [], launching: null, openSettings: null });
  }

  start(): void {
    this.alive = true;
    this.stops.push(listen("tool-config:changed", () => void this.loadConfigs()));
    void this.detect();
    void this.loadConfigs();
  }

  stop(): void {
    this.alive = false;
    for (const stop of this.stops.splice(0)) stop();
  }

  async detect(): Promise<void> {
    const seq = ++this.detectSeq;
    let reply: unknown;
    try {
      reply = await invoke("detect_tools");
    } catch {
      return;
    }
    if (this.alive && seq === this.detectSeq) this.set({ tools: asHookStatuses(reply) });
  }

  async loadConfigs(): Promise<void> {
    const seq = ++this.configSeq;
    const edits = this.editSeq;
    let reply: unknown;
    try {
      reply = await invoke("get_tool_configs");
    } catch {
      return;
    }
    const configs = asEntries(reply);
    if (this.alive && configs && seq === this.configSeq && edits === this.editSeq) this.set({ configs });
  }

  async connect(tool: HookStatus): Promise<void> {
    const id = toolIdOf(tool.name);
    if (this.state.connecting.includes(id)) return;
    this.set({ connecting: [...this.state.connecting, id] });
    let failure: string | null = null;
    try {
      await invoke("install_hook", { tool: id });
    } catch (e) {
      failure = errorText(e);
    }
    await this.detect();
    if (!this.alive) return;
    this.set({ connecting: this.state.connecting.filter((c) => c !== id) });
    if (failure !== null) {
      showToast({ title: t("connect.installFailed"), description: failure, tone: "error" });
      return;
    }
    const notice = CONNECT_NOTICES[id];
    if (notice) {
      showToast({
        title: t(notice.title),
        description: t(notice.body),
        tone: "info",
        duration: 0,
        action: notice.copy !== undefined ? copyAction(notice.copy) : undefined,
      });
    }
  }

  // A failure is not told; the card shows what detect_tools reports.
  async disconnect(tool: HookStatus): Promise<void> {
    const id = toolIdOf(tool.name);
    if (this.state.disconnecting.includes(id)) return;
    this.set({ disconnecting: [...this.state.disconnecting, id] });
    try {
      await invoke("uninstall_hook", { tool: id });
    } catch {
      // nothing to tell
    }
    await this.detect();
    if (this.alive) this.set({ disconnecting: this.state.disconnecting.filter((c) => c !== id) });
  }

  async launch(tool: HookStatus): Promise<void> {
    const id = toolIdOf(tool.name);
    if (this.state.launching !== null || !isKnownId(id)) return;
    this.set({ launching: id });
    frontendLog(`[launch_project] click tool=${id} name=${tool.name}`);
    try {
      const reply = await invoke<unknown>("launch_tool_for_project", { tool: id });
      const path =
        reply && typeof reply === "object" && typeof (reply as { project_path?: unknown }).project_path === "string"
          ? (reply as { project_path: string }).project_path
          : "";
      frontendLog(`[launch_project] result tool=${id} project=${path === "" ? "cancelled" : path}`);
      if (this.alive && path !== "") {
        showToast({
          title: t("connect.launchStarted"),
          description: t("connect.launchStartedBody", { tool: tool.name, folder: folderOf(path) }),
          tone: "success",
        });
      }
    } catch (e) {
      const err = errorText(e);
      frontendLog(`[launch_project] error tool=${id} err=${err}`);
      if (this.alive) this.tellLaunchFailure(tool.name, id, err);
    } finally {
      if (this.alive) this.set({ launching: null });
    }
  }

  private tellLaunchFailure(name: string, id: string, err: string): void {
    const BINARY = "missing_tool_binary:";
    if (err === "missing_tmux") {
      showToast({
        title: t("connect.tmuxMissingTitle"),
        description: t("connect.tmuxMissingBody"),
        tone: "warning",
        duration: 0,
        action: copyAction("sudo apt install tmux"),
      });
    } else if (err.startsWith(BINARY)) {
      const command = err.slice(BINARY.length) || id;
      showToast({
        title: t("connect.toolBinaryMissingTitle", { tool: name }),
        description: t("connect.toolBinaryMissingBody", { command }),
        tone: "warning",
        duration: 0,
        action: copyAction(`which ${command}`),
      });
    } else {
      showToast({ title: t("connect.launchFailed"), description: err, tone: "error" });
    }
  }

  toggleSettings(id: string): void {
    this.set({ openSettings: this.state.openSettings === id ? null : id });
  }

  // One edit of a card's advanced settings: the tab's copy changes at once and the whole entry
  // is saved. Switching OpenCode or Kilo Code to "pass_to_client" also writes their own rules.
  async changeConfig(id: string, entry: ToolEntry): Promise<void> {
    const previous = this.state.configs[id];
    this.editSeq++;
    this.set({ configs: { ...this.state.configs, [id]: entry } });
    invoke("save_tool_config", { tool: id, config: entry }).catch((e) =>
      frontendLog(`[tool_config] save failed tool=${id} err=${errorText(e)}`),
    );
    const rule = PASSTHROUGH[id];
    if (rule && entry.timeout_action === "pass_to_client" && previous?.timeout_action !== "pass_to_client") {
      await this.writePassthroughRules(rule);
    }
  }

  private async writePassthroughRules(rule: (typeof PASSTHROUGH)[string]): Promise<void> {
    const wrote: string[] = [];
    for (const tool of PASSTHROUGH_TOOLS) {
      try {
        if ((await invoke(rule.cmd, { tool })) === "wrote") wrote.push(tool);
      } catch {
        return;
      }
    }
    if (!this.alive || wrote.length === 0) return;
    showToast({
      title: t(rule.title),
      description: t(rule.body, { tools: wrote.join(", ") }),
      tone: "info",
      duration: 0,
      action: copyAction(rule.copy),
    });
  }
}
