import "./styles/index.css";

import { startPage } from "./frame/start";

const root = document.getElementById("root");
if (root) startPage(root);
