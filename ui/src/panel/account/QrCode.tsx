// A QR code drawn from the encoder's module matrix as one SVG path: no markup text from the
// encoder ever reaches the page.
import qrcode from "qrcode-generator";
import { useMemo } from "preact/hooks";

export type QrLevel = "L" | "M" | "Q" | "H";

// The dark modules, row by row, with `margin` light modules around them.
export function qrMatrix(text: string, level: QrLevel, margin: number): boolean[][] {
  const qr = qrcode(0, level);
  qr.addData(text, "Byte");
  qr.make();
  const n = qr.getModuleCount();
  const size = n + 2 * margin;
  const rows: boolean[][] = [];
  for (let r = 0; r < size; r++) {
    const row: boolean[] = [];
    for (let c = 0; c < size; c++) {
      const mr = r - margin;
      const mc = c - margin;
      row.push(mr >= 0 && mc >= 0 && mr < n && mc < n && qr.isDark(mr, mc));
    }
    rows.push(row);
  }
  return rows;
}

export function matrixPath(matrix: boolean[][]): string {
  const parts: string[] = [];
  matrix.forEach((row, r) =>
    row.forEach((dark, c) => {
      if (dark) parts.push(`M${c} ${r}h1v1h-1z`);
    }),
  );
  return parts.join("");
}

export interface QrCodeProps {
  value: string;
  size: number;
  level: QrLevel;
  margin: number;
  color?: string;
}

export function QrCode({ value, size, level, margin, color = "#000000" }: QrCodeProps) {
  const matrix = useMemo(() => qrMatrix(value, level, margin), [value, level, margin]);
  const n = matrix.length;
  return (
    <svg
      class="qr-code"
      width={size}
      height={size}
      viewBox={`0 0 ${n} ${n}`}
      shape-rendering="crispEdges"
      role="img"
      data-modules={n}
    >
      <path d={matrixPath(matrix)} fill={color} />
    </svg>
  );
}
