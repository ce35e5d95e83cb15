// The page's entry: reads the JSON object the program wrote into the page and
// shows it by its kind. A new kind of page adds its module here.

import { showAlignment } from './alignment.js';
import { showIndex } from './index.js';
import { showMerge } from './merge.js';

const kinds = { alignment: showAlignment, index: showIndex, merge: showMerge };

function start() {
  const page = JSON.parse(document.getElementById('report-data').textContent);
  const show = kinds[page.kind];
  if (!show) throw new Error(`this page cannot show a report of kind '${page.kind}'`);
  // For a reader's console and for tests: the page's own controls.
  window.cloudregReport = show(page);
  document.body.dataset.ready = 'true';
}

try {
  start();
} catch (error) {
  document.getElementById('facts').textContent = `This report could not be shown: ${error.message}`;
  throw error;
}
