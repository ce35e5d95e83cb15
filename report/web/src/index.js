// The page of a batch: its summary (summary.json, as the program wrote it)
// as a table sorted by a click on a column's heading, each pair's name
// linking to its own report page when the batch wrote one.

import { element, figure } from './viewer.js';
import { sortableTable } from './table.js';

const kColumns = [
  { key: 'name', heading: 'name' },
  { key: 'status', heading: 'status' },
  { key: 'rms_error', heading: 'rms_error', number: true },
  { key: 'separation_ratio', heading: 'separation_ratio', number: true },
  { key: 'ambiguous', heading: 'ambiguous' },
  { key: 'seconds', heading: 'seconds', number: true },
];

function cellText(pair, column) {
  const value = pair[column.key];
  if (value === null || value === undefined) return column.key === 'status' ? 'not run' : '';
  if (column.key === 'seconds') return value.toFixed(2);
  return column.number ? figure(value) : String(value);
}

export function showIndex(page) {
  const summary = page.summary;
  const reports = new Set(page.reports);
  document.getElementById('title').textContent = 'Batch';
  const counts = summary.counts;
  document.getElementById('subtitle').textContent =
    `${counts.pairs} pairs: ${counts.aligned} aligned, ${counts.ambiguous} ambiguous, ` +
    `${counts.stopped_early} stopped early, ${counts.failed} failed, ${counts.not_run} not run`;
  // No clouds here: the summary takes the page's width.
  document.getElementById('viewer').hidden = true;
  document.querySelector('main').style.gridTemplateColumns = 'minmax(0, 1fr)';

  const { table, sortBy, rows } = sortableTable('summary', kColumns, summary.pairs, (pair, column, cell) => {
    if (column.key === 'status' && pair.message) cell.title = pair.message;
    if (column.key === 'name' && reports.has(pair.name)) {
      return element('a', { href: `${encodeURIComponent(pair.name)}/report.html` }, pair.name);
    }
    return cellText(pair, column);
  });
  document.getElementById('facts').append(table);
  return { sortBy, rows };
}
