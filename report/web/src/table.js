// A table of items, one row each, sorted by a click on a column's heading (a
// second click turns the order round). Items with no value in the column
// (a pair not run, an edge that failed) sort last either way.

import { element } from './viewer.js';

function compare(x, y, direction) {
  const missingX = x === null || x === undefined, missingY = y === null || y === undefined;
  if (missingX || missingY) return missingX === missingY ? 0 : missingX ? 1 : -1;
  if (typeof x === 'string' || typeof y === 'string') return direction * String(x).localeCompare(String(y));
  return direction * (Number(x) - Number(y));
}

// `columns`: { key, heading, number?, value?(item) } (value: what the column
// sorts by, item[key] without it); `content(item, column, cell)` gives what
// a cell holds, a string or a node (and may set the cell's title). Each cell
// has the column's key as data-key.
export function sortableTable(id, columns, items, content) {
  const table = element('table', { id });
  const body = element('tbody');
  const headings = columns.map((column) => {
    const heading = element('th', { scope: 'col', 'data-key': column.key, 'aria-sort': 'none',
                                    style: 'width: auto; cursor: pointer' }, column.heading);
    heading.addEventListener('click', () => sortBy(column.key));
    return heading;
  });
  table.append(element('thead', {}, element('tr', {}, ...headings)), body);

  const rows = items.map((item) => {
    const cells = columns.map((column) => {
      const cell = element('td', { 'data-key': column.key });
      if (column.number) cell.className = 'number';
      cell.append(content(item, column, cell));
      return cell;
    });
    return { item, row: element('tr', {}, ...cells) };
  });

  let sorted = { key: null, direction: 1 };
  function sortBy(key) {
    sorted = { key, direction: sorted.key === key ? -sorted.direction : 1 };
    const column = columns.find((c) => c.key === key);
    const value = column.value || ((item) => item[key]);
    const order = rows.slice().sort((a, b) => compare(value(a.item), value(b.item), sorted.direction));
    body.replaceChildren(...order.map((entry) => entry.row));
    for (const heading of headings) {
      heading.setAttribute('aria-sort', heading.dataset.key !== key ? 'none'
        : sorted.direction > 0 ? 'ascending' : 'descending');
    }
  }
  body.replaceChildren(...rows.map((entry) => entry.row));
  return { table, sortBy, rows: () => [...body.rows].map((row) => row.cells[0].textContent) };
}
