// Placeholder page: a marker square, and the program's version in the panel.
import "./style.css";
import { invoke } from "./bridge";

const root = document.getElementById("root")!;
const marker = document.createElement("div");
marker.className = "marker";
root.appendChild(marker);

if (location.hash === "#/panel") {
  document.body.classList.add("panel-view");
  const panel = document.createElement("div");
  panel.className = "panel";
  panel.textContent = "Nimbet";
  root.appendChild(panel);
  invoke<string>("host.app_version").then(
    (v) => (panel.textContent = `Nimbet ${v}`),
    () => {},
  );
}
