// Texts by dotted key in the window's language. Each window picks its language once when it
// loads: the stored choice, else the web view's first preferred language; a tag beginning
// with "zh" gives Chinese, any other English. English also fills any key Chinese lacks.
import { useEffect, useState } from "preact/hooks";

import { en } from "./en";
import { fill, lookup, type TextKey, type TextTree, type TextValues } from "./texts";
import { zh } from "./zh";

export type { TextKey, TextValues } from "./texts";

export type Lang = "en" | "zh";

// Local-storage entry of the explicit choice ("zh" or "en"), written only by the settings tab.
export const LANG_STORAGE_KEY = "nimbet:lang";

const tables: Record<Lang, TextTree> = { en, zh };

let current: Lang = "en";
const watchers = new Set<(lang: Lang) => void>();

export function langOfTag(tag: string | null | undefined): Lang {
  return typeof tag === "string" && tag.toLowerCase().startsWith("zh") ? "zh" : "en";
}

// The stored choice when there is a valid one.
export function storedLanguage(): Lang | null {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(LANG_STORAGE_KEY);
  } catch {
    return null;
  }
  return stored === "zh" || stored === "en" ? stored : null;
}

// The web view's own language, as the system gives it.
export function systemLanguage(): Lang {
  const langs = navigator.languages;
  return langOfTag(langs && langs.length > 0 ? langs[0] : navigator.language);
}

// The language a window starts in; nothing is stored.
export function startLanguage(): Lang {
  return storedLanguage() ?? systemLanguage();
}

export function language(): Lang {
  return current;
}

// Switches this window's texts (the settings tab stores the choice itself).
export function setLanguage(lang: Lang): void {
  if (lang === current) return;
  current = lang;
  document.documentElement.lang = lang === "zh" ? "zh-CN" : "en";
  for (const fn of [...watchers]) fn(lang);
}

// The settings tab's choice: "zh" or "en" is stored and applied; "system" forgets the stored
// choice and follows the web view's language.
export function chooseLanguage(choice: Lang | "system"): void {
  try {
    if (choice === "system") window.localStorage.removeItem(LANG_STORAGE_KEY);
    else window.localStorage.setItem(LANG_STORAGE_KEY, choice);
  } catch {
    // Without storage the choice still holds for this window.
  }
  setLanguage(choice === "system" ? systemLanguage() : choice);
}

export function onLanguageChange(fn: (lang: Lang) => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

// A text of a table, English standing in for a key the table lacks; the key itself when
// neither has it, so a missing text shows up rather than vanishing.
export function translate(table: TextTree, key: string, values?: TextValues): string {
  return fill(lookup(table, key) ?? lookup(en, key) ?? key, values);
}

export function textIn(lang: Lang, key: string, values?: TextValues): string {
  return translate(tables[lang], key, values);
}

export function t(key: TextKey, values?: TextValues): string {
  return textIn(current, key, values);
}

// Redraws the calling component when the window's language changes.
export function useLanguage(): Lang {
  const [lang, setLang] = useState(current);
  useEffect(() => onLanguageChange(setLang), []);
  return lang;
}
