// The page of a batch: its summary (summary.json, as the program wrote it)
// as a table sorted by a click on a column's heading, each pair's name
// linking to its own report page when the batch wrote one.

import { element, figure } from './viewer.js';

const kColumns = [
  { key: 'name', heading: 'name' },
  { key: 'status', heading: 'status' },
  { key: 'rms_error', heading: 'rms_error', number: true },
  { key: 'separation_ratio', heading: 'separation_ratio', number: true },
  { key: 'ambiguous', heading: 'ambiguous' },
  { key: 'seconds', heading: 'seconds', number: true },
];

// Pairs with no value (not run, failed) sort last either way.
function compare(a, b, key, direction) {
  const x = a[key], y = b[key];
  const missingX = x === null || x === undefined, missingY = y === null || y === undefined;
  if (missingX || missingY) return missingX === missingY ? 0 : missingX ? 1 : -1;
  if (typeof x === 'string' || typeof y === 'string') return direction * String(x).localeCompare(String(y));
  return direction * (Number(x) - Number(y));
}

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

  const facts = document.getElementById('facts');
  const table = element('table', { id: 'summary' });
  const body = element('tbody');
  const headings = kColumns.map((column) => {
    const heading = element('th', { scope: 'col', 'data-key': column.key, 'aria-sort': 'none',
                                    style: 'width: auto; cursor: pointer' }, column.heading);
    heading.addEventListener('click', () => sortBy(column.key));
    return heading;
  });
  table.append(element('thead', {}, element('tr', {}, ...headings)), body);
  facts.append(table);

  const rows = summary.pairs.map((pair) => {
    const cells = kColumns.map((column) => {
      const cell = element('td', { 'data-key': column.key });
      if (column.number) cell.className = 'number';
      if (column.key === 'name' && reports.has(pair.name)) {
        cell.append(element('a', { href: `${encodeURIComponent(pair.name)}/report.html` }, pair.name));
      } else {
        cell.textContent = cellText(pair, column);
      }
      if (column.key === 'status' && pair.message) cell.title = pair.message;
      return cell;
    });
    return { pair, row: element('tr', {}, ...cells) };
  });

  let sorted = { key: null, direction: 1 };
  function sortBy(key) {
    // A second click on the same heading turns the order round.
    sorted = { key, direction: sorted.key === key ? -sorted.direction : 1 };
    const order = rows.slice().sort((a, b) => compare(a.pair, b.pair, key, sorted.direction));
    body.replaceChildren(...order.map((entry) => entry.row));
    for (const heading of headings) {
      heading.setAttribute('aria-sort', heading.dataset.key !== key ? 'none'
        : sorted.direction > 0 ? 'ascending' : 'descending');
    }
  }
  body.replaceChildren(...rows.map((entry) => entry.row));
  return { sortBy, rows: () => [...body.rows].map((row) => row.cells[0].textContent) };
}
