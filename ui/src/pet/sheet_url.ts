// The loadable URL of a pet's sprite sheet: its file path from the pet library, turned into a
// URL of the local-file scheme, with the pet and the time of the load added so a sheet
// replaced under the same path is read again, and the width the sheet is drawn at when the
// caller knows it (the program then serves it no wider). Shared with the pet library tab.
import * as bridge from "../bridge";
import * as clock from "../clock";

// Null when the library gives no path or the host no URL; a failed call rejects.
export async function sheetUrl(id: string, drawnWidth?: number): Promise<string | null> {
  const path = await bridge.invoke("zededu_spritesheet_url", { id });
  if (typeof path !== "string") return null;
  const url = await bridge.fileUrl(path);
  if (typeof url !== "string" || url === "") return null;
  const joiner = url.includes("?") ? "&" : "?";
  const width = drawnWidth !== undefined && drawnWidth > 0 ? `&w=${Math.round(drawnWidth)}` : "";
  return `${url}${joiner}pet=${encodeURIComponent(id)}&v=${clock.now()}${width}`;
}
