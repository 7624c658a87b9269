import { useEffect, useState } from "preact/hooks";

import {
  closeToast,
  currentToasts,
  holdToast,
  onToastsChange,
  releaseToast,
  runToastAction,
  type Toast,
} from "./toasts";

// "Close" reads the same in both languages.
const CLOSE_LABEL = "Close";

function ToastCard({ toast }: { toast: Toast }) {
  return (
    <div
      class={`toast toast-${toast.tone}`}
      role={toast.tone === "error" || toast.tone === "warning" ? "alert" : "status"}
      data-toast-id={toast.id}
      onMouseEnter={() => holdToast(toast.id)}
      onMouseLeave={() => releaseToast(toast.id)}
    >
      <div class="toast-body">
        <div class="toast-title">{toast.title}</div>
        {toast.description ? <div class="toast-description">{toast.description}</div> : null}
        {toast.action ? (
          <button type="button" class="toast-action" onClick={() => runToastAction(toast.id)}>
            {toast.action.label}
          </button>
        ) : null}
      </div>
      <button type="button" class="toast-close" aria-label={CLOSE_LABEL} title={CLOSE_LABEL} onClick={() => closeToast(toast.id)}>
        {CLOSE_LABEL}
      </button>
    </div>
  );
}

export function ToastStack() {
  const [list, setList] = useState(currentToasts());
  useEffect(() => {
    setList(currentToasts());
    return onToastsChange(setList);
  }, []);
  return (
    <div class="toast-stack" aria-live="polite">
      {list.map((toast) => (
        <ToastCard key={toast.id} toast={toast} />
      ))}
    </div>
  );
}
