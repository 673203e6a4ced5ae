// Sends one universe of DMX data with the sacn package, as a lighting desk
// would: node send_sacn.js <universe> <seed> [unicast destination]
// Channel n (1-based) carries (seed + (n - 1) * 7) % 256.
'use strict';
const { Sender } = require('sacn');

const [universe, seed, destination] = process.argv.slice(2);
const sender = new Sender({
  universe: Number(universe),
  useUnicastDestination: destination,
  defaultPacketOptions: { useRawDmxValues: true },
});
const payload = {};
for (let channel = 1; channel <= 512; channel++) {
  payload[channel] = (Number(seed) + (channel - 1) * 7) % 256;
}
// A few repeats, as desks do, so that a receiver still joining the group
// gets one.
let sent = 0;
const timer = setInterval(() => {
  sender.send({ payload }).catch((error) => {
    console.error(error);
    process.exitCode = 1;
  });
  if (++sent === 5) {
    clearInterval(timer);
    setTimeout(() => sender.close(), 50);
  }
}, 50);
