// The loadable URL of a pet's sprite sheet: its file path from the pet library, turned into a
// URL of the local-file scheme, with the pet and the time of the load added so a sheet
// replaced under the same path is read again. Shared with the pet library tab.
import * as bridge from "../bridge";
import * as clock from "../clock";

// Null when the library gives no path or the host no URL; a failed call rejects.
export async function sheetUrl(id: string): Promise<string | null> {
  const path = await bridge.invoke("zededu_spritesheet_url", { id });
  if (typeof path !== "string") return null;
  const url = await bridge.fileUrl(path);
  if (typeof url !== "string" || url === "") return null;
  const joiner = url.includes("?") ? "&" : "?";
  return `${url}${joiner}pet=${encodeURIComponent(id)}&v=${clock.now()}`;
}
