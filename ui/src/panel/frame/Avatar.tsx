// The round avatar of the account button and the account view. A web address goes through the
// avatar cache (`avatar_cached_path`) and the local-file scheme; the address itself serves when
// that fails. Any other address is shown as it is. Without one, or when the picture does not
// load, a grey circle with a person.
import { useEffect, useState } from "preact/hooks";

import { fileUrl, invoke } from "../../bridge";

const WEB = /^https?:\/\//i;

// What the <img> loads for `url`; null draws the placeholder.
export async function avatarSource(url: string | null | undefined): Promise<string | null> {
  if (!url) return null;
  if (!WEB.test(url)) return url;
  try {
    const path = await invoke<unknown>("avatar_cached_path", { url });
    if (typeof path !== "string" || path === "") throw new Error("no cached path");
    const local = await fileUrl(path);
    if (typeof local !== "string" || local === "") throw new Error("no file url");
    return local;
  } catch {
    return url;
  }
}

function PersonIcon({ size }: { size: number }) {
  return (
    <svg class="avatar-person" viewBox="0 0 24 24" width={size} height={size} aria-hidden="true">
      <circle cx="12" cy="8.2" r="4.2" fill="currentColor" />
      <path d="M3.6 21.2c0.9-4.6 4.3-7.2 8.4-7.2s7.5 2.6 8.4 7.2z" fill="currentColor" />
    </svg>
  );
}

export function AvatarImage({ url, size }: { url: string | null | undefined; size: number }) {
  const [src, setSrc] = useState<string | null>(null);
  const [broken, setBroken] = useState(false);
  useEffect(() => {
    let current = true;
    setBroken(false);
    // Plain addresses show at once; web addresses wait for the cache.
    setSrc(url && !WEB.test(url) ? url : null);
    void avatarSource(url).then((s) => {
      if (current) setSrc(s);
    });
    return () => {
      current = false;
    };
  }, [url]);
  const box = { width: `${size}px`, height: `${size}px` };
  if (!src || broken) {
    return (
      <span class="avatar avatar-empty" style={box}>
        <PersonIcon size={Math.round(size * 0.56)} />
      </span>
    );
  }
  return (
    <span class="avatar" style={box}>
      <img src={src} alt="" width={size} height={size} draggable={false} onError={() => setBroken(true)} />
    </span>
  );
}
