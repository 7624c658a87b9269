// The shape of a text table and the dotted keys that reach its texts.
import type { en } from "./en";

export type Texts = typeof en;

type Leaves<T, Prefix extends string = ""> = {
  [K in keyof T & string]: T[K] extends string ? `${Prefix}${K}` : Leaves<T[K], `${Prefix}${K}.`>;
}[keyof T & string];

// "state.idle", "connect.pairing.title", …
export type TextKey = Leaves<Texts>;

export type TextValues = Record<string, string | number>;

// A table as plain nested objects, for lookups by a key computed at run time.
export interface TextTree {
  [name: string]: string | TextTree;
}

export function lookup(table: TextTree, key: string): string | undefined {
  let node: string | TextTree | undefined = table;
  for (const part of key.split(".")) {
    if (node === undefined || typeof node === "string" || !Object.hasOwn(node, part)) return undefined;
    node = node[part];
  }
  return typeof node === "string" ? node : undefined;
}

// Every dotted key of a table, in the table's order.
export function keysOf(table: TextTree, prefix = ""): string[] {
  const out: string[] = [];
  for (const [name, node] of Object.entries(table)) {
    if (typeof node === "string") out.push(prefix + name);
    else out.push(...keysOf(node, `${prefix}${name}.`));
  }
  return out;
}

// Fills `{{name}}` with the named value as plain text; a placeholder without a value stays.
// The result is always drawn as a text node, never parsed as markup.
export function fill(text: string, values?: TextValues): string {
  if (!values) return text;
  return text.replace(/\{\{(\w+)\}\}/g, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}
