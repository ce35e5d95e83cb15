// The report of one alignment: the model and the data before, after and
// under the runner-up pose, the data coloured by its distance to the model,
// and the run's certificate in words and tables. Everything comes from the
// program: `run` is the object its --json writes, `scene` the points.

import {
  Viewer, decodeFloats, filledColours, rgb, element, buttonGroup, actionButton, pointSizeSlider, factTable, figure,
  quantile, reach,
} from './viewer.js';

// Near points pale, far ones dark red: the misfit stands out against the
// blue model.
const kDistanceStops = [
  [0.0, '#fff1a8'],
  [0.35, '#fdb24a'],
  [0.7, '#ef5a28'],
  [1.0, '#a50026'],
];
// The colour bar ends at this share of the data shown (under the answer), so
// that a few far outliers do not wash every other point into one colour.
const kColourBarQuantile = 0.98;
// Never less than this share of the scene's radius.
const kSmallestColourBar = 1e-3;

function distanceColour(t) {
  const x = Math.min(1, Math.max(0, t));
  for (let i = 1; i < kDistanceStops.length; ++i) {
    const [at, hex] = kDistanceStops[i];
    if (x <= at) {
      const [before, beforeHex] = kDistanceStops[i - 1];
      const a = rgb(beforeHex), b = rgb(hex), s = (x - before) / (at - before);
      return [a[0] + (b[0] - a[0]) * s, a[1] + (b[1] - a[1]) * s, a[2] + (b[2] - a[2]) * s];
    }
  }
  return rgb(kDistanceStops[kDistanceStops.length - 1][1]);
}

function distanceColours(distances, top) {
  const colours = new Float32Array(3 * distances.length);
  for (let i = 0; i < distances.length; ++i) colours.set(distanceColour(distances[i] / top), 3 * i);
  return colours;
}

// The data's points (about their centre `centre`) under the 4 x 4 `t`, less
// the scene's origin; in double precision until the very end.
function moved(local, centre, t, origin) {
  const out = new Float32Array(local.length);
  for (let i = 0; i < local.length; i += 3) {
    const x = local[i] + centre[0], y = local[i + 1] + centre[1], z = local[i + 2] + centre[2];
    for (let r = 0; r < 3; ++r) out[i + r] = t[r][0] * x + t[r][1] * y + t[r][2] * z + t[r][3] - origin[r];
  }
  return out;
}

function matrixText(t) {
  return t.map((row) => row.map((v) => (v < 0 ? '' : ' ') + v.toFixed(6)).join('  ')).join('\n');
}

function degrees(value) {
  return value === null || value === undefined ? null : `${figure(value)}\u00b0`;
}

function yesNo(value) {
  return value ? 'yes' : 'no';
}

// The run in a few sentences, the way a person checking it would ask.
function verdict(run) {
  const lines = [];
  const refined = run.refinement && run.refinement.accepted ? run.refinement : null;
  lines.push(`The data lies on the model with an RMS error of ${figure(run.rms_error)} file units over ` +
             `${run.inlier_count} of its ${run.data_points} sampled points (the rest are trimmed as outliers or ` +
             'parts the model lacks).');
  lines.push(`No pose in the searched range fits better by more than ${figure(run.gap, 3)} per counted point ` +
             `(the proven gap; the tolerance was ${figure(run.tolerance, 3)}, file units squared): ` +
             `the search stopped because ${run.stopped_by}.`);
  if (run.trim_estimate) lines.push(`Trim: ${run.trim_estimate.statement}.`);
  if (run.separation) lines.push(`Separation: ${run.separation.statement}.`);
  if (refined) {
    lines.push(`Refined on ${refined.points} points: RMS error ${figure(refined.rms_error)} with ` +
               `${figure(100 * refined.fitness, 3)}% of the points within ${figure(refined.fitness_distance)}; ` +
               `the pose moved ${figure(refined.moved_deg, 3)}\u00b0 and ${figure(refined.moved_distance, 3)} ` +
               'file units from the proven one.');
  } else if (run.refinement) {
    lines.push(`The refinement was not taken (${run.refinement.refusal}): the proven pose is shown.`);
  }
  return lines;
}

function warnings(run) {
  const lines = [];
  if (run.stopped_early) lines.push(`Stopped early (${run.stopped_by}): the pose is the best found, ` +
                                    'not proven optimal beyond the gap shown.');
  if (run.separation && run.separation.ambiguous) {
    lines.push(run.separation.runner_up ? 'Ambiguous: another pose fits nearly as well. Compare After with Runner-up.'
                                        : 'Ambiguous: no other pose was shown to fit worse.');
  }
  if (run.size_check) lines.push(`Sizes: ${run.size_check.warning}.`);
  return lines;
}

function certificateRows(run) {
  return [
    ['RMS error (file units)', figure(run.rms_error), 'rms_error'],
    ['Mean squared error', figure(run.mean_squared_error), 'mean_squared_error'],
    ['Proven lower bound', figure(run.lower_bound), 'lower_bound'],
    ['Proven gap', figure(run.gap), 'gap'],
    ['Tolerance', figure(run.tolerance), 'tolerance'],
    ['Points counted', `${run.inlier_count} of ${run.data_points}`, 'inlier_count'],
    ['Stopped by', run.stopped_by, 'stopped_by'],
    ['Exact distances: RMS error', run.exact ? figure(run.exact.rms_error) : null, 'exact_rms_error'],
    ['Exact distances: proven gap', run.exact ? figure(run.exact.gap) : null, 'exact_gap'],
    ['Exact distances: margin', run.exact ? figure(run.exact.margin) : null, 'exact_margin'],
  ];
}

function separationRows(s) {
  const up = s.runner_up;
  return [
    ['Angle', degrees(s.angle_deg), 'separation_angle'],
    ['RMS lower bound beyond it', figure(s.rms_lower_bound), 'separation_rms_lower_bound'],
    ['Proven', yesNo(s.proven), 'separation_proven'],
    ['Ambiguous', yesNo(s.ambiguous), 'separation_ambiguous'],
    ['Ended', s.end, 'separation_end'],
    ['Runner-up: turned from the answer', up ? degrees(up.rotation_angle_deg) : null, 'runner_up_angle'],
    ['Runner-up: moved from the answer', up ? figure(up.translation_distance) : null, 'runner_up_distance'],
    ['Runner-up: RMS error', up ? figure(up.rms_error) : null, 'runner_up_rms_error'],
  ];
}

function refinementRows(r) {
  return [
    ['Taken', r.accepted ? 'yes' : `no: ${r.refusal}`, 'refinement_accepted'],
    ['RMS error', figure(r.rms_error), 'refinement_rms_error'],
    ['Fitness', `${figure(r.fitness, 3)} (within ${figure(r.fitness_distance)})`, 'refinement_fitness'],
    ['RMS error of the points within', figure(r.inlier_rms_error), 'refinement_inlier_rms_error'],
    ['Points', r.points, 'refinement_points'],
    ['Iterations', `${r.iterations}${r.converged ? ', converged' : ''}`, 'refinement_iterations'],
    ['Moved from the proven pose', `${figure(r.moved_deg, 3)}\u00b0, ${figure(r.moved_distance, 3)}`,
     'refinement_moved'],
  ];
}

function settingsRows(s) {
  const searchChanges = Object.entries(s.search).filter(([key]) => key !== 'proof_covers')
    .map(([key, on]) => `${key.replaceAll('_', '-')} ${on ? 'on' : 'off'}`).join(', ');
  return [
    ['Data points sampled', s.points], ['Model points used', s.model_points], ['Seed', s.seed],
    ['Data scale', figure(s.data_scale, 6)], ['Grid size', s.grid_size],
    ['Grid expand factor', figure(s.expand_factor, 6)],
    // Single-precision settings (the trim) read as typed, not as their doubles.
    ['Tolerance', figure(s.tolerance)], ['Trim', figure(s.trim, 6)],
    ['Rotations', s.max_angle_degrees === null ? 'all' : `up to ${s.max_angle_degrees}\u00b0 about each axis`],
    ['Translation range (file units)', figure(s.translation_range)],
    ['Threads', s.threads === 0 ? 'every processor' : s.threads],
    ['Time limit (s)', s.time_limit],
    ['Search changes', searchChanges], ['The proof covers', s.search.proof_covers],
    ['Separation angle', degrees(s.separation_angle)], ['Separation time (s)', s.separation_time],
    ['Separation cubes', s.separation_cubes],
    ['Refinement', s.refine ? `on, up to ${s.refine_points} points` : 'off'],
    ['Grid cache', s.grid_cache || null], ['Configuration file', s.config || null],
  ];
}

function timeRows(t) {
  return [
    ['Reading the files', `${t.read.toFixed(3)} s`], ['Grid and kd-tree', `${t.model.toFixed(3)} s`],
    ['Search', `${t.search.toFixed(3)} s`], ['Refinement', `${t.refine.toFixed(3)} s`],
    ['Whole run', `${t.total.toFixed(3)} s`, 'seconds_total'],
  ];
}

function fileRows(f, scene) {
  return [
    ['Model', f.model, 'model_file'], ['Model file', `${f.model_kind}; ${scene.model.shown} shown`],
    ['Data', f.data, 'data_file'], ['Data file', `${f.data_kind}; ${scene.data.shown} shown`],
  ];
}

function facts(run, scene) {
  const box = document.getElementById('facts');
  box.append(element('h2', {}, 'What the run found'));
  for (const line of warnings(run)) box.append(element('p', { className: 'warning' }, line));
  for (const line of verdict(run)) box.append(element('p', {}, line));
  box.append(element('h2', {}, 'Certificate'), factTable(certificateRows(run)));
  if (run.separation) box.append(element('h2', {}, 'Separation'), factTable(separationRows(run.separation)));
  if (run.refinement) box.append(element('h2', {}, 'Refinement'), factTable(refinementRows(run.refinement)));
  const shown = run.refinement && run.refinement.accepted ? run.refinement.transform : run.transform;
  const transform = element('table', {}, element('tr', {}, element('td', { className: 'matrix', 'data-key': 'transform' },
                                                                     matrixText(shown))));
  box.append(element('h2', {}, 'Transform (model \u2248 T \u00b7 data)'), transform);
  box.append(element('h2', {}, 'Settings'), factTable(settingsRows(run.settings)));
  box.append(element('h2', {}, 'Times'), factTable(timeRows(run.seconds)));
  box.append(element('h2', {}, 'Input files'), factTable(fileRows(run.files, scene)));
  box.append(element('p', { className: 'files' }, `Written by ${run.program}.`));
}

export function showAlignment(page) {
  const { run, scene } = page;
  document.getElementById('title').textContent = 'Alignment report';
  document.getElementById('subtitle').textContent = `${run.files.data} onto ${run.files.model}`;
  facts(run, scene);

  const origin = scene.origin;
  const model = decodeFloats(scene.model.xyz);
  const dataLocal = decodeFloats(scene.data.xyz);
  const dataCount = dataLocal.length / 3;
  const after = moved(dataLocal, scene.data.centre, scene.after, origin);
  const runnerUp = scene.runner_up ? moved(dataLocal, scene.data.centre, scene.runner_up, origin) : null;
  // Before: the data turned as read, its centre on the model's, so that
  // what the alignment turned shows, and the view need not move.
  const before = dataLocal;
  const radius = Math.max(reach(model), reach(before), reach(after), runnerUp ? reach(runnerUp) : 0);

  const viewer = new Viewer(document.getElementById('scene'), radius);
  viewer.setCloud('model', model, filledColours(model.length / 3, scene.colours.model));

  const distanceAfter = decodeFloats(scene.distance_after);
  const distanceRunnerUp = scene.distance_runner_up ? decodeFloats(scene.distance_runner_up) : null;
  // A misfit below a thousandth of the scene is not worth a colour: an
  // exact fit shows pale, not its rounding noise spread over the scale.
  const top = Math.max(quantile(distanceAfter, kColourBarQuantile), radius * kSmallestColourBar, Number.MIN_VALUE);
  const plain = filledColours(dataCount, scene.colours.data);
  const modes = {
    Before: { points: before, distances: null },
    After: { points: after, distances: distanceColours(distanceAfter, top) },
  };
  if (runnerUp) modes['Runner-up'] = { points: runnerUp, distances: distanceColours(distanceRunnerUp, top) };

  let mode = 'After';
  let byDistance = true;
  const bar = colourBar(top);
  function draw() {
    const shown = modes[mode];
    const coloured = byDistance && shown.distances !== null;
    viewer.setCloud('data', shown.points, coloured ? shown.distances : plain);
    // Kept in its place when not shown, so that the view keeps its size.
    bar.style.visibility = coloured ? 'visible' : 'hidden';
    document.body.dataset.mode = mode;
  }

  const toolbar = document.getElementById('toolbar');
  const poses = buttonGroup('Data', Object.keys(modes), (name) => { mode = name; draw(); });
  const views = element('div', { className: 'group' }, element('span', { className: 'label' }, 'View'),
                        actionButton('Reset view', () => viewer.reset()));
  for (const view of scene.views) {
    views.append(actionButton(view.title, () => viewer.lookAlong(view.towards, view.up)));
  }
  const colouring = element('input', { type: 'checkbox', checked: '' });
  colouring.addEventListener('change', () => { byDistance = colouring.checked; draw(); });
  toolbar.append(poses.group, views, pointSizeSlider(viewer),
                 element('label', { className: 'group' }, colouring, 'Colour by distance'));

  const legend = document.getElementById('legend');
  legend.append(element('span', {}, element('span', { className: 'swatch', style: `background:${scene.colours.model}` }),
                        `Model (${scene.model.shown} of ${scene.model.total} points)`),
                element('span', {}, element('span', { className: 'swatch', style: `background:${scene.colours.data}` }),
                        `Data (${scene.data.shown} of ${scene.data.total} points)`),
                bar);

  viewer.setHomeFromAxes(scene.axes);
  viewer.reset();
  poses.press(mode);
  return { viewer, press: poses.press };
}

function colourBar(top) {
  const stops = kDistanceStops.map(([at, hex]) => `${hex} ${100 * at}%`).join(', ');
  const ticks = element('div', { className: 'ticks' });
  for (let i = 0; i <= 4; ++i) {
    ticks.append(element('span', {}, `${i === 4 ? '\u2265 ' : ''}${figure((top * i) / 4, 3)}`));
  }
  return element('div', { className: 'colour-bar', 'data-key': 'colour_bar' },
                 element('span', {}, 'Distance to the model (file units)'),
                 element('div', { className: 'ramp', style: `background:linear-gradient(to right, ${stops})` }),
                 ticks);
}
