// A small line icon per agent tool, drawn in the current colour; other tools get a cube.
import type { JSX } from "preact";

const ICONS: Record<string, JSX.Element> = {
  // a spark
  claude: <path d="M12 3v18M3 12h18M5.6 5.6l12.8 12.8M18.4 5.6 5.6 18.4" />,
  // a knot of three loops
  codex: <path d="M12 4.5a4 4 0 0 1 3.5 6l2.2 3.8a4 4 0 1 1-6.9 4h-1.6a4 4 0 1 1-3.5-6L8 8.5a4 4 0 0 1 4-4z" />,
  // a pointer
  cursor: <path d="M5 4l14 6.5-6 1.8L10.5 19z" />,
  // a four-point star
  gemini: <path d="M12 3c.6 4.6 3.4 8.4 9 9-5.6.6-8.4 4.4-9 9-.6-4.6-3.4-8.4-9-9 5.6-.6 8.4-4.4 9-9z" />,
  // brackets around a smile
  codebuddy: <path d="M7.5 5 3.5 12l4 7M16.5 5l4 7-4 7M9.2 13.2c1.5 1.6 4.1 1.6 5.6 0" />,
  // a briefcase
  workbuddy: <path d="M4 8h16v11H4zM9 8V5.5h6V8M4 13h16" />,
  // a Q
  qoder: <path d="M12 4.5a7 7 0 1 0 0 14 7 7 0 0 0 0-14zM14.5 15.5l4.5 4.5" />,
  // linked nodes
  reasonix: <path d="M6 6.5h.01M18 6.5h.01M12 17.5h.01M6 6.5l6 11 6-11M6 6.5h12M4.5 6.5a1.5 1.5 0 1 0 3 0 1.5 1.5 0 1 0-3 0M16.5 6.5a1.5 1.5 0 1 0 3 0 1.5 1.5 0 1 0-3 0M10.5 17.5a1.5 1.5 0 1 0 3 0 1.5 1.5 0 1 0-3 0" />,
  // a prompt
  cline: <path d="M4 5h16v14H4zM7.5 9.5l3 2.5-3 2.5M12.5 15h4" />,
  // goggles
  copilot: <path d="M3.5 11a4 4 0 0 1 8 0v1.5a3 3 0 0 1-3 3h-2a3 3 0 0 1-3-3zM12.5 11a4 4 0 0 1 8 0v1.5a3 3 0 0 1-3 3h-2a3 3 0 0 1-3-3zM11.5 11h1M6 19.5h12" />,
  // a ghost
  kiro: <path d="M6 20V10a6 6 0 0 1 12 0v10l-2-1.6-2 1.6-2-1.6-2 1.6-2-1.6zM10 10.5h.01M14 10.5h.01" />,
  // a crescent
  kimi: <path d="M15.5 4a8 8 0 1 0 4.5 12.5A7 7 0 0 1 15.5 4z" />,
  // an open box of code
  opencode: <path d="M4 4h16v16H4zM9 9.5 6.8 12 9 14.5M15 9.5l2.2 2.5-2.2 2.5M13 8.5l-2 7" />,
  // a K in a frame
  kilo: <path d="M4.5 4.5h15v15h-15zM9.5 8v8M14.5 8l-5 4 5 4" />,
  // a pi
  pi: <path d="M5 8h14M9 8v11M15 8v9a2 2 0 0 0 2 2" />,
  // three claw marks
  openclaw: <path d="M7 4c-1.5 5-1.5 11 1 16M12 3.5c-1 5-1 12 0 17M17 4c1.5 5 1.5 11-1 16" />,
  // a winged staff
  hermes: <path d="M12 4v16M12 7c-2.5-2.5-6-2.5-8-1 2 .5 4 2 8 3.5M12 7c2.5-2.5 6-2.5 8-1-2 .5-4 2-8 3.5M9.5 13.5c0-1.5 5-1.5 5 0s-5 1.5-5 3 5 1.5 5 0" />,
};

const GENERIC = <path d="M12 3.5 19.5 7.5v9L12 20.5 4.5 16.5v-9zM4.5 7.5 12 11.5l7.5-4M12 11.5v9" />;

export function ToolIcon({ id, size = 20 }: { id: string; size?: number }) {
  return (
    <svg
      viewBox="0 0 24 24"
      width={size}
      height={size}
      fill="none"
      stroke="currentColor"
      stroke-width="1.7"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      data-icon={Object.hasOwn(ICONS, id) ? id : "generic"}
    >
      {Object.hasOwn(ICONS, id) ? ICONS[id] : GENERIC}
    </svg>
  );
}
