// The web image's 8-bit texts against the ARM image's: every string literal
// of the image's sources with a character outside ASCII (the Cyrillic
// pop-ups) must lie in both images as the same cp1251 bytes, so the web
// build's conversion gives what g++ -fexec-charset=CP1251 gives. The web
// image's data is read from the module's memory before any phone has run it;
// the ARM image's from its data sections.
//
//   node web/test/texts.js build/web/site/korvi.js build/web/arm-image/korvi.elf SOURCE_DIR
'use strict';
const fs = require('fs');
const path = require('path');

const IMAGE_FOLDERS = ['tasks', 'config', 'ui', 'core', 'firmware'];

// The plain string literals with a character outside ASCII of one C++ source.
function literals(text) {
  const out = [];
  let i = 0;
  while (i < text.length) {
    if (text.startsWith('//', i)) {
      i = text.indexOf('\n', i);
      if (i < 0) break;
    } else if (text.startsWith('/*', i)) {
      i = text.indexOf('*/', i + 2) + 2;
      if (i < 2) break;
    } else if (text[i] === '\'' && /[0-9A-Za-z_]/.test(text[i - 1] || '')) {
      ++i;  // a digit separator or the end of a prefix
    } else if (text[i] === '"' || text[i] === '\'') {
      const quote = text[i];
      const prefixed = /(u8|[uUL])$/.test(text.slice(Math.max(0, i - 2), i));
      let j = i + 1;
      let body = '';
      while (j < text.length && text[j] !== quote) {
        body += text[j] === '\\' ? text[j] + text[++j] : text[j];
        ++j;
      }
      if (quote === '"' && !prefixed && /[^\x00-\x7F]/.test(body) && !body.includes('\\')) out.push(body);
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// cp1251 from its decoder: every byte decoded once, and back.
function cp1251Encoder() {
  const decoder = new TextDecoder('windows-1251');
  const byChar = new Map();
  for (let b = 0x80; b < 0x100; ++b) byChar.set(decoder.decode(Uint8Array.of(b)), b);
  return (text) => {
    const bytes = [];
    for (const ch of text) {
      const code = ch.codePointAt(0);
      if (code < 0x80) bytes.push(code);
      else if (byChar.has(ch)) bytes.push(byChar.get(ch));
      else throw new Error(`${JSON.stringify(text)}: ${ch} has no cp1251 code`);
    }
    return Buffer.from(bytes);
  };
}

// The data of an ELF32 little-endian file: its allocated sections with
// content but for code, each followed by a NUL.
function elfData(file) {
  const elf = fs.readFileSync(file);
  if (elf.readUInt32BE(0) !== 0x7F454C46 || elf[4] !== 1 || elf[5] !== 1) throw new Error(`${file} is not a 32-bit little-endian ELF file`);
  const shoff = elf.readUInt32LE(32);
  const shentsize = elf.readUInt16LE(46);
  const shnum = elf.readUInt16LE(48);
  const SHT_PROGBITS = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
  const parts = [];
  for (let i = 0; i < shnum; ++i) {
    const h = shoff + i * shentsize;
    const type = elf.readUInt32LE(h + 4);
    const flags = elf.readUInt32LE(h + 8);
    const offset = elf.readUInt32LE(h + 16);
    const size = elf.readUInt32LE(h + 20);
    if (type === SHT_PROGBITS && flags & SHF_ALLOC && !(flags & SHF_EXECINSTR)) parts.push(elf.subarray(offset, offset + size), Buffer.alloc(1));
  }
  return Buffer.concat(parts);
}

async function main() {
  const [modulePath, armImage, sourceDir] = process.argv.slice(2);
  if (!modulePath || !armImage || !sourceDir) {
    console.error('usage: texts.js KORVI_JS ARM_IMAGE SOURCE_DIR');
    return 2;
  }
  const texts = [];
  for (const folder of IMAGE_FOLDERS) {
    for (const name of fs.readdirSync(path.join(sourceDir, folder)).sort()) {
      if (!/\.(cpp|h)$/.test(name)) continue;
      for (const t of literals(fs.readFileSync(path.join(sourceDir, folder, name), 'utf8'))) texts.push([`${folder}/${name}`, t]);
    }
  }
  if (texts.length === 0) {
    console.error('texts.js: the image\'s sources have no text outside ASCII; the check has nothing to compare');
    return 1;
  }
  const korvi = await require(path.resolve(modulePath))();
  const block = JSON.parse(korvi.ccall('korvi_image_block', 'string', [], []));
  const web = Buffer.from(korvi.HEAPU8.subarray(block.begin, block.begin + block.size));
  const arm = elfData(armImage);
  const cp1251 = cp1251Encoder();
  let failed = 0;
  for (const [file, text] of texts) {
    const bytes = Buffer.concat([cp1251(text), Buffer.alloc(1)]);
    const inArm = arm.includes(bytes);
    const inWeb = web.includes(bytes);
    const utf8InWeb = web.includes(Buffer.from(text, 'utf8'));
    const ok = inArm && inWeb && !utf8InWeb;
    failed += !ok;
    console.log(`${ok ? 'ok' : 'FAILED'}  ${file}: ${JSON.stringify(text)} (${bytes.length - 1} bytes): ` +
      `ARM image ${inArm ? 'has' : 'lacks'} them, web image ${inWeb ? 'has' : 'lacks'} them` +
      (utf8InWeb ? ', and the web image has the UTF-8 bytes' : ''));
  }
  return failed ? 1 : 0;
}

main().then((status) => process.exit(status), (error) => {
  console.error(`texts.js: ${error.message}`);
  process.exit(1);
});
