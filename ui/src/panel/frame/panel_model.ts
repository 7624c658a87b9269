// The panel frame's state apart from drawing: the selected tab and the account summary, read
// when the view is shown and whenever the window gains focus, plus the frame's own watchers
// (geometry, update check, server toasts).
import { invoke, listen } from "../../bridge";
import { showServerToast } from "../../frame/toasts";
import { Model } from "../model";
import { asAccountStatus, SIGNED_OUT, type AccountStatus } from "./account";
import { watchGeometry } from "./geometry";
import { FIRST_TAB, type TabId } from "./tabs";
import { checkForUpdateOncePerDay } from "./update_check";

export interface PanelState {
  tab: TabId;
  account: AccountStatus;
}

export class PanelModel extends Model<PanelState> {
  private alive = false;
  private stops: (() => void)[] = [];
  // Each read or reported status takes a number; only the newest may change the summary.
  private accountSeq = 0;

  constructor() {
    super({ tab: FIRST_TAB, account: SIGNED_OUT });
  }

  start(): void {
    this.alive = true;
    this.stops.push(
      listen("server:toast", (p) => void showServerToast(p)),
      listen("window:focus", (focused) => {
        if (focused === true) void this.readAccount();
      }),
      watchGeometry(),
    );
    void this.readAccount();
    void checkForUpdateOncePerDay();
  }

  stop(): void {
    this.alive = false;
    for (const stop of this.stops.splice(0)) stop();
  }

  selectTab(tab: TabId): void {
    if (tab !== this.state.tab) this.set({ tab });
  }

  // A failed read keeps what is shown.
  async readAccount(): Promise<void> {
    const seq = ++this.accountSeq;
    let reply: unknown;
    try {
      reply = await invoke("account_status");
    } catch {
      return;
    }
    const status = asAccountStatus(reply);
    if (this.alive && status && seq === this.accountSeq) this.set({ account: status });
  }

  // From the account view: its status is taken as it is; without one the frame asks.
  accountChanged(status?: AccountStatus | null): void {
    const s = status ? asAccountStatus(status) : null;
    if (!s) {
      void this.readAccount();
      return;
    }
    ++this.accountSeq;
    this.set({ account: s });
  }
}
