// Runs a scenario file on the web build under Node.js as `korvi-phone
// --script FILE` runs it on the other two builds: the same lines on standard
// error, exit status 0 when every expectation held and no phone fault came,
// 1 otherwise, 2 when the scenario cannot be read or does not parse.
//
//   node web/test/scenario.js build/web/site/korvi.js tests/scenarios/switch.scn
'use strict';
const fs = require('fs');
const path = require('path');

async function main() {
  const [modulePath, file] = process.argv.slice(2);
  if (!modulePath || !file || process.argv.length !== 4) {
    console.error('usage: scenario.js KORVI_JS SCENARIO');
    return 2;
  }
  let bytes;
  try {
    bytes = fs.readFileSync(file);
  } catch (e) {
    console.error(`scenario.js: cannot read the scenario ${file}`);
    return 2;
  }
  const korvi = await require(path.resolve(modulePath))();
  // The scenario's bytes as they are, NUL-terminated.
  const text = new Uint8Array(bytes.length + 1);
  text.set(bytes);
  const result = JSON.parse(korvi.ccall('korvi_run_scenario', 'string', ['string', 'array'], [file, text]));
  process.stderr.write(result.errors);
  if (result.summary) console.log(result.summary);
  return result.status;
}

main().then(
  (status) => process.exit(status),
  (error) => {
    console.error(`scenario.js: ${process.argv[3]}: the module stopped: ${error && error.message ? error.message : error}`);
    process.exit(1);
  });
