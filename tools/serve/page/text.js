// Numbers and bytes as the page writes them; text from the bus is only ever
// put into the page as text.
export const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).toUpperCase().padStart(2, "0"));
export const hexId = (id) => id.toString(16).toUpperCase().padStart(3, "0");
export const bytesHex = (bytes, length, sep) => {
  let out = "";
  for (let i = 0; i < length; i++) out += (i && sep ? sep : "") + HEX[bytes[i]];
  return out;
};
export const bytesText = (bytes, length) => {
  let out = "";
  for (let i = 0; i < length; i++) out += bytes[i] >= 0x20 && bytes[i] < 0x7f ? String.fromCharCode(bytes[i]) : ".";
  return out;
};
export const clock = (us) => {
  const d = new Date(Math.floor(us / 1000));
  const two = (n) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(Math.floor(us % 1e6)).padStart(6, "0")}`;
};
// A physical value as a person reads it: at most 6 significant digits.
export const number = (v) => (Number.isInteger(v) ? String(v) : String(+v.toPrecision(6)));
export const $ = (id) => document.getElementById(id);
// A text written only when it differs: the page's work is what changed.
export const put = (node, text) => {
  if (node.textContent !== text) node.textContent = text;
};
