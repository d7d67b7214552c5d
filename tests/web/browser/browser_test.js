// `tessadon reports serve` in headless Chromium: a filled store is searched,
// a report opened and a camera's chart read as a person would see them; the
// hostile plate and camera show as text and run nothing. Screenshots of the
// three pages are kept in SCREENSHOT_DIR.
//
//   node browser_test.js TESSADON WEB_FILL_STORE SCREENSHOT_DIR
'use strict';

const { chromium } = require('playwright-core');
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const [tessadon, fillStore, screenshotDir] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tessadon-web-'));
const failures = [];
let checks = 0;

function check(ok, what) {
  checks += 1;
  if (!ok) {
    failures.push(what);
    console.error('FAIL: ' + what);
  }
}

function near(actual, expected, what, tolerance = 3) {
  check(Math.abs(actual - expected) <= tolerance,
        `${what}: ${actual.toFixed(1)} is not within ${tolerance}px of ${expected.toFixed(1)}`);
}

async function waitForFile(file, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8').trim() !== '') {
      return fs.readFileSync(file, 'utf8').trim();
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('the server did not write ' + file + ' in time');
}

// No element of the page carries an event handler or is a script: the
// hostile text stayed text.
async function checkNothingInjected(page, what) {
  const injected = await page.evaluate(() => {
    const found = [];
    for (const element of document.querySelectorAll('*')) {
      if (element.tagName === 'SCRIPT') found.push('script');
      for (const attribute of element.attributes) {
        if (attribute.name.startsWith('on')) found.push(element.tagName + '[' + attribute.name + ']');
      }
    }
    for (const image of document.querySelectorAll('img')) {
      if (!image.classList.contains('thumb') && !image.classList.contains('whole')) {
        found.push('img ' + image.getAttribute('src'));
      }
    }
    return found;
  });
  check(injected.length === 0, `${what}: injected elements ${JSON.stringify(injected)}`);
}

async function main() {
  const filled = JSON.parse(execFileSync(fillStore, [path.join(work, 'store')]).toString());
  const ready = path.join(work, 'ready');
  const server = spawn(tessadon, ['reports', 'serve', '--store', filled.store,
                                  '--listen', '127.0.0.1:0', '--ready-file', ready],
                       { stdio: ['ignore', 'inherit', 'inherit'] });
  let context;
  try {
    const base = 'http://' + (await waitForFile(ready, 20000));
    const root = process.getuid() === 0;
    // Only root needs the sandbox off: Chromium refuses to start sandboxed as root.
    const args = ['--headless', '--disable-gpu', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync', '--no-first-run'];
    if (root) args.push('--no-sandbox');
    context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      chromiumSandbox: !root,
      args,
      viewport: { width: 1000, height: 800 },
    });
    const page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(15000);
    const dialogs = [];
    const errors = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
    page.on('console', (message) => {
      if (message.type() === 'error') errors.push(message.text());
    });
    page.on('pageerror', (error) => errors.push(String(error)));
    fs.mkdirSync(screenshotDir, { recursive: true });

    // The search: typed into the form, the query kept in the URL.
    await page.goto(base + '/');
    await page.fill('input[name=plate]', 'AB12*');
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    const url = new URL(page.url());
    check(url.searchParams.get('plate') === 'AB12*', 'the search is in the URL: ' + page.url());
    const plates = await page.$$eval('a.plate', (links) => links.map((a) => a.textContent));
    check(JSON.stringify(plates) ===
              JSON.stringify(['AB127CD', 'AB124CD', 'AB125CD', 'AB126CD', 'AB123CD']),
          'the plates found: ' + JSON.stringify(plates));
    const thumbs = await page.$$eval('img.thumb', (images) =>
      Promise.all(images.map((image) => image.decode().then(() => image.naturalWidth, () => 0))));
    check(thumbs.length === 5 && thumbs.every((width) => width === filled.width),
          'every row shows its picture: ' + JSON.stringify(thumbs));

    // The hostile plate, searched by its beginning, shows as itself.
    await page.fill('input[name=plate]', '<img*');
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    const hostileShown = await page.$$eval('a.plate', (links) => links.map((a) => a.textContent));
    check(JSON.stringify(hostileShown) === JSON.stringify([filled.hostile_plate]),
          'the hostile plate is shown as text: ' + JSON.stringify(hostileShown));
    check((await page.inputValue('input[name=plate]')) === '<img*', 'the form keeps the query');
    await checkNothingInjected(page, 'hostile search');

    // Every plate, the 64-character one whole.
    await page.goto(base + '/');
    const all = await page.$$eval('a.plate', (links) => links.map((a) => a.textContent));
    check(all.includes('W'.repeat(64)), 'the 64-character plate is shown whole');
    await checkNothingInjected(page, 'search');
    await page.screenshot({ path: path.join(screenshotDir, 'search.png'), fullPage: true });

    // A report, opened from its row, on a page narrower than its picture:
    // the boxes scale with it.
    await page.setViewportSize({ width: 560, height: 800 });
    const report = filled.reports[0];
    await page.goto(base + '/?plate=AB123CD');
    await Promise.all([page.waitForNavigation(), page.click('a.plate')]);
    check(new URL(page.url()).pathname === '/report/' + report.report,
          'the row opens its report: ' + page.url());
    const text = await page.textContent('main');
    for (const expected of ['AB123CD', 'ZX987', report.camera]) {
      check(text.includes(expected), 'the report page shows ' + expected);
    }
    check(/\b[0-9a-f]{64}\b/.test(await page.textContent('dd.digest')), 'the digest is shown');
    await page.$eval('svg.picture image', (image) => new Promise((resolve) => {
      const probe = new Image();
      probe.onload = probe.onerror = resolve;
      probe.src = image.getAttribute('href');
    }));
    const picture = await page.$eval('svg.picture image', (image) => {
      const box = image.getBoundingClientRect();
      return { x: box.x, y: box.y, width: box.width, height: box.height };
    });
    check(picture.width < filled.width, 'the picture is scaled down: ' + picture.width);
    const scale = picture.width / filled.width;
    near(picture.height, filled.height * scale, 'the picture keeps its aspect');
    const boxes = await page.$$eval('svg.picture rect.box', (rects) => rects.map((rect) => {
      const box = rect.getBoundingClientRect();
      return { x: box.x, y: box.y, width: box.width, height: box.height };
    }));
    check(boxes.length === report.plates.length, 'one box per plate: ' + boxes.length);
    boxes.forEach((box, i) => {
      const plate = report.plates[i];
      if (!plate) return;
      // The stroke (3 units) is outside the geometry by half its width.
      const stroke = 1.5 * scale;
      near(box.x + stroke, picture.x + plate.xmin * scale, `box ${i} left`);
      near(box.y + stroke, picture.y + plate.ymin * scale, `box ${i} top`);
      near(box.width - 2 * stroke, (plate.xmax - plate.xmin) * scale, `box ${i} width`);
      near(box.height - 2 * stroke, (plate.ymax - plate.ymin) * scale, `box ${i} height`);
    });
    await checkNothingInjected(page, 'report');
    await page.screenshot({ path: path.join(screenshotDir, 'report.png'), fullPage: true });

    const hostile = filled.reports.find((r) => r.plates[0].plateno === filled.hostile_plate);
    await page.goto(base + '/report/' + hostile.report);
    check((await page.textContent('dd.plateno')) === filled.hostile_plate,
          'the hostile plate is the report\'s text');
    check((await page.textContent('svg.picture text.label')) === filled.hostile_plate,
          'the hostile plate is the box\'s SVG text');
    await checkNothingInjected(page, 'hostile report');

    // The camera's chart: the bars of the known hours, to scale.
    await page.setViewportSize({ width: 1000, height: 800 });
    await page.goto(base + '/camera?name=' + encodeURIComponent(filled.camera) + '&days=1');
    const bars = await page.$$eval('svg.chart rect.bar', (rects) => rects.map((rect) => ({
      hour: rect.getAttribute('data-hour'),
      count: Number(rect.getAttribute('data-count')),
      height: rect.getBoundingClientRect().height,
    })));
    check(bars.length === 24, 'one bar per hour of the day: ' + bars.length);
    const most = Math.max(...Object.values(filled.camera_hours));
    const tallest = Math.max(...bars.map((bar) => bar.height));
    for (const [hour, count] of Object.entries(filled.camera_hours)) {
      const iso = new Date(Number(hour) * 1000).toISOString().replace('.000Z', 'Z');
      const bar = bars.find((b) => b.hour === iso);
      check(bar !== undefined, 'a bar for ' + iso);
      if (!bar) continue;
      check(bar.count === count, `the bar of ${iso} counts ${bar.count}, not ${count}`);
      near(bar.height, tallest * count / most, 'the height of the bar of ' + iso, 1);
    }
    const others = bars.filter((bar) => !Object.keys(filled.camera_hours).some(
      (hour) => new Date(Number(hour) * 1000).toISOString().replace('.000Z', 'Z') === bar.hour));
    check(others.every((bar) => bar.count === 0 && bar.height === 0), 'the other hours are empty');
    const latest = await page.$$eval('a.plate', (links) => links.map((a) => a.textContent));
    check(latest[0] !== undefined && latest.length === 8, 'the latest reads: ' + latest.length);
    await checkNothingInjected(page, 'camera');
    await page.screenshot({ path: path.join(screenshotDir, 'camera.png'), fullPage: true });

    await page.goto(base + '/camera?name=' + encodeURIComponent(filled.hostile_camera));
    check((await page.textContent('svg.chart text.caption')) ===
              'Plate reads per hour, ' + filled.hostile_camera,
          'the hostile camera is the chart\'s SVG text');
    check((await page.textContent('h1 span.camera')) === filled.hostile_camera,
          'the hostile camera is the heading\'s text');
    await checkNothingInjected(page, 'hostile camera');

    check(dialogs.length === 0, 'no dialog opened: ' + JSON.stringify(dialogs));
    check(errors.length === 0, 'no console error: ' + JSON.stringify(errors));
  } finally {
    if (context) await context.close();
    server.kill('SIGTERM');
    fs.rmSync(work, { recursive: true, force: true });
  }
}

const watchdog = setTimeout(() => {
  console.error('FAIL: the browser test took longer than 150 s');
  process.exit(1);
}, 150000);

main().then(() => {
  clearTimeout(watchdog);
  console.log(`browser: ${checks - failures.length} passed, ${failures.length} failed`);
  process.exit(failures.length === 0 ? 0 : 1);
}, (error) => {
  clearTimeout(watchdog);
  console.error('FAIL: ' + (error && error.stack ? error.stack : error));
  process.exit(1);
});
