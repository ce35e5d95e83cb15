// The page of a merge: every placed view in the merged frame in its own
// colour, each shown or hidden from the legend, the edges between the views
// as lines between their centres and in a table, and the views left
// unplaced with the reason. `poses` is the merge's poses.json as written;
// `scene` the points, sampled and packed by the program.

import * as THREE from 'three';
import {
  Viewer, decodeBytes, filledColours, element, actionButton, pointSizeSlider, factTable, figure, reach,
} from './viewer.js';
import { sortableTable } from './table.js';

// The picture's two colours first, then hues well apart from them and each
// other; beyond these, hues a golden angle apart.
const kViewColours = ['#2e68aa', '#ea7614', '#2b8a3e', '#c92a2a', '#7b4ab8', '#0b7285', '#a6761d', '#d6336c',
                      '#5c940d', '#495057'];
const kKeptColour = '#232323';
const kPrunedColour = '#c92a2a';

function viewColour(index) {
  if (index < kViewColours.length) return kViewColours[index];
  const hue = ((index - kViewColours.length) * 137.508 + 15) % 360;
  return `#${new THREE.Color().setHSL(hue / 360, 0.65, 0.42).getHexString()}`;
}

// A view's points in the scene (less its origin): 16-bit steps across the
// view's own box from its low corner.
function positions(cloud) {
  const bytes = decodeBytes(cloud.xyz16);
  const levels = new Uint16Array(bytes.buffer, 0, bytes.length >> 1);
  const out = new Float32Array(levels.length);
  for (let i = 0; i < levels.length; i += 3) {
    for (let k = 0; k < 3; ++k) out[i + k] = cloud.low[k] + levels[i + k] * cloud.step[k];
  }
  return out;
}

function edgeState(edge) {
  return edge.kept ? 'kept' : edge.pruned ? 'pruned' : 'left out';
}

function summaryText(views, edges) {
  const placed = views.filter((v) => v.placed).length;
  const kept = edges.filter((e) => e.kept).length;
  const pruned = edges.filter((e) => e.pruned).length;
  return `${placed} of ${views.length} views placed; ${kept} of ${edges.length} edges kept, ${pruned} pruned, ` +
         `${edges.length - kept - pruned} left out`;
}

const kEdgeColumns = [
  { key: 'from', heading: 'from' },
  { key: 'to', heading: 'to' },
  { key: 'state', heading: 'edge', value: edgeState },
  { key: 'reason', heading: 'reason' },
  { key: 'rms_error', heading: 'RMS error', number: true },
  { key: 'fitness', heading: 'fitness', number: true },
  { key: 'separation_ratio', heading: 'separation ratio', number: true },
];

function edgeTable(edges, views) {
  return sortableTable('edges', kEdgeColumns, edges, (edge, column) => {
    const value = edge[column.key];
    if (column.key === 'from' || column.key === 'to') return views[value] ? views[value].file : String(value);
    if (column.key === 'state') return edgeState(edge);
    if (value === null || value === undefined) return '';
    return column.number ? figure(value) : String(value);
  });
}

function settingRows(settings) {
  return Object.entries(settings || {}).map(([key, value]) =>
    [key.replaceAll('_', ' '), value !== null && typeof value === 'object' ? JSON.stringify(value) : value, key]);
}

function facts(poses, views, edges) {
  const box = document.getElementById('facts');
  box.append(element('h2', {}, 'What the merge found'),
             element('p', { 'data-key': 'summary' }, summaryText(views, edges)));
  const flagged = views.filter((v) => v.placed && v.flagged);
  for (const view of flagged) {
    box.append(element('p', { className: 'warning' }, `${view.file} is flagged: ${view.reason}`));
  }

  const unplaced = views.filter((v) => !v.placed);
  box.append(element('h2', {}, 'Views left unplaced'));
  if (unplaced.length === 0) {
    box.append(element('p', {}, 'Every view is placed.'));
  } else {
    box.append(element('ul', { id: 'unplaced' }, ...unplaced.map((view) =>
      element('li', { 'data-file': view.file }, `${view.file}: ${view.reason || 'no reason given'}`))));
  }
  box.append(element('h2', {}, 'Edges'));
  if (edges.length) {
    box.append(element('p', {}, 'Kept edges are drawn as solid lines between the views\u2019 centres, pruned ones ' +
                                'dashed; those left out are only listed here.'),
               element('div', { className: 'scrolling' }, edgeTable(edges, views).table));
  } else {
    box.append(element('p', {}, 'No edges.'));
  }
  const rows = settingRows(poses.settings);
  if (poses.seconds !== undefined) rows.push(['seconds', figure(poses.seconds), 'seconds']);
  if (rows.length) box.append(element('h2', {}, 'Settings and time'), factTable(rows));
}

export function showMerge(page) {
  const { poses, scene } = page;
  const views = poses.views || [];
  const edges = poses.edges || [];
  if (scene.clouds.length !== views.length) {
    throw new Error(`the page holds points of ${scene.clouds.length} views, its poses list ${views.length}`);
  }
  document.getElementById('title').textContent = 'Merge report';
  // The edge table needs more room than an alignment's facts.
  document.body.classList.add('wide-facts');
  const frame = poses.frame === null || poses.frame === undefined ? null : views[poses.frame];
  document.getElementById('subtitle').textContent = frame ? `In the coordinates of ${frame.file}`
                                                          : 'No view is placed';
  facts(poses, views, edges);

  const points = scene.clouds.map((cloud) => (cloud ? positions(cloud) : null));
  const radius = Math.max(0, ...points.map((p) => (p ? reach(p) : 0)));
  const viewer = new Viewer(document.getElementById('scene'), radius);
  const shown = views.map((_, i) => points[i] !== null);
  points.forEach((p, i) => {
    if (p) viewer.setCloud(`view${i}`, p, filledColours(p.length / 3, viewColour(i)));
  });

  // An edge's line, between two placed views' centres, kept solid and pruned dashed.
  let edgesShown = true;
  const lines = [];
  for (const edge of edges) {
    const from = scene.clouds[edge.from], to = scene.clouds[edge.to];
    if (!from || !to || !(edge.kept || edge.pruned)) continue;
    const geometry = new THREE.BufferGeometry().setAttribute(
      'position', new THREE.BufferAttribute(Float32Array.from([...from.centre, ...to.centre]), 3));
    const dash = viewer.radius / 40;
    const material = edge.kept ? new THREE.LineBasicMaterial({ color: kKeptColour })
      : new THREE.LineDashedMaterial({ color: kPrunedColour, dashSize: dash, gapSize: dash });
    const line = new THREE.LineSegments(geometry, material);
    line.computeLineDistances();
    line.frustumCulled = false;
    viewer.scene.add(line);
    lines.push({ edge, line });
  }
  function drawLines() {
    for (const { edge, line } of lines) line.visible = edgesShown && shown[edge.from] && shown[edge.to];
    viewer.render();
  }

  const boxes = [];
  function show(index, visible) {
    if (points[index] === null) return;
    shown[index] = visible;
    boxes[index].checked = visible;
    viewer.setVisible(`view${index}`, visible);
    drawLines();
  }

  const legend = document.getElementById('legend');
  legend.append(element('span', { className: 'label' }, 'Views'),
                actionButton('All', () => points.forEach((_, i) => show(i, true))),
                actionButton('None', () => points.forEach((_, i) => show(i, false))));
  views.forEach((view, i) => {
    if (points[i] === null) return;
    const box = element('input', { type: 'checkbox', checked: '', 'data-view': String(i) });
    box.addEventListener('change', () => show(i, box.checked));
    boxes[i] = box;
    const cloud = scene.clouds[i];
    const label = element('label', { title: view.flagged ? `flagged: ${view.reason}` : `${cloud.shown} of ` +
                                     `${cloud.total} points shown` }, box,
                          element('span', { className: 'swatch', style: `background:${viewColour(i)}` }),
                          view.flagged ? `${view.file} (flagged)` : view.file);
    legend.append(label);
  });

  const toolbar = document.getElementById('toolbar');
  const axes = element('div', { className: 'group' }, element('span', { className: 'label' }, 'View'),
                       actionButton('Reset view', () => viewer.reset()));
  for (const view of scene.views) axes.append(actionButton(view.title, () => viewer.lookAlong(view.towards, view.up)));
  const edgeBox = element('input', { type: 'checkbox', checked: '' });
  edgeBox.addEventListener('change', () => { edgesShown = edgeBox.checked; drawLines(); });
  toolbar.append(axes, pointSizeSlider(viewer), element('label', { className: 'group' }, edgeBox, 'Edges'));

  viewer.setHomeFromAxes(scene.axes);
  viewer.reset();
  drawLines();
  return { viewer, show, origin: scene.origin, positions: (i) => (points[i] ? Array.from(points[i]) : null) };
}
