import { ansiToHtml, applyOverwrites } from "../../src/lib/ansi";

const red = "\x1b[31m";
const green = "\x1b[32m";
const reset = "\x1b[0m";

describe("applyOverwrites", () => {
  test.each([
    ["a carriage return overwrites from the start", "abc\rX", "Xbc"],
    ["a backspace steps back one column", "ab\bc", "ac"],
    ["backspaces stop at the start", "\b\bx", "x"],
    ["progress redrawn in place", "10%\r20%\r100%", "100%"],
    ["over-typing to embolden", "a\ba_\b_", "a_"],
    ["a trailing carriage return changes nothing", "done\r", "done"],
    ["each line by itself", "one\nab\rc\nx\by", "one\ncb\ny"],
    ["a character beyond the basic plane is one column", "a😀\bb", "ab"],
    ["text without either is untouched", `${red}red${reset} plain`, `${red}red${reset} plain`],
    ["other sequences stay before the next character", "ab\x1b[K\rX", "\x1b[KXb"],
    ["an unfinished sequence swallows no character", "ab\x1b[3\rX", "\x1b[3Xb"],
    [
      "a colour that is overwritten keeps its neighbours' colours",
      `${red}abc${reset}\rX`,
      `X${red}bc${reset}`,
    ],
    [
      "a colour written over plain text colours only that text",
      `abc\r${green}X${reset}`,
      `${green}X${reset}bc`,
    ],
    ["colours of the same run stay together", `${red}10%\r20%${reset}`, `${red}20%${reset}`],
  ])("%s", (_case, input, output) => {
    expect(applyOverwrites(input)).toBe(output);
  });
});

describe("ansiToHtml", () => {
  test.each([
    ["a standard colour", `${red}red${reset} plain`, '<span style="color:rgb(187,0,0)">red</span> plain'],
    ["a bright colour", "\x1b[92mok", '<span style="color:rgb(0,255,0)">ok</span>'],
    ["the 256-colour cube", "\x1b[38;5;196mx", '<span style="color:rgb(255,0,0)">x</span>'],
    ["24-bit colour", "\x1b[38;2;1;2;3mx", '<span style="color:rgb(1,2,3)">x</span>'],
    [
      "bold, dim, italic and underline",
      "\x1b[1;2;3;4mx",
      '<span style="font-weight:bold;opacity:0.7;font-style:italic;text-decoration:underline">x</span>',
    ],
    ["other sequences disappear", "a\x1b[2Kb\x1b[1Ac", "abc"],
    ["a window title shows nothing", "\x1b]0;title\x07visible", "visible"],
    [
      "a hyperlink keeps its text and loses its link",
      "\x1b]8;;https://x.test\x1b\\site\x1b]8;;\x1b\\ up",
      "site up",
    ],
    [
      "overwrites happen before colouring",
      `${red}abc${reset}\rX`,
      'X<span style="color:rgb(187,0,0)">bc</span>',
    ],
  ])("%s", (_case, input, html) => {
    expect(ansiToHtml(input)).toBe(html);
  });

  test.each([
    ["markup", "<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"],
    [
      "markup inside a colour",
      `${red}<b onclick="x()">'hi'</b>&amp;`,
      "&lt;b onclick=&quot;x()&quot;&gt;&#x27;hi&#x27;&lt;/b&gt;&amp;amp;",
    ],
  ])("service output is text: %s", (_case, input, escaped) => {
    const html = ansiToHtml(input);
    expect(html).toContain(escaped);
    const host = document.createElement("div");
    host.innerHTML = html;
    expect(host.querySelector("img, b, script")).toBeNull();
    expect(host.textContent).toBe(input.replace(red, ""));
  });

  test.each([
    ["a plain address", "see https://example.test/path"],
    ["a terminal hyperlink", "\x1b]8;;https://example.test\x1b\\click\x1b]8;;\x1b\\"],
    ["a hyperlink ended by BEL", "\x1b]8;;javascript:alert(1)\x07click\x1b]8;;\x07"],
  ])("never makes a link: %s", (_case, input) => {
    const host = document.createElement("div");
    host.innerHTML = ansiToHtml(input);
    expect(host.querySelector("a")).toBeNull();
  });

  test("one message's colours and unfinished sequences do not reach the next", () => {
    expect(ansiToHtml(`${red}left red`)).toBe('<span style="color:rgb(187,0,0)">left red</span>');
    expect(ansiToHtml("abc\x1b[")).toBe("abc");
    expect(ansiToHtml("31mnext")).toBe("31mnext");
  });
});
