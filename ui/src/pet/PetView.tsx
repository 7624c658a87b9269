// The pet window's view: the animated pet, the bubble above it (state or approval) and the
// terminal menu. The behaviour lives in PetModel; this draws it and measures the DOM for it.
import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

import { invoke, listen } from "../bridge";
import { t, useLanguage } from "../i18n";
import { badgeFor, useToolConfigs, type ToolConfigs } from "./badges";
import { BadgeChip } from "./Badge";
import {
  bubbleShown,
  PetModel,
  type ApprovalItem,
  type MenuState,
  type PetDom,
  type PetViewState,
  type Terminal,
} from "./pet_model";
import { extractQuestion } from "./question";
import { SpritePlayer } from "./SpritePlayer";
import { PET_SCALE, STATE_TABLE, stateFps, stateStyle } from "./states";
import { approvalDetail } from "./summary";

// Without a compositor the window is cut to the drawn areas and each change is painted over
// the last: pet.css gives those areas an opaque backdrop while the host says it is shaped.
// Listened to from the start: the host tells as soon as the page has loaded.
let shapedNow = false;
let onShaped: (() => void) | null = null;
listen("window:shaped", (shaped) => {
  shapedNow = shaped === true;
  document.documentElement.classList.toggle("shaped", shapedNow);
  onShaped?.();
});
const EXPANDED_LIMIT_START = 132;
// The bubble's tail below its box (.bubble::after in pet.css).
const BUBBLE_TAIL = 6;

function rectOf(el: Element | null) {
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 ? r : null;
}

// [left, top, width, height] of every element under `root` carrying `attr`, in whole pixels
// rounded outward so an area never loses its edge; a number as the attribute's value adds as
// many pixels drawn below the box (the bubble's tail).
function wholeRects(root: Element | null, attr: string): number[][] {
  const out: number[][] = [];
  root?.querySelectorAll(`[${attr}]`).forEach((el) => {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return;
    const below = Number(el.getAttribute(attr)) || 0;
    const left = Math.floor(r.left);
    const top = Math.floor(r.top);
    out.push([left, top, Math.ceil(r.right) - left, Math.ceil(r.bottom + below) - top]);
  });
  return out;
}

// What every [data-drawn] element under `root` draws: its box with the radius of its corners
// (a fifth number, where rounded), and a tail below it as rows narrowing to its tip, when the
// attribute's value gives the tail's height (the bubble's, centred under it).
export function drawnAreas(root: Element | null): number[][] {
  const out: number[][] = [];
  root?.querySelectorAll("[data-drawn]").forEach((el) => {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return;
    const left = Math.floor(r.left);
    const top = Math.floor(r.top);
    const bottom = Math.ceil(r.bottom);
    const radius = parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0;
    out.push(radius > 0 ? [left, top, Math.ceil(r.right) - left, bottom - top, radius] : [left, top, Math.ceil(r.right) - left, bottom - top]);
    const tail = Number(el.getAttribute("data-drawn")) || 0;
    const centre = Math.round((r.left + r.right) / 2);
    for (let row = 0; row < tail; row += 2) {
      const half = tail - row;
      out.push([centre - half, bottom + row, 2 * half, Math.min(2, tail - row)]);
    }
  });
  return out;
}

// Height allowed to the expanded text: what fits above the box's bottom edge.
export function expandedLimit(bottom: number, paddingAndBorder: number): number {
  return Math.max(24, Math.min(150, Math.floor(Math.max(36, bottom - 8) - paddingAndBorder - 2)));
}

function verticalChrome(el: HTMLElement): number {
  const cs = getComputedStyle(el);
  const px = (v: string) => parseFloat(v) || 0;
  return px(cs.paddingTop) + px(cs.paddingBottom) + px(cs.borderTopWidth) + px(cs.borderBottomWidth);
}

function CrossIcon() {
  return (
    <svg viewBox="0 0 12 12" width="10" height="10" aria-hidden="true">
      <path d="M2.5 2.5 L9.5 9.5 M9.5 2.5 L2.5 9.5" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" />
    </svg>
  );
}

function TickIcon() {
  return (
    <svg viewBox="0 0 12 12" width="10" height="10" aria-hidden="true">
      <path d="M2 6.5 L5 9.2 L10 3" stroke="currentColor" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

interface BubbleProps {
  model: PetModel;
  view: PetViewState;
  configs: ToolConfigs;
  boxRef: { current: HTMLDivElement | null };
}

function StateBubble({ model, view, configs, boxRef }: BubbleProps) {
  const textRef = useRef<HTMLDivElement>(null);
  const [limit, setLimit] = useState(EXPANDED_LIMIT_START);
  const text = model.bubbleText(view);
  const color = stateStyle(view.state).color;

  // Measured whenever the text changes: cut when it needs more than its four lines.
  useLayoutEffect(() => {
    const el = textRef.current;
    if (el && !view.expanded) model.setCut(el.scrollHeight > el.clientHeight + 1);
  }, [text, view.expanded]);

  useLayoutEffect(() => {
    const box = boxRef.current;
    if (!view.expanded || !box) return;
    setLimit(expandedLimit(box.getBoundingClientRect().bottom, verticalChrome(box)));
  }, [view.expanded]);

  const source = view.source;
  const classes = ["bubble", "state-bubble"];
  if (view.expanded) classes.push("expanded");
  if (view.cut || view.expanded) classes.push("cut");
  return (
    <div
      ref={boxRef}
      class={classes.join(" ")}
      data-drawn={BUBBLE_TAIL}
      style={{ "--glow": color }}
      onMouseEnter={() => model.bubbleEnter()}
      onMouseLeave={() => model.bubbleLeave()}
    >
      <div class="bubble-content" style={view.expanded ? { maxHeight: `${limit}px` } : undefined}>
        <span class="state-dot" style={{ background: color }} />
        {source && view.showBadge ? <BadgeChip badge={badgeFor(source, configs)} /> : null}
        <div ref={textRef} class="bubble-text">
          {text}
        </div>
      </div>
    </div>
  );
}

function ApprovalBubble({ model, view, configs, boxRef }: BubbleProps) {
  const item: ApprovalItem = view.approvals[0];
  const question = useMemo(() => extractQuestion(item.source, item.tool_name, item.tool_input), [item]);
  const detail = question ? { text: question.question, hint: "" } : approvalDetail(item.tool_name, item.tool_input);
  const more = view.approvals.length - 1;
  return (
    <div ref={boxRef} class="bubble approval-bubble" data-drawn={BUBBLE_TAIL} style={{ "--glow": STATE_TABLE.approval.color }}>
      <div class="approval-head">
        <BadgeChip badge={badgeFor(item.source, configs)} />
        <span class="approval-tool">{item.tool_name}</span>
        <span class="approval-countdown">{`${view.countdown}s`}</span>
        {more > 0 ? <span class="approval-more">{`+${more}`}</span> : null}
      </div>
      {detail.text ? (
        <div class="approval-detail" title={detail.hint || undefined}>
          {detail.text}
        </div>
      ) : null}
      <div class="approval-buttons">
        <button
          type="button"
          class="pill pill-deny"
          title={t("approval.deny")}
          aria-label={t("approval.deny")}
          onClick={() => void model.decide(item, "deny")}
        >
          <CrossIcon />
        </button>
        {question ? (
          question.options.map((option, i) => (
            <button
              type="button"
              key={`${i}:${option}`}
              class="pill pill-option"
              title={option}
              onClick={() => void model.decide(item, i)}
            >
              {option}
            </button>
          ))
        ) : (
          <>
            <button
              type="button"
              class="pill pill-allow"
              title={t("approval.allowAll")}
              onClick={() => void model.decide(item, "all")}
            >
              {t("approval.all")}
            </button>
            <button
              type="button"
              class="pill pill-allow"
              title={t("approval.allow")}
              aria-label={t("approval.allow")}
              onClick={() => void model.decide(item, "allow")}
            >
              <TickIcon />
            </button>
          </>
        )}
      </div>
    </div>
  );
}

function TerminalMenu({ model, menu }: { model: PetModel; menu: MenuState }) {
  const { terminals } = menu;
  const close = (e: Event) => {
    e.preventDefault();
    model.closeMenu();
  };
  const item = (key: string, title: string, line: string | null, action: () => Promise<unknown>) => (
    <button type="button" key={key} class="menu-item" onClick={() => model.choose(action)}>
      <span class="menu-item-title">{title}</span>
      {line ? <span class="menu-item-line">{line}</span> : null}
    </button>
  );
  // By session: agents' hooks send no process id (pid 0), so a pid names no one session.
  const focus = (term: Terminal) => () => invoke("focus_terminal", { source: term.source, sessionId: term.session_id });
  let rows: JSX.Element[] = [];
  if (terminals.length === 0) {
    rows = [item("active", t("miniApp.openActiveTerminal"), null, () => invoke("focus_terminal"))];
  } else if (terminals.length === 1) {
    const one = terminals[0];
    const line = one.cwd_short ? `${one.source} · ${one.cwd_short}` : one.source;
    rows = [item("one", t("miniApp.openActiveTerminal"), line, focus(one))];
  } else {
    rows = [
      <div key="heading" class="menu-heading">
        {t("miniApp.activeTerminals")}
      </div>,
      ...terminals.map((term, i) =>
        item(`${term.source}|${term.session_id}:${i}`, term.cwd_short || term.source, `${term.source} · ${term.state}`, focus(term)),
      ),
    ];
  }
  return (
    <>
      <div class="menu-backdrop" data-hit onMouseDown={close} onContextMenu={close} />
      <div class="menu-frame" style={{ left: `${menu.left}px` }}>
        <div class="pet-menu" data-hit data-drawn role="menu">
          {item("main", t("miniApp.openMainWindow"), null, () => invoke("open_panel"))}
          {terminals.length > 0 ? <div class="menu-sep" /> : null}
          {rows}
        </div>
      </div>
    </>
  );
}

export function PetView() {
  useLanguage();
  const configs = useToolConfigs();
  const model = useMemo(() => new PetModel(), []);
  const [view, setView] = useState(model.view);
  const rootRef = useRef<HTMLDivElement>(null);
  const petRef = useRef<HTMLDivElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const dom: PetDom = {
      pageWidth: () => window.innerWidth,
      petRightEdge: () => rectOf(petRef.current)?.right ?? null,
      bubbleRect: () => rectOf(boxRef.current),
      hitRects: () => wholeRects(rootRef.current, "data-hit"),
      drawnRects: () => drawnAreas(rootRef.current),
      spriteBox: () => {
        const r = rectOf(petRef.current?.querySelector(".sprite") ?? null);
        if (!r) return null;
        const left = Math.floor(r.left);
        const top = Math.floor(r.top);
        return [left, top, Math.ceil(r.right) - left, Math.ceil(r.bottom) - top];
      },
      shaped: () => shapedNow,
    };
    const stop = model.subscribe(setView);
    model.start(dom);
    onShaped = () => model.sendSprite();
    return () => {
      onShaped = null;
      stop();
      model.stop();
    };
  }, [model]);

  // New hit areas as soon as the bubble, the menu or the sprite changes...
  const shown = bubbleShown(view);
  useLayoutEffect(() => model.sendHitRects(), [shown, view.menu, view.spriteUrl]);
  // ...and as the areas' sizes settle after a render (wrapped text, fonts, the window's size).
  useLayoutEffect(() => {
    const root = rootRef.current;
    if (!root || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(() => model.sendHitRects());
    observer.observe(root);
    root.querySelectorAll("[data-hit],[data-drawn]").forEach((el) => observer.observe(el));
    return () => observer.disconnect();
  });

  const style = stateStyle(view.state);
  const Bubble = view.approvals.length > 0 ? ApprovalBubble : view.bubbleVisible ? StateBubble : null;
  return (
    <div ref={rootRef} class="pet-view">
      <div class="pet-column">
        {Bubble ? (
          <div class="bubble-wrap" data-hit>
            <Bubble model={model} view={view} configs={configs} boxRef={boxRef} />
          </div>
        ) : null}
        <div
          ref={petRef}
          class={view.pressed ? "pet pressed" : "pet"}
          data-hit
          data-drawn={view.spriteUrl ? undefined : true}
          onMouseDown={(e) => {
            if (e.button === 0) model.pressPet(e.screenX, e.screenY);
          }}
          onMouseUp={(e) => {
            if (e.button === 0) model.releasePet(e.screenX, e.screenY);
          }}
          onContextMenu={(e) => {
            e.preventDefault();
            void model.rightClick();
          }}
        >
          {view.spriteUrl ? (
            <SpritePlayer
              url={view.spriteUrl}
              row={style.row}
              frames={style.frames}
              fps={stateFps(view.state)}
              scale={PET_SCALE}
              onFrame={(index) => model.showFrame(index)}
            />
          ) : (
            <div class="pet-placeholder" style={{ "--glow": style.color }} />
          )}
        </div>
      </div>
      {view.menu ? <TerminalMenu model={model} menu={view.menu} /> : null}
    </div>
  );
}
