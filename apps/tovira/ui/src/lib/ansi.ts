import { AnsiUp } from "ansi_up";

const ESC = "\x1b";

// Operating-system commands (window titles, hyperlinks) never show anything in a log. ansi_up
// would drop a hyperlink's text along with its link, and prints BEL-terminated ones as text.
// eslint-disable-next-line no-control-regex -- these are the control sequences to find
const oscSequence = /\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)/g;

// One escape sequence at `start`: a CSI sequence (parameters, intermediates, one final byte), or
// ESC and one more character. An unfinished CSI sequence stops before the first byte that
// cannot belong to it, so no character is swallowed.
function escapeAt(text: string, start: number): string {
  if (text[start + 1] !== "[") {
    const next = text.codePointAt(start + 1);
    return ESC + (next === undefined ? "" : String.fromCodePoint(next));
  }
  let end = start + 2;
  while (end < text.length && /[\x20-\x3f]/.test(text[end])) end += 1;
  if (end < text.length && /[\x40-\x7e]/.test(text[end])) end += 1;
  return text.slice(start, end);
}

// eslint-disable-next-line no-control-regex -- the colour sequence, ESC included
const sgrSequence = /^\x1b\[[\d;:]*m$/;

// The colour sequences in force after `sequence`, kept as the sequences themselves so that
// replaying them gives exactly the state the converter would have reached.
function coloursAfter(colours: string, sequence: string): string {
  const params = sequence.slice(2, -1);
  if (/^0*$/.test(params)) return "";
  if (/^0*;/.test(params)) return sequence;
  return colours + sequence;
}

interface Cell {
  // Zero-width sequences other than colours that came before this character.
  before: string;
  // The colour sequences in force when the character was written, since the last reset.
  colours: string;
  char: string;
}

// From one set of colour sequences to another: a reset, unless nothing was in force, then the new.
function switchColours(from: string, to: string): string {
  return (from === "" ? "" : `${ESC}[0m`) + to;
}

function overwriteLine(line: string): string {
  const cells: Cell[] = [];
  let column = 0;
  let colours = "";
  let pending = "";

  for (let i = 0; i < line.length;) {
    const unit = line[i];
    if (unit === ESC) {
      const sequence = escapeAt(line, i);
      i += sequence.length;
      if (sgrSequence.test(sequence)) colours = coloursAfter(colours, sequence);
      else pending += sequence;
      continue;
    }
    const char = String.fromCodePoint(line.codePointAt(i)!);
    i += char.length;
    if (char === "\r") {
      column = 0;
    } else if (char === "\b") {
      column = Math.max(0, column - 1);
    } else {
      cells[column] = { before: (cells[column]?.before ?? "") + pending, colours, char };
      pending = "";
      column += 1;
    }
  }

  // Each run of characters gets the colours it was written with, from a clean state, so a
  // character written over another takes its own colours and leaves its neighbours theirs.
  let out = "";
  let current = "";
  for (const cell of cells) {
    out += cell.before;
    if (cell.colours !== current) {
      out += switchColours(current, cell.colours);
      current = cell.colours;
    }
    out += cell.char;
  }
  // What the line leaves in force carries on into the next line, as it would on a terminal.
  if (colours !== current) out += switchColours(current, colours);
  return out + pending;
}

// Applies what a terminal does with carriage returns (back to the line's start, later text
// overwrites) and backspaces (one column back), line by line; escape sequences take no column
// and are kept. Lines without either come back untouched.
export function applyOverwrites(text: string): string {
  if (!text.includes("\r") && !text.includes("\b")) return text;
  return text
    .split("\n")
    .map((line) => (line.includes("\r") || line.includes("\b") ? overwriteLine(line) : line))
    .join("\n");
}

// Log output is untrusted: ansi_up escapes the text before it adds its colour spans, and with an
// empty allow-list it makes no links. A converter keeps colour state and unfinished sequences
// between calls, so each message gets its own, and one message cannot colour the next.
export function ansiToHtml(text: string): string {
  const converter = new AnsiUp();
  converter.escape_html = true;
  converter.url_allowlist = {};
  return converter.ansi_to_html(applyOverwrites(text.replace(oscSequence, "")));
}
