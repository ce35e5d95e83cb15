// The 3-D view every report page shares: point clouds in one scene, turned,
// zoomed and panned with the mouse, seen along given axes on request. It
// draws only when something changed, so an idle page costs nothing.

import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';

// Colours are given as the page means them, not converted for a display.
THREE.ColorManagement.enabled = false;

// Bytes base64-encoded by the program.
export function decodeBytes(base64) {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
  return bytes;
}

// Float32 values written little-endian and base64-encoded by the program.
export function decodeFloats(base64) {
  const bytes = decodeBytes(base64);
  return new Float32Array(bytes.buffer, 0, bytes.length >> 2);
}

export function quantile(values, q) {
  if (values.length === 0) return 0;
  const sorted = Float64Array.from(values).sort();
  return sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1)))];
}

// How far the points reach from the origin, less the farthest 1% (as the
// picture frames its panels), so that a few outliers do not shrink the view.
export function reach(points) {
  const norms = new Float64Array(points.length / 3);
  for (let i = 0; i < norms.length; ++i) norms[i] = Math.hypot(points[3 * i], points[3 * i + 1], points[3 * i + 2]);
  return quantile(norms, 0.99);
}

// '#rrggbb' as three floats of [0, 1].
export function rgb(hex) {
  const value = parseInt(hex.slice(1), 16);
  return [((value >> 16) & 255) / 255, ((value >> 8) & 255) / 255, (value & 255) / 255];
}

export function filledColours(count, hex) {
  const [r, g, b] = rgb(hex);
  const colours = new Float32Array(3 * count);
  for (let i = 0; i < count; ++i) {
    colours[3 * i] = r;
    colours[3 * i + 1] = g;
    colours[3 * i + 2] = b;
  }
  return colours;
}

export class Viewer {
  // `radius`: how far from the origin the scene reaches, for the camera's
  // distance and clipping planes.
  constructor(container, radius) {
    this.container = container;
    this.radius = radius > 0 && Number.isFinite(radius) ? radius : 1;
    this.pointSize = 3;
    this.clouds = new Map();
    // The buffer is kept after each frame so that a screenshot shows it.
    this.renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    this.renderer.outputColorSpace = THREE.LinearSRGBColorSpace;
    this.renderer.setPixelRatio(window.devicePixelRatio || 1);
    this.renderer.setClearColor(0xfdfdfb, 1);
    container.appendChild(this.renderer.domElement);
    this.scene = new THREE.Scene();
    this.camera = new THREE.PerspectiveCamera(40, 1, this.radius / 1000, this.radius * 100);
    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.controls.screenSpacePanning = true;
    this.controls.addEventListener('change', () => this.render());
    this.homeDirection = new THREE.Vector3(1, 1, 1).normalize();
    this.homeUp = new THREE.Vector3(0, 0, 1);
    new ResizeObserver(() => this.resize()).observe(container);
    this.resize();
  }

  resize() {
    const width = Math.max(1, this.container.clientWidth);
    const height = Math.max(1, this.container.clientHeight);
    this.renderer.setSize(width, height, false);
    this.camera.aspect = width / height;
    this.camera.updateProjectionMatrix();
    this.render();
  }

  render() {
    this.renderer.render(this.scene, this.camera);
  }

  // Adds or replaces the cloud `name`: positions and colours, x y z and r g b
  // per point.
  setCloud(name, positions, colours) {
    let cloud = this.clouds.get(name);
    if (!cloud) {
      const material = new THREE.PointsMaterial({ size: this.bufferPixels(this.pointSize), sizeAttenuation: false,
                                                  vertexColors: true });
      cloud = new THREE.Points(new THREE.BufferGeometry(), material);
      cloud.frustumCulled = false;
      this.clouds.set(name, cloud);
      this.scene.add(cloud);
    }
    cloud.geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
    cloud.geometry.setAttribute('color', new THREE.BufferAttribute(colours, 3));
    this.render();
  }

  setVisible(name, visible) {
    const cloud = this.clouds.get(name);
    if (cloud) cloud.visible = visible;
    this.render();
  }

  // Point size in the page's pixels (the drawing buffer's times the
  // display's pixel ratio), the same for every cloud.
  setPointSize(pixels) {
    this.pointSize = pixels;
    for (const cloud of this.clouds.values()) cloud.material.size = this.bufferPixels(pixels);
    this.render();
  }

  bufferPixels(pixels) {
    return pixels * this.renderer.getPixelRatio();
  }

  // Looks at the origin from `towards` (a direction), with `up` upwards.
  lookAlong(towards, up) {
    const direction = new THREE.Vector3(...towards).normalize();
    const distance = this.radius / Math.tan(THREE.MathUtils.degToRad(this.camera.fov / 2)) * 1.1;
    this.camera.up.set(...up).normalize();
    this.camera.position.copy(direction.multiplyScalar(distance));
    this.controls.target.set(0, 0, 0);
    this.camera.lookAt(0, 0, 0);
    this.controls.update();
    this.render();
  }

  setHome(towards, up) {
    this.homeDirection = new THREE.Vector3(...towards);
    this.homeUp = new THREE.Vector3(...up);
  }

  // The first view of a scene with principal axes `axes` (major first):
  // along the minor axis, tilted so that depth shows.
  setHomeFromAxes(axes) {
    const [a, b, c] = axes;
    this.setHome([0.3 * a[0] + 0.5 * b[0] + c[0], 0.3 * a[1] + 0.5 * b[1] + c[1], 0.3 * a[2] + 0.5 * b[2] + c[2]], b);
  }

  reset() {
    this.lookAlong(this.homeDirection.toArray(), this.homeUp.toArray());
  }
}

// Page furniture shared by the report pages.

export function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key === 'className') node.className = value;
    else if (key === 'onclick') node.addEventListener('click', value);
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

// A group of buttons of which one is pressed at a time; `choose(label)` is
// called with the label pressed.
export function buttonGroup(label, names, choose) {
  const group = element('div', { className: 'group', role: 'group', 'aria-label': label });
  if (label) group.append(element('span', { className: 'label' }, label));
  const buttons = names.map((name) =>
    element('button', { type: 'button', 'aria-pressed': 'false', onclick: () => press(name) }, name));
  function press(name) {
    buttons.forEach((button) => button.setAttribute('aria-pressed', String(button.textContent === name)));
    choose(name);
  }
  group.append(...buttons);
  return { group, press };
}

export function actionButton(name, act) {
  return element('button', { type: 'button', onclick: act }, name);
}

export function pointSizeSlider(viewer) {
  const slider = element('input', { type: 'range', min: '1', max: '10', step: '1', value: String(viewer.pointSize),
                                    'aria-label': 'point size' });
  slider.addEventListener('input', () => viewer.setPointSize(Number(slider.value)));
  return element('label', { className: 'group' }, element('span', { className: 'label' }, 'Point size'), slider);
}

// A table of rows [heading, value, key?]; a value that is null is left out.
// A row's key names the figure (data-key) so that a reader or a test can
// find it.
export function factTable(rows) {
  const table = element('table');
  for (const [heading, value, key] of rows) {
    if (value === null || value === undefined) continue;
    const cell = element('td', key ? { 'data-key': key } : {}, String(value));
    if (typeof value === 'number') cell.className = 'number';
    table.append(element('tr', {}, element('th', { scope: 'row' }, heading), cell));
  }
  return table;
}

// A figure with four significant digits, as the program's own lines give it.
export function figure(value, digits = 4) {
  if (value === null || value === undefined) return null;
  if (!Number.isFinite(value)) return String(value);
  if (value === 0) return '0';
  return String(Number(value.toPrecision(digits)));
}
