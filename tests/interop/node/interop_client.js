// A Node client of the camera, the schema loaded at run time with
// @grpc/proto-loader, against a running tessadon-sim (see with_simulator.sh):
// login, network settings, a multi-chunk upgrade, and plate reports received
// on its own DeviceCommunication server.
//
//   node interop_client.js PROTO_FILE
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

function fail(message) {
  console.error('interop_client.js: ' + message);
  process.exit(1);
}

function check(condition, message) {
  if (!condition) fail(message);
}

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest();

// Field names as in the schema, enumerations by name, 64-bit numbers as text.
const definition = protoLoader.loadSync(process.argv[2], {
  keepCase: true, longs: String, enums: String, bytes: Buffer, defaults: true,
});
const pb = grpc.loadPackageDefinition(definition).com.quorvel.tessadon.hisi;

// A unary method as a promise, with a deadline.
function caller(client, method) {
  return (request) => new Promise((resolve, reject) => {
    client[method](request, { deadline: Date.now() + 30000 }, (error, reply) =>
      error ? reject(new Error(method + ': ' + error.message)) : resolve(reply));
  });
}

async function login(call) {
  const password = fs.readFileSync(process.env.TESSADON_PASSWORD_FILE, 'utf8').split('\n')[0];
  const user = process.env.TESSADON_USER;
  const refused = await call('login')({ username: user, password: password + 'x' });
  check(refused.status === 'FAILURE', 'a wrong password was not refused');
  const reply = await call('login')({ username: user, password });
  check(reply.status === 'SUCCESS', 'login failed: ' + JSON.stringify(reply));
}

async function networkRoundTrip(call) {
  const sent = { netdev: 'eth2', ip: '192.0.2.33', netmask: '255.255.255.0',
                 gateway: '192.0.2.254', hostname: 'node-interop', dns: '192.0.2.53' };
  check((await call('set_device_network')(sent)).status === 'SUCCESS', 'set_device_network failed');
  const stored = await call('get_device_network')({});
  for (const [field, value] of Object.entries(sent)) {
    check(stored[field] === value, `${field} read back as ${stored[field]}, sent ${value}`);
  }
}

async function upgradeInChunks(call) {
  const content = crypto.randomBytes(2 * 65536 + 777);
  const name = 'node-interop.bin';
  for (let at = 0, index = 0; at < content.length; at += 65536, ++index) {
    const chunk = content.subarray(at, at + 65536);
    const reply = await call('upgrade')({
      filename: name, binarycontent: chunk, sha256: sha256(chunk),
      fileop: index === 0 ? 'NEW' : 'APPEND', modelresource: false });
    check(reply.code === 'OK', `chunk ${index} answered ${reply.code}`);
  }
  // A chunk whose digest is not its own is refused and leaves the file as it was.
  const bad = await call('upgrade')({
    filename: name, binarycontent: Buffer.from('tail'), sha256: sha256(Buffer.from('tale')),
    fileop: 'APPEND', modelresource: false });
  check(bad.code === 'SHA_ERROR', 'a wrong digest answered ' + bad.code);

  const state = process.env.TESSADON_STATE;
  const status = JSON.parse(execFileSync(process.env.TESSADON_SIM, ['status', '--state', state]));
  const held = status.uploads.files.find((f) => f.name === name);
  check(held && held.bytes === content.length,
        `the simulator holds ${JSON.stringify(held)}, sent ${content.length} bytes`);
  const stored = fs.readFileSync(path.join(state, 'files', name));
  check(sha256(stored).equals(sha256(content)), 'the stored file differs from the one sent');
}

function checkReport(report) {
  const image = report.imagebuffer;
  check(image.subarray(0, 3).equals(Buffer.from([0xff, 0xd8, 0xff])) &&
        image.subarray(-2).equals(Buffer.from([0xff, 0xd9])), "the report's image is not a JPEG");
  check(report.plateinfos.length > 0, 'a report without plates');
  for (const plate of report.plateinfos) {
    check(plate.plateno && plate.platenobytes.equals(Buffer.from(plate.plateno)),
          `plate number ${plate.plateno} against its bytes ${plate.platenobytes}`);
    check(!['', 'unknown'].includes(plate.platecolorname), 'plate colour not set');
    check(plate.xmin >= 0 && plate.xmin < plate.xmax && plate.xmax <= 1920 &&
          plate.ymin >= 0 && plate.ymin < plate.ymax && plate.ymax <= 1080,
          'plate box outside the frame: ' + JSON.stringify(plate));
    check(plate.confidence >= 0.8 && plate.confidence < 1, 'confidence ' + plate.confidence);
    check(plate.peernum === report.plateinfos.length, 'peernum ' + plate.peernum);
    if (plate.speed) {
      check(plate.speed.status === (plate.speed.value > plate.speed.limitation ? 1 : 0),
            'speed status ' + JSON.stringify(plate.speed));
    }
  }
}

async function receiveReports(call) {
  const received = [];
  let arrived = () => {};
  const server = new grpc.Server();
  server.addService(pb.DeviceCommunication.service, {
    post_plate_info: (incoming, reply) => {
      received.push(incoming.request);
      arrived();
      reply(null, { status: 'SUCCESS' });
    },
  });
  const port = await new Promise((resolve, reject) =>
    server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(),
                     (error, bound) => (error ? reject(error) : resolve(bound))));
  try {
    const target = { ip: '127.0.0.1', port };
    check((await call('set_managment_server')(target)).status === 'SUCCESS',
          'set_managment_server failed');
    const until = Date.now() + 30000;
    while (received.length < 2 && Date.now() < until) {
      await new Promise((resolve) => { arrived = resolve; setTimeout(resolve, 500); });
    }
    check(received.length >= 2, `${received.length} plate reports arrived in time, 2 expected`);
    await call('dis_connect')(target);
  } finally {
    server.forceShutdown();
  }
  const seqs = [];
  for (const report of received) {
    checkReport(report);
    seqs.push(...report.plateinfos.map((plate) => plate.seq));
  }
  check(seqs.every((seq, i) => i === 0 || seq > seqs[i - 1]),
        'plate sequence numbers are not increasing: ' + seqs);
}

async function main() {
  // One client, one connection: the device keeps a login per connection.
  const device = new pb.DeviceManagment(process.env.TESSADON_TARGET,
                                        grpc.credentials.createInsecure());
  const call = (method) => caller(device, method);
  await login(call);
  await networkRoundTrip(call);
  await upgradeInChunks(call);
  await receiveReports(call);
  device.close();
  console.log('interop_client.js: all checks passed');
}

main().catch((error) => fail(error.message));
